/*
 * Checks how install_dir() turns three environment variables into a folder. A NORWEN_INSTALL_DIR
 * of valid UTF-8 wins, then an absolute XDG_DATA_HOME, then an absolute HOME, and with none of
 * these the result is an error. The tests set or clear the variables through ScopedEnv objects,
 * which have to exist before install_dir() is called and stay alive until it returns.
 */
#include <gtest/gtest.h>

#include "lib/launcher_environment.h"
#include "support/test_support.h"

namespace norwen {
namespace {

using testing::ScopedEnv;

TEST(InstallDir, OverrideIsUsedUnchanged) {
  // The empty string counts as an override here, while an empty XDG_DATA_HOME is passed over.
  // Spaces are not trimmed and a relative path is not made absolute.
  const char* values[] = {"/games/norwen", "relative/dir", " spaced ", "", "/\xC3\xA9t\xC3\xA9"};
  // Even with no usable data folder the override wins.
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  for (const char* v : values) {
    SCOPED_TRACE(v);
    ScopedEnv env("NORWEN_INSTALL_DIR", v);
    const auto dir = install_dir();
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(dir->string(), v);
  }
}

TEST(InstallDir, DefaultFolder) {
  struct Case {
    // Three rows give an override of broken UTF-8, each with a different fallback left:
    // XDG_DATA_HOME, HOME or none.
    std::optional<std::string> override_value, xdg, home;
    const char* expected;  // nullptr: "disk: no local data dir"
  } cases[] = {
      {std::nullopt, "/xdg", "/home/p", "/xdg/Norwen/client"},
      {std::nullopt, std::nullopt, "/home/p", "/home/p/.local/share/Norwen/client"},
      // A relative or empty XDG_DATA_HOME is ignored.
      {std::nullopt, "rel/xdg", "/home/p", "/home/p/.local/share/Norwen/client"},
      {std::nullopt, "", "/home/p", "/home/p/.local/share/Norwen/client"},
      // An override that is not valid UTF-8 is ignored.
      {"/bad\xff", "/xdg", "/home/p", "/xdg/Norwen/client"},
      {"/bad\xc0\xaf", std::nullopt, "/home/p", "/home/p/.local/share/Norwen/client"},
      {std::nullopt, std::nullopt, std::nullopt, nullptr},
      {std::nullopt, "rel", "also/rel", nullptr},
      {"/bad\xed\xa0\x80", std::nullopt, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected ? c.expected : "no dir");
    ScopedEnv a("NORWEN_INSTALL_DIR", c.override_value);
    ScopedEnv b("XDG_DATA_HOME", c.xdg);
    ScopedEnv d("HOME", c.home);
    const auto dir = install_dir();
    if (c.expected == nullptr) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().text(), "disk: no local data dir");
    } else {
      ASSERT_TRUE(dir) << dir.error().text();
      EXPECT_EQ(dir->string(), c.expected);
    }
  }
}

TEST(InstallDir, TouchesNothingOnDisk) {
  testing::TempDir tmp;
  ScopedEnv a("NORWEN_INSTALL_DIR", std::nullopt);
  // The temporary folder is absolute, so it is accepted and the result lies inside it. If "Norwen"
  // is absent, "client" beneath it cannot have been created either.
  ScopedEnv b("XDG_DATA_HOME", tmp.path().string());
  const auto first = install_dir();
  const auto second = install_dir();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->filename(), "client");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "Norwen"));
}

}  // namespace
}  // namespace norwen
