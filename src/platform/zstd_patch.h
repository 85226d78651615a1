// zstd's patch mode over libzstd: a frame compressed with an older content
// as its reference prefix, so that what the new content shares with the old
// one costs a few bytes per match however far it moved. The publisher's
// compressor and the launcher's decoder; both take the old content as bytes
// in memory, which callers map (platform/mapped_file.h) rather than read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.h"
#include "platform/zstd_codec.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace norwen::platform {

// The largest window a patch frame may have: 2 GiB, zstd's own limit. The
// window must reach from the end of the new content back into the old one,
// so contents larger than half of it get no patch.
inline constexpr int kZstdPatchMaxWindowLog = 31;

// The window a patch between contents of these sizes is made with: the
// smallest power of two above the larger, as `zstd --patch-from` takes; 0
// when that is over the largest window.
int zstd_patch_window_log(std::uint64_t base_size, std::uint64_t target_size);

// Compresses one content of `target_size` bytes into one frame made against
// `base`, which must stay in place while this lives. Long-distance matching
// is on, with the window of zstd_patch_window_log (which must not be 0).
class ZstdPatchCompressor {
 public:
  // Throws std::bad_alloc when libzstd cannot allocate its context.
  ZstdPatchCompressor(int level, std::span<const char> base, std::uint64_t target_size);
  ZstdPatchCompressor(ZstdPatchCompressor&&) noexcept = default;
  ZstdPatchCompressor& operator=(ZstdPatchCompressor&&) noexcept = default;

  // Compresses the whole target, held in place (mapped) for the call, so
  // that libzstd reads it where it lies instead of copying a window's worth
  // into a buffer of its own; hands the frame to `out` piece by piece.
  // Fails with libzstd's description, or "stopped" when `out` answered
  // false; the object is spent then.
  Result<void, ZstdError> compress(std::string_view target, const ZstdSink& out);

 private:
  struct CtxDeleter {
    void operator()(ZSTD_CCtx_s* ctx) const;
  };
  std::unique_ptr<ZSTD_CCtx_s, CtxDeleter> ctx_;
  std::unique_ptr<char[]> buffer_;
};

// Decodes one patch frame made against `base` straight into `out`, which
// must decode to exactly out.size() bytes: the frame's history is `out`
// itself, so the decoder holds no window of its own whatever the frame's
// size. Nothing is ever written outside `out`. Both must stay in place while
// this lives.
class ZstdPatchDecoder {
 public:
  // Throws std::bad_alloc when libzstd cannot allocate its context.
  ZstdPatchDecoder(std::span<const char> base, std::span<char> out);
  ZstdPatchDecoder(ZstdPatchDecoder&&) noexcept = default;
  ZstdPatchDecoder& operator=(ZstdPatchDecoder&&) noexcept = default;

  // Decodes `in`; the bytes made so far are out[0, decoded()). Fails with
  // "decodes past <n> bytes" when the frame would make more than out.size()
  // bytes, "more than one frame" when bytes follow the frame's end, or
  // libzstd's description of bytes that are no patch frame for this base,
  // and kBaseChanged when the base's file shrank under its mapping while the
  // decoder read it (platform/mapping_guard.h: the fault ends the read, not
  // the process); the decoder is spent after a failure.
  Result<void, ZstdError> decode(std::string_view in);
  // After the last piece: fails with "truncated" when the frame has not
  // ended, and "decodes to <m> bytes, not <n>" when it ended short.
  Result<void, ZstdError> finish() const;

  std::uint64_t decoded() const { return decoded_; }
  // decode() failed with kBaseChanged.
  bool base_changed() const { return base_changed_; }

  static constexpr const char* kBaseChanged = "the base changed while it was read";

 private:
  struct CtxDeleter {
    void operator()(ZSTD_DCtx_s* ctx) const;
  };
  std::unique_ptr<ZSTD_DCtx_s, CtxDeleter> ctx_;
  std::span<const char> base_;
  std::span<char> out_;
  std::uint64_t decoded_ = 0;
  bool ended_ = false;         // the frame has ended
  bool base_changed_ = false;  // a read of the base faulted; ctx_ is gone
};

}  // namespace norwen::platform
