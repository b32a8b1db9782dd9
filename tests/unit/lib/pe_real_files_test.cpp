// Optional: where the machine has real PE files (Wine's Windows-side DLLs and
// programs) and binutils' objdump, the scanner's headers, entry point and
// section table are compared with objdump's reading of the same files. The
// test skips itself elsewhere; nothing requires these files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

#include "lib/file_stream.h"
#include "lib/pe_scanner.h"

namespace fs = std::filesystem;

namespace {

std::string Capture(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  return out;
}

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

ObjdumpView Read(const fs::path& file) {
  ObjdumpView v;
  std::istringstream p(Capture("objdump -p '" + file.string() + "' 2>/dev/null"));
  std::string line;
  while (std::getline(p, line)) {
    std::istringstream ls(line);
    std::string key, value;
    ls >> key >> value;
    if (key == "Magic") v.plus = value == "020b";
    if (key == "AddressOfEntryPoint") v.entry = std::stoull(value, nullptr, 16);
    if (key == "ImageBase") v.image_base = std::stoull(value, nullptr, 16);
    if (key == "Subsystem") v.subsystem = static_cast<unsigned>(std::stoul(value, nullptr, 16));
  }
  std::istringstream h(Capture("objdump -h '" + file.string() + "' 2>/dev/null"));
  while (std::getline(h, line)) {
    std::istringstream ls(line);
    std::string idx, name, size, vma, lma, off;
    if (!(ls >> idx >> name >> size >> vma >> lma >> off)) continue;
    if (idx.empty() || !std::isdigit(static_cast<unsigned char>(idx[0]))) continue;
    v.sections.push_back({name, std::stoull(vma, nullptr, 16), std::stoull(off, nullptr, 16)});
  }
  return v;
}

}  // namespace

TEST(PEScannerOnRealFiles, AgreesWithObjdump) {
  const fs::path dir = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows";
  if (!fs::is_directory(dir) || Capture("command -v objdump").empty())
    GTEST_SKIP() << "no Wine PE files or no objdump on this machine";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && (e.path().extension() == ".dll" || e.path().extension() == ".exe"))
      files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (files.size() > 40) files.resize(40);
  int compared = 0;
  for (const auto& f : files) {
    ObjdumpView want = Read(f);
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
      EXPECT_EQ(s.urva + want.image_base, want.sections[i].vma) << f << " section " << i;
      EXPECT_EQ(s.uraw, want.sections[i].file_offset) << f << " section " << i;
      if (scanner.SectionHeaders(i).Name[0] != '/') {  // long names live in the COFF string table
        EXPECT_EQ(s.sName, want.sections[i].name.substr(0, 7)) << f << " section " << i;
      }
    }
    ++compared;
  }
  EXPECT_GT(compared, 0);
}
