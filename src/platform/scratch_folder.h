// A folder that only this program writes, for files made to be renamed
// somewhere else once complete: the update run's temporaries. Every file in
// it is made new, never through a link and never over a file that another
// name shares.
#pragma once

#include <filesystem>
#include <string>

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

  bool is_open() const { return fd_.valid(); }

  // A new file `name` for writing and reading back (create_new_file). Fails
  // with the error of unlink or open, without a context.
  Result<UniqueFd, OsError> create(const std::string& name) const;
  // Removes `name` if it is there; failures are ignored.
  void remove(const std::string& name) const noexcept;
  // Renames `name` onto `target`, replacing what is there (a link there
  // itself, not what it leads to). Fails with the error of rename, without
  // a context.
  Result<void, OsError> move_out(const std::string& name,
                                 const std::filesystem::path& target) const;
  // Removes the folder itself when it is empty; failures are ignored.
  void remove_if_empty() noexcept;

 private:
  UniqueFd parent_;  // the folder that holds it
  std::string name_;
  UniqueFd fd_;
};

}  // namespace norwen::platform
