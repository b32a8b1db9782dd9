// Real PE files, made by a real toolchain: the MinGW-w64 cross compiler
// builds console and GUI programs and a DLL, and the scanner's headers,
// entry point and section table are compared with binutils' objdump reading
// the same files. Wine's Windows-side DLLs are compared too where they are
// installed. scripts/setup.sh installs the compiler and objdump; without
// them the test fails and says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "lib/file_stream.h"
#include "lib/pe_scanner.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace {

// Runs the command through the shell and returns what it wrote to standard output. The exit status
// is ignored, so a failed command shows up as empty text, which the callers test for.
std::string Capture(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  return out;
}

// What objdump says about one file; the scanner's answers are compared with it. A file objdump
// cannot read leaves the defaults and no sections.
struct ObjdumpView {
  bool plus = false;
  uint64_t entry = 0, image_base = 0;
  unsigned subsystem = 0;
  struct Section {
    std::string name;
    uint64_t vma = 0, file_offset = 0;
  };
  std::vector<Section> sections;
};

// Needs two runs: -p prints the header fields as name and value, -h the section table. Addresses
// in both are hex without a prefix, hence base 16 throughout.
ObjdumpView Read(const fs::path& file) {
  ObjdumpView v;
  std::istringstream p(Capture("objdump -p '" + file.string() + "' 2>/dev/null"));
  std::string line;
  while (std::getline(p, line)) {
    std::istringstream ls(line);
    std::string key, value;
    ls >> key >> value;
    // 020b is the optional header's magic for PE32+.
    if (key == "Magic") v.plus = value == "020b";
    if (key == "AddressOfEntryPoint") v.entry = std::stoull(value, nullptr, 16);
    if (key == "ImageBase") v.image_base = std::stoull(value, nullptr, 16);
    if (key == "Subsystem") v.subsystem = static_cast<unsigned>(std::stoul(value, nullptr, 16));
  }
  std::istringstream h(Capture("objdump -h '" + file.string() + "' 2>/dev/null"));
  while (std::getline(h, line)) {
    std::istringstream ls(line);
    std::string idx, name, size, vma, lma, off;
    // The second line of a section entry, with its flags, and the headings are no section rows.
    // Rows with fewer than six fields are dropped here, the column titles by the digit test that
    // follows.
    if (!(ls >> idx >> name >> size >> vma >> lma >> off)) continue;
    if (idx.empty() || !std::isdigit(static_cast<unsigned char>(idx[0]))) continue;
    v.sections.push_back({name, std::stoull(vma, nullptr, 16), std::stoull(off, nullptr, 16)});
  }
  return v;
}

}  // namespace

// Builds a few images with the cross compiler into `dir`.
std::vector<fs::path> BuildImages(const fs::path& dir) {
  const fs::path src = dir / "p.c";
  std::ofstream(src) << "#include <windows.h>\n"
                        "__declspec(dllexport) int add(int a, int b) { return a + b; }\n"
                        "int main(void) { MessageBoxA(0, \"hi\", \"t\", 0); return add(1, 2); }\n";
  // The command ends inside an open quote; the loop adds the file name and closes it before the
  // flags.
  const std::string cc = "x86_64-w64-mingw32-gcc -O1 '" + src.string() + "' -o '";
  const std::pair<const char*, const char*> builds[] = {
      {"console.exe", ""}, {"gui.exe", " -mwindows"}, {"stripped.exe", " -s"}, {"lib.dll", " -shared"}};
  std::vector<fs::path> out;
  for (const auto& [name, flags] : builds) {
    const fs::path file = dir / name;
    // A failed build is left out of the list without a message, and the caller notices from the
    // count.
    if (std::system((cc + file.string() + "'" + flags + " 2>/dev/null").c_str()) == 0) out.push_back(file);
  }
  return out;
}

TEST(PEScannerOnRealFiles, AgreesWithObjdump) {
#ifdef _WIN32
  // Returns from the test at once, so the rest does not run on Windows.
  GTEST_SKIP() << "the inputs are made by Linux tools, which a Windows program cannot start";
#endif
  // Missing tools fail the test instead of skipping it, so a machine without them cannot report
  // success.
  ASSERT_FALSE(Capture("command -v objdump").empty()) << "objdump is missing: scripts/setup.sh installs binutils";
  ASSERT_FALSE(Capture("command -v x86_64-w64-mingw32-gcc").empty())
      << "the MinGW-w64 compiler is missing: scripts/setup.sh installs gcc-mingw-w64-x86-64-win32";
  kvtest::TempDir tmp;
  std::vector<fs::path> files = BuildImages(tmp.path());
  ASSERT_EQ(files.size(), 4u) << "the cross compiler failed to build the sample images";
  const fs::path wine = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows";
  std::vector<fs::path> wine_files;
  // These files are a bonus; without Wine the four built images have to do.
  if (fs::is_directory(wine))
    for (const auto& e : fs::directory_iterator(wine))
      if (e.is_regular_file() && (e.path().extension() == ".dll" || e.path().extension() == ".exe"))
        wine_files.push_back(e.path());
  // Directory order is unspecified. Sorting before the cut to 40 keeps the selection the same from
  // run to run.
  std::sort(wine_files.begin(), wine_files.end());
  if (wine_files.size() > 40) wine_files.resize(40);
  files.insert(files.end(), wine_files.begin(), wine_files.end());
  int compared = 0;
  for (const auto& f : files) {
    ObjdumpView want = Read(f);
    // Files objdump shows no sections for cannot be compared; the counter at the end keeps such
    // skips from emptying the test.
    if (want.sections.empty()) continue;
    kv::TPEScanner scanner(f);
    kv::TCtx ctx;
    ctx.Options = kv::kCtxDetectBroken;
    ASSERT_EQ(scanner.Execute(&ctx), 0) << f << ": " << scanner.MsgError();
    EXPECT_EQ(scanner.IsPEPlus(), want.plus) << f;
    EXPECT_EQ(scanner.VirtualEP(), want.entry) << f;
    EXPECT_EQ(scanner.ImageBase(), want.image_base) << f;
    EXPECT_EQ(scanner.SubSystem(), want.subsystem) << f;
    ASSERT_EQ(scanner.RealCountSection(), want.sections.size()) << f;
    for (size_t i = 0; i < want.sections.size(); ++i) {
      const auto& s = scanner.ExeSections()[i];
      // objdump prints addresses with the image base added: a section at 0x1000 under base
      // 0x140000000 shows as 0x140001000.
      EXPECT_EQ(s.urva + want.image_base, want.sections[i].vma) << f << " section " << i;
      EXPECT_EQ(s.uraw, want.sections[i].file_offset) << f << " section " << i;
      if (scanner.SectionHeaders(i).Name[0] != '/') {  // long names live in the COFF string table
        // The scanner keeps seven characters of a name, so objdump's is cut to match.
        EXPECT_EQ(s.sName, want.sections[i].name.substr(0, 7)) << f << " section " << i;
      }
    }
    ++compared;
  }
  EXPECT_GE(compared, 4);  // at least the images built here
}
