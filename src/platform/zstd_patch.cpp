#include "platform/zstd_patch.h"

// For ZSTD_c_stableInBuffer, ZSTD_d_stableOutBuffer and ZSTD_WINDOWLOG_MIN, values of the
// experimental section that the stable setParameter takes; no experimental
// function is called, so the shared library serves.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <new>
#include <string>

#include "platform/mapping_guard.h"

namespace norwen::platform {
namespace {

ZstdError zstd_error(std::size_t code) {
  return ZstdError{ZSTD_getErrorName(code)};
}

// One call of the decoder, made so that a fault reading the base abandons it
// safely: nothing here or in libzstd's decoding needs undoing (it takes no
// lock, allocates only when a frame starts, before it reads the base, and
// keeps all its state in the context, which is then freed unused).
struct DecodeCall {
  ZSTD_DCtx_s* ctx;
  ZSTD_outBuffer* output;
  ZSTD_inBuffer* input;
  std::size_t result;
};

void decode_call(void* context) {
  auto* call = static_cast<DecodeCall*>(context);
  call->result = ZSTD_decompressStream(call->ctx, call->output, call->input);
}

}  // namespace

int zstd_patch_window_log(std::uint64_t base_size, std::uint64_t target_size) {
  const std::uint64_t larger = std::max(base_size, target_size);
  const int log = larger == 0 ? 0 : std::bit_width(larger);  // highest bit + 1
  if (log > kZstdPatchMaxWindowLog) return 0;
  return std::max(log, ZSTD_WINDOWLOG_MIN);
}

void ZstdPatchCompressor::CtxDeleter::operator()(ZSTD_CCtx_s* ctx) const {
  ZSTD_freeCCtx(ctx);
}

void ZstdPatchDecoder::CtxDeleter::operator()(ZSTD_DCtx_s* ctx) const {
  ZSTD_freeDCtx(ctx);
}

ZstdPatchCompressor::ZstdPatchCompressor(int level, std::span<const char> base,
                                         std::uint64_t target_size)
    : ctx_(ZSTD_createCCtx()), buffer_(new char[ZSTD_CStreamOutSize()]) {
  if (!ctx_) throw std::bad_alloc();
  // A failure of any of these shows at the first compress() as libzstd's
  // error.
  ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_compressionLevel,
                         std::clamp(level, kZstdMinLevel, kZstdMaxLevel));
  ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_windowLog,
                         zstd_patch_window_log(base.size(), target_size));
  // Matches against the old content lie anywhere in it: only the long
  // matcher's table of the whole window finds those beyond the level's own
  // search.
  ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_enableLongDistanceMatching, 1);
  // The target is handed over whole and stays put: no copy of it.
  ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_stableInBuffer, 1);
  ZSTD_CCtx_setPledgedSrcSize(ctx_.get(), target_size);
  if (!base.empty()) ZSTD_CCtx_refPrefix(ctx_.get(), base.data(), base.size());
}

Result<void, ZstdError> ZstdPatchCompressor::compress(std::string_view target,
                                                      const ZstdSink& out) {
  ZSTD_inBuffer input{target.data(), target.size(), 0};
  const std::size_t room = ZSTD_CStreamOutSize();
  for (;;) {
    ZSTD_outBuffer output{buffer_.get(), room, 0};
    const std::size_t left = ZSTD_compressStream2(ctx_.get(), &output, &input, ZSTD_e_end);
    if (ZSTD_isError(left)) return zstd_error(left);
    if (output.pos > 0 && !out(std::string_view(buffer_.get(), output.pos))) {
      return ZstdError{"stopped"};
    }
    if (left == 0) return {};
  }
}

ZstdPatchDecoder::ZstdPatchDecoder(std::span<const char> base, std::span<char> out)
    : ctx_(ZSTD_createDCtx()), base_(base), out_(out) {
  if (!ctx_) throw std::bad_alloc();
  // The window costs nothing here: the output is the history.
  ZSTD_DCtx_setParameter(ctx_.get(), ZSTD_d_windowLogMax, kZstdPatchMaxWindowLog);
  ZSTD_DCtx_setParameter(ctx_.get(), ZSTD_d_stableOutBuffer, 1);
  if (!base.empty()) ZSTD_DCtx_refPrefix(ctx_.get(), base.data(), base.size());
}

Result<void, ZstdError> ZstdPatchDecoder::decode(std::string_view in) {
  const ZstdError past{"decodes past " + std::to_string(out_.size()) + " bytes"};
  if (base_changed_) return ZstdError{kBaseChanged};
  if (in.empty()) return {};
  if (ended_) return ZstdError{"more than one frame"};
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  for (;;) {
    // The same buffer every call, as the stable output asks: the decoder
    // writes at `pos` and reads back what lies before it.
    ZSTD_outBuffer output{out_.data(), out_.size(), static_cast<std::size_t>(decoded_)};
    const std::size_t taken = input.pos;
    const std::size_t made = output.pos;
    DecodeCall call{ctx_.get(), &output, &input, 0};
    if (!read_guarded(base_, decode_call, &call)) {
      // Stopped part-way, its state half changed: never used again.
      ctx_.reset();
      base_changed_ = true;
      return ZstdError{kBaseChanged};
    }
    const std::size_t hint = call.result;
    if (ZSTD_isError(hint)) {
      if (ZSTD_getErrorCode(hint) == ZSTD_error_dstSize_tooSmall) return past;
      return zstd_error(hint);
    }
    decoded_ = output.pos;
    if (hint == 0) {
      ended_ = true;
      if (input.pos < input.size) return ZstdError{"more than one frame"};
      return {};
    }
    if (input.pos == input.size) return {};
    // Input left that makes nothing: the frame wants room past the end.
    if (input.pos == taken && output.pos == made) return past;
  }
}

Result<void, ZstdError> ZstdPatchDecoder::finish() const {
  if (!ended_) return ZstdError{"truncated"};
  if (decoded_ != out_.size()) {
    return ZstdError{"decodes to " + std::to_string(decoded_) + " bytes, not " +
                     std::to_string(out_.size())};
  }
  return {};
}

}  // namespace norwen::platform
