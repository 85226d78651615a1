// A folder that only this program writes, for files made to be renamed
// somewhere else once complete: the update run's temporaries. Every file in
// it is made new, never through a link and never over a file that another
// name shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace norwen::platform {

class ScratchFolder {
 public:
  ScratchFolder() = default;
  ScratchFolder(ScratchFolder&&) noexcept = default;
  ScratchFolder& operator=(ScratchFolder&&) noexcept = default;

  // Opens `base`/`relative`, making `base` and every folder of `relative`
  // that is missing. The names of `relative` are opened one by one without
  // following links (a link in the place of one is replaced by a folder,
  // open_own_folder), and whatever the folder held is removed: a run that
  // was stopped leaves nothing for the next one. Fails with "<name>:
  // <description>" for the step that failed.
  static Result<ScratchFolder, OsError> open(const std::filesystem::path& base,
                                             const std::filesystem::path& relative);

  // Opens it as open() does but keeps what it holds: the folder of files
  // kept from one run to the next.
  static Result<ScratchFolder, OsError> open_kept(const std::filesystem::path& base,
                                                  const std::filesystem::path& relative);

  bool is_open() const { return fd_.valid(); }

  // The names it holds. Fails with the error of opening or reading it.
  Result<std::vector<std::string>, OsError> names() const;
  // Opens `name`, made here by create(), for writing and reading back: a
  // regular file with no other name, never through a link. Fails with
  // ELOOP for a link, EMLINK for a file that has another name, EINVAL for
  // anything that is no regular file, or the error of open or fstat.
  Result<UniqueFd, OsError> open_existing(const std::string& name) const;
  // The size of `name`, or the error of fstatat.
  Result<std::uint64_t, OsError> size_of(const std::string& name) const;
  // The text of `name` when it is a regular file of at most `limit` bytes;
  // fails with EFBIG for a longer one, else as open_existing does or with
  // the error of the read.
  Result<std::string, OsError> read_text(const std::string& name, std::size_t limit) const;
  // Replaces `name` with `text` at once: written as `name` + ".tmp", then
  // renamed over it, so that a reader sees the old text or the new one.
  // Fails with the error of the step that failed; the temporary is removed.
  Result<void, OsError> write_text(const std::string& name, std::string_view text) const;

  // A new file `name` for writing and reading back (create_new_file). Fails
  // with the error of unlink or open, without a context.
  Result<UniqueFd, OsError> create(const std::string& name) const;
  // Removes `name` if it is there; failures are ignored.
  void remove(const std::string& name) const noexcept;
  // Gives `name` an execute bit wherever it has a read bit (0644 becomes
  // 0755, 0600 becomes 0700), so that a program is as runnable as it is
  // readable. Fails with the error of fstatat or fchmodat, without a
  // context.
  Result<void, OsError> make_executable(const std::string& name) const;
  // Renames `name` onto `target`, replacing what is there (a link there
  // itself, not what it leads to). Fails with the error of rename, without
  // a context.
  Result<void, OsError> move_out(const std::string& name,
                                 const std::filesystem::path& target) const;
  // Removes the folder itself when it is empty; failures are ignored.
  void remove_if_empty() noexcept;

 private:
  static Result<ScratchFolder, OsError> open_folder(const std::filesystem::path& base,
                                                    const std::filesystem::path& relative,
                                                    bool clear);

  UniqueFd parent_;  // the folder that holds it
  std::string name_;
  UniqueFd fd_;
};

}  // namespace norwen::platform
