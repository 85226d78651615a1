/*
 * Runs the command line: turns arguments into PublishOptions, calls publish() and prints what it
 * reports. run() is the entry and turns standard exceptions into exit status 1, while
 * run_checked() either hands over to keygen() or parses, checks combinations, publishes and
 * prints. Results go to `out`, while progress, notes, warnings and errors go to `err`. Bad
 * arguments are found before publish() is called and give status 2; a refused or failed run gives
 * 1.
 */
#include "publish_cli.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>

#include "platform/terminal.h"
#include "progress_bar.h"
#include "publish.h"
#include "publish_chunks.h"
#include "publish_compressed.h"
#include "publish_packs.h"
#include "publish_patches.h"
#include "release/install_path.h"
#include "release/utc_time.h"
#include "release_signing.h"

namespace norwen::publish {
namespace {

// The defaults and limits quoted here are plain text. Changing one in the options or in a parser
// does not change it here, so both must be edited together.
constexpr const char* kHelp =
    R"(usage: norwen-publish BUILD_DIR OUT_DIR --version V --launch PATH [--arg A]...
                      [--news FILE] [--status-url URL] [--min-launcher V]
                      [--files-base REF] [--previous MANIFEST]... [--allow-downgrade]
                      [--sign KEYFILE [--expires WHEN]]
                      [--chunks [--chunk-sizes MIN,AVG,MAX]]
                      [--no-compress | --zstd-level N] [--no-patches | --patch-level N]
                      [--no-packs | [--pack-below SIZE] [--pack-size SIZE]
                                    [--pack-frame SIZE]]
       norwen-publish keygen KEYFILE

Turns the game files in BUILD_DIR into a release that the launcher installs:

  OUT_DIR/windows/files/<2 hex>/<sha256>   each file's content, by its SHA-256
  OUT_DIR/windows/files/<2 hex>/<sha256>.zst  the same, zstd-compressed, where
                                           that saves at least 5 %
  OUT_DIR/windows/files/<2 hex>/<sha256>   packs: many small files' contents in
                                           one object of zstd frames, named
                                           by the SHA-256 of its bytes
  OUT_DIR/windows/manifest.json            the release: version, files, program

Objects already in OUT_DIR are re-hashed and kept (one with other bytes is
replaced and named), so OUT_DIR can hold every release and be uploaded as it
is. One run at a time: a second run into the same OUT_DIR is refused while
the first holds OUT_DIR/.norwen-publish.lock. The manifest is written last. Upload
the same way: every object first, the manifest last; serve the objects as
immutable and the manifest with a short cache lifetime. The launcher's
NORWEN_MANIFEST_ROOT is the address of OUT_DIR.

Options:
  --version V         the release's version text (required)
  --launch PATH       the client program, a file of BUILD_DIR such as bin/game.exe
                      (required)
  --arg A             an argument for the client program; repeat in order
  --news FILE         news items: a JSON array of {"title", "date", "url",
                      "summary"} objects, only "title" required, shown in order
  --status-url URL    absolute http(s) address of the game server's status
                      document
  --min-launcher V    the lowest launcher version for this release, such as 0.1.0
  --files-base REF    where the launcher fetches objects, resolved against the
                      manifest's address (default "files/"); objects are still
                      written to OUT_DIR/windows/files/, upload them there
  --previous MANIFEST the manifest of the release players have now; its files
                      that this release no longer has go in the delete list.
                      The run is refused when the live manifest in OUT_DIR is
                      newer than this one (a higher serial, or unsigned, a
                      higher version). Give it again for older releases that
                      players may still have (the first is the one players
                      have now): their files go in the delete list too. For
                      each changed file whose earlier version OUT_DIR holds,
                      a binary patch from that version is published
                      (OUT_DIR/windows/files/<2 hex>/<sha256> by its own
                      digest) where it is smaller than the other ways to get
                      the file; launchers that have that version fetch it
  --allow-downgrade   publish a version older than the live release in OUT_DIR
                      or the --previous one; without it such a run is refused,
                      so that a mistyped --version never sends players back
  --sign KEYFILE      sign the manifest with the private key in KEYFILE: writes
                      OUT_DIR/windows/manifest.json.sig just before the
                      manifest, whose "serial" is one more than that of
                      --previous (else of the live manifest), starting at 1.
                      Launchers built with the key's public half refuse
                      anything else. Keep KEYFILE off the web server and out
                      of BUILD_DIR: a build file that is KEYFILE (a hard link)
                      or holds its bytes is refused
  --expires WHEN      with --sign: launchers refuse the release from WHEN on,
                      a time from now (30m, 12h, 7d) or a UTC time such as
                      2027-01-09T12:00:00Z; publish again before then (with
                      --previous the live manifest) to move it on
  --chunks            also publish every file of 1 MiB or more as
                      content-defined chunks, each an object of its own, so
                      that launchers update it by fetching only the chunks
                      they do not have; whole files are published too
  --chunk-sizes MIN,AVG,MAX
                      the chunker's sizes in bytes with --chunks (default
                      8192,32768,131072): AVG a power of two, 64 <= MIN <
                      AVG < MAX <= 8388608
  --no-compress       publish no compressed forms; launchers fetch every
                      object raw
  --zstd-level N      compress at zstd level N, 1 to 19 (default 19); packs
                      too
  --no-packs          publish no packs; launchers fetch each small file by
                      its own object
  --pack-below SIZE   pack every file under SIZE bytes (default 1M); a SIZE
                      takes K, M or G (powers of 1024)
  --pack-size SIZE    members' bytes per pack, about (default 4M)
  --pack-frame SIZE   a pack's frames close once they hold SIZE bytes of
                      members (default 256K): a launcher that needs only
                      some members fetches whole frames
  --no-patches        publish no patches with --previous
  --patch-level N     make patches at zstd level N, 1 to 19 (default 19)
  --help              show this text

BUILD_DIR is refused, naming the file, when it holds a name the launcher
would reject (a colon, a backslash, a top-level .norwen, text that is not
UTF-8, two names differing only in letter case) or that Windows would not
store as written (a control character or one of < > " | ? *, a dot or blank
at the end, a device name such as CON or nul.txt), a name ending in
.norwen-part (the launcher's temporary files), a symbolic link leading out
of BUILD_DIR, nowhere or into a loop, or anything but regular files and
folders. Nothing is written then. A news item whose "url" the launcher would
not open (only https on the website, with or without "www.") is refused. A
file swapped for a link, a FIFO or another file while it is published is
refused with its name. A build file with more than one name on disk (hard
links) is published with a warning that names it.

keygen KEYFILE writes a new Ed25519 private key to KEYFILE (PEM, mode 0600,
never over an existing file) and prints its public key, the base64 that the
launcher is built with (-DNORWEN_RELEASE_KEY=...) or given in the environment
variable NORWEN_RELEASE_KEY.

Exit status: 0 published, 1 refused or failed, 2 usage error.
)";

// The names end in a space because the bar's text follows directly. The switch has no default,
// which lets a compiler warn when a phase is added without a name; `writing` shares the return at
// the end.
std::string phase_name(PublishProgress::Phase phase) {
  switch (phase) {
    case PublishProgress::Phase::hashing:
      return "hashing ";
    case PublishProgress::Phase::compressing:
      return "compressing ";
    case PublishProgress::Phase::patching:
      return "patching ";
    case PublishProgress::Phase::checking:
      return "checking ";
    case PublishProgress::Phase::writing:
      break;
  }
  return "writing ";
}

// Draws the bar on a terminal, one line redrawn per phase.
class Bar {
 public:
  explicit Bar(std::FILE* err) : err_(err) {}

  void draw(const PublishProgress& p) {
    // A new phase ends the old line first, so the last state of each phase stays on the screen and
    // the next one gets a fresh line.
    if (drawn_ && p.phase != phase_) finish();
    phase_ = p.phase;
    const std::string line = phase_name(p.phase) + bar_.render_bar({p.done_bytes, p.total_bytes,
                                                                    p.files_done, p.files_total},
                                                                   cli::ProgressBar::Clock::now());
    // The carriage return goes back to the line's start and the escape sequence clears it, so a
    // shorter text leaves no tail of a longer one. Without a newline the text could stay in the
    // stream's buffer, hence the flush.
    std::fprintf(err_, "\r\033[K%s", line.c_str());
    std::fflush(err_);
    drawn_ = true;
  }

  // Prints nothing when no bar is on the line, so it can be called without checking first. The bar
  // is made anew so that nothing measured in one phase carries into the next.
  void finish() {
    if (drawn_) std::fputs("\n", err_);
    drawn_ = false;
    bar_ = cli::ProgressBar();
  }

 private:
  std::FILE* err_;
  bool drawn_ = false;
  PublishProgress::Phase phase_ = PublishProgress::Phase::hashing;
  cli::ProgressBar bar_;
};

// The time --expires names: a count of minutes, hours or days from `now`
// (seconds since 1970 UTC), or a UTC time as releases write it, which must
// lie ahead.
std::optional<std::string> expiry_time(std::string_view text, std::int64_t now) {
  // A full UTC time is tried first and returned just as it was written. One equal to `now` is
  // refused as well, since it must lie ahead.
  if (const std::optional<std::int64_t> at = parse_utc_time(text)) {
    if (*at <= now) return std::nullopt;
    return std::string(text);
  }
  // Allows one to five digits and a unit letter. This also keeps the arithmetic in range: the
  // largest, 99999d, is 8,639,913,600 seconds, far within 64 bits.
  if (text.size() < 2 || text.size() > 6) return std::nullopt;
  std::int64_t count = 0;
  // Reads everything but the last character as decimal digits: "30m" gives 3, then 3 * 10 + 0 =
  // 30. A sign or a blank is refused.
  for (const char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + (c - '0');
  }
  std::int64_t unit = 0;
  switch (text.back()) {
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3'600;
      break;
    case 'd':
      unit = 86'400;
      break;
    default:
      return std::nullopt;
  }
  if (count == 0) return std::nullopt;
  // For example, "12h" adds 12 * 3600 = 43,200 seconds to `now`, and "7d" adds 604,800.
  const std::int64_t at = now + count * unit;
  if (!parse_utc_time(format_utc_time(at))) return std::nullopt;  // past the years releases use
  return format_utc_time(at);
}

// Returns the usage status itself, so that callers can report and leave in one statement.
int usage(std::FILE* err, const std::string& problem) {
  std::fprintf(err, "norwen-publish: %s\n(try norwen-publish --help)\n", problem.c_str());
  return 2;
}

int keygen(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  // The word "keygen" is itself args[0], so two arguments mean exactly one KEYFILE.
  if (args.size() != 2) return usage(err, "keygen takes one KEYFILE");
  const Result<std::string> public_key = make_release_key(args[1]);
  if (!public_key) {
    std::fprintf(err, "norwen-publish: %s\n", public_key.error().text().c_str());
    return 1;
  }
  // Only the public key goes to `out`, so a script can capture it alone; the advice goes to `err`.
  std::fprintf(out, "%s\n", public_key->c_str());
  std::fprintf(err,
               "norwen-publish: wrote the private key to %s; keep it off the web server.\n"
               "Build the launcher with -DNORWEN_RELEASE_KEY=%s and publish with --sign %s\n",
               args[1].c_str(), public_key->c_str(), args[1].c_str());
  return 0;
}

int run_checked(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  // Recognized only as the very first argument. A build folder of that name can still be given as
  // ./keygen or after an option.
  if (!args.empty() && args[0] == "keygen") return keygen(args, out, err);
  PublishOptions options;
  std::vector<std::string> positional;
  bool have_version = false;
  bool have_launch = false;
  // Names of the value options met so far. It serves to refuse repeats, and after the loop to tell
  // an option that was typed from one left at its default.
  std::map<std::string, bool> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes effect when the loop reaches it, so a mistake further left is reported instead. As the
    // value of another option, as in "--arg --help", it never gets here.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, out);
      return 0;
    }
    // Anything without two leading dashes is a folder, even "-x". A bare "--" is too: it does not
    // end the options.
    if (!arg.starts_with("--") || arg == "--") {
      positional.push_back(arg);
      continue;
    }
    // Switches are compared with the whole argument, before any "=" is split off. "--chunks=1"
    // therefore matches none of them and ends as an unknown option.
    if (arg == "--allow-downgrade") {
      if (options.allow_downgrade) return usage(err, "--allow-downgrade given twice");
      options.allow_downgrade = true;
      continue;
    }
    if (arg == "--no-compress") {
      // The option doubles as its own "already given" mark. For the --no- switches this relies on
      // the field starting out true; with a false default the first use would be refused as a
      // repeat.
      if (!options.compress) return usage(err, "--no-compress given twice");
      options.compress = false;
      continue;
    }
    if (arg == "--no-packs") {
      if (!options.packs.enabled) return usage(err, "--no-packs given twice");
      options.packs.enabled = false;
      continue;
    }
    if (arg == "--no-patches") {
      if (!options.patches) return usage(err, "--no-patches given twice");
      options.patches = false;
      continue;
    }
    if (arg == "--chunks") {
      if (options.chunks) return usage(err, "--chunks given twice");
      options.chunks = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    // Splits at the first "=" only, so "--arg=a=b" gives the value "a=b", and "--arg=" gives an
    // empty one.
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else {
      if (i + 1 >= args.size()) return usage(err, arg + " needs a value");
      // The next argument is taken whatever it looks like, so "--arg --windowed" passes
      // "--windowed" to the client program. Advancing `i` keeps it from being parsed again.
      value = args[++i];
    }
    // Only --arg and --previous may be repeated, as they build lists. For the others a second
    // value is refused instead of silently replacing the first.
    if (name != "--arg" && name != "--previous" && seen[name]) {
      return usage(err, name + " given twice");
    }
    seen[name] = true;
    if (name == "--version") {
      options.version = value;
      have_version = true;
    } else if (name == "--launch") {
      options.launch = value;
      have_launch = true;
    } else if (name == "--arg") {
      options.args.push_back(value);
    } else if (name == "--news") {
      options.news_file = value;
    } else if (name == "--status-url") {
      options.status_url = value;
    } else if (name == "--min-launcher") {
      options.min_launcher = value;
    } else if (name == "--files-base") {
      options.files_base = value;
    } else if (name == "--previous") {
      // Order has meaning here: the first manifest is the one players have now, and later ones are
      // collected as older releases in the order given.
      if (options.previous) {
        options.older_previous.push_back(value);
      } else {
        options.previous = value;
      }
    } else if (name == "--sign") {
      options.sign = value;
    } else if (name == "--expires") {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      // The time is fixed while parsing, in whole seconds rounded down, so a relative expiry
      // counts from the start of the run and not from when the manifest is written.
      options.expires = expiry_time(value, std::chrono::floor<std::chrono::seconds>(now).count());
      if (!options.expires) {
        return usage(err, "--expires " + value +
                              " is neither a time from now (30m, 12h, 7d) nor a UTC time ahead");
      }
    } else if (name == "--zstd-level") {
      const auto level = parse_zstd_level(value);
      if (!level) return usage(err, "--zstd-level " + value + " is not a level from 1 to 19");
      options.zstd_level = *level;
    } else if (name == "--pack-below" || name == "--pack-size" || name == "--pack-frame") {
      const auto size = parse_byte_size(value);
      if (!size) return usage(err, name + " " + value + " is not a size such as 65536 or 64K");
      // The three size options share one parser and one message; the reference only picks the
      // field to fill. The last case needs no test of its own, as the enclosing condition admits
      // no fourth name.
      std::uint64_t& field = name == "--pack-below"  ? options.packs.below
                             : name == "--pack-size" ? options.packs.pack_size
                                                     : options.packs.frame_size;
      field = *size;
    } else if (name == "--patch-level") {
      const auto level = parse_zstd_level(value);
      if (!level) return usage(err, "--patch-level " + value + " is not a level from 1 to 19");
      options.patch_level = *level;
    } else if (name == "--chunk-sizes") {
      const auto sizes = parse_chunk_sizes(value);
      if (!sizes)
        return usage(err, "--chunk-sizes " + value + " is not MIN,AVG,MAX as --help says");
      options.chunk_sizes = *sizes;
    } else {
      return usage(err, "unknown option " + name);
    }
  }
  // Rules about several options are checked only after the loop, so the order in which they were
  // typed makes no difference.
  if (positional.size() != 2) return usage(err, "BUILD_DIR and OUT_DIR are required");
  if (!have_version) return usage(err, "--version is required");
  if (!have_launch) return usage(err, "--launch is required");
  if (seen["--chunk-sizes"] && !options.chunks) return usage(err, "--chunk-sizes needs --chunks");
  if (options.expires && !options.sign) return usage(err, "--expires needs --sign");
  if (seen["--patch-level"] && !options.patches) {
    return usage(err, "--patch-level and --no-patches exclude each other");
  }
  // Asks `seen` and not the level, because typing "--zstd-level 19" gives the same value as the
  // default that --help names. The lookup adds a false entry for an option that was not typed,
  // which does no harm here.
  if (seen["--zstd-level"] && !options.compress) {
    return usage(err, "--zstd-level and --no-compress exclude each other");
  }
  if (!options.packs.enabled &&
      (seen["--pack-below"] || seen["--pack-size"] || seen["--pack-frame"])) {
    return usage(err, "--no-packs excludes --pack-below, --pack-size and --pack-frame");
  }
  options.build_dir = positional[0];
  options.out_dir = positional[1];

  Bar bar(err);
  ProgressSink sink;
  // The sink keeps a reference to `bar`, which is declared first and so outlives it. When `err` is
  // not a terminal the sink stays empty, which keeps escape sequences out of log files.
  if (platform::is_terminal(err)) sink = [&bar](const PublishProgress& p) { bar.draw(p); };
  Result<PublishSummary> result = publish(options, sink);
  // Called before the result is looked at, so an error message or the summary starts on a line of
  // its own.
  bar.finish();
  if (!result) {
    std::fprintf(err, "norwen-publish: %s\n", result.error().text().c_str());
    return 1;
  }
  const PublishSummary& s = *result;
  for (const std::string& folder : s.empty_folders) {
    std::fprintf(err, "norwen-publish: note: the empty folder %s is not part of the release\n",
                 folder.c_str());
  }
  std::fprintf(out, "published %s to %s\n", options.version.c_str(), s.manifest_path.c_str());
  // The casts match %llu on every platform, since std::uint64_t may be unsigned long.
  std::fprintf(out, "  files:          %zu, %llu bytes (%s)\n", s.files,
               static_cast<unsigned long long>(s.bytes), cli::format_bytes(s.bytes).c_str());
  std::fprintf(out, "  new objects:    %zu, %llu bytes to upload (%s)\n", s.new_objects,
               static_cast<unsigned long long>(s.upload_bytes),
               cli::format_bytes(s.upload_bytes).c_str());
  std::fprintf(out, "  reused objects: %zu\n", s.reused_objects);
  // A section is printed only when its feature was on. Patches also need a --previous manifest, as
  // they start from the files of an earlier release.
  if (options.compress) print_compressed(out, s);
  if (options.packs.enabled) print_packs(out, s);
  if (options.previous && options.patches) print_patches(out, s);
  for (const auto& [path, links] : s.linked_files) {
    std::fprintf(err,
                 "norwen-publish: warning: %s is one file with %llu names on disk (hard "
                 "links); make sure it is meant for players, as the release makes it public\n",
                 quoted_literal(path).c_str(), static_cast<unsigned long long>(links));
  }
  // The object's name is its digest and so stays the same although the stored bytes changed. An
  // upload that goes by names alone would skip it, which is why each one is listed.
  for (const std::string& object : s.replaced_objects) {
    std::fprintf(err,
                 "norwen-publish: warning: the object %s held other bytes and was replaced; "
                 "upload it again\n",
                 object.c_str());
  }
  if (s.serial) {
    std::fprintf(out, "  signed:         serial %llu, manifest.json.sig\n",
                 static_cast<unsigned long long>(*s.serial));
  }
  if (s.expires) std::fprintf(out, "  expires:        %s\n", s.expires->c_str());
  std::fprintf(out, "  deleted paths:  %zu\n", s.deleted);
  // Notes and warnings do not change the status: a run that published gives 0 even when it printed
  // some.
  return 0;
}

}  // namespace

// Outermost layer: an exception derived from std::exception, such as a failed allocation, becomes
// a message and status 1, the same as a refused release. Other exception types pass through to the
// caller.
int run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  try {
    return run_checked(args, out, err);
  } catch (const std::exception& e) {
    std::fprintf(err, "norwen-publish: %s\n", e.what());
    return 1;
  }
}

}  // namespace norwen::publish
