#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/memory.h"

namespace norwen::platform {

Result<void, OsError> InputFile::open(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  fd_.reset(fd);
  // Read-ahead hint only: a failure changes nothing about what is read.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return {};
}

Result<std::size_t, OsError> InputFile::read(void* data, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd_.get(), data, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    // An interrupted call read nothing yet; only real failures end the read.
    if (errno != EINTR) return os_error(errno);
  }
}

Result<std::uint64_t, OsError> InputFile::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return os_error(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Result<FileText, OsError> read_file(const std::filesystem::path& path) {
  const auto about_path = [&](OsError error) {
    error.context = path.string();
    return error;
  };
  InputFile in;
  if (auto opened = in.open(path); !opened) return about_path(opened.error());
  const Result<std::uint64_t, OsError> expected = in.size();
  // Read straight into a buffer that is not zero-filled first (an index of a
  // hundred thousand files is megabytes); it grows only when the file grew
  // since fstat looked.
  FileText text;
  text.capacity = (expected ? *expected : 0) + 2 * kFileTextPadding;
  text.data.reset(new char[text.capacity]);
  prefer_huge_pages(text.data.get(), text.capacity);
  for (;;) {
    if (text.size + kFileTextPadding == text.capacity) {
      std::unique_ptr<char[]> larger(new char[text.capacity * 2]);
      std::memcpy(larger.get(), text.data.get(), text.size);
      text.data = std::move(larger);
      text.capacity *= 2;
    }
    const std::size_t room = text.capacity - kFileTextPadding - text.size;
    const Result<std::size_t, OsError> got = in.read(text.data.get() + text.size, room);
    if (!got) return about_path(got.error());
    if (*got == 0) break;
    text.size += *got;
  }
  // The readers may look at the padding; give them defined bytes.
  std::memset(text.data.get() + text.size, 0, kFileTextPadding);
  return text;
}

}  // namespace norwen::platform
