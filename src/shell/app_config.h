// The application configuration the window is built from: identity, the
// window, the page's content security policy and what the page may ask of
// the shell. It is data under config/, compiled in, read once at start-up.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "release/site_links.h"
#include "shell/embedded_files.h"

namespace norwen::shell {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string program_name;  // WM_CLASS instance, the .desktop file's name
  std::string window_class;  // WM_CLASS class, the .desktop file's StartupWMClass
  std::string icon;          // page file used as the window icon
};

struct WindowConfig {
  std::string label;
  std::string url;  // start file, relative to the page origin
  std::string title;
  int width = 0;
  int height = 0;
  bool center = false;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::uint8_t background[3] = {0, 0, 0};  // red, green, blue
};

struct Permissions {
  std::string window;  // the window these apply to
  std::vector<std::string> commands;
  std::vector<std::string> events;
  std::vector<std::string> window_actions;
  std::vector<std::string> window_queries;
  // Always the website's (site_link_patterns), the rule the publisher
  // judges news links by.
  std::vector<UrlPattern> open_url;
};

struct AppConfig {
  Identity identity;
  WindowConfig window;
  std::string csp;
  Permissions permissions;
  std::string bridge_script;
  std::span<const EmbeddedFile> page;
};

// Reads the configuration from `files` (app.json, permissions.json, csp.txt,
// bridge.js) and pairs it with `page`. Fails with a description naming the
// file and the fault; an openUrl list other than the website's patterns is
// one.
Result<AppConfig, std::string> build_app_config(std::span<const EmbeddedFile> files,
                                                std::span<const EmbeddedFile> page);

}  // namespace norwen::shell
