/*
 * Runs the command-line front ends for tests, either inside the test process with their output
 * captured, or as a real child process. A child comes back as a process id and the read end of a
 * pipe, and it must be handed to finish once, which drains the pipe, closes it and reaps the
 * process. The in-process runs need no such second step.
 */
#include "support/cli_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "cli.h"
#include "publish_cli.h"

namespace norwen::testing {

CliRun run_cli(const std::vector<std::string>& args, const EngineOptions& options) {
  return capture_cli(
      [&](std::FILE* out, std::FILE* err) { return cli::run(args, out, err, options); });
}

CliRun run_publish(const std::vector<std::string>& args) {
  return capture_cli([&](std::FILE* out, std::FILE* err) { return publish::run(args, out, err); });
}

// `needed` must be at least 1, since needed - 1 would wrap round at 0. With 1000, the run at 999
// must fail and the run at 1000 pass. The refusal comes first so that after_refusal looks at the
// state before a passing run. The options keep the last value set.
void expect_room_edge(EngineOptions& options, std::uint64_t needed,
                      const std::function<void()>& after_refusal) {
  const struct {
    std::uint64_t free;
    bool passes;
  } cases[] = {{needed - 1, false}, {needed, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    options.test_free_space = c.free;
    const CliRun r = run_cli({"check", "update"}, options);
    EXPECT_EQ(r.status == 0, c.passes) << r.out;
    if (!c.passes) {
      EXPECT_NE(r.out.find("disk: not enough free space: "), std::string::npos) << r.out;
      after_refusal();
    }
  }
}

Child spawn_norwenctl(const std::vector<std::string>& args, std::optional<rlim_t> file_limit) {
  const std::string exe = std::string(NORWEN_BINARY_DIR) + "/norwenctl";
  // argv points into these strings, so the vector must not change once the pointers are taken.
  // Both are built before the fork because allocating in the child is not async-signal-safe.
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  // Only async-signal-safe calls between fork and exec.
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) _exit(126);
    dup2(null_fd, 0);
    // The pipe's own descriptors close at exec, but a copy made by dup2 does not carry that flag,
    // so standard output stays open.
    dup2(pipe_fds[1], 1);
    dup2(null_fd, 2);
    if (file_limit) {
      // Past the limit a write fails with EFBIG instead of killing.
      struct sigaction ignore {};
      // An ignored signal stays ignored across execv, whereas a handler would be reset.
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGXFSZ, &ignore, nullptr);
      const rlimit limit{*file_limit, *file_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held a write end, finish would never see the end of the output.
  close(pipe_fds[1]);
  return {pid, pipe_fds[0]};
}

// Reads before waiting: a child that fills the pipe would block, and waiting for it first would
// never end. The status is the raw one from waitpid, to be taken apart with WIFEXITED and its kin.
std::pair<int, std::string> finish(const Child& child) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(child.out, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(child.out);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {status, out};
}

}  // namespace norwen::testing
