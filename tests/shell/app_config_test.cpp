// The application configuration as compiled in, and the faults that stop
// the launcher at start-up.
#include "shell/app_config.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace norwen::shell {
namespace {

// Repeats the compiled-in values by hand, so a change to the configuration has to be made here as
// well. A new launcher version also touches the version row of FaultsAreDescribed, which searches
// app.json for "0.1.0" and expects it in the message.
TEST(AppConfig, TheLaunchersConfiguration) {
  auto built = build_app_config(shell_files(), page_files());
  ASSERT_TRUE(built) << built.error();
  const AppConfig& c = *built;
  EXPECT_EQ(c.identity.product_name, "Norwen");
  EXPECT_EQ(c.identity.version, "0.1.0");
  // The identifier and, further down, the website host come from build macros, so these checks
  // follow the build; the name and version are literals.
  EXPECT_EQ(c.identity.identifier, NORWEN_APP_ID);
  EXPECT_EQ(c.identity.description,
            "Norwen launcher: installs, updates and starts the Norwen client");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.url, "index.html");
  EXPECT_EQ(c.window.title, "Norwen");
  EXPECT_EQ(c.window.width, 1040);
  EXPECT_EQ(c.window.height, 640);
  EXPECT_TRUE(c.window.center);
  EXPECT_FALSE(c.window.decorations);
  EXPECT_FALSE(c.window.resizable);
  EXPECT_FALSE(c.window.maximizable);
  EXPECT_TRUE(c.window.minimizable);
  EXPECT_TRUE(c.window.closable);
  // The colour #0d0c11 of app.json, split into its red, green and blue bytes.
  EXPECT_EQ(c.window.background[0], 0x0d);
  EXPECT_EQ(c.window.background[1], 0x0c);
  EXPECT_EQ(c.window.background[2], 0x11);
  EXPECT_EQ(c.csp,
            "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
            "connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'");
  // The permissions name their window by label. Renaming the window in one of the two files alone
  // fails here.
  EXPECT_EQ(c.permissions.window, c.window.label);
  EXPECT_EQ(
      c.permissions.commands,
      (std::vector<std::string>{"check", "update", "play", "server_status", "open_install_dir"}));
  ASSERT_EQ(c.permissions.open_url.size(), 2u);
  EXPECT_EQ(c.permissions.open_url[0].scheme, "https");
  EXPECT_EQ(c.permissions.open_url[0].host, NORWEN_WEBSITE);
  EXPECT_EQ(c.permissions.open_url[1].host, std::string("www.") + NORWEN_WEBSITE);
  EXPECT_NE(c.bridge_script.find("\"norwen\""), std::string::npos);
}

// A configuration made of the real files with one of them replaced or left
// out, compressed as the generator would.
class Variant {
 public:
  // No text leaves the named file out, while an empty string would keep it with no content. The
  // other files are unpacked and packed again unchanged, so a configuration that fails does so
  // because of the one file.
  Variant(const std::string& name, std::optional<std::string> text) {
    for (const EmbeddedFile& file : shell_files()) {
      std::string content = *decompress(file);
      if (file.name == name) {
        if (!text) continue;
        content = *text;
      }
      add(std::string(file.name), content);
    }
  }
  // A view into this object: the Variant has to outlive its use, which is why the tests keep it in
  // a local variable and do not pass a temporary.
  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  void add(const std::string& name, const std::string& content) {
    // Room for the worst case, since the encoder writes into a buffer of fixed size and does not
    // grow it.
    std::string packed(BrotliEncoderMaxCompressedSize(content.size()) + 16, '\0');
    // Goes in as the capacity of the buffer and comes back as the number of bytes written.
    std::size_t size = packed.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                          reinterpret_cast<const uint8_t*>(content.data()), &size,
                          reinterpret_cast<uint8_t*>(packed.data()));
    // Cuts off the unused tail, so that p.size() below is the compressed length.
    packed.resize(size);
    const std::string& n = names_.emplace_back(name);
    const std::string& p = data_.emplace_back(std::move(packed));
    // The entry holds a pointer into p and not a copy, together with both lengths: the packed one
    // and that of the original content.
    files_.push_back({n, "text/plain", reinterpret_cast<const unsigned char*>(p.data()), p.size(),
                      content.size()});
  }
  // A deque does not move its elements when it grows at the end. In a vector, growth would
  // relocate the strings, and the pointers in files_ to short ones, stored inside the string
  // object, would dangle.
  std::deque<std::string> names_;
  std::deque<std::string> data_;
  std::vector<EmbeddedFile> files_;
};

// Changes the first place where from occurs. The text must match app.json to the letter, spaces
// included; if it is not found the test fails here, and the file is returned unchanged.
std::string app_json_with(const std::string& from, const std::string& to) {
  std::string text = *decompress(*find_file(shell_files(), "app.json"));
  const auto at = text.find(from);
  // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that returns a string.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(AppConfig, FaultsAreDescribed) {
  struct Case {
    const char* what;
    std::string file;
    std::optional<std::string> text;
    // Compared as a prefix. Rows with only "configuration: " leave the rest, the detail of the
    // JSON fault, open; the others spell out the message.
    std::string error_start;
  } cases[] = {
      {"no app.json", "app.json", std::nullopt, "missing configuration file app.json"},
      {"no bridge", "bridge.js", std::nullopt, "missing configuration file bridge.js"},
      {"not JSON", "app.json", "{", "configuration: "},
      {"member missing", "permissions.json", R"({"window":"main"})", "configuration: "},
      {"wrong type", "app.json", app_json_with("\"width\": 1040", "\"width\": \"1040\""),
       "configuration: "},
      {"version", "app.json", app_json_with("\"0.1.0\"", "\"0.2.0\""),
       "app.json: version 0.2.0 differs from the launcher version 0.1.0"},
      {"colour", "app.json", app_json_with("#0d0c11", "#0d0c1g"),
       "app.json: background is not a colour #rrggbb"},
      {"size", "app.json", app_json_with("\"height\": 640", "\"height\": 0"),
       "app.json: the window size must be positive"},
      {"policy on two lines", "csp.txt", "default-src 'self';\nscript-src 'self'\n",
       "csp.txt: the policy must be one non-empty line"},
      {"empty policy", "csp.txt", "\n", "csp.txt: the policy must be one non-empty line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Variant variant(c.file, c.text);
    // No page files are given: these faults must be found in the configuration files alone.
    auto built = build_app_config(variant.files(), {});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().substr(0, c.error_start.size()), c.error_start) << built.error();
  }
}

TEST(AppConfig, UnusableUrlPatternsAreRefused) {
  for (const char* pattern : {"https://a.example", "https://a.example/x*", "https:///*",
                              "https://user@a.example/*", "https://a.example:8443/*", "a/*"}) {
    SCOPED_TRACE(pattern);
    std::string text = *decompress(*find_file(shell_files(), "permissions.json"));
    const auto at = text.find("\"openUrl\": [");
    ASSERT_NE(at, std::string::npos);
    // 12 is the length of the search text, so the pattern goes in right after the bracket, and its
    // comma separates it from the patterns already there.
    text.insert(at + 12, std::string("\"") + pattern + "\", ");
    const Variant variant("permissions.json", text);
    auto built = build_app_config(variant.files(), {});
    ASSERT_FALSE(built);
    // The list now also differs from the website's two patterns, yet the message is about the
    // single pattern: the form of each is checked before the list as a whole.
    EXPECT_EQ(built.error(), std::string("permissions.json: unusable URL pattern ") + pattern);
  }
}

// The page may open exactly what the publisher lets a news item link to:
// any other list of well-formed patterns stops the launcher at start-up.
TEST(AppConfig, OpenUrlIsTheWebsitesPatternsOnly) {
  const std::string site = NORWEN_WEBSITE;
  const std::string wrong =
      "permissions.json: openUrl must list the website's patterns https://HOST/* and "
      "https://www.HOST/*";
  struct Case {
    const char* name;
    // What stands between the brackets of openUrl; an empty string makes it an empty list.
    std::string list;
  } cases[] = {
      {"another host added",
       "\"https://" + site + "/*\", \"https://www." + site + "/*\", \"https://evil.example/*\""},
      {"the www. form left out", "\"https://" + site + "/*\""},
      {"http instead of https", "\"http://" + site + "/*\", \"http://www." + site + "/*\""},
      {"none", ""},
  };
  std::string text = *decompress(*find_file(shell_files(), "permissions.json"));
  const auto at = text.find("\"openUrl\": [");
  ASSERT_NE(at, std::string::npos);
  // The first closing bracket after the start ends the list, as the patterns contain none
  // themselves.
  const auto end = text.find(']', at);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the text up to and including the opening bracket, puts in the row's list and goes on
    // from the closing bracket, so the file stays valid JSON and only the list can be at fault.
    const std::string changed = text.substr(0, at + 12) + c.list + text.substr(end);
    const Variant variant("permissions.json", changed);
    auto built = build_app_config(variant.files(), {});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), wrong);
  }
}

}  // namespace
}  // namespace norwen::shell
