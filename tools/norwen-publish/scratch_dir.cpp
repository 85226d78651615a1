/*
 * Empties and recreates a folder on request, then deletes it on destruction if that creation
 * succeeded; errors during the final removal are dropped.
 */
#include "scratch_dir.h"

namespace norwen::publish {
namespace fs = std::filesystem;

ScratchDir::~ScratchDir() {
  if (!made_) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Status ScratchDir::make() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (!ec) fs::create_directories(path_, ec);
  if (ec) return Error(ErrorCode::disk, path_.string() + ": " + ec.message());
  made_ = true;
  return {};
}

}  // namespace norwen::publish
