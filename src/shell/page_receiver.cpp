/*
 * Builds one JSON object as text for each answer, refusal or event and queues it for the main
 * loop, where the window passes it to the page's function.
 */
#include "shell/page_receiver.h"

#include "base/json_text.h"
#include "shell/main_thread.h"

namespace norwen::shell {

// value_json goes in unescaped, so it must be one complete JSON value: id 7 with "null" gives
// {"id":7,"ok":true,"value":null}.
void PageReceiver::answer(std::uint64_t id, const std::string& value_json) const {
  std::string argument = "{\"id\":";
  append_json_number(argument, id);
  argument += ",\"ok\":true,\"value\":";
  argument += value_json;
  argument += '}';
  deliver(argument);
}

void PageReceiver::refuse(std::uint64_t id, std::string_view error) const {
  std::string argument = "{\"id\":";
  append_json_number(argument, id);
  argument += ",\"ok\":false,\"error\":";
  append_json_string(argument, error, InvalidUtf8::replace);
  argument += '}';
  deliver(argument);
}

void PageReceiver::event(std::string_view event, const std::string& payload_json) const {
  std::string argument = "{\"event\":";
  append_json_string(argument, event, InvalidUtf8::replace);
  argument += ",\"payload\":";
  argument += payload_json;
  argument += '}';
  deliver(argument);
}

// The closure runs later, so it holds its own copy of the argument but only a pointer to this
// object, which must still exist then.
void PageReceiver::deliver(const std::string& argument) const {
  post_to_main([this, argument] { window_.call_with_text(function_, argument); });
}

}  // namespace norwen::shell
