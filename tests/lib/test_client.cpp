// A stand-in for the game client (and for the opener): records how it was
// started into the file named by NORWEN_TEST_CLIENT_RECORD, then
//   NORWEN_TEST_CLIENT_HOLD=FILE   waits until FILE exists before ending,
//   NORWEN_TEST_CLIENT_SIGNAL=N    ends by raising signal N,
//   NORWEN_TEST_CLIENT_EXIT=N      ends with exit status N (default 0).
// The record is written to a side file and renamed into place, so a reader
// never sees half of it. Values that may hold any byte are written in hex.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string open_descriptors() {
  std::string list;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == own) continue;
    list += " ";
    list += entry->d_name;
  }
  closedir(dir);
  return list;
}

// Where descriptor `fd` leads ("/dev/null", "pipe:[123]", "/dev/pts/4").
std::string target_of(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n < 0 ? "closed" : std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = std::getenv("NORWEN_TEST_CLIENT_RECORD");
  if (record == nullptr) return 120;

  std::string text;
  text += "pid " + std::to_string(getpid()) + "\n";
  text += "ppid " + std::to_string(getppid()) + "\n";
  char cwd[4096];
  text += "cwd " + hex(getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  bool none_blocked = true;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&blocked, sig) == 1) none_blocked = false;
  }
  text += std::string("blocked_none ") + (none_blocked ? "1" : "0") + "\n";
  struct sigaction pipe_action {};
  sigaction(SIGPIPE, nullptr, &pipe_action);
  text += std::string("sigpipe_default ") + (pipe_action.sa_handler == SIG_DFL ? "1" : "0") + "\n";
  text += "fds" + open_descriptors() + "\n";
  text += "sid " + std::to_string(getsid(0)) + "\n";
  for (int fd = 0; fd < 3; ++fd) text += "stream " + hex(target_of(fd)) + "\n";
  for (int i = 0; i < argc; ++i) text += "argv " + hex(argv[i]) + "\n";

  const std::string side = std::string(record) + ".part";
  std::FILE* out = std::fopen(side.c_str(), "wb");
  if (out == nullptr) return 121;
  std::fwrite(text.data(), 1, text.size(), out);
  if (std::fclose(out) != 0 || std::rename(side.c_str(), record) != 0) return 122;

  if (const char* hold = std::getenv("NORWEN_TEST_CLIENT_HOLD")) {
    // Bounded, so a broken test never leaves this process behind for long.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (access(hold, F_OK) != 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (const char* sig = std::getenv("NORWEN_TEST_CLIENT_SIGNAL")) {
    signal(std::atoi(sig), SIG_DFL);
    raise(std::atoi(sig));
  }
  const char* status = std::getenv("NORWEN_TEST_CLIENT_EXIT");
  return status ? std::atoi(status) : 0;
}
