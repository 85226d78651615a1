// The bounded decoder against libzstd's streaming decoder, which stands for
// what the bytes mean. The input's first bytes steer the run: whether the
// rest is taken as it is (garbage, damaged frames) or first compressed into
// one or more frames (so that valid frames, skippable frames and frames
// that lie about their size are reached too), the size the stream must
// decode to, and where the stream is cut into pieces.
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zstd_codec.h"

namespace {

// The decoder's window limit: 8 MiB.
constexpr int kWindowLogMax = 23;

struct Steer {
  std::string_view bytes;
  std::uint8_t next() {
    if (bytes.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(bytes.front());
    bytes.remove_prefix(1);
    return b;
  }
};

// What libzstd makes of `in` when it must be whole frames decoding to
// exactly `size` bytes; nothing when it is not.
std::optional<std::string> reference(std::string_view in, std::uint64_t size) {
  if (in.empty()) return std::nullopt;
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  if (ctx == nullptr) std::abort();
  ZSTD_DCtx_setParameter(ctx, ZSTD_d_windowLogMax, kWindowLogMax);
  std::string out;
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::size_t hint = 1;
  bool failed = false;
  while (!failed) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    hint = ZSTD_decompressStream(ctx, &output, &input);
    if (ZSTD_isError(hint)) {
      failed = true;
      break;
    }
    out.append(buffer.data(), output.pos);
    if (out.size() > size) failed = true;
    if (input.pos == input.size && output.pos < output.size) break;
  }
  ZSTD_freeDCtx(ctx);
  if (failed || hint != 0 || out.size() != size) return std::nullopt;
  return out;
}

std::string compress_frames(Steer& steer, std::string_view content) {
  std::string stream;
  const int frames = 1 + steer.next() % 3;
  for (int i = 0; i < frames; ++i) {
    const std::size_t part = i + 1 == frames ? content.size() : content.size() * steer.next() / 255;
    const std::string_view piece = content.substr(0, part);
    content.remove_prefix(part);
    const std::uint8_t how = steer.next();
    if (how % 7 == 0) {
      // A skippable frame: a magic number, a length, and what it holds.
      const std::uint32_t length = static_cast<std::uint32_t>(piece.size());
      const std::uint32_t magic = 0x184D2A50u + (how >> 4);
      for (std::uint32_t v : {magic, length}) {
        for (int b = 0; b < 4; ++b) stream.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
      }
      stream.append(piece);
      continue;
    }
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    if (ctx == nullptr) std::abort();
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 1 + how % 19);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, (how >> 5) & 1);
    // Without the content size in the header, and with small windows and
    // small blocks, the decoder's window goes round.
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, (how >> 6) & 1);
    if ((how >> 7) & 1) ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, 10);
    std::string frame(ZSTD_compressBound(piece.size()), '\0');
    ZSTD_outBuffer output{frame.data(), frame.size(), 0};
    ZSTD_inBuffer input{piece.data(), piece.size(), 0};
    const std::size_t left = ZSTD_compressStream2(ctx, &output, &input, ZSTD_e_end);
    ZSTD_freeCCtx(ctx);
    if (ZSTD_isError(left) || left != 0) std::abort();
    frame.resize(output.pos);
    stream.append(frame);
  }
  return stream;
}

}  // namespace

int fuzz_zstd_decoder(const std::uint8_t* data, std::size_t size) {
  Steer steer{std::string_view(reinterpret_cast<const char*>(data), size)};
  const std::uint8_t mode = steer.next();
  std::string stream;
  std::uint64_t expected = 0;
  if (mode % 2 == 0) {
    // Compressed here, then maybe damaged: a flipped byte, a cut tail, or
    // a size one off what the frames hold.
    const std::uint8_t damage = steer.next();
    const std::uint8_t where = steer.next();
    // How the frames are made: their number, and for each its share and
    // its kind.
    Steer frames{steer.bytes.substr(0, std::min<std::size_t>(steer.bytes.size(), 7))};
    steer.bytes.remove_prefix(frames.bytes.size());
    const std::string content(steer.bytes);
    steer.bytes = {};
    stream = compress_frames(frames, content);
    expected = content.size();
    switch (damage % 5) {
      case 1:
        if (!stream.empty()) stream[where * stream.size() / 256] ^= static_cast<char>(1 + mode);
        break;
      case 2:
        stream.resize(where * stream.size() / 256);
        break;
      case 3:
        expected += 1;
        break;
      case 4:
        if (expected > 0) expected -= 1;
        break;
      default:
        break;
    }
    // The steering bytes for the cuts are spent; cut in a fixed pattern.
    steer.bytes =
        std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 16));
  } else {
    expected =
        steer.next() | (std::uint64_t{steer.next()} << 8) | (std::uint64_t{steer.next()} << 16);
    const std::size_t cut_bytes = std::min<std::size_t>(steer.bytes.size(), 8);
    const std::string_view cuts = steer.bytes.substr(0, cut_bytes);
    stream = std::string(steer.bytes.substr(cut_bytes));
    steer.bytes = cuts;
  }

  const std::optional<std::string> want = reference(stream, expected);

  std::string got;
  bool ok = true;
  try {
    norwen::platform::ZstdDecoder decoder(expected);
    std::string_view rest = stream;
    while (ok && !rest.empty()) {
      std::size_t piece = 1 + steer.next();
      if (steer.bytes.empty()) piece = rest.size();
      piece = std::min(piece * (1 + mode / 64), rest.size());
      const auto taken = decoder.decode(rest.substr(0, piece), [&](std::string_view out) {
        got.append(out);
        // Never a byte past the size, not even on the way to a failure.
        if (got.size() > expected) std::abort();
        return true;
      });
      ok = static_cast<bool>(taken);
      rest.remove_prefix(piece);
    }
    if (ok) ok = static_cast<bool>(decoder.finish());
    if (ok && decoder.decoded() != expected) std::abort();
  } catch (const std::bad_alloc&) {
    return 0;
  }

  if (ok != want.has_value()) std::abort();
  if (ok && got != *want) std::abort();
  return 0;
}
