/*
 * Flattens the results of a parsed PE image into one record and later frees what that record
 * points to. Scalars and fixed-size buffers are copied into the record itself, while section
 * headers, section records and hash strings share one zeroed heap block. The record's pointers
 * lead into that block, so they are valid only until ReleasePEInfo frees it.
 */
#include "engine/api/pe_info.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lib/pe_scanner.h"

namespace kv {

bool FillPEInfo(TPEScanner& scanner, TPEFileInfo* info) {
  if (!info) return false;
  // Old contents are overwritten, not freed, so a filled record must go through ReleasePEInfo
  // before it is filled again. The null pointers set here keep a release harmless if the
  // allocation below throws.
  std::memset(info, 0, sizeof *info);
  std::memcpy(info->ImageFileHeader, &scanner.FileHeader(), 24);
  std::memcpy(info->ImageOptionalHeader, scanner.OptionalHeader().bytes, 240);
  // A PE32 optional header with 16 data directories takes 224 bytes, a PE32+ one 240, so the tail
  // copied for PE32 is not header data.
  if (!scanner.IsPEPlus()) std::memset(info->ImageOptionalHeader + 224, 0, 16);
  info->FileType = scanner.FileType();
  info->IsPEPlus = scanner.IsPEPlus();
  info->SubSystem = scanner.SubSystem();
  info->FileSize = static_cast<uint32_t>(scanner.FileSize());
  // The digest as it stands: filled when the caller computed it before.
  std::memcpy(info->FileMD5, scanner.FileMD5IfKnown().data(), 16);

  const auto& headers = scanner.SectionHeaderTable();
  const auto& sections = scanner.ExeSections();
  const size_t n = std::min(headers.size(), sections.size());
  // One block: headers, section records, then every string NUL-terminated.
  size_t strings = scanner.FileFuzzyHash().hash1.size() + scanner.FileFuzzyHash().hash2.size() + 2;
  // This sum must match what put() consumes: hashes of 5 and 3 characters take 10 bytes with their
  // terminators.
  for (size_t i = 0; i < n; ++i) strings += sections[i].fh.hash1.size() + sections[i].fh.hash2.size() + 2;
  const size_t header_bytes = n * sizeof(TImageSectionHeader);
  const size_t record_bytes = n * sizeof(TCliEXESectionRec);
  auto* block = static_cast<uint8_t*>(std::calloc(1, header_bytes + record_bytes + strings));
  if (!block) throw std::bad_alloc();
  if (header_bytes) std::memcpy(block, headers.data(), header_bytes);
  auto* records = reinterpret_cast<TCliEXESectionRec*>(block + header_bytes);
  char* text = reinterpret_cast<char*>(block + header_bytes + record_bytes);
  auto put = [&](const std::string& s) {
    const char* at = text;
    // No terminator is written: calloc zeroed the block, and the cursor skips one byte past the
    // text.
    std::memcpy(text, s.data(), s.size());
    text += s.size() + 1;
    return at;
  };
  auto fill_hash = [&](TFuzzyHashRec& rec, const TFuzzyHash& h) {
    rec.block = h.block;
    rec.hash1 = put(h.hash1);
    rec.hash2 = put(h.hash2);
    rec.score = h.score;
    std::memcpy(rec.mask, &h.mask, 12);
  };
  for (size_t i = 0; i < n; ++i) {
    const auto& s = sections[i];
    auto& r = records[i];
    r.rva = s.rva;
    r.vsz = s.vsz;
    r.raw = s.raw;
    r.rsz = s.rsz;
    r.chr = s.chr;
    r.urva = s.urva;
    r.uvsz = s.uvsz;
    r.uraw = s.uraw;
    r.ursz = s.ursz;
    std::memcpy(r.md5, s.md5.data(), 16);
    fill_hash(r.fh, s.fh);
    // Length-prefixed name: ".text" is stored as 5 and its five characters.
    r.sName[0] = static_cast<uint8_t>(std::min<size_t>(s.sName.size(), 8));
    std::memcpy(r.sName + 1, s.sName.data(), r.sName[0]);
  }
  fill_hash(info->FileFuzzyHash, scanner.FileFuzzyHash());
  info->SectionHeaders = block;
  info->ExeSections = records;
  info->CountSection = scanner.CountSection();
  info->EntryPoint = static_cast<uint32_t>(scanner.EntryPoint());
  std::memcpy(info->EPBuff, scanner.epbuff(), 511);
  info->EPSize = scanner.epsize();
  return true;
}

void ReleasePEInfo(TPEFileInfo* info) noexcept {
  if (!info) return;
  // The headers open the block, so this is the pointer calloc returned.
  std::free(const_cast<uint8_t*>(info->SectionHeaders));
  info->SectionHeaders = nullptr;
  info->ExeSections = nullptr;
  info->FileFuzzyHash.hash1 = info->FileFuzzyHash.hash2 = nullptr;
}

}  // namespace kv
