// Fuzz target for the other containers (option 0x40000), and for what is cut
// or damaged in them.
//
// Any input: checked as a file named "input.bin.gz" with archives and other
// containers on, so any container format or compression filter libarchive
// knows may take it (a single compressed stream becomes one member); then
// checked again cut short at a point its last two bytes choose, as a stream
// whose end or trailer went missing. No crash, no hang.
//
// Inputs that start with 'P' plant the EICAR test file instead: a tar of a
// padding member (the input's bytes), the test file and another padding
// member, stored as it is or gzip-compressed (byte 1), is cut at a point
// bytes 2-3 choose and one byte past the test file is overwritten (bytes
// 4-6). Wherever the cut falls, while the test file's header and bytes are
// intact in what decompresses of the cut stream (zlib's own streaming
// inflate tells how much does), the check must find it: a miss aborts.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/check/checker.h"
#include "engine/db/database.h"
#include "fuzz/eicar_checker.h"
#include "lib/stream.h"

namespace {

constexpr uint32_t kOptions =
    kv::kDefaultScanOptions | kv::kOptArchives | kv::kOptOtherContainers | kv::kOptIgnoreCheckedList | kv::kOptSizeCap;

uint8_t CheckBytes(const uint8_t* data, size_t size, kv::TDetect& detect, const char* name) {
  kv::ByteViewStream stream({data, size});
  return kvfuzz::EicarChecker().Check(stream, detect, kOptions, nullptr, nullptr, name);
}

// One ustar member: header, data, padding to 512.
void AddMember(std::vector<uint8_t>& tar, const std::string& name, const std::string& data) {
  uint8_t h[512] = {};
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 99));
  std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", 0644);
  std::snprintf(reinterpret_cast<char*>(h + 108), 8, "%07o", 0);
  std::snprintf(reinterpret_cast<char*>(h + 116), 8, "%07o", 0);
  std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011o", static_cast<unsigned>(data.size()));
  std::snprintf(reinterpret_cast<char*>(h + 136), 12, "%011o", 0);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (uint8_t b : h) sum += b;
  std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
  tar.insert(tar.end(), h, h + 512);
  tar.insert(tar.end(), data.begin(), data.end());
  tar.resize((tar.size() + 511) / 512 * 512, 0);
}

std::vector<uint8_t> Gzip(const std::vector<uint8_t>& in, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// How many bytes a gzip stream gives before it ends or breaks off.
size_t Inflatable(const std::vector<uint8_t>& gz) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) std::abort();
  z.next_in = const_cast<Bytef*>(gz.data());
  z.avail_in = static_cast<uInt>(gz.size());
  std::vector<uint8_t> out(1 << 16);
  size_t total = 0;
  for (;;) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&z, Z_NO_FLUSH);
    total += out.size() - z.avail_out;
    if (r != Z_OK || (z.avail_out != 0 && z.avail_in == 0)) break;
  }
  inflateEnd(&z);
  return total;
}

void Planted(const uint8_t* data, size_t size) {
  if (size < 7) return;
  const bool gzip = data[1] & 1;
  const int level = data[1] >> 1 & 7;
  const std::string pad(reinterpret_cast<const char*>(data + 7), size - 7);
  std::vector<uint8_t> tar;
  AddMember(tar, "pad1", pad);
  const size_t eicar_header = tar.size();
  AddMember(tar, "e.com", kvfuzz::Eicar());
  const size_t intact_up_to = eicar_header + 512 + kvfuzz::Eicar().size();
  AddMember(tar, "pad2", std::string(pad.rbegin(), pad.rend()));
  tar.resize(tar.size() + 1024, 0);
  std::vector<uint8_t> container = gzip ? Gzip(tar, level) : tar;
  const size_t cut = container.size() * (data[2] | data[3] << 8) / 65536 + 1;
  container.resize(std::min(cut, container.size()));
  // One byte damaged somewhere (possibly before the test file: then the
  // oracle below no longer expects it).
  if (!container.empty()) container[(data[4] | data[5] << 8) % container.size()] ^= data[6];
  const size_t readable = gzip ? Inflatable(container) : container.size();
  // Whether the test file's header and bytes came through unchanged.
  bool intact = readable >= intact_up_to;
  if (intact && !gzip) intact = std::memcmp(container.data(), tar.data(), intact_up_to) == 0;
  if (intact && gzip) {
    // Compare what inflates with the tar itself.
    z_stream z{};
    inflateInit2(&z, 16 + MAX_WBITS);
    std::vector<uint8_t> out(intact_up_to);
    z.next_in = container.data();
    z.avail_in = static_cast<uInt>(container.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_NO_FLUSH);
    inflateEnd(&z);
    intact = z.avail_out == 0 && std::memcmp(out.data(), tar.data(), intact_up_to) == 0;
  }
  kv::TDetect detect;
  CheckBytes(container.data(), container.size(), detect, gzip ? "planted.tgz" : "planted.tar");
  if (intact && detect.Item0().Kind == kv::okClean) {
    std::fprintf(stderr, "missed the intact test file: %s, %zu of %zu bytes, %zu readable\n",
                 gzip ? "tgz" : "tar", container.size(), tar.size(), readable);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] == 'P') {
    Planted(data, size);
    return 0;
  }
  kv::TDetect detect;
  CheckBytes(data, size, detect, "input.bin.gz");
  if (size > 2) {
    const size_t body = size - 2;
    const size_t cut = body * (data[body] | data[body + 1] << 8) / 65536;
    kv::TDetect cut_detect;
    CheckBytes(data, cut, cut_detect, "input.bin.gz");
  }
  return 0;
}
