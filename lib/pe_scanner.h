// TPEScanner: parses a PE32 or PE32+ image from a stream, validates it
// strictly (every inconsistency becomes MsgError and a result code), and
// exposes what the detection stages match against: entry point and the 4096
// bytes there, the section table with each section's bytes, MD5 and fuzzy
// hash, the whole file's fuzzy hash, icon and version-name digests.
//
// The file is read once: when it is below the fuzzy limit it is read whole
// and every later read (sections, entry point, digest) is served from that
// buffer; otherwise sections are read individually from the stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/fuzzy_hash.h"
#include "lib/index_mask.h"
#include "lib/md5.h"

namespace kv {

class TStream;

// The per-check context handed to Execute.
// Work a caller can do without (TCtx::Skip): a checker whose tables hold no
// section digests, section fuzzy hashes or whole-file fuzzy hashes spares it.
// Skipped digests stay zero. With kSectionHeadOnly a section's buffer holds
// only its first kSectionHead bytes (what byte patterns look at; the
// section's length is still its rsz), with kSkipSectionData nothing; both
// imply no section digests. kKeepSectionHeads computes the digests and then
// keeps only the heads (large sections are hashed block by block).
enum : uint32_t {
  kSkipSectionMD5 = 0x1,
  kSkipSectionFuzzy = 0x2,
  kSkipFileFuzzy = 0x4,
  kSectionHeadOnly = 0x8,
  kSkipSectionData = 0x10,
  kKeepSectionHeads = 0x20,
};
inline constexpr uint32_t kSectionHead = 4096;

// TCtx::Options bits.
enum : int32_t {
  kCtxDetectBroken = 0x40,  // an image that breaks a rule is reported broken (Execute result 1)
};

// What Execute answers.
enum : int {
  kExecuteParsed = 0,
  kExecuteBroken = 1,        // broken (with kCtxDetectBroken), or a raw size past the file seen
  kExecuteNoAlignment = 2,   // section alignment 0: nothing to read
  kExecuteNotPE = 3,
  kExecuteNoContext = -111,
  kExecuteNoSize = -123,
};

struct TCtx {
  int32_t Options = 0;      // kCtx* bits
  int32_t Fuzzy_limit = 0;  // fuzzy hashes only below this size; 0 means 524288
  TIndexMask Mask;          // detectID_b becomes 254 for a broken image
  uint32_t Skip = 0;        // kSkip* bits
};

inline constexpr int32_t kDefaultFuzzyLimit = 524288;
inline constexpr uint8_t kBrokenExecutableId = 254;

#pragma pack(push, 1)
struct TImageFileHeader {
  uint32_t Signature;
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};
static_assert(sizeof(TImageFileHeader) == 24);

// The PE32 (224 bytes) or PE32+ (240 bytes) optional header, as stored.
struct TImageOptionalHeader {
  uint8_t bytes[240];
  uint16_t Magic() const;
  uint32_t AddressOfEntryPoint() const { return U32(16); }
  uint32_t SectionAlignment() const { return U32(32); }
  uint32_t FileAlignment() const { return U32(36); }
  uint32_t SizeOfHeaders() const { return U32(60); }
  uint16_t Subsystem() const;
  uint64_t ImageBase(bool pe_plus) const;
  // Data directory i: RVA and size.
  uint32_t DirectoryRva(int i, bool pe_plus) const { return U32((pe_plus ? 112 : 96) + 8 * i); }
  uint32_t DirectorySize(int i, bool pe_plus) const { return U32((pe_plus ? 112 : 96) + 8 * i + 4); }
  uint32_t U32(size_t off) const;
};
static_assert(sizeof(TImageOptionalHeader) == 240);

struct TImageSectionHeader {
  char Name[8];
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
static_assert(sizeof(TImageSectionHeader) == 40);
#pragma pack(pop)

// One normalised section (see Execute): aligned and stored values, digest,
// fuzzy hash and a name of at most 7 characters.
struct TCliEXESection {
  uint32_t rva = 0, vsz = 0, raw = 0, rsz = 0, chr = 0;
  uint32_t urva = 0, uvsz = 0, uraw = 0, ursz = 0;
  TMD5Digest md5{};
  TFuzzyHash fh;
  std::string sName;
};

enum TFileType : uint8_t { ftDLL = 0, ftEXE = 1 };

struct TImportExportItem {
  std::string FunctionName;
  int32_t Ordinal = 0;
};
struct TImportExport {
  std::string PEName;
  std::vector<TImportExportItem> Items;
};

class TPEScanner {
 public:
  // Opens the file; "NF" when it does not exist, the system message when it
  // cannot be opened.
  explicit TPEScanner(const std::filesystem::path& file_name);
  // Reads `stream`, which the caller keeps alive.
  explicit TPEScanner(TStream& stream);
  ~TPEScanner();
  TPEScanner(const TPEScanner&) = delete;
  TPEScanner& operator=(const TPEScanner&) = delete;

  // Parses and validates the image; answers a kExecute* code.
  int Execute(TCtx* ctx);
  bool isError() const { return !FMsgError.empty(); }

  void GetQuickInfo();
  void CalcSizeAndMD5File();
  const TMD5Digest& FileMD5();
  void SetFileMD5(const TMD5Digest& digest) { FFileMD5 = digest; }
  // The size the caller already knows (Execute then keeps it).
  void SetFileSize(int64_t size) { FFileSize = size; }
  // The stored digest without computing it (all zero when not computed yet).
  const TMD5Digest& FileMD5IfKnown() const { return FFileMD5; }
  void CalcIcon();
  bool GetMD5NameCompany(TMD5Digest& aMD5, int32_t& aSize);
  std::string GetFirstBytes(uint8_t ACount);

  const TImageSectionHeader& SectionHeaders(size_t index) const { return FSectionHeaders.at(index); }
  TCliEXESection GetEXESection(size_t index) const { return FExeSections.at(index); }
  size_t RealCountSection() const { return FExeSections.size(); }
  const std::vector<TImageSectionHeader>& SectionHeaderTable() const { return FSectionHeaders; }
  const std::vector<TCliEXESection>& ExeSections() const { return FExeSections; }

  void ReadImportList();
  void ReadExportList();
  const std::vector<TImportExport>& GetImportList() const { return FImportList; }
  const std::vector<std::string>& GetExportList() const { return FExportList; }

  TFileType FileType() const { return FFileType; }
  const std::string& MsgError() const { return FMsgError; }
  bool IsPEPlus() const { return FIsPEPlus; }
  uint8_t SubSystem() const { return FSubSystem; }
  int64_t FileSize() const { return FFileSize; }
  uint16_t CountSection() const { return FCountSection; }
  const std::string& Exports() const { return FExports; }
  const std::string& Imports() const { return FImports; }
  const std::filesystem::path& FileName() const { return FFileName; }
  const TImageFileHeader& FileHeader() const { return file_hdr; }
  const TImageOptionalHeader& OptionalHeader() const { return pe_opt; }
  const TMD5Digest& IconMD5() const { return fIconMD5; }
  int32_t IconSize() const { return fIconSize; }
  const TFuzzyHash& IconFuzzyHash() const { return fIconFuzzyHash; }
  bool Executed() const { return fExecuted; }
  int64_t EntryPoint() const { return FEntryPoint; }
  int32_t RvaSectionNum() const { return FRvaSectionNum; }
  uint32_t VirtualEP() const { return FVirtualEP; }
  uint64_t ImageBase() const { return FImageBase; }
  int ExecuteResult() const { return fExecuteResult; }
  TStream* Stream() const { return FStream; }

  // What the detection stages read, read-only: the bytes at the entry point
  // (epsize of them), each section's data as the parse kept it, and the
  // whole-file fuzzy hash.
  const uint8_t (&epbuff() const)[4096] { return fEpBuff; }
  uint32_t epsize() const { return fEpSize; }
  const std::vector<std::vector<uint8_t>>& arrbuf() const { return fArrBuf; }
  const TFuzzyHash& FileFuzzyHash() const { return fFileFuzzyHash; }

 private:
  void Init();
  // Reads from the whole-file buffer when there is one, else from the stream.
  size_t ReadAt(int64_t offset, void* buffer, size_t count);
  int Stop(int result);
  int BrokenStop(TCtx* ctx);
  // The steps of Execute, in order. A step that ends the parse answers its
  // kExecute* code (already stored by Stop); nullopt lets the next go on.
  // The size, the DOS header and the PE file header; `lfanew` is where
  // the file header starts.
  std::optional<int> ReadFileHeader(TCtx& ctx, uint32_t& lfanew);
  // The whole file into the buffer (and its fuzzy hash) when it is small
  // enough and something wants it.
  void ReadWholeFile(const TCtx& ctx, bool whole_sections);
  // File type, section count and the optional header at `opt_at`.
  std::optional<int> ReadOptionalHeader(TCtx& ctx, int64_t opt_at);
  // The section table at `sections_at`; `falign` becomes 512 when the
  // sections' offsets show the stated file alignment is wrong.
  std::optional<int> ReadSectionHeaders(TCtx& ctx, int64_t sections_at, uint32_t salign, uint32_t& falign);
  void NormaliseSections(uint32_t salign, uint32_t falign);
  // Each section's data and the rules on its place; `result` becomes 1 for
  // a raw size with its sign bit set (the parse goes on).
  std::optional<int> CheckSections(TCtx& ctx, uint32_t salign, bool whole_sections, int& result);
  std::optional<int> ReadSectionData(TCtx& ctx, size_t index, bool whole_sections);
  int FindEntryPoint(TCtx& ctx, uint32_t entry_rva, int result);
  [[nodiscard]] bool RvaToOffset(uint32_t rva, int64_t& offset);
  // File offset and RVA of the resource section (-1 when none).
  bool FindResourceSection(int64_t& raw, int64_t& rva) const;
  std::string ReadZString(int64_t offset, size_t max_len);

  std::unique_ptr<TStream> FLocalStream;
  TStream* FStream = nullptr;
  std::filesystem::path FFileName;

  TImageFileHeader file_hdr{};
  TImageOptionalHeader pe_opt{};
  TFileType FFileType = ftDLL;
  bool FIsPEPlus = false;
  uint8_t FSubSystem = 0;
  int64_t FFileSize = 0;
  TMD5Digest FFileMD5{};
  uint16_t FCountSection = 0;
  std::vector<TImageSectionHeader> FSectionHeaders;
  std::vector<TCliEXESection> FExeSections;
  int64_t FEntryPoint = 0;
  uint32_t FVirtualEP = 0;
  uint64_t FImageBase = 0;
  int32_t FRvaSectionNum = 0;  // stays 0 for an entry point in the headers
  uint32_t min_ = 0, max_ = 0;
  uint32_t header_size_ = 0;
  std::vector<uint8_t> fullbuf;
  bool have_fullbuf_ = false;
  TMD5Digest fIconMD5{};
  int32_t fIconSize = 0;
  TFuzzyHash fIconFuzzyHash;

  uint8_t fEpBuff[4096] = {};
  uint32_t fEpSize = 0;
  std::vector<std::vector<uint8_t>> fArrBuf;
  TFuzzyHash fFileFuzzyHash;

  std::string FMsgError;
  bool fExecuted = false;
  int fExecuteResult = 0;

  std::vector<TImportExport> FImportList;
  std::vector<std::string> FExportList;
  std::string FImports, FExports;
};

// Subsystem code to the record's name ("Win32 GUI", ...).
const char* SubsystemName(uint8_t subsystem);

}  // namespace kv
