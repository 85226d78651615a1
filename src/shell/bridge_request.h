// The page's messages to the shell, read and vetted before anything runs.
// Every message is one JSON object {"id": N, "op": ..., ...} posted through
// the one script message handler; the page may post anything there, so each
// is checked against the permissions on arrival.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_config.h"

namespace norwen::shell {

enum class BridgeOp {
  invoke,    // name: a command
  listen,    // name: an event
  unlisten,  // name: an event
  emit,      // name: an event; payload: its JSON value
  window,    // name: a window action or query
  open_url,  // name: the address
  test,      // name: a test hook (test builds only)
};

struct BridgeRequest {
  std::uint64_t id = 0;
  BridgeOp op = BridgeOp::invoke;
  std::string name;
  // emit: the payload; test: the whole message; re-encoded compactly
  std::string payload_json = "null";
};

// One message as read: the id to answer when there is one, and either the
// request or the refusal to answer with.
struct BridgeMessage {
  std::optional<std::uint64_t> id;  // none: the message cannot be answered
  std::optional<BridgeRequest> request;
  std::string refusal;  // "forbidden: ..." when there is no request
};

// Reads `text` as a message. A message without a usable id is unanswerable
// and has neither request nor id.
BridgeMessage read_bridge_message(std::string_view text);

// Nothing when `request` is permitted; otherwise the refusal text
// ("forbidden: unknown command foo", "forbidden: window setSize",
// "forbidden: openUrl http://x/"). `test_hooks` permits the test operation.
std::optional<std::string> refuse(const BridgeRequest& request, const Permissions& permissions,
                                  bool test_hooks);

// True for event names the bridge carries: 1 to 64 characters of letters,
// digits, '-', '_', ':' and '/'.
bool valid_event_name(std::string_view name);

}  // namespace norwen::shell
