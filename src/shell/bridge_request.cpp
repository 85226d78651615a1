/*
 * Reads a page message in two stages that the dispatcher runs in turn. read_bridge_message checks
 * only the shape and yields a request, a refusal to send back, or nothing at all when there is no
 * id to answer. refuse then holds a well-formed request against the permissions and returns a
 * refusal text or nothing. The kOps table ties the stages together: it maps the operation's text
 * to its enumerator and names the member that becomes the request's name.
 */
#include "shell/bridge_request.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "release/site_links.h"

namespace norwen::shell {
namespace {

using nlohmann::json;

bool listed(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// A new operation needs a row here as well as a case in refuse; without the row its messages are
// refused as unknown.
struct OpName {
  std::string_view text;
  BridgeOp op;
  const char* field;  // the member that carries the request's name
};

constexpr OpName kOps[] = {
    {"invoke", BridgeOp::invoke, "cmd"},       {"listen", BridgeOp::listen, "event"},
    {"unlisten", BridgeOp::unlisten, "event"}, {"emit", BridgeOp::emit, "event"},
    {"window", BridgeOp::window, "action"},    {"openUrl", BridgeOp::open_url, "url"},
    {"test", BridgeOp::test, "action"},
};

// Shows a name from the page in a refusal: printable ASCII only, shortened.
std::string shown(std::string_view name) {
  std::string out;
  for (char c : name.substr(0, 200)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (name.size() > 200) out += "...";
  return out;
}

}  // namespace

bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // Explicit ranges keep the result independent of the C locale, which isalnum would not.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == ':' || c == '/';
  });
}

BridgeMessage read_bridge_message(std::string_view text) {
  BridgeMessage message;
  // With exceptions off, a syntax error gives a discarded value, which is not an object, so
  // malformed text leaves at the next line without an id.
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return message;
  const auto id = doc.find("id");
  // Only a non-negative integer counts as an id: -1, 1.5 and "1" are all turned away.
  if (id == doc.end() || !id->is_number_unsigned()) return message;
  // Set before the remaining checks, so that a fault found from here on can be answered under this
  // id.
  message.id = id->get<std::uint64_t>();

  const auto op = doc.find("op");
  if (op == doc.end() || !op->is_string()) {
    message.refusal = "forbidden: malformed message";
    return message;
  }
  const std::string& op_text = op->get_ref<const std::string&>();
  const auto known = std::find_if(std::begin(kOps), std::end(kOps),
                                  [&](const OpName& o) { return o.text == op_text; });
  if (known == std::end(kOps)) {
    message.refusal = "forbidden: unknown operation " + shown(op_text);
    return message;
  }
  const auto name = doc.find(known->field);
  if (name == doc.end() || !name->is_string()) {
    message.refusal = "forbidden: malformed message";
    return message;
  }
  BridgeRequest request;
  request.id = *message.id;
  request.op = known->op;
  request.name = name->get<std::string>();
  // The test operation receives the whole document, so its handler can read members beyond the
  // name.
  if (request.op == BridgeOp::test) {
    request.payload_json = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  } else if (request.op == BridgeOp::emit) {
    const auto payload = doc.find("payload");
    // An emit without a payload keeps the default text "null", so the event still carries valid
    // JSON.
    if (payload != doc.end()) {
      request.payload_json = payload->dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }
  message.request = std::move(request);
  return message;
}

std::optional<std::string> refuse(const BridgeRequest& request, const Permissions& permissions,
                                  bool test_hooks) {
  switch (request.op) {
    case BridgeOp::invoke:
      if (listed(permissions.commands, request.name)) return std::nullopt;
      return "forbidden: unknown command " + shown(request.name);
    case BridgeOp::listen:
    case BridgeOp::unlisten:
    case BridgeOp::emit: {
      const char* op = request.op == BridgeOp::listen     ? "listen"
                       : request.op == BridgeOp::unlisten ? "unlisten"
                                                          : "emit";
      // The events list holds operation names such as "listen", not event names; which events are
      // named is limited only by valid_event_name.
      if (!listed(permissions.events, op)) return std::string("forbidden: ") + op;
      if (!valid_event_name(request.name)) {
        return "forbidden: event name " + shown(request.name);
      }
      return std::nullopt;
    }
    case BridgeOp::window:
      // Actions and queries share one operation, so a name found in either list will do.
      if (listed(permissions.window_actions, request.name) ||
          listed(permissions.window_queries, request.name)) {
        return std::nullopt;
      }
      return "forbidden: window " + shown(request.name);
    case BridgeOp::open_url:
      // BridgeDispatch::open_url calls permitted_url again with the same name and list and
      // dereferences the result unchecked, so this test must stay the same as that call.
      if (permitted_url(request.name, permissions.open_url)) return std::nullopt;
      return "forbidden: openUrl " + shown(request.name);
    case BridgeOp::test:
      if (test_hooks) return std::nullopt;
      return std::string("forbidden: unknown operation test");
  }
  // Each case above returns, so this is reached only by a value outside the enumerators, which is
  // refused too.
  return std::string("forbidden: malformed message");
}

}  // namespace norwen::shell
