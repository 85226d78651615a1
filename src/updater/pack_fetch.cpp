#include "updater/pack_fetch.h"

#include <algorithm>

#include "platform/os_error.h"
#include "updater/local_index.h"
#include "updater/place_stage.h"

namespace norwen {

PackDownload::PackDownload(FetchStage& stage, const UpdatePlan& plan, const PackFetch& fetch)
    : stage_(stage), plan_(plan), pack_(fetch), over_(fetch.members.size(), false) {
  for (std::size_t m = 0; m < pack_.members.size(); ++m) {
    if (pack_.members[m].file == PackFetch::kNone) over_[m] = true;
  }
}

void PackDownload::start() {
  fetch_.what = "pack " + pack_.sha256;
  auto address = stage_.run_inputs().file_address(pack_.sha256);
  if (!address) {
    for (std::size_t m = 0; m < over_.size(); ++m) {
      if (!over_[m]) member_failed(m, address.error());
    }
    return stage_.pack_ended(*this);
  }
  fetch_.address = std::move(*address);
  fetch_.expected = pack_.length;
  if (!pack_.whole) {
    fetch_.range = "bytes=" + std::to_string(pack_.offset) + "-" +
                   std::to_string(pack_.offset + pack_.length - 1);
  }
  stage_.submit(fetch_, *this);
}

void PackDownload::attempt_starts(Fetch& f) {
  // A later attempt asks only from the first frame that holds a member
  // still to land: frames decode alone, and the members before it are in
  // place already.
  std::size_t first = 0;
  std::size_t first_member = 0;
  std::uint64_t skipped = 0;
  for (std::size_t member = 0; first + 1 < pack_.frames.size(); ++first) {
    const PackFetch::Frame& frame = pack_.frames[first];
    if (std::any_of(over_.begin() + static_cast<std::ptrdiff_t>(member),
                    over_.begin() + static_cast<std::ptrdiff_t>(member + frame.members),
                    [](bool over) { return !over; })) {
      break;
    }
    member += frame.members;
    skipped += frame.size;
    first_member = member;
  }
  f.expected = pack_.length - skipped;
  if (skipped > 0 || !pack_.whole) {
    f.range = "bytes=" + std::to_string(pack_.offset + skipped) + "-" +
              std::to_string(pack_.offset + pack_.length - 1);
  }
  frame_ = first;
  frame_left_ = pack_.frames[first].size;
  start_decoding(pack_.frames[first].decoded);
  member_ = first_member;
  member_left_ = 0;
  member_open_ = false;
  error_.reset();
}

std::optional<Error> PackDownload::check_head(Fetch& f, const platform::HttpResponseHead& head) {
  if (f.range.empty()) return std::nullopt;
  // A server that ignores the range sends the whole object from its start,
  // which is not the frames asked for.
  const std::string asked = "bytes " + f.range.substr(6) + "/";
  const auto range = head.header("Content-Range");
  if (head.status != 206 || !range || !range->starts_with(asked)) {
    return Error(ErrorCode::network, f.what + ": the server did not answer the range " + f.range);
  }
  return std::nullopt;
}

bool PackDownload::take(Fetch&, std::string_view block) {
  if (error_) return false;
  while (!block.empty()) {
    // The fetch stage cuts a body off at the range's length, which the
    // frames fill exactly; this only keeps the loop from spinning.
    if (frame_ >= pack_.frames.size()) {
      error_ = corrupt_error(fetch_.what);
      return false;
    }
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), frame_left_));
    const std::string_view piece = block.substr(0, n);
    block.remove_prefix(n);
    // Each frame decodes alone, bounded by its members' bytes: a frame
    // that would decode past them fails before a byte past them is handed
    // on.
    const auto decoded =
        decoder_->decode(piece, [this](std::string_view out) { return take_decoded(out); });
    if (!decoded || error_) {
      if (!error_) error_ = corrupt_error(fetch_.what);
      return false;
    }
    frame_left_ -= n;
    if (frame_left_ > 0) continue;
    if (!decoder_->finish()) {
      error_ = corrupt_error(fetch_.what);
      return false;
    }
    if (++frame_ < pack_.frames.size()) {
      start_decoding(pack_.frames[frame_].decoded);
      frame_left_ = pack_.frames[frame_].size;
    }
  }
  return true;
}

// One decoder serves every frame of the pack, and every attempt: its
// context and window are made once.
void PackDownload::start_decoding(std::uint64_t decoded_size) {
  if (decoder_) {
    decoder_->reset(decoded_size);
  } else {
    decoder_.emplace(decoded_size);
  }
}

bool PackDownload::take_decoded(std::string_view piece) {
  while (!piece.empty()) {
    if (!member_open_) open_member();
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), member_left_));
    if (writing_ && !member_error_) {
      const std::string_view part = piece.substr(0, n);
      digest_->update(part.data(), part.size());
      if (auto ok = out_.write(part); !ok) {
        member_error_ = platform::to_error(ErrorCode::disk, ok.error());
      } else {
        written_ += n;
        stage_.tracker().add_done(n, plan_.files[pack_.members[member_].file].file.path);
      }
    }
    member_left_ -= n;
    piece.remove_prefix(n);
    if (member_left_ == 0) close_member();
  }
  return true;
}

void PackDownload::open_member() {
  const PackFetch::Member& m = pack_.members[member_];
  member_open_ = true;
  member_left_ = m.size;
  written_ = 0;
  member_error_.reset();
  writing_ = !over_[member_];
  if (!writing_) return;
  const PlannedFile& planned = plan_.files[m.file];
  const std::filesystem::path target = stage_.run_inputs().install_dir / planned.relative;
  if (auto flaw = unplaceable(target)) {
    member_error_ = std::move(*flaw);
    return;
  }
  if (Status made = stage_.make_folder(target); !made) {
    member_error_ = std::move(made).error();
    return;
  }
  temp_name_ = stage_.new_temp_name();
  auto made = stage_.temps().create(temp_name_);
  if (!made) {
    member_error_ = platform::to_error(ErrorCode::disk, made.error());
    temp_name_.clear();
    return;
  }
  out_.adopt(std::move(*made));
  digest_.emplace();
}

void PackDownload::close_member() {
  member_open_ = false;
  const std::size_t m = member_++;
  if (!writing_) return;
  writing_ = false;
  const std::size_t index = pack_.members[m].file;
  const PlannedFile& planned = plan_.files[index];
  std::optional<std::uint64_t> mtime;
  if (!member_error_) {
    if (auto status = out_.status()) mtime = index_mtime(status->mtime);
    if (auto closed = out_.close(); !closed) {
      member_error_ = platform::to_error(ErrorCode::disk, closed.error());
    }
  }
  if (!member_error_) {
    Status placed =
        place_file(stage_.temps(), temp_name_, stage_.run_inputs().install_dir / planned.relative,
                   planned.file, written_, digest_->finish());
    if (!placed) member_error_ = std::move(placed).error();
  }
  digest_.reset();
  if (member_error_) {
    abandon_member();
    return member_failed(m, std::move(*member_error_));
  }
  temp_name_.clear();
  over_[m] = true;
  stage_.tracker().files_done += 1;
  stage_.tracker().report(planned.file.path, true);
  stage_.member_placed(index, mtime);
}

void PackDownload::abandon_member() {
  (void)out_.close();
  if (!temp_name_.empty()) stage_.temps().remove(temp_name_);
  temp_name_.clear();
  stage_.tracker().take_back(written_);
  written_ = 0;
  digest_.reset();
}

void PackDownload::member_failed(std::size_t member, Error reason) {
  over_[member] = true;
  stage_.fall_back(pack_.members[member].file, std::move(reason));
}

void PackDownload::transfer_ended(Fetch& f) {
  std::optional<Error> error = error_;
  if (!error) error = transfer_error(f);
  // A body that ends before its last frame does brought some members only.
  if (!error && frame_ < pack_.frames.size()) error = corrupt_error(fetch_.what);
  if (member_open_) {
    if (writing_) abandon_member();
    member_open_ = false;
    writing_ = false;
  }
  if (error) return stage_.attempt_ended(f, std::move(*error));
  stage_.attempt_ended(f, {});
}

void PackDownload::fetch_ended(Fetch&, std::optional<Error> error) {
  // The members the pack did not bring land from their own objects; a
  // damaged pack costs its players time, never their files.
  if (error) {
    for (std::size_t m = 0; m < over_.size(); ++m) {
      if (!over_[m]) member_failed(m, *error);
    }
  }
  stage_.pack_ended(*this);
}

}  // namespace norwen
