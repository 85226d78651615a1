#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>

#include "platform/opener.h"
#include "play_fixture.h"

namespace norwen {
namespace {

using namespace std::chrono_literals;
using namespace norwen::testing;
namespace fs = std::filesystem;

// Runs `call` with this process's standard input and output on pipes, as
// `norwenctl open_install_dir | cat` runs it, then puts them back. Answers
// whether the output pipe's reader then sees its end within `limit`: whether
// no process started meanwhile kept it open.
bool output_ends_after(const std::function<void()>& call, std::chrono::milliseconds limit) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  std::fflush(stdout);
  const int saved_in = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  const int saved_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  dup2(in[0], STDIN_FILENO);
  dup2(out[1], STDOUT_FILENO);
  close(in[0]);
  close(out[1]);
  call();
  std::fflush(stdout);
  dup2(saved_in, STDIN_FILENO);
  dup2(saved_out, STDOUT_FILENO);
  close(saved_in);
  close(saved_out);
  close(in[1]);

  bool ended = false;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    pollfd ready{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      ended = n == 0;
      break;
    }
  }
  close(out[0]);
  return ended;
}

// The opener is the stand-in client (set by the fixture's options): it
// records what it was asked to open and ends as each test tells it to.
class OpenInstallDirTest : public CommandFixture {
 protected:
  // Checks that the opener was handed exactly `folder` and has ended.
  void expect_opened(const fs::path& folder) {
    const std::optional<ClientRecord> record = wait_for_record(record_);
    ASSERT_TRUE(record) << "the opener was not run";
    EXPECT_EQ(record->argv, (std::vector<std::string>{NORWEN_TEST_CLIENT, folder.string()}));
    EXPECT_TRUE(wait_until_reaped(record->pid));
  }
};

TEST_F(OpenInstallDirTest, MissingFolderIsCreatedWithItsParentsThenOpened) {
  const fs::path folder = tmp_.path() / "a" / "b c" / "client";
  ScopedEnv dir("NORWEN_INSTALL_DIR", folder.string());
  EXPECT_EQ(text_of(call("open_install_dir")), "null");
  EXPECT_TRUE(fs::is_directory(folder));
  expect_opened(folder);
  EXPECT_TRUE(app_.labels().empty());
}

TEST_F(OpenInstallDirTest, ExistingFolderIsOpenedAndLeftAsItWas) {
  testing::write_file(install_ / "client", "binary");
  fs::create_directories(install_ / ".norwen");
  const auto before = fs::last_write_time(install_);
  EXPECT_EQ(text_of(call("open_install_dir")), "null");
  expect_opened(install_);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(install_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".norwen", "client"}));
  EXPECT_EQ(testing::read_file(install_ / "client"), "binary");
  EXPECT_EQ(fs::last_write_time(install_), before);
}

TEST_F(OpenInstallDirTest, RelativeFolderIsHandedOnAbsolute) {
  // Made absolute, a folder named like an option cannot pass for one.
  ScopedCurrentPath here(tmp_.path());
  ScopedEnv dir("NORWEN_INSTALL_DIR", "--help");
  EXPECT_EQ(text_of(call("open_install_dir")), "null");
  EXPECT_TRUE(fs::is_directory(tmp_.path() / "--help"));
  expect_opened(tmp_.path() / "--help");
}

TEST_F(OpenInstallDirTest, AFolderThatCannotBeCreatedIsADiskErrorAndNothingOpens) {
  testing::write_file(tmp_.path() / "file", "in the way");
  struct Case {
    std::string folder;
    const char* answer;
  } cases[] = {
      {(tmp_.path() / "file").string(), "disk: Not a directory"},
      {(tmp_.path() / "file" / "client").string(), "disk: Not a directory"},
      {(tmp_.path() / "file" / "Norwen" / "client").string(), "disk: Not a directory"},
      {"", "disk: Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    ScopedEnv dir("NORWEN_INSTALL_DIR", c.folder);
    EXPECT_EQ(text_of(call("open_install_dir")), c.answer);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(record_)) << "the opener was run";
  }
  EXPECT_EQ(testing::read_file(tmp_.path() / "file"), "in the way");
}

TEST_F(OpenInstallDirTest, NoLocalDataDirPassesUnchanged) {
  ScopedEnv no_dir("NORWEN_INSTALL_DIR", std::nullopt);
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(text_of(call("open_install_dir")), "disk: no local data dir");
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(OpenInstallDirTest, AnOpenerThatCannotStartIsReportedAsADiskError) {
  const fs::path not_a_program = tmp_.path() / "not-a-program";
  testing::write_file(not_a_program, "#!/bin/sh\n");
  fs::permissions(not_a_program, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  struct Case {
    const char* name;
    std::string opener;
    std::string answer;
  } cases[] = {
      {"opener not installed", "norwen-no-such-opener",
       "disk: norwen-no-such-opener: No such file or directory"},
      {"opener path missing", (tmp_.path() / "missing-opener").string(),
       "disk: " + (tmp_.path() / "missing-opener").string() + ": No such file or directory"},
      {"opener not executable", not_a_program.string(),
       "disk: " + not_a_program.string() + ": Permission denied"},
      {"opener is a folder", tmp_.path().string(),
       "disk: " + tmp_.path().string() + ": Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(install_, ec);
    opener_ = c.opener;
    EXPECT_EQ(text_of(call("open_install_dir")), c.answer);
    // The folder made before the opener was tried stays.
    EXPECT_TRUE(fs::is_directory(install_));
  }
}

TEST_F(OpenInstallDirTest, APathThatIsGoneIsReportedWithoutStartingTheOpener) {
  const fs::path gone = tmp_.path() / "gone";
  const auto opened = platform::open_path(gone, NORWEN_TEST_CLIENT);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), gone.string() + ": No such file or directory");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(record_)) << "the opener was run";
}

// The opener's own verdict comes too late for the answer; what matters is
// that the command did not wait for it and that the opener is collected.
TEST_F(OpenInstallDirTest, AnOpenerThatFailsLaterIsCollectedAndTheAnswerIsNull) {
  struct Case {
    const char* name;
    const char* exit_status;
    const char* signal;
  } cases[] = {
      {"the action failed", "4", nullptr},
      {"no tool", "3", nullptr},
      {"killed", nullptr, "15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(record_, ec);
    ScopedEnv exit_status("NORWEN_TEST_CLIENT_EXIT",
                          c.exit_status ? std::optional<std::string>(c.exit_status) : std::nullopt);
    ScopedEnv signal("NORWEN_TEST_CLIENT_SIGNAL",
                     c.signal ? std::optional<std::string>(c.signal) : std::nullopt);
    EXPECT_EQ(text_of(call("open_install_dir")), "null");
    expect_opened(install_);
  }
}

TEST_F(OpenInstallDirTest, ASlowOpenerIsNotWaitedFor) {
  // A stand-in xdg-open, found in PATH as the real one is, that keeps running
  // until the test lets it go, as a file browser started in the foreground
  // would. The command runs on the window's thread: it must be back at once.
  const fs::path bin = tmp_.path() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(NORWEN_TEST_CLIENT, bin / "xdg-open");
  const char* search = std::getenv("PATH");
  ScopedEnv path("PATH", bin.string() + ":" + (search ? search : "/usr/bin:/bin"));
  const fs::path release = tmp_.path() / "release";
  ScopedEnv hold("NORWEN_TEST_CLIENT_HOLD", release.string());
  opener_ = kDefaultOpener;

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(text_of(call("open_install_dir")), "null");
  const auto took = std::chrono::steady_clock::now() - started;
  // Generous against a loaded machine; the old command waited 5 s.
  EXPECT_LT(took, 2s);

  const std::optional<ClientRecord> record = wait_for_record(record_);
  ASSERT_TRUE(record) << "the opener was not run";
  EXPECT_EQ(record->argv, (std::vector<std::string>{"xdg-open", install_.string()}));
  EXPECT_TRUE(is_running(record->pid));
  testing::write_file(release, "");
  EXPECT_TRUE(wait_until_reaped(record->pid)) << "the opener stayed behind as a zombie";
}

// A file browser that stays in the foreground must not keep a pipeline
// waiting, nor read the terminal or get its signals; play keeps the
// launcher's streams (see its tests).
TEST_F(OpenInstallDirTest, OpenersGetNullStreamsAndASessionOfTheirOwn) {
  const fs::path release = tmp_.path() / "release";
  ScopedEnv hold("NORWEN_TEST_CLIENT_HOLD", release.string());
  struct Case {
    const char* name;
    std::function<void()> open;
  } cases[] = {
      {"the folder opener", [&] { EXPECT_EQ(text_of(call("open_install_dir")), "null"); }},
      {"the web address opener",
       [&] {
         EXPECT_TRUE(platform::open_url("https://norwen.example/", NORWEN_TEST_CLIENT, 100ms));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(record_, ec);
    fs::remove(release, ec);
    const bool ended = output_ends_after(c.open, 5s);
    const std::optional<ClientRecord> record = wait_for_record(record_);
    ASSERT_TRUE(record) << "the opener was not run";
    EXPECT_TRUE(is_running(record->pid)) << "the opener did not stay, as the test needs";
    EXPECT_TRUE(ended) << "the opener holds the pipeline's output open";
    EXPECT_EQ(record->streams,
              (std::vector<std::string>{"/dev/null", "/dev/null", own_streams()[2]}));
    EXPECT_EQ(record->sid, record->pid) << "the opener is in the launcher's session";
    testing::write_file(release, "");
    EXPECT_TRUE(wait_until_reaped(record->pid));
  }
}

TEST_F(OpenInstallDirTest, WorksInEveryStateAndChangesNone) {
  struct Case {
    const char* name;
    bool checked;
    std::size_t pending;
    bool updating;
  } cases[] = {
      {"no check yet", false, 0, false},
      {"out of date", true, 2, false},
      {"up to date", true, 0, false},
      {"updating", true, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(record_, ec);
    set_checked("client", {}, c.pending);
    {
      auto state = state_.lock();
      if (!c.checked) {
        state->remote.reset();
        state->pending.reset();
      }
      state->updating = c.updating;
    }
    EXPECT_EQ(text_of(call("open_install_dir")), "null");
    expect_opened(install_);
    auto state = state_.lock();
    EXPECT_EQ(state->remote.has_value(), c.checked);
    EXPECT_EQ(state->pending.has_value(), c.checked);
    if (state->pending) {
      EXPECT_EQ(state->pending->files.size(), c.pending);
    }
    EXPECT_EQ(state->updating, c.updating);
  }
}

TEST_F(OpenInstallDirTest, DoesNotTakeTheStateLock) {
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    auto state = state_.lock();
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  auto answer = std::async(std::launch::async, [&] { return text_of(call("open_install_dir")); });
  const bool answered_while_held = answer.wait_for(30s) == std::future_status::ready;
  release.set_value();
  holder.join();
  EXPECT_TRUE(answered_while_held);
  EXPECT_EQ(answer.get(), "null");
  expect_opened(install_);
}

}  // namespace
}  // namespace norwen
