#include "platform/zstd_codec.h"

#include <zstd.h>

#include <algorithm>
#include <new>

namespace norwen::platform {
namespace {

// The largest window a frame may ask for: 8 MiB, what level 19 uses for
// large inputs. Eight decoders in flight thus hold at most 64 MiB of
// windows, and a frame asking for more is refused before it is allocated.
constexpr int kWindowLogMax = 23;

ZstdError zstd_error(std::size_t code) {
  return ZstdError{ZSTD_getErrorName(code)};
}

ZstdError stopped() {
  return ZstdError{"stopped"};
}

}  // namespace

void ZstdCompressor::CtxDeleter::operator()(ZSTD_CCtx_s* ctx) const {
  ZSTD_freeCCtx(ctx);
}

void ZstdDecoder::CtxDeleter::operator()(ZSTD_DCtx_s* ctx) const {
  ZSTD_freeDCtx(ctx);
}

ZstdCompressor::ZstdCompressor(int level, std::uint64_t content_size, unsigned threads)
    : ctx_(ZSTD_createCCtx()), buffer_(new char[ZSTD_CStreamOutSize()]) {
  if (!ctx_) throw std::bad_alloc();
  // Neither can fail with a level in range and a fresh context; a failure
  // shows at the first compress() as libzstd's error.
  ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_compressionLevel,
                         std::clamp(level, kZstdMinLevel, kZstdMaxLevel));
  ZSTD_CCtx_setPledgedSrcSize(ctx_.get(), content_size);
  // A libzstd built without threads refuses this and compresses on the
  // caller's thread.
  if (threads > 1) {
    ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_nbWorkers, static_cast<int>(std::min(threads, 64u)));
  }
}

Result<void, ZstdError> ZstdCompressor::run(std::string_view in, bool end, const ZstdSink& out) {
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  const std::size_t room = ZSTD_CStreamOutSize();
  for (;;) {
    ZSTD_outBuffer output{buffer_.get(), room, 0};
    const std::size_t left =
        ZSTD_compressStream2(ctx_.get(), &output, &input, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left)) return zstd_error(left);
    if (output.pos > 0 && !out(std::string_view(buffer_.get(), output.pos))) return stopped();
    // Done when all input is taken and, at the end, the frame is flushed.
    if (end ? left == 0 : input.pos == input.size) return {};
  }
}

Result<void, ZstdError> ZstdCompressor::compress(std::string_view in, const ZstdSink& out) {
  return run(in, false, out);
}

Result<void, ZstdError> ZstdCompressor::finish(const ZstdSink& out) {
  return run({}, true, out);
}

ZstdDecoder::ZstdDecoder(std::uint64_t decoded_size)
    : ctx_(ZSTD_createDCtx()), buffer_(new char[ZSTD_DStreamOutSize()]), size_(decoded_size) {
  if (!ctx_) throw std::bad_alloc();
  ZSTD_DCtx_setParameter(ctx_.get(), ZSTD_d_windowLogMax, kWindowLogMax);
}

Result<void, ZstdError> ZstdDecoder::decode(std::string_view in, const ZstdSink& out) {
  const std::uint64_t capacity = ZSTD_DStreamOutSize();
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  for (;;) {
    // One byte of room past the size, so that a stream that goes on shows
    // it without anything past the size being handed on.
    const std::uint64_t left = size_ - decoded_;
    const std::size_t room = static_cast<std::size_t>(left < capacity ? left + 1 : capacity);
    ZSTD_outBuffer output{buffer_.get(), room, 0};
    const std::size_t taken_before = input.pos;
    const std::size_t hint = ZSTD_decompressStream(ctx_.get(), &output, &input);
    if (ZSTD_isError(hint)) return zstd_error(hint);
    if (output.pos > left) return ZstdError{"decodes past " + std::to_string(size_) + " bytes"};
    decoded_ += output.pos;
    if (output.pos > 0 && !out(std::string_view(buffer_.get(), output.pos))) return stopped();
    // A call that only finds nothing more to flush says nothing of where
    // the stream stands.
    if (input.pos > taken_before || output.pos > 0) at_frame_end_ = hint == 0;
    // With all input taken and room left over, libzstd holds nothing more
    // to hand on.
    if (input.pos == input.size && output.pos < output.size) return {};
  }
}

Result<void, ZstdError> ZstdDecoder::finish() const {
  if (!at_frame_end_) return ZstdError{"truncated"};
  if (decoded_ != size_) {
    return ZstdError{"decodes to " + std::to_string(decoded_) + " bytes, not " +
                     std::to_string(size_)};
  }
  return {};
}

}  // namespace norwen::platform
