// The bridge's vetting of the page's messages: reading, permissions, and the
// opener's address rule, with the launcher's real configuration.
#include "shell/bridge_request.h"

#include <gtest/gtest.h>

#include "shell/app_config.h"

namespace norwen::shell {
namespace {

// Follows a page message through its checks: read_bridge_message turns the text into a request, a
// refusal or nothing, refuse holds a request against the permissions, and permitted_url settles
// which address may be opened. Each is called directly, with JSON text or with a request filled in
// by hand. The permissions come from the launcher's real configuration, so an edit to the embedded
// permissions shows up here. Refusal texts are compared in full.
const std::string kHost = NORWEN_WEBHOST;
const std::string kSite = NORWEN_WEBSITE;

// The configuration is built on the first call and kept until the process ends, so the returned
// reference stays valid across tests.
const Permissions& permissions() {
  static const AppConfig config = [] {
    auto built = build_app_config(shell_files(), {});
    EXPECT_TRUE(built) << built.error();
    return *built;
  }();
  return config.permissions;
}

// Each operation keeps its argument in a member of its own, cmd, event, action or url, and all of
// them end up in `name`. The payload is written out again without spaces, so {"a": [1, "b"]} comes
// back as {"a":[1,"b"]}, and a missing one reads as null.
TEST(BridgeMessage, ReadsEachOperation) {
  struct Case {
    std::string text;
    BridgeOp op;
    std::string name;
    std::string payload;
  } cases[] = {
      {R"({"id":1,"op":"invoke","cmd":"check"})", BridgeOp::invoke, "check", "null"},
      {R"({"id":2,"op":"listen","event":"update-progress"})", BridgeOp::listen, "update-progress",
       "null"},
      {R"({"id":3,"op":"unlisten","event":"x"})", BridgeOp::unlisten, "x", "null"},
      {R"({"id":4,"op":"emit","event":"x","payload":{"a": [1, "b"]}})", BridgeOp::emit, "x",
       R"({"a":[1,"b"]})"},
      {R"({"id":5,"op":"emit","event":"x"})", BridgeOp::emit, "x", "null"},
      {R"({"id":6,"op":"window","action":"minimize"})", BridgeOp::window, "minimize", "null"},
      {R"({"id":7,"op":"openUrl","url":"https://a/"})", BridgeOp::open_url, "https://a/", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const BridgeMessage m = read_bridge_message(c.text);
    ASSERT_TRUE(m.request);
    EXPECT_EQ(m.request->id, *m.id);
    EXPECT_EQ(m.request->op, c.op);
    EXPECT_EQ(m.request->name, c.name);
    EXPECT_EQ(m.request->payload_json, c.payload);
  }
}

// An answer is matched to its message by the id, so without a usable one there is nobody to
// answer. Ids are not converted: a negative number, 1.5 and the string "1" all count as having
// none, however well formed the rest is.
TEST(BridgeMessage, UnanswerableMessagesAreDropped) {
  for (const char* text : {"", "not json", "[1]", "\"text\"", R"({"op":"invoke","cmd":"play"})",
                           R"({"id":-1,"op":"window","action":"close"})",
                           R"({"id":1.5,"op":"window","action":"close"})",
                           R"({"id":"1","op":"window","action":"close"})"}) {
    SCOPED_TRACE(text);
    const BridgeMessage m = read_bridge_message(text);
    EXPECT_FALSE(m.id);
    EXPECT_FALSE(m.request);
  }
}

// Here the id can be read, so it is set along with a refusal the page can be sent. A missing or
// wrongly typed member makes a message malformed, as does the wrong member for the operation, such
// as cmd for a window action; an operation that is a string but not known is named in the text.
TEST(BridgeMessage, MalformedAnswerableMessagesAreRefused) {
  // In the last case the text holds the JSON escape and no real NUL, so it fits in a C string.
  // Once decoded, the control character appears in the refusal as a question mark.
  struct Case {
    const char* text;
    const char* refusal;
  } cases[] = {
      {R"({"id":1})", "forbidden: malformed message"},
      {R"({"id":1,"op":7})", "forbidden: malformed message"},
      {R"({"id":1,"op":"eval","code":"1"})", "forbidden: unknown operation eval"},
      {R"({"id":1,"op":"invoke"})", "forbidden: malformed message"},
      {R"({"id":1,"op":"invoke","cmd":["check"]})", "forbidden: malformed message"},
      {R"({"id":1,"op":"window","cmd":"close"})", "forbidden: malformed message"},
      {"{\"id\":1,\"op\":\"x\\u0000y\"}", "forbidden: unknown operation x?y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const BridgeMessage m = read_bridge_message(c.text);
    ASSERT_TRUE(m.id);
    EXPECT_FALSE(m.request);
    EXPECT_EQ(m.refusal, c.refusal);
  }
}

// Fills in a request without going through the reader, so that permissions can be tried on any
// name. The id plays no part in these checks.
BridgeRequest request(BridgeOp op, std::string name) {
  BridgeRequest r;
  r.id = 1;
  r.op = op;
  r.name = std::move(name);
  return r;
}

TEST(BridgePermissions, PermitsWhatThePageNeeds) {
  const std::pair<BridgeOp, std::string> permitted[] = {
      {BridgeOp::invoke, "check"},
      {BridgeOp::invoke, "update"},
      {BridgeOp::invoke, "play"},
      {BridgeOp::invoke, "server_status"},
      {BridgeOp::invoke, "open_install_dir"},
      {BridgeOp::listen, "update-progress"},
      {BridgeOp::unlisten, "update-progress"},
      {BridgeOp::emit, "page:ready"},
      {BridgeOp::window, "minimize"},
      {BridgeOp::window, "close"},
      {BridgeOp::window, "startDragging"},
      {BridgeOp::window, "toggleMaximize"},
      {BridgeOp::window, "innerSize"},
      {BridgeOp::window, "isMaximized"},
      {BridgeOp::window, "scaleFactor"},
      {BridgeOp::open_url, "https://" + kHost + "/guia"},
  };
  for (const auto& [op, name] : permitted) {
    SCOPED_TRACE(name);
    // No value means permitted. The last argument is false as in ordinary use, which keeps the
    // test operation shut.
    EXPECT_EQ(refuse(request(op, name), permissions(), false), std::nullopt);
  }
}

// Names must match exactly: "Check" and "check " are not the command check, and maximize is
// refused although toggleMaximize is permitted. An event name is refused when it is empty,
// contains a space or runs to 65 characters. The text repeats the name as given, so an empty one
// leaves the refusal ending in a space.
TEST(BridgePermissions, RefusesEverythingElseWithItsOwnText) {
  struct Case {
    BridgeOp op;
    std::string name;
    std::string refusal;
  } cases[] = {
      {BridgeOp::invoke, "foo", "forbidden: unknown command foo"},
      {BridgeOp::invoke, "Check", "forbidden: unknown command Check"},
      {BridgeOp::invoke, "check ", "forbidden: unknown command check "},
      {BridgeOp::invoke, "", "forbidden: unknown command "},
      {BridgeOp::window, "setSize", "forbidden: window setSize"},
      {BridgeOp::window, "maximize", "forbidden: window maximize"},
      {BridgeOp::window, "hide", "forbidden: window hide"},
      {BridgeOp::window, "setTitle", "forbidden: window setTitle"},
      {BridgeOp::window, "Minimize", "forbidden: window Minimize"},
      {BridgeOp::listen, "", "forbidden: event name "},
      {BridgeOp::emit, "a b", "forbidden: event name a b"},
      {BridgeOp::emit, std::string(65, 'e'), "forbidden: event name " + std::string(65, 'e')},
      {BridgeOp::open_url, "http://" + kHost + "/", "forbidden: openUrl http://" + kHost + "/"},
      {BridgeOp::test, "report", "forbidden: unknown operation test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refuse(request(c.op, c.name), permissions(), false), c.refusal);
  }
  // The same request passes once the last argument is true, so that flag alone decides whether the
  // test operation exists for the page.
  EXPECT_EQ(refuse(request(BridgeOp::test, "report"), permissions(), true), std::nullopt);
}

// Of the 300 characters the first 200 are kept and three dots follow, so a page cannot make a
// refusal as long as it likes.
TEST(BridgePermissions, LongNamesAreShortenedInRefusals) {
  const std::string name(300, 'n');
  EXPECT_EQ(refuse(request(BridgeOp::invoke, name), permissions(), false),
            "forbidden: unknown command " + std::string(200, 'n') + "...");
}

TEST(OpenUrl, OnlyTheWebsiteOverHttps) {
  struct Case {
    std::string url;
    std::optional<std::string> opened;
  } cases[] = {
      {"https://" + kHost + "/guia", "https://" + kHost + "/guia"},
      {"https://" + kSite + "/", "https://" + kSite + "/"},
      {"https://www." + kSite + "/baixar?x=1#top", "https://www." + kSite + "/baixar?x=1#top"},
      {"HTTPS://WWW." + kSite + ":443/a", "https://www." + kSite + "/a"},
      {"https://" + kSite, "https://" + kSite + "/"},
      {"https://" + kSite + "/a b", "https://" + kSite + "/a%20b"},
      {"  https://" + kSite + "/trimmed  ", "https://" + kSite + "/trimmed"},
      {"https://" + kSite + "\\guia", "https://" + kSite + "/guia"},
      {"http://" + kSite + "/", std::nullopt},
      {"https://" + kSite + ".evil.example/", std::nullopt},
      {"https://evil" + kSite + "/", std::nullopt},
      {"https://" + kSite + "@evil.example/", std::nullopt},
      {"https://" + kSite + ":443@evil.example/", std::nullopt},
      {"https://user:pw@" + kSite + "/", std::nullopt},
      {"https://user@" + kSite + "/", std::nullopt},
      {"https://:@" + kSite + "/", "https://" + kSite + "/"},
      {"https://" + kSite + ":8443/", std::nullopt},
      {"https://" + kSite + "./", std::nullopt},
      {"https://www.www." + kSite + "/", std::nullopt},
      {"https://mail." + kSite + "/", std::nullopt},
      {"https://evil.example/#https://" + kSite + "/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"file://" + kSite + "/etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"javascript://" + kSite + "/%0aalert(1)", std::nullopt},
      {"ftp://" + kSite + "/", std::nullopt},
      {"wss://" + kSite + "/", std::nullopt},
      {"//" + kSite + "/", std::nullopt},
      {"/guia", std::nullopt},
      {"", std::nullopt},
      {"https://127.0.0.1/", std::nullopt},
      {"https://[::1]/", std::nullopt},
      {"https://" + kSite + "/" + std::string(5000, 'x'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Comparing the returned text, and not just whether there is one, makes each accepted row
    // check the rewriting as well.
    EXPECT_EQ(permitted_url(c.url, permissions().open_url), c.opened);
  }
}

}  // namespace
}  // namespace norwen::shell
