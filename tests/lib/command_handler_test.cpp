#include "lib/command_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "support/fake_app.h"
#include "support/test_support.h"

namespace norwen {
namespace {

using namespace std::chrono_literals;

// Records every answer of one call and the thread that gave it.
struct Recorder {
  std::mutex mutex;
  int answers = 0;
  std::thread::id thread;
  std::promise<void> first;

  CommandReply reply() {
    return [this](Result<std::string>) {
      std::lock_guard lock(mutex);
      if (++answers == 1) {
        thread = std::this_thread::get_id();
        first.set_value();
      }
    };
  }
};

class CommandHandlerTest : public ::testing::Test {
 protected:
  CommandHandlerTest() {
    // Every command fails fast and touches nothing outside the test: no
    // usable manifest root, an install folder under a file, a short limit.
    testing::write_file(tmp_.path() / "file", "x");
    options_.metadata_total_timeout = 300ms;
  }
  testing::TempDir tmp_;
  testing::ScopedEnv root_{"NORWEN_MANIFEST_ROOT", ""};
  testing::ScopedEnv dir_{"NORWEN_INSTALL_DIR", (tmp_.path() / "file" / "sub").string()};
  EngineOptions options_;
  testing::FakeApp app_;
  LauncherState state_;
};

TEST_F(CommandHandlerTest, UnknownNamesAreLeftToTheFrontEnd) {
  const std::string names[] = {"Check",
                               "CHECK",
                               "check ",
                               "",
                               "serverStatus",
                               "open-install-dir",
                               "window.minimize",
                               "run",
                               std::string("play\0x", 6)};
  int calls = 0;
  {
    Runtime runtime;
    CommandHandler handler(state_, app_, runtime, options_);
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(handler.handle(name, [&](Result<std::string>) { ++calls; }));
    }
  }  // the runtime's threads are joined here, so a late answer would show
  EXPECT_EQ(calls, 0);
  auto s = state_.lock();
  EXPECT_FALSE(s->remote || s->pending || s->updating);
}

TEST_F(CommandHandlerTest, EachCallIsAnsweredOnceOnTheRightThread) {
  struct Case {
    const char* name;
    bool on_caller;
  } cases[] = {{"play", true},
               {"open_install_dir", true},
               {"check", false},
               {"update", false},
               {"server_status", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    {
      Runtime runtime;
      CommandHandler handler(state_, app_, runtime, options_);
      ASSERT_TRUE(handler.handle(c.name, rec.reply()));
      if (c.on_caller) {
        // Answered before handle() returned.
        std::lock_guard lock(rec.mutex);
        EXPECT_EQ(rec.answers, 1);
      }
      ASSERT_EQ(rec.first.get_future().wait_for(30s), std::future_status::ready);
    }
    EXPECT_EQ(rec.answers, 1);
    EXPECT_EQ(rec.thread == std::this_thread::get_id(), c.on_caller);
  }
}

TEST_F(CommandHandlerTest, SlowTasksDoNotBlockTheCaller) {
  // Several worker commands at once: handle() returns at once for each and
  // every one is answered.
  Runtime runtime;
  CommandHandler handler(state_, app_, runtime, options_);
  Recorder recs[6];
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(handler.handle(i % 2 ? "server_status" : "check", recs[i].reply()));
  }
  for (Recorder& r : recs) {
    ASSERT_EQ(r.first.get_future().wait_for(30s), std::future_status::ready);
  }
}

// The commands take the settings the handler was made with, read once when
// it was made: a handler given its own settings never looks at the
// environment, and one that read the environment does not read it again.
TEST_F(CommandHandlerTest, CommandsTakeTheSettingsReadOnce) {
  const std::filesystem::path given = tmp_.path() / "given";
  const auto open_install_dir = [&](CommandHandler& handler) {
    std::optional<Result<std::string>> answer;
    EXPECT_TRUE(handler.handle(
        "open_install_dir", [&](Result<std::string> value) { answer.emplace(std::move(value)); }));
    return answer ? (*answer ? **answer : answer->error().text()) : std::string("no answer");
  };
  Runtime runtime;
  {
    LauncherSettings settings = read_launcher_settings();
    settings.install_dir = given;
    settings.opener = "true";  // shows nothing
    CommandHandler handler(state_, app_, runtime, std::move(settings), options_);
    EXPECT_EQ(open_install_dir(handler), "null");
    EXPECT_TRUE(std::filesystem::is_directory(given));
  }
  // Read while the variable names a folder under a file; changing the
  // variable afterwards changes nothing for this handler.
  CommandHandler handler(state_, app_, runtime, options_);
  std::filesystem::remove(given);
  testing::ScopedEnv moved("NORWEN_INSTALL_DIR", given.string());
  EXPECT_EQ(open_install_dir(handler), "disk: Not a directory");
  EXPECT_FALSE(std::filesystem::exists(given));
}

}  // namespace
}  // namespace norwen
