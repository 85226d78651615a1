#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

extern char** environ;

namespace norwen::platform {
namespace {

class FileActions {
 public:
  FileActions() : error_(posix_spawn_file_actions_init(&value_)) {}
  ~FileActions() {
    if (error_ == 0) posix_spawn_file_actions_destroy(&value_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  int init_error() const { return error_; }
  posix_spawn_file_actions_t* get() { return &value_; }

 private:
  posix_spawn_file_actions_t value_;
  int error_;
};

class Attributes {
 public:
  Attributes() : error_(posix_spawnattr_init(&value_)) {}
  ~Attributes() {
    if (error_ == 0) posix_spawnattr_destroy(&value_);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  int init_error() const { return error_; }
  posix_spawnattr_t* get() { return &value_; }

 private:
  posix_spawnattr_t value_;
  int error_;
};

bool has_nul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

// What a started program gets of the launcher's standard streams and session.
enum class Streams {
  inherited,  // all three, and the launcher's session
  // Standard input and output on /dev/null and a session of its own, so a
  // helper that stays (a file browser in the foreground) keeps no pipeline
  // of the launcher's waiting and neither reads the terminal nor gets its
  // signals; standard error stays the launcher's, for its complaints.
  helper,
};

// Starts `program`, setting `pid`; returns 0 or an errno value. glibc's
// posix_spawn waits until the child has called exec, so a failure of the
// new process (chdir, exec) comes back here as the return value.
int start(const std::string& program, const std::vector<std::string>& args,
          const std::string* work_dir, bool search_path, Streams streams, pid_t& pid) {
  // A NUL would silently cut the text short in the new process.
  if (has_nul(program) || (work_dir != nullptr && has_nul(*work_dir))) return EINVAL;
  for (const std::string& arg : args) {
    if (has_nul(arg)) return EINVAL;
  }

  FileActions actions;
  if (actions.init_error() != 0) return actions.init_error();
  Attributes attributes;
  if (attributes.init_error() != 0) return attributes.init_error();

  int err = 0;
  // Only the standard streams are handed on; the launcher's sockets and
  // files stay its own even when a library opened them without O_CLOEXEC.
  if ((err = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1)) != 0) {
    return err;
  }
  if (work_dir != nullptr &&
      (err = posix_spawn_file_actions_addchdir_np(actions.get(), work_dir->c_str())) != 0) {
    return err;
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (streams == Streams::helper) {
    if ((err = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY,
                                                0)) != 0 ||
        (err = posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY,
                                                0)) != 0) {
      return err;
    }
    flags |= POSIX_SPAWN_SETSID;
  }

  // The calling thread's signal mask and a SIGPIPE that a network library
  // may be ignoring at this moment are the launcher's business, not the
  // started program's: it begins with nothing blocked and SIGPIPE at default.
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if ((err = posix_spawnattr_setsigmask(attributes.get(), &empty)) != 0 ||
      (err = posix_spawnattr_setsigdefault(attributes.get(), &defaults)) != 0 ||
      (err = posix_spawnattr_setflags(attributes.get(), flags)) != 0) {
    return err;
  }

  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (std::string& entry : storage) argv.push_back(entry.data());
  argv.push_back(nullptr);

  err = search_path ? posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(),
                                   argv.data(), environ)
                    : posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(),
                                  argv.data(), environ);
  return err;
}

// The child's wait status, or nothing when its end cannot be observed (for
// instance with SIGCHLD ignored, where the kernel reaps it itself).
std::optional<int> wait_for_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

// Waits for the child on a thread of its own, so that nobody has to wait for
// it and it never lingers as a zombie; the future carries its wait status.
// This leaves SIGCHLD and every other child of the process alone. Throws
// std::system_error when no thread can be created.
std::future<std::optional<int>> collect_in_background(pid_t pid) {
  std::promise<std::optional<int>> promise;
  std::future<std::optional<int>> status = promise.get_future();
  std::thread([pid, promise = std::move(promise)]() mutable {
    promise.set_value(wait_for_exit(pid));
  }).detach();
  return status;
}

ChildOutcome outcome_of(std::optional<int> wait_status) {
  if (!wait_status) return {ChildOutcome::Kind::unknown, 0};
  const int status = *wait_status;
  if (WIFSIGNALED(status)) return {ChildOutcome::Kind::signalled, WTERMSIG(status)};
  return {ChildOutcome::Kind::exited, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

Result<void, OsError> spawn_detached(const std::filesystem::path& program,
                                     const std::vector<std::string>& args,
                                     const std::filesystem::path& work_dir) {
  // The new process changes folder before exec, so a relative program path
  // would be looked up from the wrong place.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(program, ec);
  if (ec) return os_error(ec.value(), program.string());

  const std::string work = work_dir.string();
  pid_t pid = 0;
  if (int err =
          start(absolute.string(), args, &work, /*search_path=*/false, Streams::inherited, pid);
      err != 0) {
    return os_error(err, absolute.string());
  }
  try {
    (void)collect_in_background(pid);
  } catch (const std::system_error&) {
    // The client runs all the same; without a thread to collect it, its exit
    // leaves a zombie until the launcher ends. Not worth failing the start.
  }
  return {};
}

Result<void, OsError> spawn_in_background(const std::string& program,
                                          const std::vector<std::string>& args) {
  pid_t pid = 0;
  if (int err = start(program, args, nullptr, /*search_path=*/true, Streams::helper, pid);
      err != 0) {
    return os_error(err, program);
  }
  try {
    (void)collect_in_background(pid);
  } catch (const std::system_error&) {
    // As for spawn_detached: the program runs all the same; waiting for it
    // here instead would block the caller, which may be the window's thread.
  }
  return {};
}

Result<void, OsError> make_owner_executable(const std::filesystem::path& file) {
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) return os_error(errno, file.string());
  // Folders and devices are left for the start itself to refuse.
  if (!S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) != 0) return {};
  if (chmod(file.c_str(), (info.st_mode & 07777) | S_IXUSR) != 0) {
    return os_error(errno, file.string());
  }
  return {};
}

Result<ChildOutcome, OsError> run_and_wait(const std::string& program,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit) {
  pid_t pid = 0;
  if (int err = start(program, args, nullptr, /*search_path=*/true, Streams::helper, pid);
      err != 0) {
    return os_error(err, program);
  }
  std::future<std::optional<int>> status;
  try {
    status = collect_in_background(pid);
  } catch (const std::system_error&) {
    // No thread to spare: wait right here rather than leave a zombie.
    return outcome_of(wait_for_exit(pid));
  }
  if (status.wait_for(limit) != std::future_status::ready) {
    return ChildOutcome{ChildOutcome::Kind::unknown, 0};
  }
  return outcome_of(status.get());
}

}  // namespace norwen::platform
