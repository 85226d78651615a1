// What the launcher takes from its environment: where the game client is
// installed, where its release is published, the key it must be signed
// with, and how the desktop shows a folder or an address. The one place that
// reads the launcher's own variables. A front end reads them once, into
// LauncherSettings, when it starts; the commands take them from there.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "release/signature.h"

namespace norwen {

// The variables that override the defaults.
inline constexpr const char* kInstallDirVariable = "NORWEN_INSTALL_DIR";
inline constexpr const char* kManifestRootVariable = "NORWEN_MANIFEST_ROOT";
inline constexpr const char* kReleaseKeyVariable = "NORWEN_RELEASE_KEY";
inline constexpr const char* kDownloadLimitVariable = "NORWEN_DOWNLOAD_LIMIT";

// The smallest download limit taken: below it one piece of decoded data (up
// to 16 KiB from libcurl's decoders) would be too large a part of ten
// seconds of the rate for the limit to hold within 5 %.
inline constexpr std::uint64_t kSmallestDownloadLimit = 64 * 1024;

// The program that shows a folder or an address with the desktop's default
// handler; it speaks xdg-open's exit statuses.
inline constexpr const char* kDefaultOpener = "xdg-open";

// $NORWEN_INSTALL_DIR unchanged when it is set and valid UTF-8, otherwise the
// local data folder followed by "Norwen/client". Fails with
// "disk: no local data dir". Never touches the file system.
Result<std::filesystem::path> install_dir();

// The manifest root: $NORWEN_MANIFEST_ROOT when set and valid UTF-8, else
// "https://" + the website host + "/launcher/"; one "/" appended when it
// does not end with one. Read anew on every call.
std::string manifest_root();

// The public key that releases must be signed with: $NORWEN_RELEASE_KEY when
// it is set and valid UTF-8 (the empty text meaning none), otherwise the key
// built in; nothing when neither names one, and releases are then taken
// unsigned. Fails with "bad_manifest: NORWEN_RELEASE_KEY is not 32 bytes of
// base64" (or "release key built in is not ..."), and with "bad_manifest:
// NORWEN_RELEASE_KEY is <ed25519_key_flaw's reason>" for a key of small order
// or in non-canonical form, so that a key given wrong never turns
// verification off or lets anyone sign. Read anew on every call.
Result<std::optional<ReleaseKey>> release_key();

// A download limit as the user writes it, in bytes per second: digits,
// optionally a point and at most nine more digits, optionally K, M or G (or
// k, m, g) for 1024, 1024² or 1024³ as curl and wget read them; a fraction
// counts in whole bytes, rounded down ("1.5M" is 1572864). "0" means no
// limit, and gives nothing. Fails with the whole message, which names
// `source` (the variable or option) and the text: `source` "text": empty,
// not bytes per second (a number, then K, M, G or nothing), more than 9
// digits after the point, too large, or below the smallest limit, 64K (0
// means none).
Result<std::optional<std::uint64_t>, std::string> parse_download_limit(std::string_view source,
                                                                       std::string_view text);

// $NORWEN_DOWNLOAD_LIMIT through parse_download_limit; nothing when it is
// unset or empty, as for the proxy variables. Fails with "network: " and
// the parser's message. Read anew on every call.
Result<std::optional<std::uint64_t>> download_limit();

// The launcher's settings, as the functions above give them. A setting that
// could not be read keeps its error, which the command that needs it answers
// where it always did; only the download limit fails at start-up.
struct LauncherSettings {
  Result<std::filesystem::path> install_dir = std::filesystem::path();
  std::string manifest_root;
  Result<std::optional<ReleaseKey>> release_key = std::optional<ReleaseKey>();
  // The most bytes per second an update's downloads take together; none, no
  // limit. Unlike the others this one is not kept for a command to answer:
  // the front ends refuse to start when it holds an error, since a limit
  // given wrong must not pass unnoticed as no limit. The update command
  // answers it when a context was made without that check.
  Result<std::optional<std::uint64_t>> download_rate_limit = std::optional<std::uint64_t>();
  // How folders and addresses are shown. Tests point the opener at a
  // recorder so that no real file browser appears.
  std::string opener = kDefaultOpener;
  // The page's openUrl waits this long (on a worker) for the opener's
  // verdict; an opener still running then is taken as showing the address.
  // open_install_dir waits for nothing: it runs on the window's thread.
  std::chrono::milliseconds opener_wait{5'000};
};

// The settings from the process environment as it is now.
LauncherSettings read_launcher_settings();

}  // namespace norwen
