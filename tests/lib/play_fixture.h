// Shared by the play and open_install_dir tests: the stand-in client's record,
// and a fixture that calls commands through the handler.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/command_handler.h"
#include "support/fake_app.h"
#include "support/test_support.h"

namespace norwen::testing {

// What the stand-in client wrote about itself.
struct ClientRecord {
  int pid = 0;
  int ppid = 0;
  std::filesystem::path cwd;
  bool blocked_none = false;
  bool sigpipe_default = false;
  std::vector<int> fds;
  int sid = 0;  // its session
  // Where its standard input, output and error lead, as /proc/self/fd says.
  std::vector<std::string> streams;
  std::vector<std::string> argv;
};

// Where this process's standard input, output and error lead.
std::vector<std::string> own_streams();

// Waits up to 30 s for the record at `file`; nothing when none appeared.
std::optional<ClientRecord> wait_for_record(const std::filesystem::path& file);

// True while process `pid` exists and is not a zombie.
bool is_running(int pid);

// Waits up to 30 s for process `pid` to be gone altogether: ended and
// collected by its parent. False when it is still there (alive or a zombie).
bool wait_until_reaped(int pid);

// Copies the stand-in client to `target` (making its folders) with exactly
// `perms`.
void install_client(const std::filesystem::path& target, std::filesystem::perms perms);

// The answer as one text: the JSON on success, the error text otherwise.
std::string text_of(const Result<std::string>& answer);

class CommandFixture : public ::testing::Test {
 protected:
  // Calls `name` through a CommandHandler and checks that it was answered
  // exactly once, before handle() returned, on the calling thread.
  Result<std::string> call(std::string_view name);

  // The state a successful check leaves: the manifest naming `launch` and
  // `args` and listing `launch` as its one file, and `pending` files still
  // to fetch.
  void set_checked(const std::string& launch, const std::vector<std::string>& args,
                   std::size_t pending = 0);

  TempDir tmp_;
  const std::filesystem::path install_ = tmp_.path() / "install";
  const std::filesystem::path record_ = tmp_.path() / "record";
  ScopedEnv install_env_{"NORWEN_INSTALL_DIR", install_.string()};
  ScopedEnv record_env_{"NORWEN_TEST_CLIENT_RECORD", record_.string()};
  ScopedEnv hold_env_{"NORWEN_TEST_CLIENT_HOLD", std::nullopt};
  ScopedEnv exit_env_{"NORWEN_TEST_CLIENT_EXIT", std::nullopt};
  ScopedEnv signal_env_{"NORWEN_TEST_CLIENT_SIGNAL", std::nullopt};
  // The stand-in client by default, so no file browser appears.
  std::string opener_ = NORWEN_TEST_CLIENT;
  EngineOptions options_;
  FakeApp app_;
  LauncherState state_;
  Runtime runtime_;
};

// Restores the process's current folder when it goes away.
class ScopedCurrentPath {
 public:
  explicit ScopedCurrentPath(const std::filesystem::path& path);
  ~ScopedCurrentPath();
  ScopedCurrentPath(const ScopedCurrentPath&) = delete;
  ScopedCurrentPath& operator=(const ScopedCurrentPath&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace norwen::testing
