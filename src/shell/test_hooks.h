// The test builds' hooks (norwen-launcher-test, norwen-launcher-e2e): a
// script of their own, injected beside the bridge, through which a test page
// reports its checks, reads the driver's NORWEN_TEST_ variables and has
// events sent from a worker thread, and which reports the watched elements
// of the launcher's own page to an end-to-end driver; and a line on standard
// output for the driver whenever the window carries out an action or
// refuses a navigation. The launcher's own build links none of this, so it
// can neither do it nor be asked to.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "lib/app_handle.h"
#include "lib/task_pool.h"
#include "shell/bridge_dispatch.h"
#include "shell/page_receiver.h"
#include "shell/window_shell.h"

namespace norwen::shell {

class TestHooks final : public TestOperations, public WindowObserver {
 public:
  // `window`, `app` (which sends the events) and `runtime` must outlive the
  // hooks.
  TestHooks(WindowShell& window, AppHandle& app, Runtime& runtime)
      : app_(app), runtime_(runtime), page_(window, "__norwenTestReceive") {}

  // Adds the hooks' script to `content`, beside the bridge's. Fails when the
  // build embedded no readable script.
  Result<void, std::string> install(WebKitUserContentManager* content);

  // TestOperations: report, env, emitFromWorker; a refused message is one
  // line for the driver.
  void handle(const BridgeRequest& request) override;
  void message_refused(std::string_view document) override;

  // WindowObserver: each one line for the driver. The view may go to the
  // one address in NORWEN_TEST_FOREIGN_PAGE besides the page.
  void navigation_refused(std::string_view uri) override;
  void new_window_refused() override;
  void action_done(std::string_view action) override;
  bool navigation_allowed(std::string_view uri) override;

 private:
  // "NORWEN-TEST " and `json_line` on standard output.
  static void log(const std::string& json_line);

  AppHandle& app_;
  Runtime& runtime_;
  PageReceiver page_;
};

}  // namespace norwen::shell
