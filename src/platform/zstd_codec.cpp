#include "platform/zstd_codec.h"

// The buffer-less decoding calls are among libzstd's experimental ones;
// Debian's shared libzstd exports them, and the version is pinned by the
// package.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace norwen::platform {
namespace {

// The largest window a frame may ask for: 8 MiB, what level 19 uses for
// large inputs. Eight decoders in flight thus hold at most 64 MiB of
// windows, and a frame asking for more is refused before it is allocated.
constexpr int kWindowLogMax = 23;

// Decoded bytes are handed on once this many have gathered in the window
// (and at the end of each frame and of each piece of input).
constexpr std::size_t kHandOnBytes = 256 << 10;

ZstdError zstd_error(std::size_t code) {
  return ZstdError{ZSTD_getErrorName(code)};
}

ZstdError past_size(std::uint64_t size) {
  return ZstdError{"decodes past " + std::to_string(size) + " bytes"};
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
    : ctx_(ZSTD_createDCtx()),
      stash_(new char[std::max<std::size_t>(ZSTD_BLOCKSIZE_MAX, ZSTD_FRAMEHEADERSIZE_MAX)]),
      size_(decoded_size) {
  if (!ctx_) throw std::bad_alloc();
}

void ZstdDecoder::reset(std::uint64_t decoded_size) {
  pending_ = 0;
  stashed_ = 0;
  skip_left_ = 0;
  in_frame_ = false;
  size_ = decoded_size;
  decoded_ = 0;
  at_frame_end_ = false;
}

// With the frame's header in the stash: checks what it asks for, makes its
// window and feeds the header to libzstd.
Result<void, ZstdError> ZstdDecoder::start_frame() {
  const std::size_t header_size = stashed_;
  stashed_ = 0;
  ZSTD_frameHeader header;
  // The caller gathered all that libzstd wanted, so nothing more is asked.
  if (const std::size_t r = ZSTD_getFrameHeader(&header, stash_.get(), header_size); r != 0) {
    return zstd_error(r);
  }
  if (header.frameType == ZSTD_skippableFrame) {
    // Nothing in it to decode: its content is passed over as it comes.
    skip_left_ = header.frameContentSize;
    at_frame_end_ = skip_left_ == 0;
    return {};
  }
  if (header.windowSize > (std::uint64_t{1} << kWindowLogMax)) {
    return ZstdError{ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge)};
  }
  // A frame that says it goes past the size fails before its first block.
  if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
      header.frameContentSize > size_ - decoded_) {
    return past_size(size_);
  }
  const std::size_t need = ZSTD_decodingBufferSize_min(header.windowSize, header.frameContentSize);
  if (ZSTD_isError(need)) return zstd_error(need);
  if (need > window_size_) {
    window_size_ = 0;
    window_.reset(new (std::nothrow) char[need]);
    if (!window_) return ZstdError{ZSTD_getErrorString(ZSTD_error_memory_allocation)};
    window_size_ = need;
  }
  block_max_ = header.blockSizeMax;
  frame_size_ = header.frameContentSize;
  window_at_ = 0;
  frame_decoded_ = 0;
  if (const std::size_t r = ZSTD_decompressBegin(ctx_.get()); ZSTD_isError(r)) {
    return zstd_error(r);
  }
  in_frame_ = true;
  // libzstd takes the header in the steps it names.
  for (std::size_t fed = 0; fed < header_size;) {
    const std::size_t want = ZSTD_nextSrcSizeToDecompress(ctx_.get());
    if (want == 0 || want > header_size - fed) {
      return ZstdError{ZSTD_getErrorString(ZSTD_error_corruption_detected)};
    }
    const std::size_t r = ZSTD_decompressContinue(ctx_.get(), nullptr, 0, stash_.get() + fed, want);
    if (ZSTD_isError(r)) return zstd_error(r);
    fed += want;
  }
  return {};
}

// Hands on what has been decoded since the last time, from the window.
Result<void, ZstdError> ZstdDecoder::hand_on(const ZstdSink& out) {
  if (pending_ == 0) return {};
  const std::string_view piece(window_.get() + window_at_ - pending_, pending_);
  pending_ = 0;
  if (!out(piece)) return stopped();
  return {};
}

// Feeds libzstd exactly the input it asked for. What that decodes to is
// handed on in runs of blocks, so that the sink's writes are few.
Result<void, ZstdError> ZstdDecoder::step(const char* src, std::size_t size, const ZstdSink& out) {
  // The front of the window again once a whole block might not fit: what
  // is there is handed on first, and libzstd keeps the rest as its
  // history. A window that holds the whole frame is never gone round: all
  // of it is history.
  if (window_size_ < frame_size_ && window_size_ - window_at_ < block_max_) {
    NORWEN_TRY(hand_on(out));
    window_at_ = 0;
  }
  char* dst = window_.get() + window_at_;
  const std::size_t made =
      ZSTD_decompressContinue(ctx_.get(), dst, window_size_ - window_at_, src, size);
  if (ZSTD_isError(made)) return zstd_error(made);
  if (made > size_ - decoded_) return past_size(size_);
  window_at_ += made;
  pending_ += made;
  decoded_ += made;
  frame_decoded_ += made;
  if (ZSTD_nextSrcSizeToDecompress(ctx_.get()) == 0) {
    // libzstd's buffer-less calls leave the header's size to the caller.
    if (frame_size_ != ZSTD_CONTENTSIZE_UNKNOWN && frame_decoded_ != frame_size_) {
      return ZstdError{ZSTD_getErrorString(ZSTD_error_corruption_detected)};
    }
    in_frame_ = false;
    at_frame_end_ = true;
    return hand_on(out);
  }
  if (pending_ >= kHandOnBytes) return hand_on(out);
  return {};
}

Result<void, ZstdError> ZstdDecoder::decode(std::string_view in, const ZstdSink& out) {
  const auto gather = [&](std::size_t want) {
    const std::size_t n = std::min(want - stashed_, in.size());
    std::memcpy(stash_.get() + stashed_, in.data(), n);
    stashed_ += n;
    in.remove_prefix(n);
    return stashed_ == want;
  };
  while (!in.empty()) {
    at_frame_end_ = false;
    if (skip_left_ > 0) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(skip_left_, in.size()));
      in.remove_prefix(n);
      skip_left_ -= n;
      at_frame_end_ = skip_left_ == 0;
    } else if (!in_frame_) {
      // A header is gathered until libzstd can read it whole: it asks for
      // its first bytes, then for as many as they say it holds. Bytes that
      // can start no frame fail as soon as they are seen.
      ZSTD_frameHeader header;
      std::size_t want = ZSTD_getFrameHeader(&header, stash_.get(), stashed_);
      while (want > 0 && !ZSTD_isError(want) && gather(want)) {
        want = ZSTD_getFrameHeader(&header, stash_.get(), stashed_);
      }
      if (ZSTD_isError(want)) return zstd_error(want);
      if (want == 0) {
        NORWEN_TRY(start_frame());
      } else if (const std::size_t early = ZSTD_getFrameHeader(&header, stash_.get(), stashed_);
                 ZSTD_isError(early)) {
        return zstd_error(early);
      }
    } else {
      const std::size_t want = ZSTD_nextSrcSizeToDecompress(ctx_.get());
      if (stashed_ == 0 && in.size() >= want) {
        NORWEN_TRY(step(in.data(), want, out));
        in.remove_prefix(want);
      } else if (want > ZSTD_BLOCKSIZE_MAX) {
        // No step takes more than a block, and libzstd refuses a block
        // header that says otherwise: this only guards the stash.
        return ZstdError{ZSTD_getErrorString(ZSTD_error_corruption_detected)};
      } else if (gather(want)) {
        stashed_ = 0;
        NORWEN_TRY(step(stash_.get(), want, out));
      }
    }
  }
  return hand_on(out);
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
