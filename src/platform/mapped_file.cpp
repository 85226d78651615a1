#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace norwen::platform {
namespace {

// The pages wholly inside [offset, offset + size) of a mapping at `data`.
void advise_not_needed(void* data, std::size_t mapped, std::uint64_t offset, std::uint64_t size) {
  if (data == nullptr || offset >= mapped) return;
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t end = std::min<std::uint64_t>(mapped, offset + size);
  const std::uint64_t first = (offset + page - 1) / page * page;
  const std::uint64_t last = end / page * page;
  if (last <= first) return;
  // Only advice: a refusal leaves the pages where they are.
  (void)madvise(static_cast<char*>(data) + first, last - first, MADV_DONTNEED);
}

void unmap_range(void*& data, std::size_t& size) {
  if (data != nullptr) munmap(data, size);
  data = nullptr;
  size = 0;
}

}  // namespace

Result<MappedFile, OsError> MappedFile::map(const UniqueFd& fd, std::uint64_t size) {
  MappedFile file;
  if (size == 0) return file;
  void* data = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) return os_error(errno);
  // Read from start to end, by and large, and far back now and then.
  (void)madvise(data, size, MADV_SEQUENTIAL);
  file.data_ = data;
  file.size_ = size;
  return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    unmap_range(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  unmap_range(data_, size_);
}

void MappedFile::release(std::uint64_t offset, std::uint64_t size) const {
  advise_not_needed(data_, size_, offset, size);
}

Result<MappedOutput, OsError> MappedOutput::create(const UniqueFd& fd, std::uint64_t size) {
  if (size == 0) return os_error(EINVAL);
  if (ftruncate(fd.get(), 0) != 0) return os_error(errno);
  // Every block reserved before the first byte is written: a write into a
  // mapping that finds no room would end the process, not fail.
  if (const int error = posix_fallocate(fd.get(), 0, static_cast<off_t>(size)); error != 0) {
    return os_error(error);
  }
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) return os_error(errno);
  MappedOutput out;
  out.data_ = data;
  out.size_ = size;
  return out;
}

MappedOutput::MappedOutput(MappedOutput&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedOutput& MappedOutput::operator=(MappedOutput&& other) noexcept {
  if (this != &other) {
    unmap_range(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedOutput::~MappedOutput() {
  unmap_range(data_, size_);
}

void MappedOutput::release(std::uint64_t offset, std::uint64_t size) const {
  advise_not_needed(data_, size_, offset, size);
}

void MappedOutput::unmap() {
  unmap_range(data_, size_);
}

}  // namespace norwen::platform
