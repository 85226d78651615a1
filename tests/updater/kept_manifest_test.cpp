// The kept manifest's record and the change that writes it: what reads back,
// what is refused, and that nothing half-made is ever used.
#include "updater/kept_manifest.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/sha256_hex.h"
#include "support/test_support.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kSha = testing::sha256_hex("x");

TEST(KeptManifestRecord, ReadsBackWhatWasWritten) {
  // Two extremes of a record: `full` has both validators and a signature digest, while `bare`
  // leaves out the etag and the signature digest and has size 0, so absent members and a zero size
  // must survive the trip too.
  KeptManifestRecord full{"http://h/windows/manifest.json",
                          {"W/\"6b3-1391\"", "Sat, 02 Jan 2027 12:05:17 GMT"},
                          48233,
                          kSha,
                          kSha};
  KeptManifestRecord bare{
      "http://h/m", {std::nullopt, "Sat, 02 Jan 2027 12:05:17 GMT"}, 0, kSha, std::nullopt};
  for (const KeptManifestRecord& r : {full, bare}) {
    // The parse result is an optional, so a record that fails to parse compares unequal to `r`
    // instead of being dereferenced.
    EXPECT_EQ(parse_kept_record(encode_kept_record(r)), r) << encode_kept_record(r);
  }
  // Absent members are left out of the text, not written as null, and the rest come in a fixed
  // order.
  EXPECT_EQ(encode_kept_record(bare),
            R"({"address":"http://h/m","last_modified":"Sat, 02 Jan 2027 12:05:17 GMT","size":0,)"
            R"("sha256":")" +
                kSha + R"("})");
  // A validator that is not UTF-8 is spoiled rather than sent back changed
  // by a round trip that would look faithful.
  KeptManifestRecord odd = bare;
  odd.validators.etag = "\"\xff\"";
  // The byte 0xFF occurs nowhere in valid UTF-8. The record must still encode and parse, since the
  // result is dereferenced here; only the etag comes back different, so it can no longer match the
  // server's.
  EXPECT_NE(parse_kept_record(encode_kept_record(odd))->validators.etag, odd.validators.etag);
}

TEST(KeptManifestRecord, AnythingElseIsNoRecord) {
  const std::string sha = "\"sha256\":\"" + kSha + "\"";
  // The texts cover the wrong top level, missing members, sizes that are negative, fractional or
  // quoted, optional members of the wrong type, text after the object, and validators holding
  // control characters. The escaped "\r\n" decodes to a real line break, which in a request header
  // would begin another header line.
  const char* cases[] = {
      "",
      "[]",
      "{\"address\":\"a\",\"size\":1}",
      "{\"size\":1,\"sha256\":\"s\"}",
      "{\"address\":\"a\",\"size\":-1,\"sha256\":\"s\"}",
      "{\"address\":\"a\",\"size\":1.5,\"sha256\":\"s\"}",
      "{\"address\":\"a\",\"size\":\"1\",\"sha256\":\"s\"}",
      "{\"address\":\"a\",\"size\":1,\"sha256\":\"s\",\"etag\":7}",
      "{\"address\":\"a\",\"size\":1,\"sha256\":\"s\",\"signature_sha256\":null}",
      "{\"address\":\"a\",\"size\":1,\"sha256\":\"s\"} trailing",
      "{\"address\":\"a\",\"size\":1,\"sha256\":\"s\",\"etag\":\"\\\"1\\\"\\r\\nX: y\"}",
      "{\"address\":\"a\",\"size\":1,\"sha256\":\"s\",\"last_modified\":\"\\u0000\"}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_kept_record(text), std::nullopt);
  }
}

class KeptManifestChangeTest : public ::testing::Test {
 protected:
  // The bookkeeping folder must exist, as directory_iterator throws otherwise; each caller has
  // staged a change first, which creates it. The names are sorted because the iteration order is
  // unspecified.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(install_ / ".norwen")) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Declared before `install_`, which is initialised from its path; members are initialised in
  // declaration order.
  TempDir tmp_;
  const fs::path install_ = tmp_.path() / "install";
  const ManifestValidators etag_{"\"1\"", std::nullopt};
};

TEST_F(KeptManifestChangeTest, StagedFilesLandOnlyOnCommit) {
  {
    // Never committed: leaving the scope destroys the change, which must take its temporary files
    // with it.
    KeptManifestChange dropped =
        KeptManifestChange::replace(install_, "http://h/m", etag_, "manifest", "signature");
    // Only the manifest and its signature are staged here. The validators record has no temporary
    // yet; it appears with the commit.
    EXPECT_EQ(names(), (std::vector<std::string>{"manifest.json.sig.tmp", "manifest.json.tmp"}));
  }
  EXPECT_TRUE(names().empty());

  KeptManifestChange change =
      KeptManifestChange::replace(install_, "http://h/m", etag_, "manifest", "signature");
  change.commit();
  EXPECT_EQ(names(), (std::vector<std::string>{"manifest-validators.json", "manifest.json",
                                               "manifest.json.sig"}));
  const std::optional<KeptManifestRecord> record = read_kept_record(install_);
  ASSERT_TRUE(record);
  // The last argument says whether a signature is required: with true, a kept copy without one is
  // no copy at all, as the end of this test shows.
  const std::optional<KeptManifest> kept = read_kept_manifest(install_, *record, true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->bytes.view(), "manifest");
  EXPECT_EQ(kept->signature, "signature");

  // An unsigned one in its place leaves no stale signature behind.
  KeptManifestChange unsigned_one =
      KeptManifestChange::replace(install_, "http://h/m", etag_, "other", std::nullopt);
  unsigned_one.commit();
  EXPECT_EQ(names(), (std::vector<std::string>{"manifest-validators.json", "manifest.json"}));
  EXPECT_FALSE(read_kept_manifest(install_, *read_kept_record(install_), true));
  EXPECT_TRUE(read_kept_manifest(install_, *read_kept_record(install_), false));
}

TEST_F(KeptManifestChangeTest, ACopyThatCannotBeWrittenIsDroppedWhole) {
  KeptManifestChange first =
      KeptManifestChange::replace(install_, "http://h/m", etag_, "manifest", std::nullopt);
  first.commit();
  // Something else now stands where the signature goes: the rename fails.
  fs::create_directories(kept_signature_path(install_) / "in the way");
  KeptManifestChange second =
      KeptManifestChange::replace(install_, "http://h/m", etag_, "newer", "signature");
  second.commit();
  // The failed commit also gives up the copy that `first` had kept. The record and manifest.json
  // are both gone, so no mix of old and new files can be read; only the blocking folder remains.
  EXPECT_FALSE(read_kept_record(install_));
  EXPECT_EQ(names(), std::vector<std::string>{"manifest.json.sig"});
}

TEST_F(KeptManifestChangeTest, NoValidatorsMeansNothingKept) {
  KeptManifestChange kept =
      KeptManifestChange::replace(install_, "http://h/m", etag_, "manifest", std::nullopt);
  kept.commit();
  // With neither an etag nor a date, the server could not be asked whether the copy is still
  // current. Such a change therefore only removes what was kept, and does so at commit.
  KeptManifestChange none =
      KeptManifestChange::replace(install_, "http://h/m", {}, "manifest", std::nullopt);
  EXPECT_TRUE(read_kept_record(install_)) << "dropped only once the check commits";
  none.commit();
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace norwen
