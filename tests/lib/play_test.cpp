/*
 * Runs the play command against a real child process and checks both sides: the answer play gives,
 * and what the started client recorded about itself. Most tests install the client, set the state
 * a check would leave, call play, and then use expect_started() or expect_nothing_started(). Those
 * two read the record file and the fake app's list of minimise requests, so a test with several
 * cases has to call reset() before each one. The later tests cover the state lock, the collection
 * of ended clients and what a child inherits.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "play_fixture.h"

namespace norwen {
namespace {

using namespace std::chrono_literals;
using namespace norwen::testing;
namespace fs = std::filesystem;

// Mode 0755: the bits of 0644 plus execute for owner, group and others.
constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec;
// What a download leaves: no execute bit for anyone.
constexpr fs::perms kDownloaded =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

class PlayTest : public CommandFixture {
 protected:
  // Checks that the client ran in the install folder as `executable` with
  // exactly `args`, that the window was asked once, on this thread, to
  // minimise, and that the client's exit was collected.
  std::optional<ClientRecord> expect_started(const fs::path& executable,
                                             const std::vector<std::string>& args) {
    // Blocks until the record appears, up to 30 s, so the checks below need no sleep of their own.
    std::optional<ClientRecord> record = wait_for_record(record_);
    EXPECT_TRUE(record) << "the client did not start";
    // ASSERT_TRUE cannot be used in a function that returns a value, so the missing record is
    // handed back for the caller to test.
    if (!record) return record;
    // The first argument is the full path of the program; the manifest's arguments follow it.
    std::vector<std::string> expected_argv{executable.string()};
    expected_argv.insert(expected_argv.end(), args.begin(), args.end());
    EXPECT_EQ(record->argv, expected_argv);
    // Compared with symbolic links resolved, since the temporary folder may be reached through
    // one.
    EXPECT_EQ(record->cwd, fs::canonical(install_));
    // The whole list is compared, so a second request fails as well, and so does one left over
    // from an earlier case without reset().
    EXPECT_EQ(app_.labels(), std::vector<std::string>{"main"});
    EXPECT_EQ(app_.threads(), std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_TRUE(wait_until_reaped(record->pid)) << "the client stayed behind as a zombie";
    return record;
  }

  // After a refusal: nothing ran and the window was left alone. Any client
  // would have been started before play answered, so a record would show.
  void expect_nothing_started() {
    // Gives a client that was started by mistake a moment to write its record before its absence
    // is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(record_)) << "a client was started";
    EXPECT_TRUE(app_.labels().empty()) << "the window was asked to minimise";
  }

  void reset() {
    std::error_code ec;
    // A record left by the last case would satisfy wait_for_record() at once and be taken for the
    // new client's. The launcher state is not reset here.
    fs::remove(record_, ec);
    app_.clear();
  }
};

TEST_F(PlayTest, ArgumentsArriveOneByOneExactlyAsWritten) {
  // Blanks, quotes and backslashes would show any splitting or quoting on the way, the shell
  // characters any expansion, and the empty strings any dropped argument. The last case has a
  // newline inside an argument and UTF-8 beyond ASCII.
  const std::vector<std::string> cases[] = {
      {},
      {"--fullscreen"},
      {"with blank", "  leading and trailing  ", "tab\there"},
      {"\"double quoted\"", "'single quoted'", "back\\slash\\", "\\\"", "a\"b c\"d"},
      {"", "empty before and after", ""},
      {"$HOME", "*", "semi;colon|pipe&and>more", "`tick`", "~", "-"},
      {"l\xc3\xadnea\nnueva", "\xe6\x97\xa5\xe6\x9c\xac"},
  };
  install_client(install_ / "client", kExecutable);
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    reset();
    set_checked("client", args);
    // The JSON null is play's whole answer on success.
    EXPECT_EQ(text_of(call("play")), "null");
    expect_started(install_ / "client", args);
  }
}

TEST_F(PlayTest, ClientInASubfolderStillRunsInTheInstallFolder) {
  install_client(install_ / "bin" / "x64" / "norwen client", kExecutable);
  // The doubled slash and the "." are cleaned away: the client is expected to see bin/x64/norwen
  // client in its first argument, while its folder stays the install folder and not bin/x64.
  set_checked("bin//x64/./norwen client", {"--lang", "pt"});
  EXPECT_EQ(text_of(call("play")), "null");
  expect_started(install_ / "bin" / "x64" / "norwen client", {"--lang", "pt"});
}

TEST_F(PlayTest, FreshlyDownloadedClientGetsOnlyItsOwnersExecuteBit) {
  install_client(install_ / "bin" / "client", kDownloaded);
  testing::write_file(install_ / "bin" / "data.pak", "data");
  // The neighbour starts with the same mode as the client, so a change to more than the launch
  // target would show.
  fs::permissions(install_ / "bin" / "data.pak", kDownloaded, fs::perm_options::replace);
  set_checked("bin/client", {});

  EXPECT_EQ(text_of(call("play")), "null");
  expect_started(install_ / "bin" / "client", {});
  // 0644 becomes 0744: group and others gain nothing.
  EXPECT_EQ(fs::status(install_ / "bin" / "client").permissions(),
            kDownloaded | fs::perms::owner_exec);
  EXPECT_EQ(fs::status(install_ / "bin" / "data.pak").permissions(), kDownloaded);
}

// Each case makes the start fail in the system and expects that error's own text after the full
// path. The script case reports a missing file although the script exists, because it is the
// interpreter that is not found. The text and empty files must not be handed to a shell, which
// would run them and hide the error.
TEST_F(PlayTest, AClientThatCannotStartIsALaunchError) {
  const fs::path exe = install_ / "client";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* description;
  } cases[] = {
      {"missing executable", [&] { testing::write_file(install_ / "other", "x"); },
       "No such file or directory"},
      {"no install folder at all", [] {}, "No such file or directory"},
      {"text file, freshly downloaded", [&] { testing::write_file(exe, "just some words\n"); },
       "Exec format error"},
      {"empty file", [&] { testing::write_file(exe, ""); }, "Exec format error"},
      {"script whose interpreter is missing",
       [&] { testing::write_file(exe, "#!/nonexistent/interpreter\n"); },
       "No such file or directory"},
      {"folder named like the client", [&] { fs::create_directories(exe); }, "Permission denied"},
  };
  // Once is enough for all cases: reset() leaves the state alone, and a failed start must leave it
  // usable for the next call.
  set_checked("client", {"--x"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // Removes the previous case's files, so that each case starts without an install folder and
    // prepare() makes only what it needs.
    fs::remove_all(install_);
    c.prepare();
    EXPECT_EQ(text_of(call("play")), "launch: " + exe.string() + ": " + c.description);
    expect_nothing_started();
    // A child whose exec failed is collected at once: no child is left.
    errno = 0;
    // With WNOHANG a child still running would give 0 and an ended one its pid. Only -1 with
    // ECHILD proves that this process has no child at all.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST_F(PlayTest, AnArgumentWithANulIsRefusedNotCut) {
  install_client(install_ / "client", kExecutable);
  // The length is needed to get past the NUL: 3 + 1 + 4 = 8 bytes. Passed on as a C string the
  // argument would arrive as "cut", so play has to refuse it before anything starts.
  set_checked("client", {"ok", std::string("cut\0here", 8)});
  EXPECT_EQ(text_of(call("play")),
            "launch: " + (install_ / "client").string() + ": Invalid argument");
  expect_nothing_started();
}

// The rows pair conditions to fix their order: a running update is reported before a missing
// check, and a missing check before pending files. With no manifest but two files listed, for
// example, the answer is not_checked and not needs_update.
TEST_F(PlayTest, GuardsRefuseInOrderAndChangeNothing) {
  struct Case {
    const char* name;
    bool updating;
    bool checked;
    std::optional<std::size_t> pending;  // files still to fetch; nothing: no list
    const char* answer;
  } cases[] = {
      {"update running", true, true, 0, "busy: update in progress"},
      {"update running, files pending", true, true, 3, "busy: update in progress"},
      {"update running, no check", true, false, std::nullopt, "busy: update in progress"},
      {"no check yet", false, false, std::nullopt, "not_checked: run check first"},
      {"no manifest but a file list", false, false, 2, "not_checked: run check first"},
      {"files pending", false, true, 1, "needs_update: client is not up to date"},
      {"nothing pending (check found nothing, or an update finished)", false, true, 0, "null"},
      {"manifest without a file list", false, true, std::nullopt, "null"},
  };
  install_client(install_ / "client", kExecutable);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // Fills in both manifest and file list; the block below then takes away what the row does
    // without.
    set_checked("client", {"--go"}, c.pending.value_or(0));
    {
      // The block ends the lock before play is called. play takes the same lock, so holding it
      // here would leave the call waiting for its own thread.
      auto state = state_.lock();
      if (!c.checked) state->remote.reset();
      if (!c.pending) state->pending.reset();
      // Set in every row, since a true left by an earlier row would make the later ones answer
      // busy.
      state->updating = c.updating;
    }
    EXPECT_EQ(text_of(call("play")), c.answer);
    if (std::string(c.answer) == "null") {
      expect_started(install_ / "client", {"--go"});
    } else {
      expect_nothing_started();
    }
    // Read again after the answer: neither a refusal nor a successful start may alter the flag,
    // the manifest or the pending list.
    auto state = state_.lock();
    EXPECT_EQ(state->updating, c.updating);
    EXPECT_EQ(state->remote.has_value(), c.checked);
    EXPECT_EQ(state->pending.has_value(), c.pending.has_value());
    if (state->pending) {
      EXPECT_EQ(state->pending->files.size(), *c.pending);
    }
  }
}

TEST_F(PlayTest, InstallFolderAndPathRuleErrorsPassUnchanged) {
  // The client is really there, so a refusal below comes from the path rule or the folder lookup
  // and not from a missing file.
  install_client(install_ / "client", kExecutable);
  struct Case {
    const char* launch;
    const char* answer;
  } rejected[] = {
      {"../client", R"(bad_manifest: invalid path "../client")"},
      {".norwen/index.json", R"(bad_manifest: invalid path ".norwen/index.json")"},
      {"C:/game.exe", R"(bad_manifest: invalid path "C:/game.exe")"},
      {"", R"(bad_manifest: invalid path "")"},
  };
  for (const Case& c : rejected) {
    SCOPED_TRACE(c.launch);
    reset();
    // Lists the bad path as a manifest file too, so the error expected is the one for the path
    // itself and not the one for an unlisted launch target.
    set_checked(c.launch, {});
    EXPECT_EQ(text_of(call("play")), c.answer);
    expect_nothing_started();
  }

  reset();
  // Back to a valid launch path, so that only the folder can fail now.
  set_checked("client", {});
  // All three variables are unset together, leaving nothing to derive an install folder from. They
  // stay unset until the test ends.
  ScopedEnv no_dir("NORWEN_INSTALL_DIR", std::nullopt);
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(text_of(call("play")), "disk: no local data dir");
  expect_nothing_started();
}

// The launch target has to match a whole listed path after cleaning: "./bin//client" counts, while
// a longer name, the parent folder or another letter case does not. An entry in the obsolete list
// is no substitute for one in files.
TEST_F(PlayTest, StartsOnlyALaunchTargetThatIsOneOfTheManifestsFiles) {
  install_client(install_ / "bin" / "client", kExecutable);
  struct Case {
    const char* name;
    std::vector<ManifestFile> files;
    std::vector<std::string> obsolete;
    bool started;
  } cases[] = {
      {"listed",
       {{"data.pak", 1, std::string(64, 'a')}, {"bin/client", 1, std::string(64, 'b')}},
       {},
       true},
      {"listed with other separators", {{"./bin//client", 1, std::string(64, 'b')}}, {}, true},
      {"no files at all", {}, {}, false},
      {"only other files", {{"bin/client2", 1, std::string(64, 'b')}, {"bin", 1, ""}}, {}, false},
      {"listed in another letter case", {{"Bin/Client", 1, std::string(64, 'b')}}, {}, false},
      {"listed for deletion only", {}, {"bin/client"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    set_checked("bin/client", {});
    {
      auto state = state_.lock();
      // Replaces the list from set_checked(), which had entered the launch target by itself and
      // would let every case start.
      state->remote->manifest.files = c.files;
      state->remote->manifest.obsolete = c.obsolete;
    }
    if (c.started) {
      EXPECT_EQ(text_of(call("play")), "null");
      expect_started(install_ / "bin" / "client", {});
    } else {
      // The file is on disk, but nothing verified it.
      EXPECT_EQ(text_of(call("play")),
                R"(bad_manifest: launch target "bin/client" is not one of the manifest's files)");
      expect_nothing_started();
    }
  }
}

TEST_F(PlayTest, RelativeInstallFolderIsTakenFromTheLaunchersFolder) {
  // Declared before the variable and so undone after it; both are undone before the fixture
  // deletes the temporary folder that is current here.
  ScopedCurrentPath here(tmp_.path());
  ScopedEnv relative("NORWEN_INSTALL_DIR", "rel install");
  install_client(tmp_.path() / "rel install" / "bin" / "client", kExecutable);
  set_checked("bin/client", {"-a"});
  EXPECT_EQ(text_of(call("play")), "null");
  // expect_started() compares with install_, which is not the folder used here, so the record is
  // checked by hand. The relative setting must arrive as an absolute path in the first argument.
  const std::optional<ClientRecord> record = wait_for_record(record_);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->argv, (std::vector<std::string>{
                              (tmp_.path() / "rel install" / "bin" / "client").string(), "-a"}));
  EXPECT_EQ(record->cwd, fs::canonical(tmp_.path() / "rel install"));
  EXPECT_TRUE(wait_until_reaped(record->pid));
}

TEST_F(PlayTest, WithoutAMainWindowTheClientStillStarts) {
  app_.has_main = false;
  install_client(install_ / "client", kExecutable);
  set_checked("client", {});
  EXPECT_EQ(text_of(call("play")), "null");
  // Still expects one request for "main": play asks whether or not the window exists, and its
  // absence does not turn the start into an error.
  expect_started(install_ / "client", {});
}

TEST_F(PlayTest, HoldsTheStateLockUntilTheWindowWasAskedToMinimise) {
  install_client(install_ / "client", kExecutable);
  set_checked("client", {});
  // One waiter per request, kept until the end: dropping a waiter that is
  // still blocked would block the test itself.
  std::vector<std::future<void>> others;
  std::vector<bool> got_in;
  // Runs inside play, at the moment the window is asked to minimise, so it sees whether the lock
  // is held at that point.
  app_.on_minimize = [&] {
    // A thread of its own is required: a deferred task would not try the lock until someone waited
    // for it.
    others.push_back(std::async(std::launch::async, [&] { auto state = state_.lock(); }));
    // Held: the other thread cannot get in, however long it is given.
    got_in.push_back(others.back().wait_for(200ms) == std::future_status::ready);
  };
  EXPECT_EQ(text_of(call("play")), "null");
  // One entry, and false: there was one request, and the other thread was still shut out after 200
  // ms.
  EXPECT_EQ(got_in, std::vector<bool>{false});
  // Once play has returned, each waiter must get the lock and finish; otherwise destroying its
  // future would block.
  for (std::future<void>& other : others) {
    EXPECT_EQ(other.wait_for(30s), std::future_status::ready) << "the lock was never released";
  }
  expect_started(install_ / "client", {});
}

TEST_F(PlayTest, DoesNotWaitForTheClientAndLeavesNoZombie) {
  const fs::path release = tmp_.path() / "release";
  // Names a file that does not exist yet. The client stays alive until it appears, which lets the
  // test look at it while it runs.
  ScopedEnv hold("NORWEN_TEST_CLIENT_HOLD", release.string());
  install_client(install_ / "client", kExecutable);
  set_checked("client", {});

  EXPECT_EQ(text_of(call("play")), "null");
  const std::optional<ClientRecord> record = wait_for_record(record_);
  ASSERT_TRUE(record);
  // play has answered while the client is still running, and the launcher
  // is its parent, so collecting its exit is the launcher's job.
  EXPECT_TRUE(is_running(record->pid));
  EXPECT_EQ(record->ppid, getpid());
  // Lets the client end. No further command is sent, so its exit has to be collected without one.
  testing::write_file(release, "");
  EXPECT_TRUE(wait_until_reaped(record->pid)) << "the ended client stayed behind as a zombie";
}

TEST_F(PlayTest, ClientGetsOnlyTheStandardStreamsAndAPlainSignalState) {
  install_client(install_ / "client", kExecutable);
  set_checked("client", {});

  // A descriptor opened without close-on-exec, a blocked signal on the
  // calling thread, SIGPIPE ignored: all the launcher's, none the client's.
  const int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  struct sigaction ignore {};
  struct sigaction old_pipe {};
  // An ignored signal stays ignored across exec, whereas a handler would fall back to the default
  // by itself, so only SIG_IGN tests that play resets it.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1;
  sigset_t old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // The signal mask also passes through fork and exec, so the client would start with SIGUSR1
  // blocked unless it is cleared for the child.
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  // Kept in a variable so that the mask, the signal action and the descriptor are restored before
  // a failing check can leave the test.
  const std::string answer = text_of(call("play"));

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  close(stray);

  EXPECT_EQ(answer, "null");
  const std::optional<ClientRecord> record = expect_started(install_ / "client", {});
  ASSERT_TRUE(record);
  // Only 0, 1 and 2 may be open in the client; the stray descriptor would appear with a higher
  // number.
  for (int fd : record->fds) EXPECT_LE(fd, 2) << "descriptor " << fd << " was handed on";
  EXPECT_TRUE(record->blocked_none);
  EXPECT_TRUE(record->sigpipe_default);
  // Unlike the openers, the client keeps the launcher's own standard
  // streams and session.
  EXPECT_EQ(record->streams, own_streams());
  // An equal session id means that the client was not moved into a session of its own.
  EXPECT_EQ(record->sid, getsid(0));
}

TEST_F(PlayTest, ClientInheritsTheLaunchersEnvironment) {
  // The record's own location reaches the client only through the
  // environment; a variable set just now must arrive as well.
  ScopedEnv extra("NORWEN_TEST_CLIENT_RECORD", (tmp_.path() / "other record").string());
  install_client(install_ / "client", kExecutable);
  set_checked("client", {});
  EXPECT_EQ(text_of(call("play")), "null");
  // Found only at the new place, which the fixture's own variable did not name. expect_started()
  // would look at record_ and is not used for that reason.
  const std::optional<ClientRecord> record = wait_for_record(tmp_.path() / "other record");
  ASSERT_TRUE(record);
  EXPECT_TRUE(wait_until_reaped(record->pid));
}

}  // namespace
}  // namespace norwen
