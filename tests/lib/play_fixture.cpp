#include "play_fixture.h"

#include <chrono>
#include <fstream>
#include <sstream>

namespace norwen::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Takes two hex digits per byte, so "2f61" gives "/a". A last odd digit is dropped, and empty text
// gives an empty string.
std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return out;
}

template <class Done>
bool wait_until(Done done) {
  // The steady clock keeps the limit at 30 s even when the wall clock is set meanwhile.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The state letter of /proc/<pid>/stat, or nothing when the process is gone.
std::optional<char> process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // The program name stands in parentheses and may hold blanks and parentheses itself, so the last
  // one counts: in "12 (a) b) S 1" it is at 8 and the state letter at 10.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

}  // namespace

std::optional<ClientRecord> wait_for_record(const fs::path& file) {
  // Existence is the only thing waited for; the file is then read once, so it has to appear with
  // its content complete.
  if (!wait_until([&] { return fs::exists(file); })) return std::nullopt;
  std::istringstream in(read_file(file));
  ClientRecord record;
  std::string line;
  while (std::getline(in, line)) {
    // Only the first blank separates key and value. A line without one is all key with an empty
    // value, so an empty argument still adds an entry to argv.
    const std::size_t blank = line.find(' ');
    const std::string key = line.substr(0, blank);
    const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key == "pid") record.pid = std::stoi(value);
    if (key == "ppid") record.ppid = std::stoi(value);
    if (key == "cwd") record.cwd = unhex(value);
    if (key == "blocked_none") record.blocked_none = value == "1";
    if (key == "sigpipe_default") record.sigpipe_default = value == "1";
    if (key == "argv") record.argv.push_back(unhex(value));
    if (key == "sid") record.sid = std::stoi(value);
    if (key == "stream") record.streams.push_back(unhex(value));
    if (key == "fds") {
      std::istringstream fds(value);
      for (int fd; fds >> fd;) record.fds.push_back(fd);
    }
  }
  return record;
}

std::vector<std::string> own_streams() {
  std::vector<std::string> streams;
  for (int fd = 0; fd < 3; ++fd) {
    std::error_code ec;
    const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    // A descriptor that is not open has no link to read, and the error becomes a word that can be
    // compared like a target.
    streams.push_back(ec ? "closed" : target.string());
  }
  return streams;
}

bool is_running(int pid) {
  const std::optional<char> state = process_state(pid);
  return state && *state != 'Z' && *state != 'X';
}

bool wait_until_reaped(int pid) {
  // A zombie keeps its /proc entry, so this goes on waiting until the parent has collected it.
  return wait_until([&] { return !process_state(pid); });
}

void install_client(const fs::path& target, fs::perms perms) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::copy_file(NORWEN_TEST_CLIENT, target, fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
  // Set after the copy, which brings the source's own permissions along; replace also takes away
  // bits that perms lacks.
  fs::permissions(target, perms, fs::perm_options::replace, ec);
  ASSERT_FALSE(ec) << ec.message();
}

std::string text_of(const Result<std::string>& answer) {
  return answer ? *answer : answer.error().text();
}

Result<std::string> CommandFixture::call(std::string_view name) {
  LauncherSettings settings = read_launcher_settings();
  settings.opener = opener_;
  CommandHandler handler(state_, app_, runtime_, std::move(settings), options_);
  std::optional<Result<std::string>> answer;
  int answers = 0;
  std::thread::id thread;
  EXPECT_TRUE(handler.handle(name, [&](Result<std::string> value) {
    ++answers;
    thread = std::this_thread::get_id();
    // Writes to locals of call(), which is why the answer has to come before handle() returns.
    // With two answers the later one stays and the count reports it.
    answer.emplace(std::move(value));
  }));
  EXPECT_EQ(answers, 1) << "answered before handle() returned";
  EXPECT_EQ(thread, std::this_thread::get_id()) << "answered on the calling thread";
  // Gives the test an error to compare instead of reading an empty optional.
  if (!answer) return Error(ErrorCode::disk, "test: no answer");
  return std::move(*answer);
}

void CommandFixture::set_checked(const std::string& launch, const std::vector<std::string>& args,
                                 std::size_t pending) {
  Manifest manifest;
  manifest.format = 1;
  manifest.version = "1.0.0";
  manifest.launch = launch;
  manifest.args = args;
  // play starts only a file the manifest lists, as a release's client is.
  manifest.files = {{launch, 0, std::string(64, '0')}};
  PendingFiles files;
  for (std::size_t i = 0; i < pending; ++i) {
    files.files.push_back({"data/" + std::to_string(i) + ".pak", 10, std::string(64, 'a')});
    // Keeps the total in step with the list: three pending files make 30 bytes.
    files.bytes += 10;
  }
  // Both parts change under one lock. The updating flag is left as it was, so a test that needs it
  // sets it itself.
  auto state = state_.lock();
  state->remote = RemoteManifest{manifest, "https://cdn.norwen.example/windows/manifest.json"};
  state->pending = files;
}

ScopedCurrentPath::ScopedCurrentPath(const fs::path& path) : old_(fs::current_path()) {
  fs::current_path(path);
}

ScopedCurrentPath::~ScopedCurrentPath() {
  std::error_code ec;
  // The error code form does not throw, which a destructor must not do.
  fs::current_path(old_, ec);
}

}  // namespace norwen::testing
