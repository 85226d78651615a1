// Reads through a mapping whose file another program truncates: a guarded
// read fails and the process goes on; any other fault ends it as before.
#include "platform/mapping_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/file_beneath.h"
#include "platform/mapped_file.h"
#include "support/test_support.h"

namespace norwen::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSize = 64 << 10;

// Reads one byte of each page of a range; nothing to undo when abandoned.
struct Touch {
  const char* data;
  std::size_t size;
  std::uint64_t sum;
};

void touch(void* context) {
  auto* t = static_cast<Touch*>(context);
  const volatile char* bytes = t->data;
  for (std::size_t i = 0; i < t->size; i += 4096) t->sum += static_cast<unsigned char>(bytes[i]);
}

// A file of kSize bytes, mapped; truncate() shrinks it by its name, as
// another program would, while the mapping stays.
struct Mapped {
  explicit Mapped(const fs::path& at) : path(at) {
    testing::write_file(path, std::string(kSize, 'x'));
    auto opened = open_regular_file(path);
    EXPECT_TRUE(opened);
    if (!opened) return;
    auto mapped = MappedFile::map(opened->fd, kSize);
    EXPECT_TRUE(mapped);
    if (mapped) file = std::move(*mapped);
  }
  void truncate() const { fs::resize_file(path, 0); }
  std::span<const char> bytes() const { return file.bytes(); }

  fs::path path;
  MappedFile file;
};

std::uint64_t guarded_sum(std::span<const char> range, std::span<const char> read, bool& ok) {
  Touch t{read.data(), read.size(), 0};
  ok = read_guarded(range, touch, &t);
  return t.sum;
}

TEST(MappingGuard, AFileTruncatedUnderItFailsTheReadAlone) {
  const testing::TempDir dir;
  const Mapped m(dir.path() / "base");
  bool ok = false;
  EXPECT_EQ(guarded_sum(m.bytes(), m.bytes(), ok), 'x' * (kSize / 4096));
  EXPECT_TRUE(ok);
  m.truncate();
  // Twice: the first fault leaves the handler in place and SIGBUS unblocked.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    guarded_sum(m.bytes(), m.bytes(), ok);
    EXPECT_FALSE(ok);
  }
  // Grown again, the same mapping reads the file's new bytes.
  fs::resize_file(m.path, kSize);
  EXPECT_EQ(guarded_sum(m.bytes(), m.bytes(), ok), 0u);
  EXPECT_TRUE(ok);
}

// The fault comes from a read nested in a guard of another file: the inner
// guard owns it, the outer one goes on.
TEST(MappingGuard, GuardsNest) {
  const testing::TempDir dir;
  const Mapped outer(dir.path() / "outer");
  const Mapped inner(dir.path() / "inner");
  inner.truncate();
  struct Nested {
    const Mapped* outer;
    const Mapped* inner;
    bool inner_ok;
    std::uint64_t sum;
  } nested{&outer, &inner, true, 0};
  const auto read = [](void* context) {
    auto* n = static_cast<Nested*>(context);
    Touch t{n->inner->bytes().data(), kSize, 0};
    n->inner_ok = read_guarded(n->inner->bytes(), touch, &t);
    Touch o{n->outer->bytes().data(), kSize, 0};
    touch(&o);
    n->sum = o.sum;
  };
  EXPECT_TRUE(read_guarded(outer.bytes(), read, &nested));
  EXPECT_FALSE(nested.inner_ok);
  EXPECT_EQ(nested.sum, 'x' * (kSize / 4096));
}

// Reads all of `cut` on another thread while this one guards it.
void fault_on_another_thread(std::span<const char> cut) {
  std::atomic<bool> done{false};
  std::thread other([&] {
    Touch t{cut.data(), cut.size(), 0};
    touch(&t);
    done = true;
  });
  const auto wait = [](void* context) {
    const auto* flag = static_cast<const std::atomic<bool>*>(context);
    while (!flag->load()) std::this_thread::yield();
  };
  read_guarded(cut, wait, &done);
  other.join();
}

// How an unhandled SIGBUS ends a test program: a sanitizer's report and its
// exit, or the signal itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* kFaultReport = "Sanitizer: BUS on unknown address";
bool died_of_the_fault(int status) {
  return !::testing::ExitedWithCode(0)(status);
}
#else
constexpr const char* kFaultReport = "";
bool died_of_the_fault(int status) {
  return ::testing::KilledBySignal(SIGBUS)(status);
}
#endif

void fault_unguarded(std::span<const char> cut) {
  Touch t{cut.data(), cut.size(), 0};
  touch(&t);
}

// Faults the guard does not own end the process as they did before it (a
// sanitizer's report, or SIGBUS): one outside the guarded range, one on
// another thread, one with no guard at all.
TEST(MappingGuardDeathTest, OtherFaultsAreNotSwallowed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::TempDir dir;
  const Mapped intact(dir.path() / "intact");
  const Mapped cut(dir.path() / "cut");
  cut.truncate();
  bool ok = false;
  // The handler is in place before any of them.
  guarded_sum(cut.bytes(), cut.bytes(), ok);
  ASSERT_FALSE(ok);

  EXPECT_EXIT(guarded_sum(intact.bytes(), cut.bytes(), ok), died_of_the_fault, kFaultReport);
  EXPECT_EXIT(fault_on_another_thread(cut.bytes()), died_of_the_fault, kFaultReport);
  EXPECT_EXIT(fault_unguarded(cut.bytes()), died_of_the_fault, kFaultReport);
}

}  // namespace
}  // namespace norwen::platform
