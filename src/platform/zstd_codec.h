// zstd (RFC 8878) over libzstd: the publisher's compressor and the
// launcher's bounded streaming decoder, both fed piece by piece so that no
// file is ever held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

struct ZSTD_CCtx_s;  // libzstd's contexts, kept out of this header
struct ZSTD_DCtx_s;

namespace norwen::platform {

// What went wrong, as one line of text.
struct ZstdError {
  std::string text;
  bool operator==(const ZstdError&) const = default;
};

// The compression levels the compressor takes. Up to 19 no level needs a
// window over 8 MiB, the most the decoder accepts.
inline constexpr int kZstdMinLevel = 1;
inline constexpr int kZstdMaxLevel = 19;

// Hands on a piece of output; answers false to stop (the caller keeps why).
using ZstdSink = std::function<bool(std::string_view piece)>;

// Compresses one stream of `content_size` bytes into one frame that records
// that size in its header.
class ZstdCompressor {
 public:
  // With `threads` above 1, libzstd compresses parts of the stream on that
  // many threads of its own (one frame all the same). Throws
  // std::bad_alloc when libzstd cannot allocate its context.
  ZstdCompressor(int level, std::uint64_t content_size, unsigned threads = 1);
  ZstdCompressor(ZstdCompressor&&) noexcept = default;
  ZstdCompressor& operator=(ZstdCompressor&&) noexcept = default;

  // Compresses `in`, handing what is ready to `out`. Fails with libzstd's
  // description, or "stopped" when `out` answered false.
  Result<void, ZstdError> compress(std::string_view in, const ZstdSink& out);
  // Ends the frame and hands the rest to `out`; the object is spent then.
  // Fails as compress() does; more or fewer bytes than `content_size` fed
  // fail here with libzstd's description.
  Result<void, ZstdError> finish(const ZstdSink& out);

 private:
  Result<void, ZstdError> run(std::string_view in, bool end, const ZstdSink& out);
  struct CtxDeleter {
    void operator()(ZSTD_CCtx_s* ctx) const;
  };
  std::unique_ptr<ZSTD_CCtx_s, CtxDeleter> ctx_;
  std::unique_ptr<char[]> buffer_;
};

// Decodes a stream of zstd frames, back to back, that must decode to exactly
// `decoded_size` bytes, as the bytes arrive. It never hands on a byte past
// that size: output that would go past it fails the stream instead. Each
// block is decoded straight into a window buffer of the decoder's own (the
// frame's window and two blocks' room: at most 8 MiB and 256 KiB) and handed
// on from there in runs of up to 256 KiB; libzstd's stream decoder would
// decode into a window of its own and copy every byte out of it.
class ZstdDecoder {
 public:
  // Throws std::bad_alloc when libzstd cannot allocate its context.
  explicit ZstdDecoder(std::uint64_t decoded_size);
  ZstdDecoder(ZstdDecoder&&) noexcept = default;
  ZstdDecoder& operator=(ZstdDecoder&&) noexcept = default;

  // Starts a new stream of `decoded_size` bytes, keeping the context and
  // the buffers: what a run of small frames would otherwise allocate anew.
  void reset(std::uint64_t decoded_size);

  // Decodes `in`, handing each piece of output to `out` as it is made.
  // Fails with "decodes past <n> bytes", with libzstd's description of
  // bytes that are no zstd frame (a window over 8 MiB among them) or of a
  // window that could not be allocated, or with "stopped" when `out`
  // answered false; the decoder is spent after a failure, until reset().
  Result<void, ZstdError> decode(std::string_view in, const ZstdSink& out);
  // After the last piece: fails with "truncated" when the stream is empty
  // or ends inside a frame, and with "decodes to <m> bytes, not <n>" when it
  // ends short of the size.
  Result<void, ZstdError> finish() const;

  std::uint64_t decoded() const { return decoded_; }

 private:
  Result<void, ZstdError> start_frame();
  Result<void, ZstdError> step(const char* src, std::size_t size, const ZstdSink& out);
  Result<void, ZstdError> hand_on(const ZstdSink& out);

  struct CtxDeleter {
    void operator()(ZSTD_DCtx_s* ctx) const;
  };
  std::unique_ptr<ZSTD_DCtx_s, CtxDeleter> ctx_;
  // The frame's window: blocks are decoded one after another into it and
  // start again at its front once a whole block might not fit.
  std::unique_ptr<char[]> window_;
  std::size_t window_size_ = 0;
  std::size_t window_at_ = 0;
  std::size_t pending_ = 0;          // decoded before window_at_, not yet handed on
  std::size_t block_max_ = 0;        // the frame's largest block
  std::uint64_t frame_decoded_ = 0;  // of the frame under way
  std::uint64_t frame_size_ = 0;     // as its header says, or ZSTD_CONTENTSIZE_UNKNOWN
  // Input that a step needs whole but that came split across pieces: a
  // frame header, or a block.
  std::unique_ptr<char[]> stash_;
  std::size_t stashed_ = 0;
  std::uint64_t skip_left_ = 0;  // of a skippable frame's content
  bool in_frame_ = false;        // the frame's header is taken
  std::uint64_t size_;
  std::uint64_t decoded_ = 0;
  bool at_frame_end_ = false;  // the last byte taken ended a frame
};

}  // namespace norwen::platform
