// The one owner of a file descriptor in the launcher: closes it exactly once.
#pragma once

namespace norwen::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (ignoring what close reports) and takes `fd`.
  void reset(int fd = -1);
  // Closes the descriptor held now; returns 0, or the errno that close
  // reported. Nothing is held afterwards either way.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace norwen::platform
