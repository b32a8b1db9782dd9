/*
 * Parses a PE executable from a file or a caller's stream and collects its headers, sections,
 * hashes, entry point, icon, version strings, imports and exports. Execute runs the parse in a
 * fixed order: each helper returns a result code to stop with, or nullopt to go on, and leaves
 * what it read in members that later steps use. ReadAt serves the reads from the buffered file
 * once ReadWholeFile has filled it, and from the stream otherwise. The icon, version, import and
 * export methods depend on the tables Execute leaves behind, so it has to run first.
 */
#include "lib/pe_scanner.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "lib/errors.h"
#include "lib/file_stream.h"
#include "lib/os_path.h"
#include "lib/pe_resources.h"
#include "lib/str_utils.h"
#include "lib/stream.h"
#include "lib/sys_error.h"

namespace kv {
namespace {

constexpr uint32_t kPeSignature = 0x00004550;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint32_t kMaxSections = 96;
// Stored in FFileSize when the stream reports a negative size or there is no stream.
constexpr uint64_t kSizeUnknown = 4294967295u;

uint32_t RoundDown(uint32_t v, uint32_t a) { return a ? a * (v / a) : v; }
// a x ceil(v / a) in 32 bits (it wraps like the stored field would).
uint32_t RoundUp(uint32_t v, uint32_t a) {
  // Summing in 64 bits keeps v + a - 1 from wrapping before the division. 0x1234 rounded up to
  // 0x1000 gives 0x2000; a zero alignment leaves v as it is.
  return a ? static_cast<uint32_t>(uint64_t{a} * ((uint64_t{v} + a - 1) / a)) : v;
}

// [inner_start, inner_start + inner_size) wholly inside [outer_start, outer_start + outer_size).
bool Contains(uint64_t outer_start, uint64_t outer_size, uint64_t inner_start, uint64_t inner_size) {
  if (!outer_size || !inner_size || inner_size > outer_size) return false;
  const uint64_t outer_end = outer_start + outer_size, inner_end = inner_start + inner_size;
  return inner_start >= outer_start && inner_end <= outer_end && inner_end > outer_start &&
         inner_start < outer_end;
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  // Messages longer than 255 characters are cut off.
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace

uint16_t TImageOptionalHeader::Magic() const {
  uint16_t v;
  std::memcpy(&v, bytes, 2);
  return v;
}
uint16_t TImageOptionalHeader::Subsystem() const {
  uint16_t v;
  std::memcpy(&v, bytes + 68, 2);
  return v;
}
uint32_t TImageOptionalHeader::U32(size_t off) const {
  uint32_t v;
  std::memcpy(&v, bytes + off, 4);
  return v;
}
// PE32 holds a 32-bit base at offset 28. PE32+ has no BaseOfData field before it, so its 64-bit
// base starts at 24.
uint64_t TImageOptionalHeader::ImageBase(bool pe_plus) const {
  if (!pe_plus) return U32(28);
  uint64_t v;
  std::memcpy(&v, bytes + 24, 8);
  return v;
}

const char* SubsystemName(uint8_t subsystem) {
  static const char* const kNames[] = {"Unknown",          "Native",           "Win32 GUI",
                                       "Win32 Console",    "-",                "OS2 Console",
                                       "-",                "POSIX Console",    "Native Win9x Driver",
                                       "Win CE GUI",       "EFI Application",  "EFI drive",
                                       "EFI Runtime Driver"};
  return subsystem < std::size(kNames) ? kNames[subsystem] : "Unknown";
}

// Failures end in FMsgError instead of an exception, with NF for a file that does not exist.
// FLocalStream owns the opened file, while FStream merely points at it, so the other methods work
// the same for a file and for a caller's stream.
TPEScanner::TPEScanner(const std::filesystem::path& file_name) : FFileName(file_name) {
  std::error_code ec;
  if (!std::filesystem::exists(file_name, ec)) {
    FMsgError = "NF";
    return;
  }
  try {
    FLocalStream = std::make_unique<TFileStreamReadOnly>(file_name);
    FStream = FLocalStream.get();
  } catch (const EFOpenError& e) {
    FMsgError = e.what();
    return;
  } catch (const std::exception&) {
    FMsgError = "Can't open " + PathUtf8(file_name) + " file";
    return;
  }
  Init();
}

// The stream is borrowed and must outlive the scanner.
TPEScanner::TPEScanner(TStream& stream) : FStream(&stream) { Init(); }

TPEScanner::~TPEScanner() = default;

void TPEScanner::Init() {
  FMsgError.clear();
  FImports.clear();
  FExports.clear();
  FFileMD5 = {};
}

// Returns how many bytes were obtained, and 0 for a negative offset or one past the buffer, so
// callers compare the result with the count they wanted. Without the buffer, a read moves the
// stream's position.
size_t TPEScanner::ReadAt(int64_t offset, void* buffer, size_t count) {
  if (offset < 0 || count == 0) return 0;
  if (have_fullbuf_) {
    if (static_cast<uint64_t>(offset) >= fullbuf.size()) return 0;
    size_t n = std::min<uint64_t>(count, fullbuf.size() - static_cast<uint64_t>(offset));
    std::memcpy(buffer, fullbuf.data() + offset, n);
    return n;
  }
  FStream->Seek(offset);
  return FStream->ReadFully(buffer, count);
}

int TPEScanner::Stop(int result) {
  fExecuteResult = result;
  return result;
}

// For damage found once the PE signature has matched; the caller sets FMsgError beforehand. With
// kCtxDetectBroken the damage becomes a broken result and marks the mask. Without it the scan ends
// as parsed, and FMsgError alone tells that something was wrong.
int TPEScanner::BrokenStop(TCtx* ctx) {
  if (ctx->Options & kCtxDetectBroken) {
    ctx->Mask.detectID_b = kBrokenExecutableId;
    return Stop(kExecuteBroken);
  }
  return Stop(kExecuteParsed);
}

void TPEScanner::GetQuickInfo() {
  const int64_t size = FStream ? FStream->Size() : -1;
  FFileSize = size < 0 ? static_cast<int64_t>(kSizeUnknown) : size;
  if (static_cast<uint64_t>(FFileSize) == kSizeUnknown) {
    FMsgError = "GetFileSize failed";
    return;
  }
  FFileMD5 = MD5OfStream(*FStream);
}

void TPEScanner::CalcSizeAndMD5File() {
  if (!FStream) return;
  FFileSize = FStream->Size();
  FFileMD5 = have_fullbuf_ ? MD5OfBuffer(fullbuf.data(), fullbuf.size()) : MD5OfStream(*FStream);
}

// Computed on first request and then kept: a zero digest, as Init leaves it, counts as not yet
// computed. CalcSizeAndMD5File, by contrast, hashes again on each call.
const TMD5Digest& TPEScanner::FileMD5() {
  if (IsZeroDigest(FFileMD5) && FStream)
    FFileMD5 = have_fullbuf_ ? MD5OfBuffer(fullbuf.data(), fullbuf.size()) : MD5OfStream(*FStream);
  return FFileMD5;
}

std::string TPEScanner::GetFirstBytes(uint8_t ACount) {
  if (!FStream) return {};
  std::string out(ACount, '\0');
  size_t got = ReadAt(0, out.data(), ACount);
  out.resize(got);
  // A read that covers the whole file gives an empty result: asking for 16 bytes of a 10-byte or a
  // 16-byte file returns nothing. A non-empty result thus means that the file goes on after it.
  if (static_cast<int64_t>(got) == FStream->Size()) return {};
  return out;
}

// RVAs below header_size_ map to the same file offset; others go through the section table. With a
// section at RVA 0x1000 and raw offset 0x400, RVA 0x1234 gives 0x634. On failure offset is 0. A
// section lookup also changes FRvaSectionNum, so callers that must keep the entry point's section
// save and restore it.
bool TPEScanner::RvaToOffset(uint32_t rva, int64_t& offset) {
  if (rva < header_size_) {
    if (rva < FFileSize) {
      offset = rva;
      return true;
    }
    offset = 0;
    return false;
  }
  // Searches from the last section back, so where sections overlap the later one wins. The test
  // uses the raw size, because an address beyond it has no bytes in the file.
  for (size_t i = FExeSections.size(); i-- > 0;) {
    const auto& s = FExeSections[i];
    if (s.rsz && s.rva <= rva && rva - s.rva < s.rsz) {
      FRvaSectionNum = static_cast<int32_t>(i);
      offset = int64_t{rva} - s.rva + s.raw;
      return true;
    }
  }
  FRvaSectionNum = -1;
  offset = 0;
  return false;
}

int TPEScanner::Execute(TCtx* ctx) {
  if (!ctx) {
    FMsgError = "Execute: ctx = nil";
    return Stop(kExecuteNoContext);
  }
  fExecuted = true;
  fExecuteResult = kExecuteParsed;
  if (ctx->Fuzzy_limit == 0) ctx->Fuzzy_limit = kDefaultFuzzyLimit;

  uint32_t lfanew = 0;
  if (const auto stop = ReadFileHeader(*ctx, lfanew)) return *stop;
  const bool whole_sections = !(ctx->Skip & (kSectionHeadOnly | kSkipSectionData));
  // Comes after the header check, so a file rejected there is not loaded into memory.
  ReadWholeFile(*ctx, whole_sections);
  // file_hdr includes the PE signature, so the optional header follows directly after it.
  const int64_t opt_at = int64_t{lfanew} + sizeof file_hdr;
  if (const auto stop = ReadOptionalHeader(*ctx, opt_at)) return *stop;

  // 12. Subsystem, entry point, alignments.
  const uint16_t subsystem = pe_opt.Subsystem();
  switch (subsystem) {
    case 1: case 2: case 3: case 5: case 7: case 8: case 9: case 10: case 11: case 12:
      FSubSystem = static_cast<uint8_t>(subsystem);
      break;
    default:
      FSubSystem = 0;
  }
  const uint32_t entry_rva = pe_opt.AddressOfEntryPoint();
  const uint32_t salign = pe_opt.SectionAlignment();
  uint32_t falign = pe_opt.FileAlignment();
  // CheckSections takes addresses modulo salign, so zero has to stop here. A zero falign may pass,
  // since RoundDown returns its value unchanged for it.
  if (salign == 0) return Stop(kExecuteNoAlignment);

  // The section table starts after the optional header's stated size, not after the 224 or 240
  // bytes parsed. falign is passed by reference and may come back as 512 for NormaliseSections.
  if (const auto stop = ReadSectionHeaders(*ctx, opt_at + file_hdr.SizeOfOptionalHeader, salign, falign)) return *stop;
  NormaliseSections(salign, falign);
  int result = 0;
  if (const auto stop = CheckSections(*ctx, salign, whole_sections, result)) return *stop;
  return FindEntryPoint(*ctx, entry_rva, result);
}

// Fills lfanew and file_hdr. Failures here mean that the file is not a PE image, so they return
// kExecuteNotPE directly and do not go through BrokenStop.
std::optional<int> TPEScanner::ReadFileHeader(TCtx& ctx, uint32_t& lfanew) {
  // 2. Size.
  if (FFileSize == 0) {
    const int64_t size = FStream->Size();
    FFileSize = size < 0 ? static_cast<int64_t>(kSizeUnknown) : size;
  }
  if (static_cast<uint64_t>(FFileSize) == kSizeUnknown) {
    FMsgError = "GetFileSize failed";
    return Stop(kExecuteNoSize);
  }

  // 3-5. DOS header, new header address, PE signature and file header.
  uint16_t mz = 0;
  if (ReadAt(0, &mz, 2) != 2) {
    FMsgError = "Can't read DOS signature";
    return Stop(kExecuteNotPE);
  }
  if (mz != 0x5A4D) {
    FMsgError = "Invalid DOS signature";
    return Stop(kExecuteNotPE);
  }
  if (ReadAt(60, &lfanew, 4) != 4) {
    FMsgError = "Can't read new header address";
    if (ctx.Options & kCtxDetectBroken) ctx.Mask.detectID_b = kBrokenExecutableId;
    return Stop(kExecuteNotPE);
  }
  if (lfanew == 0) {
    FMsgError = "Not a PE file";
    return Stop(kExecuteNotPE);
  }
  if (lfanew > FFileSize) {
    FMsgError = "Probably not a PE file";
    return Stop(kExecuteNotPE);
  }
  if (ReadAt(lfanew, &file_hdr, sizeof file_hdr) != sizeof file_hdr) {
    FMsgError = "Can't read file header";
    return Stop(kExecuteNotPE);
  }
  if (file_hdr.Signature != kPeSignature) {
    FMsgError = "Invalid PE signature (probably NE file)";
    return Stop(kExecuteNotPE);
  }
  return std::nullopt;
}

void TPEScanner::ReadWholeFile(const TCtx& ctx, bool whole_sections) {
  // 6. Whole-file fuzzy hash; the buffer then serves every later read.
  // Without a whole-file hash or whole sections to read, the few bytes the
  // parse needs are read where they are.
  if (FFileSize < ctx.Fuzzy_limit && (!(ctx.Skip & kSkipFileFuzzy) || whole_sections)) {
    fullbuf.resize(static_cast<size_t>(FFileSize));
    const int64_t saved = FStream->Position();
    FStream->Seek(0);
    // Shrinks the buffer to the bytes really read, because ReadAt takes its size as the end of the
    // data.
    fullbuf.resize(FStream->ReadFully(fullbuf.data(), fullbuf.size()));
    FStream->Seek(saved);
    have_fullbuf_ = true;
    if (ctx.Skip & kSkipFileFuzzy) fFileFuzzyHash.block = 0;
    else FuzzyHashBuffer(fullbuf.data(), fullbuf.size(), fFileFuzzyHash);
  } else {
    fFileFuzzyHash.block = 0;
  }
}

// Every failure in here resets FCountSection to 0, so a nonzero count means that the optional
// header was accepted too.
std::optional<int> TPEScanner::ReadOptionalHeader(TCtx& ctx, int64_t opt_at) {
  // 7-8. File type and section count.
  if (file_hdr.Characteristics & 0x2000) FFileType = ftDLL;
  else if (file_hdr.Characteristics & 0x0002) FFileType = ftEXE;
  FCountSection = file_hdr.NumberOfSections;
  if (FCountSection == 0 || FCountSection > kMaxSections) {
    FCountSection = 0;
    FMsgError = file_hdr.NumberOfSections == 0
                    ? "PE file contains no sections"
                    : Format("PE file contains %d sections", file_hdr.NumberOfSections);
    return BrokenStop(&ctx);
  }

  // 9-11. Optional header.
  if (file_hdr.SizeOfOptionalHeader < 224) {
    FCountSection = 0;
    FMsgError = "SizeOfOptionalHeader too small";
    return BrokenStop(&ctx);
  }
  if (ReadAt(opt_at, pe_opt.bytes, 224) != 224) {
    FCountSection = 0;
    FMsgError = "Can't read optional file header";
    return BrokenStop(&ctx);
  }
  const uint16_t magic = pe_opt.Magic();
  if (magic == kMagicPe32Plus) {
    if (file_hdr.SizeOfOptionalHeader != 240) {
      FMsgError = "Incorrect SizeOfOptionalHeader for PE32+";
      FCountSection = 0;
      return BrokenStop(&ctx);
    }
    // The first 224 bytes cover a whole PE32 header; PE32+ has 16 more, so they are read only once
    // the magic is known.
    if (ReadAt(opt_at + 224, pe_opt.bytes + 224, 16) != 16) {
      FCountSection = 0;
      FMsgError = "Can't read optional file header";
      return BrokenStop(&ctx);
    }
    FIsPEPlus = true;
  } else if (magic == kMagicPe32) {
    FIsPEPlus = false;
  } else {
    FMsgError = "Incorrect magic number in optional header";
    FCountSection = 0;
    return BrokenStop(&ctx);
  }
  FImageBase = pe_opt.ImageBase(FIsPEPlus);
  return std::nullopt;
}

std::optional<int> TPEScanner::ReadSectionHeaders(TCtx& ctx, int64_t sections_at, uint32_t salign,
                                                  uint32_t& falign) {
  // 13. Section headers.
  FSectionHeaders.resize(FCountSection);
  const size_t table_bytes = FSectionHeaders.size() * sizeof(TImageSectionHeader);
  if (ReadAt(sections_at, FSectionHeaders.data(), table_bytes) != table_bytes) {
    FMsgError = "Can't read section header. Possibly broken PE file";
    return BrokenStop(&ctx);
  }
  // A section's raw pointer that is a multiple of 512 but not of the stated alignment shows that
  // the stated value cannot be used for rounding. With falign 4096 and a pointer of 0x600,
  // rounding down would give 0; after the switch to 512 it stays 0x600.
  if (falign != 0 && falign != 512) {
    for (const auto& h : FSectionHeaders) {
      if (h.SizeOfRawData && h.PointerToRawData % falign != 0 && h.PointerToRawData % 512 == 0) {
        falign = 512;
        break;
      }
    }
  }
  // The headers occupy whole section-alignment units in memory: 0x400 bytes of headers with salign
  // 0x1000 give 0x1000. RvaToOffset uses this as the end of the header region, and CheckSections
  // as the expected address of the first section.
  header_size_ = RoundUp(pe_opt.SizeOfHeaders(), salign);
  return std::nullopt;
}

// Builds rounded copies for address arithmetic and keeps the header's own values in the fields
// starting with u, which the consistency checks need. Both vectors share the same index, as
// ReadImportList expects.
void TPEScanner::NormaliseSections(uint32_t salign, uint32_t falign) {
  // 14. Normalised sections.
  FExeSections.resize(FCountSection);
  for (size_t i = 0; i < FCountSection; ++i) {
    const auto& h = FSectionHeaders[i];
    auto& s = FExeSections[i];
    s.rva = RoundDown(h.VirtualAddress, salign);
    s.vsz = RoundUp(h.VirtualSize, salign);
    s.raw = RoundDown(h.PointerToRawData, falign);
    s.rsz = h.SizeOfRawData;
    s.chr = h.Characteristics;
    s.urva = h.VirtualAddress;
    s.uvsz = h.VirtualSize;
    s.uraw = h.PointerToRawData;
    s.ursz = h.SizeOfRawData;
    s.sName.assign(h.Name, strnlen(h.Name, 7));
    // A section that states no virtual size but has raw data takes its size from the raw data.
    if (s.vsz == 0 && s.rsz != 0) s.vsz = RoundUp(s.ursz, salign);
    // Clips a section that starts inside the file but runs past its end: in a file of 0x1000
    // bytes, raw 0xE00 with size 0x400 becomes 0x200. A section starting beyond the end keeps its
    // size, so that ReadSectionData can report it.
    if (s.rsz != 0 && s.raw < FFileSize &&
        !Contains(0, static_cast<uint64_t>(FFileSize), s.raw, s.rsz))
      s.rsz = static_cast<uint32_t>(FFileSize - s.raw);
  }
}

// Reads each section's data and checks its placement in table order, since every section is
// compared with the one before it. The layout checks apply only with kCtxDetectBroken; the
// sign-bit checks apply regardless.
std::optional<int> TPEScanner::CheckSections(TCtx& ctx, uint32_t salign, bool whole_sections, int& result) {
  // 15. Section data and consistency.
  const bool detect_broken = ctx.Options & kCtxDetectBroken;
  fArrBuf.assign(FCountSection, {});
  for (size_t i = 0; i < FCountSection; ++i) {
    auto& s = FExeSections[i];
    if (detect_broken && s.urva % salign != 0) {
      FMsgError = "VirtualAddress is misaligned";
      ctx.Mask.detectID_b = kBrokenExecutableId;
      return Stop(kExecuteBroken);
    }
    if (s.rsz != 0) {
      if (const auto stop = ReadSectionData(ctx, i, whole_sections)) return *stop;
    }
    // Does not stop the scan: the remaining sections are still read, and result carries the
    // finding to the final Stop in FindEntryPoint. This section is left out of min_ and max_.
    if (s.ursz & 0x80000000u) {
      FMsgError = "Found PE values with sign bit set";
      result = 1;
      fExecuteResult = kExecuteBroken;
      continue;
    }
    if ((s.urva & 0x80000000u) || (s.uvsz & 0x80000000u) || (s.rsz && (s.uraw & 0x80000000u))) {
      FMsgError = "Found PE values with sign bit set";
      ctx.Mask.detectID_b = kBrokenExecutableId;
      return Stop(kExecuteBroken);
    }
    if (i == 0) {
      if (detect_broken && s.urva != header_size_) {
        FMsgError = "First section is in the wrong place";
        return Stop(kExecuteParsed);
      }
      min_ = s.rva;
      max_ = s.rva + s.rsz;
    } else {
      const auto& prev = FExeSections[i - 1];
      // Sections have to follow each other without gaps: after one at 0x1000 with a rounded size
      // of 0x2000, the next must be at 0x3000.
      if (detect_broken && s.urva - prev.urva != prev.vsz) {
        FMsgError = "Virtually misplaced section (wrong order, overlapping, non contiguous)";
        return Stop(kExecuteParsed);
      }
      min_ = std::min(min_, s.rva);
      max_ = std::max(max_, s.rva + s.rsz);
    }
  }
  return std::nullopt;
}

// Loads one section into fArrBuf[i] and hashes it as the Skip flags allow. The flags choose
// between reading the whole section, only its head, or the head plus a pass in blocks for the MD5.
std::optional<int> TPEScanner::ReadSectionData(TCtx& ctx, size_t i, bool whole_sections) {
  auto& s = FExeSections[i];
  if (s.raw >= FFileSize) {
    FMsgError = Format(
        "Broken PE file - Section %d starts beyond the end of file (Offset@ %x, Total filesize %lld",
        static_cast<int>(i), s.raw, static_cast<long long>(FFileSize));
    return BrokenStop(&ctx);
  }
  const bool want_md5 = whole_sections && !(ctx.Skip & kSkipSectionMD5);
  const bool want_fuzzy = whole_sections && s.rsz < static_cast<uint32_t>(ctx.Fuzzy_limit) &&
                          !(ctx.Skip & kSkipSectionFuzzy);
  const uint32_t head = (ctx.Skip & kSkipSectionData) ? 0 : std::min(s.rsz, kSectionHead);
  // With heads only kept, a large section is hashed as it is read in
  // blocks: memory stays at one block, whatever the section's size.
  const bool stream_md5 = (ctx.Skip & kKeepSectionHeads) && want_md5 && !want_fuzzy && s.rsz > head;
  // Wanting either hash implies whole_sections, so unless the MD5 is streamed the buffer receives
  // all rsz bytes. The hash calls below rely on that when they pass s.rsz as the length.
  const uint32_t want = whole_sections && !stream_md5 ? s.rsz : head;
  fArrBuf[i].resize(want);
  bool read_ok = ReadAt(s.raw, fArrBuf[i].data(), want) == want;
  if (read_ok && stream_md5) {
    Md5Hasher md5;
    // Blocks are at most 1 MiB, so a section of 2.5 MiB takes three reads, the last of 0.5 MiB.
    std::vector<uint8_t> block(std::min<uint32_t>(s.rsz, 1u << 20));
    for (uint32_t done = 0; read_ok && done < s.rsz;) {
      const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(block.size()), s.rsz - done);
      read_ok = ReadAt(static_cast<int64_t>(s.raw) + done, block.data(), n) == n;
      md5.Update(block.data(), n);
      done += n;
    }
    s.md5 = md5.Final();
  }
  if (!read_ok) {
    FMsgError = Format("Can't read section %d", static_cast<int>(i));
    fArrBuf[i].clear();
    fArrBuf[i].shrink_to_fit();
    return BrokenStop(&ctx);
  }
  if (want_md5 && !stream_md5) s.md5 = MD5OfBuffer(fArrBuf[i].data(), s.rsz);
  if (want_fuzzy) FuzzyHashBuffer(fArrBuf[i].data(), s.rsz, s.fh);
  else s.fh.block = 0;
  // Trimming has to wait until both hashes are done, as they need the full section.
  if ((ctx.Skip & kKeepSectionHeads) && fArrBuf[i].size() > head) {
    fArrBuf[i].resize(head);
    fArrBuf[i].shrink_to_fit();
  }
  return std::nullopt;
}

int TPEScanner::FindEntryPoint(TCtx& ctx, uint32_t entry_rva, int result) {
  // 16. Entry point.
  FVirtualEP = entry_rva;
  int64_t offset = 0;
  // A failed lookup sets offset to 0, so the second condition holds whenever the first does.
  if (!RvaToOffset(entry_rva, offset) && offset == 0) {
    FMsgError = "EntryPoint out of file";
    return BrokenStop(&ctx);
  }
  FEntryPoint = offset;
  // fEpSize can be less than the buffer when the entry point lies near the end of the file, so
  // users of fEpBuff must respect it.
  fEpSize = static_cast<uint32_t>(ReadAt(offset, fEpBuff, sizeof fEpBuff));
  return Stop(result);
}

// Applies the same exact-match rule as TPEResources::LocateResourceSection, but to the headers
// Execute already parsed. The smaller of the two counts bounds the loop, since the file header may
// state more sections than were loaded.
bool TPEScanner::FindResourceSection(int64_t& raw, int64_t& rva) const {
  raw = rva = -1;
  const uint32_t res_rva = pe_opt.DirectoryRva(2, FIsPEPlus);
  const size_t n = std::min<size_t>(file_hdr.NumberOfSections, FSectionHeaders.size());
  for (size_t i = 0; i < n; ++i) {
    if (FSectionHeaders[i].VirtualAddress == res_rva) {
      raw = FSectionHeaders[i].PointerToRawData;
      rva = res_rva;
      return true;
    }
  }
  return false;
}

// Hashes the joined icon images without any .ico header or directory. An fIconSize of 0 remains
// when the file is not an EXE or has no usable icon group.
void TPEScanner::CalcIcon() {
  fIconSize = 0;
  if (FFileType != ftEXE || !FStream) return;
  int64_t raw, rva;
  if (!FindResourceSection(raw, rva)) return;
  TResourceIcons icons(*FStream, raw, rva);
  if (!icons.ResourceExists()) return;
  const auto& bytes = icons.ResourceBytes();
  fIconMD5 = MD5OfBuffer(bytes.data(), bytes.size());
  fIconSize = static_cast<int32_t>(icons.TotalSize());
  FuzzyHashBuffer(bytes.data(), bytes.size(), fIconFuzzyHash);
}

bool TPEScanner::GetMD5NameCompany(TMD5Digest& aMD5, int32_t& aSize) {
  if (FFileType != ftEXE || !FStream) return false;
  int64_t raw, rva;
  if (!FindResourceSection(raw, rva)) return false;
  TResourceVersionInfo version(*FStream, raw, rva);
  if (!version.ResourceExists()) return false;
  // Product name first, then company name. Either may be empty, so a file whose version block
  // lacks both still returns true, with aSize 0.
  const std::u16string s = version.StringValueW(9) + version.StringValueW(2);
  aMD5 = MD5OfString(Utf16ToUtf8(s));  // the ANSI code page is UTF-8 here
  // Counts UTF-16 units, whereas the digest covers UTF-8 bytes, so the two differ for non-ASCII
  // text: é counts as 1 but is hashed as 2 bytes.
  aSize = static_cast<int32_t>(s.size());
  return true;
}

// Reads in chunks of up to 256 bytes until a NUL. Without one, it returns what was collected when
// max_len or the end of the data is reached, so callers cannot tell a cut string from a complete
// one.
std::string TPEScanner::ReadZString(int64_t offset, size_t max_len) {
  std::string out;
  char buf[256];
  while (out.size() < max_len) {
    size_t got = ReadAt(offset + static_cast<int64_t>(out.size()), buf, std::min(sizeof buf, max_len - out.size()));
    if (got == 0) break;
    const char* end = static_cast<const char*>(std::memchr(buf, 0, got));
    if (end) {
      out.append(buf, static_cast<size_t>(end - buf));
      return out;
    }
    out.append(buf, got);
  }
  return out;
}

// Finds the section holding the import directory and applies that section's delta to every RVA in
// the tables, so names and thunks are expected to lie in the same section. With RVA 0x2000 and raw
// offset 0x600 the delta is 0x1A00, and RVA 0x2040 is read at 0x640.
void TPEScanner::ReadImportList() {
  FImports.clear();
  FImportList.clear();
  if (FExeSections.empty()) return;
  const uint32_t rva = pe_opt.DirectoryRva(1, FIsPEPlus);
  if (!rva) return;
  int64_t delta = 0;
  bool found = false;
  for (size_t i = 0; i < FExeSections.size(); ++i) {
    const auto& s = FExeSections[i];
    if (s.rva <= rva && rva < uint64_t{s.rva} + FSectionHeaders[i].VirtualSize) {
      delta = int64_t{s.rva} - s.raw;
      found = true;
      break;
    }
  }
  if (!found) return;
  // Bounded walks: a damaged table cannot make this loop forever.
  for (int64_t pos = int64_t{rva} - delta; pos + 20 <= FFileSize && FImportList.size() < 4096; pos += 20) {
    uint32_t desc[5];
    // Word 3 of the 20-byte descriptor is the RVA of the DLL name; zero there marks the end of the
    // table.
    if (ReadAt(pos, desc, sizeof desc) != sizeof desc || desc[3] == 0) break;
    const std::string name = ReadZString(int64_t{desc[3]} - delta, 1024);
    if (name.empty()) break;
    // Descriptors that repeat a DLL name, compared exactly, add to the entry already made for it.
    auto it = std::find_if(FImportList.begin(), FImportList.end(),
                           [&](const TImportExport& e) { return e.PEName == name; });
    if (it == FImportList.end()) {
      FImportList.push_back({name, {}});
      it = FImportList.end() - 1;
    }
    // Prefers the lookup table in word 0 and falls back to the address table in word 4 when there
    // is none.
    const uint32_t thunks = desc[0] ? desc[0] : desc[4];
    for (int64_t t = int64_t{thunks} - delta; t >= 0 && t + 4 <= FFileSize && it->Items.size() < 65536; t += 4) {
      uint32_t thunk = 0;
      if (ReadAt(t, &thunk, 4) != 4 || thunk == 0) break;
      // The top bit marks an import by ordinal, held in the low 16 bits. Such an item gets an
      // empty name and adds nothing to FImports.
      if (thunk & 0x80000000u) {
        it->Items.push_back({"", static_cast<int32_t>(thunk & 0xFFFF)});
        continue;
      }
      uint16_t hint = 0;
      ReadAt(int64_t{thunk} - delta, &hint, 2);
      // The name follows the 2-byte hint, hence the + 2.
      std::string fn = ReadZString(int64_t{thunk} - delta + 2, 1024);
      it->Items.push_back({fn, hint});
      FImports += fn + ",";
    }
  }
}

void TPEScanner::ReadExportList() {
  FExports.clear();
  FExportList.clear();
  if (FExeSections.empty()) return;
  const uint32_t rva = pe_opt.DirectoryRva(0, FIsPEPlus);
  if (!rva) return;
  int64_t off = 0;
  // The lookups in this method would overwrite the section number that FindEntryPoint left, so it
  // is restored here and inside the at lambda.
  const int32_t saved = FRvaSectionNum;
  if (!RvaToOffset(rva, off)) {
    FRvaSectionNum = saved;
    return;
  }
  FRvaSectionNum = saved;
  uint32_t dir[10];
  if (ReadAt(off, dir, sizeof dir) != sizeof dir || dir[0] != 0) return;
  const uint32_t base = dir[4], nfunc = dir[5], nnames = dir[6];
  const uint32_t funcs = dir[7], names = dir[8], ordinals = dir[9];
  // The loop goes over names, so functions exported by ordinal alone are not listed. The cap of
  // 65536 bounds the work when the stated counts are huge.
  const uint32_t n = std::min({nfunc, nnames, 65536u});
  auto at = [&](uint32_t r, int64_t& o) {
    int32_t keep = FRvaSectionNum;
    bool ok = RvaToOffset(r, o);
    FRvaSectionNum = keep;
    return ok;
  };
  for (uint32_t i = 0; i < n; ++i) {
    int64_t o;
    uint32_t name_rva = 0, addr = 0;
    uint16_t ord = 0;
    // Entry i of the name table pairs with entry i of the ordinal table, whose value indexes the
    // function table. The listed ordinal adds the base: index 3 with base 1 is shown as 4.
    if (!at(names + 4 * i, o) || ReadAt(o, &name_rva, 4) != 4) break;
    if (!at(ordinals + 2 * i, o) || ReadAt(o, &ord, 2) != 2) break;
    if (at(funcs + 4u * ord, o)) ReadAt(o, &addr, 4);
    std::string name;
    if (at(name_rva, o)) name = ReadZString(o, 1024);
    FExportList.push_back(name + "\t" + std::to_string(uint32_t{ord} + base) + "\t" + std::to_string(addr));
    FExports += name + ",";
  }
  // Sorts only FExportList; FExports keeps the order of the name table.
  std::sort(FExportList.begin(), FExportList.end());
}

}  // namespace kv
