// The limits of a check, in one place, each with its reason. Changing one
// changes what the engine answers: they are part of its behaviour.
#pragma once

#include <cstdint>

namespace kv {

// With option 0x100 ("skip large files"), objects above 16 MiB are not
// checked (result 2). Archive members are held to the same cap.
inline constexpr int64_t kSizeCapBytes = 16777216;

// Objects up to 64 MiB are opened as archives, and members up to 64 MiB are
// extracted (one member in memory at a time); larger members are passed
// over, whatever their headers declare: what is read decides.
inline constexpr int64_t kArchiveSizeLimit = 67108864;

// A container may give this many bytes in all (its members, holes of
// sparse members included, and the decoding of a compressed stream) before
// it counts as too large (result 2): four members at the size limit. A few
// kilobytes of sparse or highly compressed members could otherwise keep a
// scan busy for minutes. TChecker::SetContainerBudget changes it.
inline constexpr int64_t kContainerBudget = 4 * kArchiveSizeLimit;

// PDF files up to 512 KiB are scanned for scripts; the exploit documents
// that stage looks for are small, and larger ones are mostly scanned text.
inline constexpr int64_t kPdfSizeLimit = 524288;

// Content digests of objects up to 64 KiB are computed at once (cheap, and
// every digest table may want them); larger objects are hashed only when a
// table holds a record of their size or when a detection is reported.
inline constexpr int64_t kEagerDigestLimit = 65535;

// The checked list remembers at most 50000 objects; past that, objects are
// checked again rather than the list growing without bound.
inline constexpr int kCheckedListLimit = 50000;

// Shell links to shell links are followed this deep, so that a link to
// itself (or a ring of links) cannot recurse forever.
inline constexpr int kMaxShortcutDepth = 4;

// Files up to 4 MiB are read into memory once and every stage works on that
// copy; larger files are read by the stages that need them.
inline constexpr int64_t kWholeReadLimit = 4 << 20;

// The whole-file fuzzy hash is computed for objects below the fuzzy limit:
// kDefaultFuzzyLimit (512 KiB, lib/pe_scanner.h), or 1 MiB with option 0x400.
inline constexpr int32_t kLargeFuzzyLimit = 1048576;

}  // namespace kv
