#include "shell/run.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "lib/command_handler.h"
#include "lib/launcher_environment.h"
#include "shell/app_config.h"
#include "shell/bridge_dispatch.h"
#include "shell/window_shell.h"
#ifdef NORWEN_SHELL_TEST_HOOKS
#include "shell/test_hooks.h"
#endif

namespace norwen::shell {
namespace {

constexpr std::size_t kConfigStack = 8u << 20;
// The status of a start-up that failed (no configuration, no display).
constexpr int kFatalStatus = 101;

struct ConfigJob {
  std::optional<Result<AppConfig, std::string>> result;
};

void* build_config(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  job->result.emplace(build_app_config(shell_files(), page_files()));
  return nullptr;
}

// Builds the configuration on a short-lived thread with an 8 MiB stack, so
// that reading it never depends on the main thread's stack size, which
// differs between systems (1 MiB on Windows); the caller waits for it.
std::optional<AppConfig> configuration() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, build_config, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "norwen-launcher: unable to create thread with 8MiB stack: %s\n",
                 std::strerror(rc));
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  if (!*job.result) {
    std::fprintf(stderr, "norwen-launcher: invalid application configuration: %s\n",
                 job.result->error().c_str());
    return std::nullopt;
  }
  return std::move(**job.result);
}

// Read once: the commands and the bridge take them from here.
LauncherSettings launcher_settings() {
  LauncherSettings settings = read_launcher_settings();
#ifdef NORWEN_SHELL_TEST_HOOKS
  // Test builds point the opener at a recorder so no browser or file
  // browser appears.
  if (const char* opener = std::getenv("NORWEN_TEST_OPENER")) settings.opener = opener;
#endif
  return settings;
}

}  // namespace

int run(int argc, char** argv) {
  LauncherState state;
  Runtime runtime;
  const LauncherSettings settings = launcher_settings();
  // Refused outright: a limit that cannot be read, taken as none, would let
  // the downloads take the whole line unnoticed.
  if (!settings.download_rate_limit) {
    std::fprintf(stderr, "norwen-launcher: error while running application: %s\n",
                 std::string(settings.download_rate_limit.error().detail()).c_str());
    return kFatalStatus;
  }

  std::optional<AppConfig> config = configuration();
  if (!config) return kFatalStatus;

  // Inherited by WebKit's helper processes, so set before the first view.
  // The page's script is small and runs rarely: without the JIT compilers
  // JavaScriptCore spares their code and buffers (2.3 MiB over the three
  // processes). Compositing is off, so the DMA-BUF renderer would only load
  // a GL driver into this process (4.1 MiB) to show what the web process
  // paints in software. Either can still be overridden from outside.
  g_setenv("JSC_useJIT", "0", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);

  // WM_CLASS is the program name and the program class; the class is what
  // the .desktop file's StartupWMClass names. GTK sets the class from the
  // name while it starts, so ours goes in after it.
  g_set_prgname(config->identity.program_name.c_str());
  g_set_application_name(config->identity.product_name.c_str());
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "norwen-launcher: error while running application: %s\n",
                 "cannot open the display");
    return kFatalStatus;
  }
  gdk_set_program_class(config->identity.window_class.c_str());
  if (config->permissions.window != config->window.label) {
    std::fprintf(stderr, "norwen-launcher: error while running application: %s\n",
                 "the permissions name no window of this application");
    return kFatalStatus;
  }
  if (std::optional<std::string> missing = missing_window_request(config->permissions)) {
    std::fprintf(stderr, "norwen-launcher: error while running application: %s%s\n",
                 "the permissions name a window request this window lacks: ", missing->c_str());
    return kFatalStatus;
  }

  WindowShell window(*config);
  BridgeDispatch bridge(*config, settings, runtime, window);
  CommandHandler handler(state, bridge, runtime, settings);
  bridge.set_command_handler(&handler);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  bridge.install(content);
#ifdef NORWEN_SHELL_TEST_HOOKS
  TestHooks hooks(window, bridge, runtime);
  if (auto installed = hooks.install(content); !installed) {
    std::fprintf(stderr, "norwen-launcher: error while running application: %s\n",
                 installed.error().c_str());
    g_object_unref(content);
    return kFatalStatus;
  }
  bridge.set_test_operations(&hooks);
  window.set_observer(&hooks);
#endif
  window.create(content);
  g_object_unref(content);
  gtk_main();

  // The window is closed. Tasks may still wait on the network; nothing is
  // owed to them, and nothing is done at exit, so the process ends here
  // rather than joining the pools.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace norwen::shell
