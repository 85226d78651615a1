// The window has an answer for every window request the permissions grant
// the page: a name granted but not implemented stops the launcher at
// start-up rather than answering the page with nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/app_config.h"
#include "shell/window_shell.h"

namespace norwen::shell {
namespace {

TEST(WindowRequests, TheLaunchersPermissionsAreAllImplemented) {
  auto built = build_app_config(shell_files(), page_files());
  ASSERT_TRUE(built) << built.error();
  EXPECT_FALSE(built->permissions.window_actions.empty());
  EXPECT_FALSE(built->permissions.window_queries.empty());
  EXPECT_EQ(missing_window_request(built->permissions), std::nullopt);
}

TEST(WindowRequests, AGrantedNameWithoutImplementationIsNamed) {
  const struct {
    const char* what;
    std::vector<std::string> actions;
    std::vector<std::string> queries;
    std::optional<std::string> missing;
  } cases[] = {
      {"none granted", {}, {}, std::nullopt},
      {"all four actions and some queries",
       {"minimize", "close", "startDragging", "toggleMaximize"},
       {"innerSize", "isAlwaysOnTop", "availableMonitors"},
       std::nullopt},
      {"an action the window lacks", {"minimize", "setSize", "close"}, {}, "setSize"},
      {"a query the window lacks", {"close"}, {"title", "innerWidth"}, "innerWidth"},
      // A query is no action and an action no query: each list is looked up
      // in its own table.
      {"a query granted as an action", {"outerSize"}, {}, "outerSize"},
      {"an action granted as a query", {}, {"minimize"}, "minimize"},
      {"names are exact", {"Minimize"}, {}, "Minimize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Permissions permissions;
    permissions.window_actions = c.actions;
    permissions.window_queries = c.queries;
    EXPECT_EQ(missing_window_request(permissions), c.missing);
  }
}

}  // namespace
}  // namespace norwen::shell
