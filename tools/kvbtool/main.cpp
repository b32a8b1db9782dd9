// kvbtool: builds, lists, unpacks and checks Kelvo Sweeper database archives.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "engine/db/database.h"
#include "lib/file_utils.h"
#include "lib/str_utils.h"
#include "tools/kvbtool/producer.h"
#include "tools/kvbtool/publish.h"
#include "tools/kvbtool/signature_import.h"

namespace fs = std::filesystem;
using namespace kv::producer;

namespace {

// Help prints this text to stdout; Usage prints it to stderr after naming a problem. Both hand it
// over as data and not as a format string, so a percent sign added here would come out unchanged.
constexpr const char* kUsage = R"(Usage: kvbtool [--pass-phrase TEXT] COMMAND ARGS

Commands:
  build SRC OUT      build OUT/dbmain.kvb and OUT/dbaddon.kvb from the source folder SRC
  list FILE          show the entries of an archive with their sizes and record counts
  unpack FILE DIR    write every entry of an archive into DIR, one file per entry
  check SRC          report every bad line of the source folder SRC
  import FILE... OUTDIR
                     write a source folder OUTDIR from public signature sets in
                     ClamAV's formats: containers (.cvd, .cld, .cud) and loose
                     .hdb .hsb .mdb .msb .ndb .fp .sfp files (and their .?du
                     forms); prints what each file gave, converted and skipped
  publish SRC OUTDIR [--key KEY] [--app-version V] [--package FILE]
                     write an update folder that any static web server can
                     serve: the archives (built when SRC is a source folder),
                     the language files of SRC and SRC/lang, "db.info" and
                     "app.info"; with KEY (an Ed25519 private key, PEM) every
                     file is signed, and the public key to build the program
                     with is printed

Options:
  --pass-phrase TEXT the pass phrase of the archives' scrambling key (default KvSw-26)
  --key KEY          publish: the private key files are signed with
  --app-version V    publish: the program version app.info names (default this one's)
  --package FILE     publish: the program package app.info names
  -h, --help         show this help
  --version          show the version

Exit status: 0 success, 1 problems found (check, build; import: an input
that cannot be read, or nothing converted, and then nothing is written),
2 bad usage or failure.
The source format is described in docs/database-format.md.
)";

// Gives back the exit status for bad usage, so a caller can end with "return Usage(...)". Writing
// to stderr keeps stdout for results.
int Usage(const char* problem) {
  std::fprintf(stderr, "kvbtool: %s\n\n%s", problem, kUsage);
  return 2;
}

void PrintIssues(const std::vector<SourceIssue>& issues) {
  for (const auto& i : issues) {
    std::string where = i.file.string();
    if (i.line) where += ":" + std::to_string(i.line);
    std::printf("%s: %s\n", where.c_str(), i.message.c_str());
  }
}

// Reads every entry into memory first, so an archive that cannot be read raises before the table
// heading is printed.
int List(const fs::path& file, const std::string& phrase) {
  auto entries = ReadArchive(file, phrase);
  std::printf("%-10s %12s %10s\n", "entry", "bytes", "records");
  for (const auto& e : entries) {
    std::string records;
    if (IsMd5TableName(e.name)) {
      // A record takes 32 bytes, and this must stay equal to sizeof(TMD5Rec), which
      // SerializeRecords writes for each one. An entry of 100 bytes shows as "3 (+4 bytes
      // ignored)".
      records = std::to_string(e.bytes.size() / 32);
      if (e.bytes.size() % 32) records += " (+" + std::to_string(e.bytes.size() % 32) + " bytes ignored)";
    } else {
      // The view only borrows the entry's bytes, which need no terminating zero because the length
      // is passed along. It stays valid while entries is unchanged.
      std::string_view text(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size());
      records = std::to_string(kv::SplitLines(text).size()) + " lines";
    }
    std::printf("%-10s %12zu %10s\n", e.name.c_str(), e.bytes.size(), records.c_str());
    if (e.name == "info") {
      std::string_view text(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size());
      for (const auto& line : kv::SplitLines(text)) std::printf("    %s\n", line.c_str());
    }
  }
  return 0;
}

// A skipped entry does not stop the others from being written; it only turns the exit status into
// 1.
int Unpack(const fs::path& file, const fs::path& dir, const std::string& phrase) {
  auto entries = ReadArchive(file, phrase);
  // The folder is made only after the archive was read, so a failed read leaves no empty folder
  // behind.
  fs::create_directories(dir);
  int skipped = 0;
  for (const auto& e : entries) {
    if (!kv::IsPlainFileName(e.name)) {  // an entry name becomes a file name in DIR
      std::fprintf(stderr, "kvbtool: skipped entry with an unsafe name: %s\n", e.name.c_str());
      ++skipped;
      continue;
    }
    kv::WriteFileAtomically(dir / e.name, e.bytes);
    std::printf("%s (%zu bytes)\n", kv::PathUtf8(dir / e.name).c_str(), e.bytes.size());
  }
  return skipped ? 1 : 0;
}

// Expects args to hold the command first, the inputs next and the output folder last, which main
// ensures by asking for at least three. With "import a.ndb b.hdb out" the loops visit indexes 1
// and 2. Ignore lists are gathered in a pass of their own before the first signature is imported.
int Import(const std::vector<std::string>& args) {
  const fs::path out = args.back();
  SignatureImporter importer(out);
  importer.on_message = [](const std::string& m) { std::printf("%s\n", m.c_str()); };
  bool failed = false;
  // Ignore lists apply to every input, whatever the order they come in.
  for (size_t i = 1; i + 1 < args.size(); ++i) importer.CollectIgnoreLists(args[i]);
  if (importer.Withdrawn())
    std::printf("%zu signature names withdrawn by the sets' ignore lists\n", importer.Withdrawn());
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    // Caught for each input, so one that fails does not hide the results or errors of those after
    // it. The flag still keeps Finish from being called.
    try {
      importer.ImportFile(args[i]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kvbtool: %s\n", e.what());
      failed = true;
    }
  }
  for (const auto& t : importer.Tallies()) {
    std::string line = t.input + " [" + t.kind + "]: " + std::to_string(t.converted) + " converted";
    uint64_t skipped = 0;
    std::string reasons;
    // Sums the counts and joins the reasons: counts of 3 for x and 2 for y give ", 5 skipped (x 3,
    // y 2)". The comma is put before each reason but the first.
    for (const auto& [why, n] : t.skipped) {
      skipped += n;
      reasons += (reasons.empty() ? "" : ", ") + why + " " + std::to_string(n);
    }
    if (skipped) line += ", " + std::to_string(skipped) + " skipped (" + reasons + ")";
    if (t.malformed) line += ", " + std::to_string(t.malformed) + " malformed";
    std::printf("%s\n", line.c_str());
  }
  // The tallies above are printed even when the import is given up, so the user sees what each
  // input gave. Finish is reached only when no input failed and at least one signature was
  // converted.
  if (failed) {
    std::fprintf(stderr, "kvbtool: nothing written: an input could not be imported\n");
    return 1;
  }
  if (importer.Converted() == 0) {
    std::fprintf(stderr, "kvbtool: nothing written: no signature converted\n");
    return 1;
  }
  importer.Finish();
  std::printf("imported %llu signatures (%zu families) into %s\n",
              static_cast<unsigned long long>(importer.Converted()), importer.Families(), kv::PathUtf8(out).c_str());
  return 0;
}

}  // namespace

// Options and plain arguments may be mixed in any order: one pass takes the options out and leaves
// the command in args[0] with its operands behind it. Help and version end the program as soon as
// they are met, so nothing after them is looked at.
int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::string phrase = kv::kDefaultPassPhrase;
  PublishRequest publish;
  publish.app_version = KV_VERSION;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::puts("kvbtool " KV_VERSION);
      return 0;
    }
    if (a == "--pass-phrase") {
      // The increment steps over the value, so a value starting with a dash is not taken for an
      // option. An empty pass phrase is accepted here, unlike an empty value for the options
      // below.
      if (++i >= argc) return Usage("--pass-phrase needs a value");
      phrase = argv[i];
      continue;
    }
    if (a == "--key" || a == "--app-version" || a == "--package") {
      if (++i >= argc || !*argv[i]) return Usage((a + " needs a value").c_str());
      if (a == "--key") publish.key = argv[i];
      else if (a == "--app-version") publish.app_version = argv[i];
      else publish.package = argv[i];
      continue;
    }
    // A lone "-" is let through as a plain argument.
    if (a.size() > 1 && a[0] == '-') return Usage(("unknown option " + a).c_str());
    args.push_back(a);
  }
  if (args.empty()) return Usage("no command given");
  // Refers into args, so nothing may be added to args from here on.
  const std::string& cmd = args[0];
  // A known command with the wrong number of arguments matches no branch and drops to the last
  // line, just as an unknown one does: "build SRC" alone ends in "bad arguments for build".
  try {
    if (cmd == "build" && args.size() == 3) {
      BuildDatabase(args[1], args[2], phrase);
      std::printf("built %s and %s in %s\n", kv::TkvbDB::kMainFile, kv::TkvbDB::kAddonFile,
                  args[2].c_str());
      return 0;
    }
    if (cmd == "list" && args.size() == 2) return List(args[1], phrase);
    if (cmd == "import" && args.size() >= 3) return Import(args);
    if (cmd == "publish" && args.size() == 3) {
      publish.src = args[1];
      publish.out = args[2];
      publish.pass_phrase = phrase;
      std::string public_hex;
      // Publish must run before public_hex is tested, since the call receives its address; the
      // string starts empty, and the closing message depends on whether it still is.
      for (const auto& f : Publish(publish, &public_hex))
        std::printf("%s %llu %s%s\n", f.name.c_str(), static_cast<unsigned long long>(f.size), f.md5.c_str(),
                    f.signed_ ? " signed" : "");
      if (public_hex.empty()) std::printf("unsigned: a program built with an update key refuses these files\n");
      else std::printf("signed; the program's update key: %s\n", public_hex.c_str());
      return 0;
    }
    if (cmd == "unpack" && args.size() == 3) return Unpack(args[1], args[2], phrase);
    if (cmd == "check" && args.size() == 2) {
      auto issues = CheckSource(args[1]);
      PrintIssues(issues);
      if (issues.empty()) std::printf("%s: no problems found\n", args[1].c_str());
      return issues.empty() ? 0 : 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvbtool: %s\n", e.what());
    // BuildDatabase reports problems in the source by raising, so build ends with 1 here. The
    // check command gets its issues as a returned list and comes here only on a real failure,
    // which gives 2.
    return cmd == "build" || cmd == "publish" ? 1 : 2;
  }
  return Usage(("bad arguments for " + cmd).c_str());
}
