// The manifest address and the file addresses, with the address error texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/build_info.h"
#include "lib/launcher_environment.h"
#include "release/manifest_address.h"
#include "support/test_support.h"

namespace norwen {
namespace {

using testing::ScopedEnv;

// Built from the configured host, so the expectations follow the build's own web host.
const std::string kDefaultManifest =
    std::string("https://") + build_info::kWebHost + "/launcher/windows/manifest.json";

// One string serves both outcomes: the test compares it with the address on success and with the
// error text on failure, so a root wrongly accepted or refused shows up as a plain mismatch.
struct RootCase {
  const char* name;
  std::optional<std::string> root;  // nullopt: variable unset
  std::string expected;             // the href, or the whole error text
};

// The root is treated as a folder whether or not it ends in a slash: both /x and /x/ lead to
// /x/windows/manifest.json. Plain URL resolution would replace a last segment x that has no slash
// after it.
TEST(ManifestAddress, FromRoot) {
  // Some cases sit right at a limit: port 65536 is one above the largest, and 256 is one above the
  // largest IPv4 part. In 0x7f.1 the first part is hexadecimal 127 and the last part fills the
  // remaining three bytes, which gives 127.0.0.1. The host cdn%25.example decodes to one with a
  // bare percent sign, which a domain may not contain. The mailto address parses by itself and
  // fails only when the relative manifest path is resolved against it.
  const RootCase cases[] = {
      {"unset", std::nullopt, kDefaultManifest},
      {"not valid UTF-8", std::string("https://other.example/\xff/"), kDefaultManifest},
      {"path ending in /x", "https://cdn.example/x", "https://cdn.example/x/windows/manifest.json"},
      {"final slash kept", "https://cdn.example/x/", "https://cdn.example/x/windows/manifest.json"},
      {"port and upper case", "HTTPS://CDN.Example:8443/a",
       "https://cdn.example:8443/a/windows/manifest.json"},
      {"empty", "", "bad_manifest: relative URL without a base"},
      {"relative", "launcher", "bad_manifest: relative URL without a base"},
      {"mailto", "mailto:ops@norwen.example",
       "bad_manifest: relative URL with a cannot-be-a-base base"},
      {"no host", "https://", "bad_manifest: empty host"},
      {"credentials, no host", "https://user@/launcher", "bad_manifest: empty host"},
      {"port too big", "https://cdn.example:65536/", "bad_manifest: invalid port number"},
      {"port not a number", "https://cdn.example:80a/", "bad_manifest: invalid port number"},
      {"IPv4 part too big", "https://10.0.0.256/", "bad_manifest: invalid IPv4 address"},
      {"IPv4 too many parts", "https://1.2.3.4.5/", "bad_manifest: invalid IPv4 address"},
      {"IPv4 form accepted", "https://0x7f.1/", "https://127.0.0.1/windows/manifest.json"},
      {"IPv6 unclosed", "https://[::1/", "bad_manifest: invalid IPv6 address"},
      {"IPv6 too few pieces", "https://[1:2:3]/", "bad_manifest: invalid IPv6 address"},
      {"IPv6 accepted", "https://[0:0::1]:8080/l", "https://[::1]:8080/l/windows/manifest.json"},
      {"space in host", "https://cdn example/", "bad_manifest: invalid domain character"},
      {"percent in host", "https://cdn%25.example/", "bad_manifest: invalid domain character"},
      {"bad punycode", "https://xn--a.example/", "bad_manifest: invalid international domain name"},
      {"disallowed code point", "https://a\xef\xbf\xbd.example/",
       "bad_manifest: invalid international domain name"},
      {"international name",
       "https://b\xc3\xbc"
       "cher.example/",
       "https://xn--bcher-kva.example/windows/manifest.json"},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be set before manifest_root() runs, since the variable is read during that call. The
    // scope is one pass of the loop, so each case sets its own value.
    ScopedEnv env(kManifestRootVariable, c.root);
    auto address = manifest_address(manifest_root());
    EXPECT_EQ(address ? *address : address.error().text(), c.expected);
  }
}

TEST(ManifestAddress, RootIsReadOnEveryCall) {
  ScopedEnv env(kManifestRootVariable, std::string("https://one.example/"));
  EXPECT_EQ(*manifest_address(manifest_root()), "https://one.example/windows/manifest.json");
  // Set while the first value is still in scope. A root remembered from the first call would give
  // one.example again.
  ScopedEnv changed(kManifestRootVariable, std::string("https://two.example/"));
  EXPECT_EQ(*manifest_address(manifest_root()), "https://two.example/windows/manifest.json");
}

// 64 hexadecimal digits, the length of a SHA-256. The first two, 01, also name the folder the file
// lies in.
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The expected error may come from either step, resolving files_base or resolving the file against
// the result.
struct FileCase {
  const char* name;
  std::string manifest_address;
  std::string files_base;
  std::string sha256;
  std::string expected;  // the file address, or the whole error text
};

TEST(FileAddress, ResolvedAgainstDownloadBase) {
  const std::string launcher =
      std::string("https://") + build_info::kWebHost + "/launcher/windows/";
  // Here a missing final slash does matter: "files" is a last segment, so resolving 01/ and the
  // digest against it replaces it, and the file lands directly under the launcher folder. An
  // upper-case digest is lowered in both places, the folder ab and the file name. Port 99999 is
  // above 65535, and g is no hexadecimal digit.
  const FileCase cases[] = {
      {"default files_base", kDefaultManifest, "files/", kDigest, launcher + "files/01/" + kDigest},
      {"files_base without final slash", kDefaultManifest, "files", kDigest,
       launcher + "01/" + kDigest},
      {"absolute files_base", kDefaultManifest, "https://objects.example/store/", kDigest,
       std::string("https://objects.example/store/01/") + kDigest},
      {"root-relative files_base", kDefaultManifest, "/blobs/", kDigest,
       std::string("https://") + build_info::kWebHost + "/blobs/01/" + kDigest},
      {"upper-case digest", kDefaultManifest, "files/",
       "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789",
       launcher + "files/ab/abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"},
      {"files_base with a bad port", kDefaultManifest, "https://objects.example:99999/", kDigest,
       "bad_manifest: invalid port number"},
      {"files_base with a bad IPv6 host", kDefaultManifest, "https://[::g]/", kDigest,
       "bad_manifest: invalid IPv6 address"},
      {"opaque manifest address", "mailto:ops@norwen.example", "files/", kDigest,
       "bad_manifest: relative URL with a cannot-be-a-base base"},
      {"relative manifest address", "windows/manifest.json", "files/", kDigest,
       "bad_manifest: relative URL without a base"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = download_base(c.files_base, c.manifest_address);
    // A bad files_base or manifest address already fails here, so there is no base left to resolve
    // a file against.
    if (!base) {
      EXPECT_EQ(base.error().text(), c.expected);
      continue;
    }
    auto address = file_address(*base, c.sha256);
    EXPECT_EQ(address ? *address : address.error().text(), c.expected);
  }
}

// A base with an opaque path can still come out of download_base when
// files_base is itself such an address; file_address then fails.
TEST(FileAddress, OpaqueDownloadBase) {
  // The data address has a scheme of its own, so it is not resolved against the manifest address
  // and this first step succeeds.
  auto base = download_base("data:text/plain,x", kDefaultManifest);
  ASSERT_TRUE(base.has_value());
  auto address = file_address(*base, kDigest);
  ASSERT_FALSE(address.has_value());
  EXPECT_EQ(address.error().text(), "bad_manifest: relative URL with a cannot-be-a-base base");
}

}  // namespace
}  // namespace norwen
