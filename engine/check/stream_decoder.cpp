/*
 * Recognises a compressed stream by its first bytes and decodes it block by block through the
 * matching library. Make picks the subclass; Read then calls its Step in a loop, and all
 * subclasses draw on the one input buffer that Refill tops up. Each Step moves next_in_ and
 * avail_in_ past what the codec took, and reports the end in ended_ or a break in why_. Either one
 * stops Read for good, but bytes produced by the step that set it are still handed out.
 */
#include "engine/check/stream_decoder.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <stdexcept>

#include "lib/stream.h"

namespace kv {
namespace {

constexpr size_t kInputBlock = 64 * 1024;
// The largest dictionary or window a stream may ask for: xz -9 and zstd -19
// need 64 MiB and 8 MiB; a header that asks for more is not decoded (it
// would cost the memory of a whole scan).
constexpr uint64_t kMemoryLimit = 256ull << 20;
constexpr int kZstdWindowLogMax = 27;  // 128 MiB, zstd's own default limit

const char kBrokenOff[] = "the compressed stream breaks off";

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool StartsWith(std::span<const uint8_t> head, std::initializer_list<uint8_t> magic) {
  return head.size() >= magic.size() && std::memcmp(head.data(), magic.begin(), magic.size()) == 0;
}

// An .lzma ("LZMA alone") header has no magic: properties below 225, a
// dictionary size of 2^n or 2^n + 2^(n-1) from 4 KiB on, and an
// uncompressed size that is unknown (all ones) or below 2^40.
bool IsLzmaAlone(std::span<const uint8_t> head) {
  // The 13 bytes are the properties (byte 0), the dictionary size (1 to 4) and the uncompressed
  // size (5 to 12), both little-endian. 225 is 9 * 5 * 5, the number of lc, lp and pb
  // combinations.
  if (head.size() < 13 || head[0] >= 225) return false;
  const uint32_t dict = Le32(&head[1]);
  bool dict_ok = false;
  // 4096 passes as 2^12 and 6144 as 2^12 + 2^11, while 5000 fails. Sizes up to 1.5 GiB are
  // recognised here; the decoder refuses those that go over kMemoryLimit.
  for (int n = 12; n <= 30 && !dict_ok; ++n)
    dict_ok = dict == (1u << n) || dict == (1u << n) + (1u << (n - 1));
  if (!dict_ok) return false;
  bool unknown = true;
  for (size_t i = 5; i < 13; ++i) unknown = unknown && head[i] == 0xFF;
  // With bytes 10 to 12 zero, five bytes (40 bits) are left for the size.
  return unknown || (head[10] == 0 && head[11] == 0 && head[12] == 0);
}

class GzipDecoder final : public StreamDecoder {
 public:
  explicit GzipDecoder(TStream& in) : StreamDecoder(in) {
    // Adding 16 makes zlib expect the gzip wrapper and check its CRC and length.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~GzipDecoder() override { inflateEnd(&z_); }

 private:
  size_t Step(uint8_t* out, size_t count) override {
    if (member_ended_) {
      // Another member may follow (gzip concatenates them); anything else
      // after a whole member is ignored, as gunzip ignores it.
      if (!Have(2) || next_in_[0] != 0x1F || next_in_[1] != 0x8B) {
        ended_ = true;
        return 0;
      }
      inflateReset(&z_);
      member_ended_ = false;
    }
    z_.next_in = const_cast<Bytef*>(next_in_);
    z_.avail_in = static_cast<uInt>(avail_in_);
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(count);
    const int r = inflate(&z_, Z_NO_FLUSH);
    next_in_ += avail_in_ - z_.avail_in;
    avail_in_ = z_.avail_in;
    const size_t produced = count - z_.avail_out;
    // The end of a member is not yet the end of the stream: the next Step looks for another
    // member, which may take a refill first.
    if (r == Z_STREAM_END) member_ended_ = true;
    else if (r == Z_BUF_ERROR || (r == Z_OK && produced == 0 && avail_in_ == 0)) {
      // Running dry inside a member is a break only once the input has ended; before that, Read
      // refills and calls again.
      if (input_end_ && avail_in_ == 0) why_ = kBrokenOff;
    } else if (r != Z_OK) {
      why_ = z_.msg ? z_.msg : "gzip data are damaged";
    }
    return produced;
  }

  z_stream z_{};
  bool member_ended_ = false;
};

class LzmaDecoder final : public StreamDecoder {
 public:
  LzmaDecoder(TStream& in, Compression c) : StreamDecoder(in) {
    // Starts as an error, so that a compression without a case below throws too.
    lzma_ret r = LZMA_PROG_ERROR;
    switch (c) {
      // With LZMA_CONCATENATED the end is reported only under LZMA_FINISH, because another stream
      // may follow. The .lzma decoder takes no such flag and ends with its one stream.
      case Compression::kXz: r = lzma_stream_decoder(&s_, kMemoryLimit, LZMA_CONCATENATED); break;
      case Compression::kLzma: r = lzma_alone_decoder(&s_, kMemoryLimit); break;
      case Compression::kLzip: r = lzma_lzip_decoder(&s_, kMemoryLimit, LZMA_CONCATENATED); break;
      default: break;
    }
    if (r != LZMA_OK) throw std::bad_alloc();
  }
  ~LzmaDecoder() override { lzma_end(&s_); }

 private:
  size_t Step(uint8_t* out, size_t count) override {
    s_.next_in = next_in_;
    s_.avail_in = avail_in_;
    s_.next_out = out;
    s_.avail_out = count;
    // LZMA_FINISH cannot be taken back once given, so it waits until the input has ended and
    // nothing is in hand; both conditions then stay true.
    const lzma_ret r = lzma_code(&s_, input_end_ && avail_in_ == 0 ? LZMA_FINISH : LZMA_RUN);
    next_in_ = s_.next_in;
    avail_in_ = s_.avail_in;
    const size_t produced = count - s_.avail_out;
    switch (r) {
      case LZMA_OK: break;
      case LZMA_STREAM_END: ended_ = true; break;
      case LZMA_BUF_ERROR: why_ = kBrokenOff; break;
      case LZMA_MEMLIMIT_ERROR: why_ = "the stream asks for a dictionary larger than 256 MiB"; break;
      // Lack of memory says nothing about the data, so it is raised and not recorded as a break.
      case LZMA_MEM_ERROR: throw std::bad_alloc();
      default: why_ = "the compressed data are damaged"; break;
    }
    return produced;
  }

  lzma_stream s_ = LZMA_STREAM_INIT;
};

class ZstdDecoder final : public StreamDecoder {
 public:
  explicit ZstdDecoder(TStream& in) : StreamDecoder(in), d_(ZSTD_createDStream()) {
    if (!d_) throw std::bad_alloc();
    ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, kZstdWindowLogMax);
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(d_); }

 private:
  size_t Step(uint8_t* out, size_t count) override {
    ZSTD_inBuffer in{next_in_, avail_in_, 0};
    ZSTD_outBuffer o{out, count, 0};
    const size_t r = ZSTD_decompressStream(d_, &o, &in);
    next_in_ += in.pos;
    avail_in_ -= in.pos;
    if (ZSTD_isError(r)) {
      why_ = ZSTD_getErrorName(r);
      return o.pos;
    }
    // 0: a frame ended and all of it was given out; another may follow. A
    // call that moved nothing (the input is used up) tells nothing new.
    if (in.pos > 0 || o.pos > 0) frame_done_ = r == 0;
    if (o.pos == 0 && in.pos == 0 && avail_in_ == 0 && input_end_) {
      if (frame_done_) ended_ = true;
      else why_ = kBrokenOff;
    }
    return o.pos;
  }

  ZSTD_DStream* d_;
  // True from the start, so that an input without a single byte ends normally and does not count
  // as broken off.
  bool frame_done_ = true;
};

class Bzip2Decoder final : public StreamDecoder {
 public:
  explicit Bzip2Decoder(TStream& in) : StreamDecoder(in) { Init(); }
  ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&b_); }

 private:
  void Init() {
    b_ = bz_stream{};
    if (BZ2_bzDecompressInit(&b_, 0, 0) != BZ_OK) throw std::bad_alloc();
  }
  size_t Step(uint8_t* out, size_t count) override {
    if (stream_ended_) {
      // bzip2 concatenates streams too; other trailing bytes are ignored.
      if (!Have(3) || std::memcmp(next_in_, "BZh", 3) != 0) {
        ended_ = true;
        return 0;
      }
      // bzip2 has no call to reset a decoder, so the old state is freed before Init sets up a new
      // one; the other order would leak it.
      BZ2_bzDecompressEnd(&b_);
      Init();
      stream_ended_ = false;
    }
    b_.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(next_in_));
    b_.avail_in = static_cast<unsigned>(avail_in_);
    b_.next_out = reinterpret_cast<char*>(out);
    b_.avail_out = static_cast<unsigned>(count);
    const int r = BZ2_bzDecompress(&b_);
    const size_t consumed = avail_in_ - b_.avail_in;
    next_in_ += consumed;
    avail_in_ = b_.avail_in;
    const size_t produced = count - b_.avail_out;
    if (r == BZ_STREAM_END) stream_ended_ = true;
    else if (r == BZ_MEM_ERROR) throw std::bad_alloc();
    else if (r != BZ_OK) why_ = "the bzip2 data are damaged";
    else if (produced == 0 && consumed == 0 && avail_in_ == 0 && input_end_) why_ = kBrokenOff;
    return produced;
  }

  bz_stream b_{};
  bool stream_ended_ = false;
};

}  // namespace

Compression CompressionOf(std::span<const uint8_t> head) {
  // The third byte is the method (8, deflate), and the top three flag bits are reserved and must
  // be zero.
  if (head.size() >= 4 && StartsWith(head, {0x1F, 0x8B, 0x08}) && (head[3] & 0xE0) == 0) return Compression::kGzip;
  if (StartsWith(head, {0xFD, '7', 'z', 'X', 'Z', 0x00})) return Compression::kXz;
  if (StartsWith(head, {0x28, 0xB5, 0x2F, 0xFD})) return Compression::kZstd;
  if (StartsWith(head, {'L', 'Z', 'I', 'P', 0x01})) return Compression::kLzip;
  // The digit is the block size in units of 100 kB. The mark of a first block must follow it or,
  // when the content is empty, the end-of-stream mark.
  if (head.size() >= 10 && StartsWith(head, {'B', 'Z', 'h'}) && head[3] >= '1' && head[3] <= '9' &&
      (std::memcmp(&head[4], "\x31\x41\x59\x26\x53\x59", 6) == 0 ||
       std::memcmp(&head[4], "\x17\x72\x45\x38\x50\x90", 6) == 0))
    return Compression::kBzip2;
  // Tested last because it has no magic: the first bytes of other formats, such as 'B' (66) or
  // 0x28 (40), are also valid as properties.
  if (IsLzmaAlone(head)) return Compression::kLzma;
  return Compression::kNone;
}

StreamDecoder::StreamDecoder(TStream& in) : in_(in), buffer_(kInputBlock) {}

std::unique_ptr<StreamDecoder> StreamDecoder::Make(Compression c, TStream& in) {
  switch (c) {
    case Compression::kGzip: return std::make_unique<GzipDecoder>(in);
    case Compression::kBzip2: return std::make_unique<Bzip2Decoder>(in);
    case Compression::kXz:
    case Compression::kLzma:
    case Compression::kLzip: return std::make_unique<LzmaDecoder>(in, c);
    case Compression::kZstd: return std::make_unique<ZstdDecoder>(in);
    case Compression::kNone: break;
  }
  throw std::invalid_argument("no decoder for this compression");
}

// With 1 byte left over, that byte moves to the front and up to 65535 more are read behind it. The
// buffer must have room: a full one would ask for 0 bytes, and getting none would be taken for the
// end of the input.
void StreamDecoder::Refill() {
  if (input_end_) return;
  if (avail_in_ && next_in_ != buffer_.data()) std::memmove(buffer_.data(), next_in_, avail_in_);
  const size_t got = in_.Read(buffer_.data() + avail_in_, buffer_.size() - avail_in_);
  if (got == 0) input_end_ = true;
  next_in_ = buffer_.data();
  avail_in_ += got;
}

// Lets a Step look at a magic that straddles two reads. n must not exceed kInputBlock, as the
// buffer does not grow.
bool StreamDecoder::Have(size_t n) {
  while (avail_in_ < n && !input_end_) Refill();
  return avail_in_ >= n;
}

// Steps are repeated until one gives bytes, since a codec may take in headers without giving any
// output. A result below count is normal; for a nonzero count only 0 means the end or a break.
size_t StreamDecoder::Read(uint8_t* out, size_t count) {
  size_t produced = 0;
  while (produced == 0 && count > 0 && !ended_ && why_.empty()) {
    if (avail_in_ == 0) Refill();
    const size_t before = avail_in_;
    produced = Step(out, count);
    // Without this test, a codec that neither takes nor gives anything would keep the loop running
    // forever.
    if (produced == 0 && avail_in_ == before && !ended_ && why_.empty()) {
      // No progress: the codec needs more input than is in hand.
      if (input_end_) why_ = kBrokenOff;
      else if (avail_in_ == buffer_.size()) why_ = "the compressed data are damaged";
      else Refill();
    }
  }
  decoded_ += produced;
  return produced;
}

}  // namespace kv
