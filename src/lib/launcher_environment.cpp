/*
 * Reads the launcher's settings from environment variables, falling back on built-in values or on
 * none. Each reader looks its variable up when called, and read_launcher_settings gathers the
 * results into one record, errors included. The download limit takes one step more: its text goes
 * through parse_download_limit, which works in whole numbers and returns a bare message that
 * download_limit turns into a network error.
 */
#include "lib/launcher_environment.h"

#include <algorithm>
#include <limits>

#include "base/ascii.h"
#include "base/build_info.h"
#include "base/utf8.h"
#include "platform/ed25519.h"
#include "platform/environment.h"

namespace norwen {

Result<std::filesystem::path> install_dir() {
  if (auto value = platform::env_utf8(kInstallDirVariable)) return std::filesystem::path(*value);
  auto base = platform::local_data_dir();
  if (!base) return Error(ErrorCode::disk, "no local data dir");
  return *base / "Norwen" / "client";
}

std::string manifest_root() {
  std::string root;
  if (auto value = platform::env_utf8(kManifestRootVariable)) {
    root = std::move(*value);  // used as it is, spaces and all
  } else {
    root = std::string("https://") + build_info::kWebHost + "/launcher/";
  }
  if (!root.ends_with('/')) root.push_back('/');
  return root;
}

Result<std::optional<ReleaseKey>> release_key() {
  std::string text = build_info::kReleaseKey;
  std::string_view source = "release key built in";
  if (auto value = platform::env_utf8(kReleaseKeyVariable)) {
    text = std::move(*value);
    // Changes together with `text`, so that the errors below name the place the refused key came
    // from.
    source = kReleaseKeyVariable;
  }
  if (text.empty()) return std::optional<ReleaseKey>();
  std::optional<ReleaseKey> key = decode_release_key(text);
  if (!key) {
    return Error(ErrorCode::bad_manifest, std::string(source) + " is not 32 bytes of base64");
  }
  // Decoding only proves that the text has the right form; a key that decodes can still be unfit
  // for verifying signatures, and is refused here.
  if (const auto flaw = platform::ed25519_key_flaw(*key)) {
    return Error(ErrorCode::bad_manifest, std::string(source) + " is " + std::string(*flaw));
  }
  return key;
}

Result<std::optional<std::uint64_t>, std::string> parse_download_limit(std::string_view source,
                                                                       std::string_view text) {
  // The message names the text as it was given, ill-formed bytes shown as
  // U+FFFD so that it can always be printed.
  const auto fail = [&](std::string_view reason) {
    return std::string(source) + " \"" + utf8::replace_ill_formed(text) +
           "\": " + std::string(reason);
  };
  constexpr std::string_view kNotARate = "not bytes per second (a number, then K, M, G or nothing)";
  if (text.empty()) return fail("empty");
  std::uint64_t multiplier = 1;
  std::string_view number = text;
  switch (to_lower_ascii(number.back())) {
    case 'k':
      multiplier = std::uint64_t{1} << 10;
      break;
    case 'm':
      multiplier = std::uint64_t{1} << 20;
      break;
    case 'g':
      multiplier = std::uint64_t{1} << 30;
      break;
  }
  // A letter other than k, m or g leaves the multiplier at 1 and stays in `number`, so "5T" fails
  // the digit check below. A lone "K" leaves an empty number, which fails there too.
  if (multiplier != 1) number.remove_suffix(1);
  const std::size_t point = number.find('.');
  const std::string_view whole = number.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
  const auto digits = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), is_ascii_digit);
  };
  // Both sides of a point need digits: ".5" and "5." are refused, and so is "1.2.3", whose
  // fraction "2.3" holds a point.
  if (!digits(whole) || (point != std::string_view::npos && !digits(fraction))) {
    return fail(kNotARate);
  }
  if (fraction.size() > 9) return fail("more than 9 digits after the point");
  // whole * multiplier + fraction * multiplier / 10^digits, exactly; 128 bits
  // hold every step for a whole part that already fits in 64 (GCC's 128-bit
  // integer, marked as the extension it is for -Wpedantic).
  __extension__ using Wide = unsigned __int128;
  constexpr Wide kMax = std::numeric_limits<std::uint64_t>::max();
  Wide value = 0;
  for (char c : whole) {
    value = value * 10 + static_cast<Wide>(c - '0');
    // Checked after each digit, so `value` stays far below 128 bits however long the text is.
    if (value > kMax) return fail("too large");
  }
  // Holds all the digits of the fraction as one integer, with `scale` its power of ten: "1.25"
  // gives 25 and 100.
  Wide tenths = 0;
  Wide scale = 1;
  for (char c : fraction) {
    tenths = tenths * 10 + static_cast<Wide>(c - '0');
    scale *= 10;
  }
  // Multiplies before dividing, as the fraction would otherwise round to 0. "0.1M" is 1 * 1048576
  // / 10, which gives 104857.
  value = value * multiplier + tenths * multiplier / scale;
  // Needed again after the multiplier: the whole part of "17179869184G" fits in 64 bits, but the
  // product is 2^64, one more than the maximum.
  if (value > kMax) return fail("too large");
  // Only zero itself turns the limit off; half a byte is a limit too small.
  if (tenths == 0 && whole.find_first_not_of('0') == std::string_view::npos) {
    // Must come before the test for the smallest limit, which would refuse 0. "0.0" and "000K" end
    // here, while "0.0001" has a nonzero fraction and is refused below.
    return std::optional<std::uint64_t>();
  }
  if (value < kSmallestDownloadLimit) return fail("below the smallest limit, 64K (0 means none)");
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value));
}

Result<std::optional<std::uint64_t>> download_limit() {
  // Takes the raw bytes, unlike the other settings: a value that is not valid UTF-8 reaches the
  // parser and is refused, where env_utf8 would make it look unset and so mean no limit.
  const std::optional<std::string> value = platform::env_bytes(kDownloadLimitVariable);
  if (!value || value->empty()) return std::optional<std::uint64_t>();
  auto limit = parse_download_limit(kDownloadLimitVariable, *value);
  if (!limit) return Error(ErrorCode::network, limit.error());
  return *limit;
}

LauncherSettings read_launcher_settings() {
  LauncherSettings settings;
  // A failed result is stored, not returned, so one bad variable does not keep the others from
  // being read. The opener and its wait keep their defaults.
  settings.install_dir = install_dir();
  settings.manifest_root = manifest_root();
  settings.release_key = release_key();
  settings.download_rate_limit = download_limit();
  return settings;
}

}  // namespace norwen
