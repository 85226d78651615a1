#include "shell/bridge_dispatch.h"

#include <utility>

#include "platform/opener.h"
#include "shell/main_thread.h"

namespace norwen::shell {

BridgeDispatch::BridgeDispatch(const AppConfig& config, const LauncherSettings& settings,
                               Runtime& runtime, WindowShell& window)
    : config_(config),
      settings_(settings),
      runtime_(runtime),
      window_(window),
      page_(window, "__norwenReceive") {}

void BridgeDispatch::install(WebKitUserContentManager* content) {
  const gchar* const allow[] = {"norwen://app/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(config_.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::norwen", G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "norwen");
}

void BridgeDispatch::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                       gpointer self) {
  auto* dispatch = static_cast<BridgeDispatch*>(self);
  // The handler is there for every document the view shows, not only for
  // the page. Navigation keeps the view on the page; should any other
  // document ever be shown all the same, it gets no hearing: nothing runs
  // and nothing is answered.
  if (!dispatch->window_.showing_page()) {
    if (dispatch->test_ != nullptr)
      dispatch->test_->message_refused(dispatch->window_.document_uri());
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;  // unanswerable: the bridge sends only text
  gchar* text = jsc_value_to_string(value);
  dispatch->handle_message(text);
  g_free(text);
}

void BridgeDispatch::handle_message(std::string_view text) {
  BridgeMessage message = read_bridge_message(text);
  if (!message.id) return;
  if (!message.request) {
    page_.refuse(*message.id, message.refusal);
    return;
  }
  const BridgeRequest& request = *message.request;
  if (auto refusal = refuse(request, config_.permissions, test_ != nullptr)) {
    page_.refuse(request.id, *refusal);
    return;
  }
  switch (request.op) {
    case BridgeOp::invoke:
      invoke(request);
      break;
    case BridgeOp::listen:
    case BridgeOp::unlisten:
      // Listeners live in the page; every event goes to it.
      page_.answer(request.id, "null");
      break;
    case BridgeOp::emit:
      emit(request.name, request.payload_json);
      page_.answer(request.id, "null");
      break;
    case BridgeOp::window:
      handle_window(request);
      break;
    case BridgeOp::open_url:
      open_url(request);
      break;
    case BridgeOp::test:
      test_->handle(request);
      break;
  }
}

void BridgeDispatch::invoke(const BridgeRequest& request) {
  const std::uint64_t id = request.id;
  const bool handled =
      handler_ != nullptr && handler_->handle(request.name, [this, id](Result<std::string> answer) {
        if (answer)
          page_.answer(id, *answer);
        else
          page_.refuse(id, answer.error().text());
      });
  if (!handled) page_.refuse(id, "forbidden: unknown command " + request.name);
}

void BridgeDispatch::handle_window(const BridgeRequest& request) {
  if (!window_.alive()) return;
  if (std::optional<std::string> value = window_.query(request.name)) {
    page_.answer(request.id, *value);
  } else if (request.name == "close") {
    // Answered first: once the window is gone nothing reaches the page.
    page_.answer(request.id, "null");
    window_.close();
  } else if (auto done = window_.act(request.name); done) {
    page_.answer(request.id, "null");
  } else {
    page_.refuse(request.id, done.error());
  }
}

void BridgeDispatch::open_url(const BridgeRequest& request) {
  // The opener may take seconds to give its verdict; it runs on a worker so
  // the window keeps drawing. The address is the one refuse() accepted, in
  // the URL parser's own form.
  std::string address = *permitted_url(request.name, config_.permissions.open_url);
  runtime_.workers.post([this, id = request.id, address = std::move(address)] {
    auto opened = platform::open_url(address, settings_.opener, settings_.opener_wait);
    if (opened)
      page_.answer(id, "null");
    else
      page_.refuse(id, "opener: " + opened.error());
  });
}

void BridgeDispatch::emit(std::string_view event, const std::string& payload_json) {
  page_.event(event, payload_json);
}

bool BridgeDispatch::minimize_window(std::string_view label) {
  if (label != config_.window.label || !window_.alive()) return false;
  post_to_main([this] { window_.minimize(); });
  return true;
}

}  // namespace norwen::shell
