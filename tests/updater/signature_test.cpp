// The signature and serial rules that the publisher and the launcher share,
// over the Ed25519 calls of the platform.
#include "release/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/ed25519.h"
#include "release/manifest.h"
#include "release/manifest_writer.h"
#include "release/serial.h"
#include "support/test_support.h"
#include "updater/local_index.h"

namespace norwen {
namespace {

using platform::Ed25519PrivateKey;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

Ed25519PrivateKey new_key() {
  auto key = Ed25519PrivateKey::generate();
  EXPECT_TRUE(key) << key.error().text;
  return std::move(key).value();
}

std::string sign_text(const Ed25519PrivateKey& key, std::string_view message) {
  auto signature = key.sign(message);
  EXPECT_TRUE(signature) << signature.error().text;
  return encode_signature(*signature);
}

// RFC 8032, section 7.1, TEST 2: a known key, message and signature, so that
// the verifier is checked against the standard and not only against itself.
TEST(Ed25519, VerifiesTheStandardsTestVector) {
  const std::optional<ReleaseKey> key =
      decode_release_key("PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=");
  ASSERT_TRUE(key);
  const std::string message("\x72", 1);
  const std::optional<ReleaseSignature> signature = decode_signature(
      "kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA==");
  ASSERT_TRUE(signature);
  EXPECT_TRUE(platform::ed25519_verify(*key, message, *signature));
  EXPECT_FALSE(platform::ed25519_verify(*key, "\x73", *signature));
}

// Hex, as the lists of small-order points print them.
ReleaseKey key_from_hex(std::string_view hex) {
  ReleaseKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<unsigned char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return key;
}

TEST(Ed25519, KeysOfSmallOrderOrInNonCanonicalFormAreFlawed) {
  const std::string small = "a point of small order, for which anyone can make signatures";
  const std::string non_canonical = "not a canonical Ed25519 public key";
  const std::string ff = std::string(60, 'f');  // bytes 1 to 30 all 0xff
  struct Case {
    const char* name;
    std::string hex;
    std::optional<std::string> flaw;
  } cases[] = {
      {"the identity", "01" + std::string(62, '0'), small},
      {"the identity with the sign bit", "01" + std::string(60, '0') + "80", small},
      {"all zero, of order 4", std::string(64, '0'), small},
      {"of order 4, the other sign", std::string(62, '0') + "80", small},
      {"of order 2", "ec" + ff + "7f", small},
      {"of order 2 with the sign bit", "ec" + ff + "ff", small},
      {"of order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", small},
      {"of order 8, the other sign",
       "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", small},
      {"of order 8, the other y",
       "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", small},
      {"of order 8, the other y and sign",
       "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", small},
      {"y = p, zero spelt otherwise", "ed" + ff + "7f", non_canonical},
      {"y = p + 1, the identity spelt otherwise", "ee" + ff + "7f", non_canonical},
      {"y = p + 1 with the sign bit", "ee" + ff + "ff", non_canonical},
      {"y = 2^255 - 1, the largest", "ff" + ff + "7f", non_canonical},
      // RFC 8032, section 7.1, TESTs 1 and 2, and just below the prime.
      {"a good key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       std::nullopt},
      {"another good key", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
       std::nullopt},
      {"y = p - 2", "eb" + ff + "7f", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.hex.size(), 64u);
    const std::optional<std::string_view> flaw = platform::ed25519_key_flaw(key_from_hex(c.hex));
    EXPECT_EQ(flaw ? std::optional<std::string>(*flaw) : std::nullopt, c.flaw);
  }
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(platform::ed25519_key_flaw(new_key().public_key()));
}

TEST(Ed25519, KeysSignAndSurviveTheirPemText) {
  const Ed25519PrivateKey key = new_key();
  const std::string manifest = "{\"format\": 1}\n";
  const std::optional<ReleaseSignature> signature = decode_signature(sign_text(key, manifest));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(platform::ed25519_verify(key.public_key(), manifest, *signature));

  const auto pem = key.to_pem();
  ASSERT_TRUE(pem) << pem.error().text;
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n")) << *pem;
  const auto again = Ed25519PrivateKey::from_pem(*pem);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->public_key(), key.public_key());
  // Ed25519 signatures are deterministic: the same key signs alike.
  EXPECT_EQ(sign_text(*again, manifest), sign_text(key, manifest));
  EXPECT_NE(new_key().public_key(), key.public_key());
}

TEST(Ed25519, RefusesPemTextThatHoldsNoUsableKey) {
  const std::string ed25519_pem = *new_key().to_pem();
  struct Case {
    const char* name;
    std::string pem;
  } cases[] = {
      {"empty", ""},
      {"not PEM", "hello"},
      {"truncated", ed25519_pem.substr(0, ed25519_pem.size() / 2)},
      // `openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256`
      {"a P-256 key",
       "-----BEGIN PRIVATE KEY-----\n"
       "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgiqdxh6RHJxMM+sf7\n"
       "QicV0PTs7zKFAYARYRvoiFRB8DKhRANCAAQqUC9hBU5ZNYq6ElKbNWjF2PujvpEJ\n"
       "OlU1M0Zskcsk55VAp+XUEdCECCgKjdmlND17Juxgp7ANvEJlRgeOSlZ0\n"
       "-----END PRIVATE KEY-----\n"},
      // `openssl genpkey -algorithm X25519`: the same curve, for key exchange
      {"an X25519 key",
       "-----BEGIN PRIVATE KEY-----\n"
       "MC4CAQAwBQYDK2VuBCIEIIDFMaG7XAlSAmzE1v5/VYl6ZL43+3IHnyokbiLxMBp/\n"
       "-----END PRIVATE KEY-----\n"},
      // `openssl genpkey -algorithm ED25519 -aes256 -pass pass:x`: refused
      // without asking for the passphrase.
      {"an encrypted Ed25519 key",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
       "MIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAgKUUohcBRpdgICCAAw\n"
       "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEASoEEDYYw9y456Ld6IxeEMPB3uMEQGDR\n"
       "qfIyiDCBc3rksy6PW3gV0n//2GtE/3A9PZgLIyVeKyY5GbrbovS0ROum19zJA8mQ\n"
       "COvkpJ0H3jmnb8lksv4=\n"
       "-----END ENCRYPTED PRIVATE KEY-----\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Ed25519PrivateKey::from_pem(c.pem));
  }
}

TEST(ReleaseKeyText, RoundTripsAndTakesOnlyCanonicalBase64OfThirtyTwoBytes) {
  const ReleaseKey key = new_key().public_key();
  const std::string text = encode_release_key(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(decode_release_key(text), key);
  EXPECT_EQ(decode_release_key(" " + text + "\r\n"), key) << "blanks around are fine";

  const std::string zeros = std::string(42, 'A') + "A=";  // 32 zero bytes
  ASSERT_TRUE(decode_release_key(zeros));
  struct Case {
    const char* name;
    std::string text;
  } refused[] = {
      {"empty", ""},
      {"without its padding", zeros.substr(0, 43)},
      {"one character short", zeros.substr(0, 42) + "="},
      {"33 bytes", std::string(44, 'A') + "AA=="},
      {"64 bytes (a signature)", std::string(86, 'A') + "=="},
      {"unused bits set", std::string(42, 'A') + "B="},
      {"URL-safe alphabet", "_" + zeros.substr(1)},
      {"blank inside", zeros.substr(0, 20) + " " + zeros.substr(21)},
      {"padding inside", "=" + zeros.substr(1)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_release_key(c.text));
  }
}

TEST(ManifestSignature, VerifiesOnlyTheExactBytesWithTheReleaseKey) {
  const Ed25519PrivateKey key = new_key();
  const std::string manifest = "{\"format\": 1, \"version\": \"2.0\"}\n";
  const std::string good = sign_text(key, manifest);
  ASSERT_EQ(good.size(), 88u);
  ASSERT_TRUE(good.ends_with("=="));
  EXPECT_TRUE(
      verify_manifest_signature(platform::ed25519_verify, key.public_key(), manifest, good));
  EXPECT_TRUE(
      verify_manifest_signature(platform::ed25519_verify, key.public_key(), manifest, good + "\n"));

  std::string tampered = manifest;
  tampered[tampered.find('2')] = '3';
  std::string flipped = good;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const std::string not_base64 = "bad_manifest: manifest signature is not 64 bytes of base64";
  const std::string no_verify =
      "bad_manifest: manifest signature does not verify with the release key";
  struct Case {
    const char* name;
    ReleaseKey key;
    std::string manifest;
    std::string signature;
    std::string error;
  } cases[] = {
      {"a byte of the manifest changed", key.public_key(), tampered, good, no_verify},
      {"a line break added to the manifest", key.public_key(), manifest + "\n", good, no_verify},
      {"the manifest cut short", key.public_key(), manifest.substr(0, manifest.size() - 1), good,
       no_verify},
      {"a signature character changed", key.public_key(), manifest, flipped, no_verify},
      {"another key", new_key().public_key(), manifest, good, no_verify},
      {"the signature truncated", key.public_key(), manifest, good.substr(0, 86), not_base64},
      {"the signature empty", key.public_key(), manifest, "", not_base64},
      {"a hex signature", key.public_key(), manifest, std::string(128, 'a'), not_base64},
      {"an HTML error page", key.public_key(), manifest, "<html>Not Found</html>", not_base64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status status =
        verify_manifest_signature(platform::ed25519_verify, c.key, c.manifest, c.signature);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), c.error);
  }
}

// The format decodes the signature and hands the check to the verifier it is
// given, with the exact bytes; a signature that does not decode never
// reaches it.
TEST(ManifestSignature, TheVerifierHandedInDecides) {
  static int calls;
  static ReleaseKey seen_key;
  static std::string seen_message;
  static ReleaseSignature seen_signature;
  static bool verdict;
  const SignatureVerifier recorder = [](const ReleaseKey& key, std::string_view message,
                                        const ReleaseSignature& signature) {
    ++calls;
    seen_key = key;
    seen_message = std::string(message);
    seen_signature = signature;
    return verdict;
  };
  ReleaseKey key{};
  key[0] = 7;
  ReleaseSignature signature{};
  signature[63] = 9;
  const std::string text = encode_signature(signature);

  calls = 0;
  verdict = true;
  EXPECT_TRUE(verify_manifest_signature(recorder, key, "manifest\n", text));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_key, key);
  EXPECT_EQ(seen_message, "manifest\n");
  EXPECT_EQ(seen_signature, signature);

  verdict = false;
  const Status refused = verify_manifest_signature(recorder, key, "manifest\n", text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "bad_manifest: manifest signature does not verify with the release key");
  EXPECT_EQ(calls, 2);

  const Status malformed = verify_manifest_signature(recorder, key, "manifest\n", "abc");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().text(), "bad_manifest: manifest signature is not 64 bytes of base64");
  EXPECT_EQ(calls, 2);
}

TEST(SignatureAddress, IsTheManifestsWithSigAppended) {
  EXPECT_EQ(signature_address("https://www.norwen.example/launcher/windows/manifest.json"),
            "https://www.norwen.example/launcher/windows/manifest.json.sig");
}

TEST(ReleaseSerial, ReadWrittenAndCountedUp) {
  struct Read {
    const char* member;
    std::optional<std::uint64_t> serial;  // nothing: the document is refused
  } reads[] = {
      {"", std::nullopt},
      {R"(,"serial":1)", 1},
      {R"(,"serial":18446744073709551615)", 18446744073709551615u},
      {R"(,"serial":0)", 0},
      {R"(,"serial":-1)", std::nullopt},
      {R"(,"serial":1.5)", std::nullopt},
      {R"(,"serial":1e3)", std::nullopt},
      {R"(,"serial":"7")", std::nullopt},
      {R"(,"serial":null)", std::nullopt},
      {R"(,"serial":18446744073709551616)", std::nullopt},
      {R"(,"serial":2,"serial":2)", std::nullopt},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.member);
    const std::string text =
        std::string(R"({"format":1,"version":"1","launch":"a","files":[])") + r.member + "}";
    const std::optional<Manifest> m = read_manifest(text);
    if (std::string_view(r.member).empty()) {
      ASSERT_TRUE(m);
      EXPECT_FALSE(m->serial);
    } else if (r.serial) {
      ASSERT_TRUE(m);
      EXPECT_EQ(m->serial, r.serial);
    } else {
      EXPECT_FALSE(m);
    }
  }

  Manifest m;
  m.format = 1;
  m.launch = "a";
  EXPECT_EQ(write_manifest(m)->find("serial"), std::string::npos)
      << "an unsigned release is written as before";
  m.serial = 42;
  const std::string written = *write_manifest(m);
  EXPECT_NE(written.find("\n  \"serial\": 42,\n"), std::string::npos) << written;
  EXPECT_EQ(read_manifest(written), m);

  EXPECT_EQ(*next_serial(std::nullopt), 1u);
  EXPECT_EQ(*next_serial(1), 2u);
  EXPECT_EQ(next_serial(18446744073709551615u).error().text(),
            "bad_manifest: serial 18446744073709551615 has no successor");

  EXPECT_EQ(signed_serial(Manifest{}).error().text(),
            "bad_manifest: signed manifest has no serial");
  EXPECT_EQ(*signed_serial(m), 42u);
}

TEST(ReleaseSerial, OnlyAnOlderSerialIsARollback) {
  struct Case {
    std::optional<std::uint64_t> accepted;
    std::uint64_t serial;
    const char* error;  // nothing: accepted
  } cases[] = {
      {std::nullopt, 1, nullptr},
      {std::nullopt, 0, nullptr},
      {5, 5, nullptr},
      {5, 6, nullptr},
      {5, 4, "bad_manifest: manifest serial 4 is older than serial 5 accepted before"},
      {18446744073709551615u, 0,
       "bad_manifest: manifest serial 0 is older than serial 18446744073709551615 accepted "
       "before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.accepted) + " " + std::to_string(c.serial));
    const Status status = refuse_rollback(c.accepted, c.serial);
    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text(), c.error);
    } else {
      EXPECT_TRUE(status) << status.error().text();
    }
  }
}

TEST(IndexSerial, KeptAsAnExtraMemberThatOlderReadersSkip) {
  TempDir dir;
  LocalIndex index;
  index.version = "1";
  index.insert("a", IndexEntry{1, 2, "ab"});
  ASSERT_TRUE(write_local_index(dir.path(), index));
  const std::string unsigned_text = read_file(dir.path() / ".norwen/index.json");
  EXPECT_EQ(unsigned_text, R"({"version":"1","files":{"a":{"size":1,"mtime":2,"sha256":"ab"}}})");

  index.serial = 7;
  ASSERT_TRUE(write_local_index(dir.path(), index));
  EXPECT_EQ(read_file(dir.path() / ".norwen/index.json"),
            R"({"version":"1","serial":7,"files":{"a":{"size":1,"mtime":2,"sha256":"ab"}}})");
  EXPECT_EQ(read_local_index(dir.path()), index);

  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> serial;
  } cases[] = {
      {"after the files", R"({"version":"1","files":{},"serial":9})", 9},
      {"twice: the first counts", R"({"version":"1","serial":3,"files":{},"serial":9})", 3},
      {"not an integer: forgotten, the index kept", R"({"version":"1","serial":"9","files":{}})",
       std::nullopt},
      {"negative", R"({"version":"1","serial":-9,"files":{}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.path() / ".norwen/index.json", c.text);
    const LocalIndex read = read_local_index(dir.path());
    EXPECT_EQ(read.version, "1");
    EXPECT_EQ(read.serial, c.serial);
  }
  // A damaged index forgets the serial along with everything else.
  write_file(dir.path() / ".norwen/index.json", R"({"version":"1","serial":9,"files":[]})");
  EXPECT_EQ(read_local_index(dir.path()), LocalIndex{});
}

}  // namespace
}  // namespace norwen
