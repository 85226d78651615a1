// One request of an update's plan as the fetch stage runs it, and the one
// rule for what its attempts may do: the in-flight limit, the retries and
// their pauses, the status check and the cut-off for long bodies apply to
// every request alike, for a whole file or for one chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http_engine.h"
#include "platform/http_transport.h"

namespace norwen {

class FetchSink;

// At most this many transfers of one run are in flight at once.
inline constexpr std::size_t kMaxInFlight = 8;

// Attempts per request, and the pause after each failed one:
// unit × (attempt + 1), so 800, 1,600 and 2,400 ms in production.
inline constexpr int kMaxAttempts = 3;
inline std::chrono::milliseconds retry_pause(std::chrono::milliseconds unit, int attempt) {
  return unit * (attempt + 1);
}
// A failed rename or a failing disk is nothing another attempt would mend.
inline bool worth_retrying(const Error& error) {
  return error.code() != ErrorCode::in_use && error.code() != ErrorCode::disk;
}

// The loop's record of one request: what it asks for and how its current
// attempt's transfer went. Only the loop's thread touches it.
struct Fetch {
  std::string address;
  std::uint64_t expected = 0;  // the body's length, from the manifest
  // What the request is for in error texts: the manifest path, or a chunk
  // of it ("chunk 3 of data/world.pak").
  std::string what;
  // A "bytes=first-last" Range of the object, or empty for all of it.
  std::string range;
  int attempt = 0;            // 0, 1 or 2
  std::size_t tag = 0;        // the sink's: which of its requests this is
  FetchSink* sink = nullptr;  // what its bytes are for
  bool running = false;       // its transfer has started and not ended

  // Resuming. A sink whose bytes may be kept sets `resumable`; the stage
  // then asks for the validators, and the sink learns from `keepable`
  // whether this response's bytes may be kept for a later attempt. With
  // `resume_from` set the request asks only for the stream's bytes from
  // there on, on the condition of `validator`; `body_from` says where the
  // body the server chose to send starts: there (a 206 for exactly that
  // range), or at the first byte (a 200: take it from there). A 416, or a
  // 206 for another range or validator, sets `restart`: the attempt stops,
  // the sink drops what it held, and the request starts again at once from
  // the first byte without spending an attempt.
  bool resumable = false;
  std::uint64_t resume_from = 0;
  std::string validator;  // the If-Range value; then the one this response gave
  bool keepable = false;
  bool restart = false;
  std::uint64_t body_from = 0;

  // The current attempt.
  std::uint64_t received = 0;  // body bytes taken, counted from the stream's first
  bool body_started = false;   // a success status came, the body follows
  std::optional<Error> error;  // why the loop stopped the transfer
  std::optional<platform::HttpFailure> failure;  // what the engine reported
  platform::HttpTransferId transfer = 0;

  // Clears the record of the attempt before its transfer starts.
  void new_attempt() {
    received = 0;
    body_from = 0;
    keepable = false;
    restart = false;
    body_started = false;
    error.reset();
    failure.reset();
  }
};

// "<what> failed verification".
inline Error corrupt_error(std::string_view what) {
  return Error(ErrorCode::corrupt, std::string(what) + " failed verification");
}

// Why an ended transfer brought no whole body, or nothing when it did: the
// loop's own reason first (an abort is the loop's), then the engine's.
inline std::optional<Error> transfer_error(const Fetch& f) {
  if (f.error) return *f.error;
  if (f.failure && f.failure->phase != platform::HttpPhase::aborted) {
    return Error(ErrorCode::network, f.failure->description);
  }
  if (!f.body_started) return Error(ErrorCode::network, "request or response body error");
  return std::nullopt;
}

}  // namespace norwen
