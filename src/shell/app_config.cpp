/*
 * Turns the configuration texts embedded in the program into one checked AppConfig, or into a
 * single fault text. Each file is looked up by name and decompressed, then the policy is trimmed
 * and checked, and the two JSON texts are parsed and copied field by field. Work stops at the
 * first fault, so a caller gets either a complete configuration or a description of one problem,
 * not a half-filled result. Exceptions from the JSON library are turned into the same kind of
 * fault text.
 */
#include "shell/app_config.h"

#include <nlohmann/json.hpp>

#include "lib/commands.h"

namespace norwen::shell {
namespace {

using nlohmann::json;

// The text of configuration file `name`, or why there is none.
bool file_text(std::span<const EmbeddedFile> files, std::string_view name, std::string& text,
               std::string& fault) {
  const EmbeddedFile* file = find_file(files, name);
  if (file == nullptr) {
    fault = "missing configuration file " + std::string(name);
    return false;
  }
  std::optional<std::string> bytes = decompress(*file);
  if (!bytes) {
    fault = "corrupt configuration file " + std::string(name);
    return false;
  }
  // Assigned only once decompression has succeeded, so on failure the caller's string is left as
  // it was and only the fault is set.
  text = std::move(*bytes);
  return true;
}

// "#0d0c11" -> {13, 12, 17}
bool parse_colour(const std::string& text, std::uint8_t (&rgb)[3]) {
  // With the length fixed at seven, the substr calls below stay in range: the pairs start at 1, 3
  // and 5.
  if (text.size() != 7 || text[0] != '#') return false;
  for (int i = 0; i < 3; ++i) {
    unsigned value = 0;
    for (char c : text.substr(1 + 2 * i, 2)) {
      // Each digit shifts the earlier one up by four bits: in "#0d0c11" the pair "0d" gives 0 * 16
      // + 13 = 13 and "11" gives 1 * 16 + 1 = 17. Two digits reach at most 255, so the cast below
      // loses nothing.
      value *= 16;
      if (c >= '0' && c <= '9')
        value += c - '0';
      else if (c >= 'a' && c <= 'f')
        value += c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        value += c - 'A' + 10;
      else
        return false;
    }
    rgb[i] = static_cast<std::uint8_t>(value);
  }
  return true;
}

}  // namespace

Result<AppConfig, std::string> build_app_config(std::span<const EmbeddedFile> files,
                                                std::span<const EmbeddedFile> page) {
  AppConfig config;
  // Only the span is kept, not the files, so the array behind it must outlive the configuration.
  config.page = page;
  std::string app_text;
  std::string permissions_text;
  std::string fault;
  // The || chain stops at the first file that fails, so the fault names that one. The policy and
  // the bridge script go straight into the config, while the JSON texts stay local until they are
  // parsed.
  if (!file_text(files, "app.json", app_text, fault) ||
      !file_text(files, "permissions.json", permissions_text, fault) ||
      !file_text(files, "csp.txt", config.csp, fault) ||
      !file_text(files, "bridge.js", config.bridge_script, fault)) {
    return Unexpected(std::move(fault));
  }

  // The policy is one line; a trailing newline of the file is not part of it.
  while (!config.csp.empty() && (config.csp.back() == '\n' || config.csp.back() == '\r')) {
    config.csp.pop_back();
  }
  // Checked after trimming: "a\n" passes as "a", while "a\nb\n" still holds an inner line break
  // and is refused, as is a file of nothing but line breaks.
  if (config.csp.empty() || config.csp.find_first_of("\r\n") != std::string::npos) {
    return Unexpected(std::string("csp.txt: the policy must be one non-empty line"));
  }

  // Inside this block a syntax error, a missing member in at() and a wrong type in get() all throw
  // json::exception, so the single handler below covers them and no field needs its own check.
  try {
    const json app = json::parse(app_text);
    const json& id = app.at("identity");
    Identity& identity = config.identity;
    identity.product_name = id.at("productName").get<std::string>();
    identity.version = id.at("version").get<std::string>();
    identity.identifier = id.at("identifier").get<std::string>();
    identity.description = id.at("description").get<std::string>();
    identity.program_name = id.at("programName").get<std::string>();
    identity.window_class = id.at("windowClass").get<std::string>();
    identity.icon = id.at("icon").get<std::string>();
    // The version stands both here and in kLauncherVersion; changing one without the other makes
    // the configuration fail to build.
    if (identity.version != kLauncherVersion) {
      return Unexpected("app.json: version " + identity.version +
                        " differs from the launcher version " + kLauncherVersion);
    }

    const json& w = app.at("window");
    WindowConfig& window = config.window;
    window.label = w.at("label").get<std::string>();
    window.url = w.at("url").get<std::string>();
    window.title = w.at("title").get<std::string>();
    window.width = w.at("width").get<int>();
    window.height = w.at("height").get<int>();
    window.center = w.at("center").get<bool>();
    window.decorations = w.at("decorations").get<bool>();
    window.resizable = w.at("resizable").get<bool>();
    window.maximizable = w.at("maximizable").get<bool>();
    window.minimizable = w.at("minimizable").get<bool>();
    window.closable = w.at("closable").get<bool>();
    if (window.width <= 0 || window.height <= 0) {
      return Unexpected(std::string("app.json: the window size must be positive"));
    }
    if (!parse_colour(w.at("background").get<std::string>(), window.background)) {
      return Unexpected(std::string("app.json: background is not a colour #rrggbb"));
    }

    const json p = json::parse(permissions_text);
    Permissions& permissions = config.permissions;
    permissions.window = p.at("window").get<std::string>();
    permissions.commands = p.at("commands").get<std::vector<std::string>>();
    permissions.events = p.at("events").get<std::vector<std::string>>();
    permissions.window_actions = p.at("windowActions").get<std::vector<std::string>>();
    permissions.window_queries = p.at("windowQueries").get<std::vector<std::string>>();
    for (const std::string& text : p.at("openUrl").get<std::vector<std::string>>()) {
      std::optional<UrlPattern> pattern = parse_url_pattern(text);
      // One unusable pattern fails the whole configuration instead of being skipped.
      if (!pattern) return Unexpected("permissions.json: unusable URL pattern " + text);
      permissions.open_url.push_back(std::move(*pattern));
    }
    // The publisher refuses news links by the website's patterns; a page
    // allowed other addresses would open links no release may carry.
    if (permissions.open_url != site_link_patterns()) {
      return Unexpected(
          std::string("permissions.json: openUrl must list the website's "
                      "patterns https://HOST/* and https://www.HOST/*"));
    }
  } catch (const json::exception& e) {
    return Unexpected(std::string("configuration: ") + e.what());
  }
  return config;
}

}  // namespace norwen::shell
