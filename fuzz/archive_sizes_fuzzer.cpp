// Fuzz target for the size fields of archive members: a ZIP archive of two
// known members (a clean text and the EICAR test file, each stored or
// deflated) whose size fields the input overwrites, independently of the
// content. Whatever the sizes say, the checker must not crash; and while
// only the uncompressed sizes lie (the content itself is intact and
// extractable), it must still find the test file. A miss aborts.
//
// Input: byte 0 picks the members' methods; then up to 8 groups of five
// bytes: a field number (entry = n / 6 % 2, field = n % 6) and a 32-bit
// little-endian value. Fields: 0 local compressed size, 1 local
// uncompressed size, 2 central compressed size, 3 central uncompressed size,
// 4 central directory size, 5 central directory offset (both in the end
// record, whatever the entry).
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/check/checker.h"
#include "fuzz/eicar_checker.h"
#include "lib/stream.h"

namespace {

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> RawDeflate(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&z, in.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Where each size field lies in the built archive.
struct Layout {
  std::vector<uint8_t> bytes;
  size_t local[2], central[2], eocd;
};

Layout Build(bool deflate_clean, bool deflate_eicar) {
  const std::string names[2] = {"clean.txt", "e.com"};
  const std::string texts[2] = {std::string(300, 'a') + "nothing to see here", kvfuzz::Eicar()};
  const bool deflated[2] = {deflate_clean, deflate_eicar};
  Layout l;
  std::vector<uint8_t>& b = l.bytes;
  uint32_t offsets[2], crcs[2], csizes[2];
  for (int e = 0; e < 2; ++e) {
    const std::vector<uint8_t> data =
        deflated[e] ? RawDeflate(texts[e]) : std::vector<uint8_t>(texts[e].begin(), texts[e].end());
    crcs[e] = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(texts[e].data()),
                                          static_cast<uInt>(texts[e].size())));
    csizes[e] = static_cast<uint32_t>(data.size());
    offsets[e] = static_cast<uint32_t>(b.size());
    Put32(b, 0x04034B50);
    Put16(b, 20);
    Put16(b, 0);
    Put16(b, deflated[e] ? 8 : 0);
    Put32(b, 0);  // time, date
    Put32(b, crcs[e]);
    l.local[e] = b.size();
    Put32(b, csizes[e]);
    Put32(b, static_cast<uint32_t>(texts[e].size()));
    Put16(b, static_cast<uint16_t>(names[e].size()));
    Put16(b, 0);
    b.insert(b.end(), names[e].begin(), names[e].end());
    b.insert(b.end(), data.begin(), data.end());
  }
  const uint32_t cd_start = static_cast<uint32_t>(b.size());
  for (int e = 0; e < 2; ++e) {
    Put32(b, 0x02014B50);
    Put16(b, 20);
    Put16(b, 20);
    Put16(b, 0);
    Put16(b, deflated[e] ? 8 : 0);
    Put32(b, 0);
    Put32(b, crcs[e]);
    l.central[e] = b.size();
    Put32(b, csizes[e]);
    Put32(b, static_cast<uint32_t>(texts[e].size()));
    Put16(b, static_cast<uint16_t>(names[e].size()));
    Put16(b, 0);
    Put16(b, 0);
    Put16(b, 0);
    Put16(b, 0);
    Put32(b, 0);
    Put32(b, offsets[e]);
    b.insert(b.end(), names[e].begin(), names[e].end());
  }
  const uint32_t cd_size = static_cast<uint32_t>(b.size()) - cd_start;
  Put32(b, 0x06054B50);
  Put16(b, 0);
  Put16(b, 0);
  Put16(b, 2);
  Put16(b, 2);
  l.eocd = b.size();
  Put32(b, cd_size);
  Put32(b, cd_start);
  Put16(b, 0);
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::TChecker& checker = kvfuzz::EicarChecker();
  if (size == 0) return 0;
  Layout l = Build(data[0] & 1, data[0] & 2);
  bool content_intact = true;
  for (size_t i = 1, n = 0; i + 5 <= size && n < 8; i += 5, ++n) {
    const int entry = data[i] / 6 % 2, field = data[i] % 6;
    uint32_t value;
    std::memcpy(&value, data + i + 1, 4);
    switch (field) {
      case 0: Set32(l.bytes, l.local[entry], value); break;
      case 1: Set32(l.bytes, l.local[entry] + 4, value); break;
      case 2: Set32(l.bytes, l.central[entry], value); break;
      case 3: Set32(l.bytes, l.central[entry] + 4, value); break;
      case 4: Set32(l.bytes, l.eocd, value); break;
      case 5: Set32(l.bytes, l.eocd + 4, value); break;
    }
    // Only an uncompressed size may lie and leave the content readable.
    if (field != 1 && field != 3) content_intact = false;
  }
  kv::ByteViewStream stream({l.bytes.data(), l.bytes.size()});
  kv::TDetect detect;
  checker.Check(stream, detect, kv::kDefaultScanOptions | kv::kOptArchives | kv::kOptIgnoreCheckedList,
                nullptr, nullptr, "input.zip");
  if (content_intact && detect.Item0().Kind == kv::okClean) std::abort();  // the test file went unseen
  return 0;
}
