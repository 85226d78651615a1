// The bridge on arbitrary bytes from the page: each message is read, and
// vetted against the launcher's own permissions, both with and without the
// test hooks. What is read must be exactly what the message says, with the
// types the bridge expects; whatever is refused is refused with a
// "forbidden: " text of printable ASCII; an address handed to the opener is
// an https address on the publisher's website and nowhere else.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/app_config.h"
#include "shell/bridge_request.h"
#include "url/url.h"

namespace {

using nlohmann::json;
using norwen::shell::BridgeOp;

const norwen::shell::Permissions& permissions() {
  static const norwen::shell::Permissions loaded = [] {
    auto config = norwen::shell::build_app_config(norwen::shell::shell_files(), {});
    if (!config) std::abort();
    return config->permissions;
  }();
  return loaded;
}

void check(bool holds) {
  if (!holds) std::abort();
}

// The member that names what an operation acts on, or nothing for an
// operation the bridge does not know.
const char* name_field(std::string_view op) {
  if (op == "invoke") return "cmd";
  if (op == "listen" || op == "unlisten" || op == "emit") return "event";
  if (op == "window" || op == "test") return "action";
  if (op == "openUrl") return "url";
  return nullptr;
}

BridgeOp op_of(std::string_view op) {
  if (op == "invoke") return BridgeOp::invoke;
  if (op == "listen") return BridgeOp::listen;
  if (op == "unlisten") return BridgeOp::unlisten;
  if (op == "emit") return BridgeOp::emit;
  if (op == "window") return BridgeOp::window;
  if (op == "openUrl") return BridgeOp::open_url;
  return BridgeOp::test;
}

bool listed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

void check_refusal(const std::string& text) {
  check(text.starts_with("forbidden: "));
  // The longest: a fixed phrase and a name shown as 200 characters and "...".
  check(text.size() <= 64 + 203);
  check(std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; }));
}

// An address the opener may be handed: https on the website, with or
// without "www.", nothing else in the authority.
void check_opener_address(const std::string& address) {
  const std::string site = NORWEN_WEBSITE;
  auto parsed = norwen::url::Url::parse(address);
  check(parsed.has_value());
  check(parsed->scheme() == "https");
  check(parsed->hostname() == site || parsed->hostname() == "www." + site);
  check(parsed->username().empty() && parsed->password().empty());
  check(parsed->port().empty());
  check(address.starts_with("https://" + site + "/") ||
        address.starts_with("https://www." + site + "/"));
  // What the opener gets is the parser's own form, so it reads back as itself.
  check(parsed->href() == address);
}

}  // namespace

int fuzz_bridge(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const norwen::shell::BridgeMessage message = norwen::shell::read_bridge_message(text);

  // An answer needs an object with an unsigned integer id.
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  const bool answerable =
      doc.is_object() && doc.contains("id") && doc.at("id").is_number_unsigned();
  check(message.id.has_value() == answerable);
  if (!answerable) {
    check(!message.request && message.refusal.empty());
    return 0;
  }
  check(*message.id == doc.at("id").get<std::uint64_t>());

  // A request only with a known operation and its name as a string.
  const json* op = doc.contains("op") ? &doc.at("op") : nullptr;
  const char* field =
      op != nullptr && op->is_string() ? name_field(op->get<std::string>()) : nullptr;
  const bool well_formed = field != nullptr && doc.contains(field) && doc.at(field).is_string();
  check(message.request.has_value() == well_formed);
  if (!well_formed) {
    check_refusal(message.refusal);
    return 0;
  }
  check(message.refusal.empty());
  const norwen::shell::BridgeRequest& request = *message.request;
  check(request.id == *message.id);
  check(request.op == op_of(op->get<std::string>()));
  check(request.name == doc.at(field).get<std::string>());
  if (request.op == BridgeOp::emit) {
    const json payload = doc.contains("payload") ? doc.at("payload") : json();
    check(json::parse(request.payload_json, nullptr, false) == payload);
  } else if (request.op == BridgeOp::test) {
    check(json::parse(request.payload_json, nullptr, false) == doc);
  } else {
    check(request.payload_json == "null");
  }

  const norwen::shell::Permissions& allowed = permissions();
  for (const bool test_hooks : {false, true}) {
    const auto refusal = norwen::shell::refuse(request, allowed, test_hooks);
    if (refusal) check_refusal(*refusal);
    const bool permitted = !refusal;
    switch (request.op) {
      case BridgeOp::invoke:
        check(permitted == listed(allowed.commands, request.name));
        break;
      case BridgeOp::listen:
      case BridgeOp::unlisten:
      case BridgeOp::emit:
        check(permitted == norwen::shell::valid_event_name(request.name));
        if (permitted) {
          check(!request.name.empty() && request.name.size() <= 64);
          check(request.name.find_first_of(std::string_view("\0 \"<>'\\.", 8)) ==
                std::string::npos);
        }
        break;
      case BridgeOp::window:
        check(permitted == (listed(allowed.window_actions, request.name) ||
                            listed(allowed.window_queries, request.name)));
        break;
      case BridgeOp::open_url: {
        const auto address = norwen::permitted_url(request.name, allowed.open_url);
        check(permitted == address.has_value());
        if (address) {
          check_opener_address(*address);
          // Vetting the opener's own form again gives the same answer.
          check(norwen::permitted_url(*address, allowed.open_url) == address);
        }
        break;
      }
      case BridgeOp::test:
        check(permitted == test_hooks);
        break;
    }
  }
  return 0;
}
