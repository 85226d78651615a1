/*
 * Checks the patch list of a manifest from JSON text to validated records and back to text. The
 * cases are built around a single 1000-byte file, so a patch is valid only if it leads to that
 * file's content and is smaller than it. A missing, repeated or wrongly typed member must make
 * read_manifest fail; bad digests, sizes and pairs are read first and then refused by
 * validate_manifest. Further tests fix which member goes into which field, the order of the rules
 * and the written form.
 */
#include "release/patch_list.h"

#include <gtest/gtest.h>

#include <string>

#include "release/manifest.h"
#include "release/manifest_writer.h"

namespace norwen {
namespace {

// Only kNew is the content of a file in document(). kOld and kOther can serve as bases, which need
// not be files of the release, but kOther as a target is refused.
const std::string kOld(64, 'a');
const std::string kNew(64, 'b');
const std::string kObject(64, 'c');
const std::string kOther(64, 'd');

// A manifest of one 1000-byte file of content kNew, with `patches` as the
// value of its "patches" member (nothing when empty).
std::string document(const std::string& patches) {
  std::string text = R"({"format": 1, "version": "2", "launch": "bin/game", "files": [)"
                     R"({"path": "bin/game", "size": 1000, "sha256": ")" +
                     kNew + "\"}]";
  if (!patches.empty()) text += R"(, "patches": )" + patches;
  return text + "}";
}

// size is text so that a case can write -1, 4.0 or a quoted "40", which an integer parameter could
// not express. more follows the size inside the same object and has to begin with a comma; passing
// a second "size" there gives the duplicate member.
std::string patch(const std::string& base, const std::string& target, const std::string& object,
                  const std::string& size, const std::string& more = "") {
  return R"({"base": ")" + base + R"(", "target": ")" + target + R"(", "sha256": ")" + object +
         R"(", "size": )" + size + more + "}";
}

TEST(PatchList, ReadingAndRules) {
  // A valid patch, also used as the first entry where the fault sits in the second, so that the
  // message must say patches[1].
  const std::string one = patch(kOld, kNew, kObject, "40");
  // Sizes are tried at both ends: 0 is refused, 999 passes and 1000, the size of the target, is
  // refused. Digests compare without regard to case: a base of 64 B is the same content as kNew,
  // and a base of 64 A repeats the pair of patches[0] although its object and size differ.
  const struct Case {
    const char* name;
    std::string text;
    bool reads;
    // Entries read, counted before validation, so a list that breaks a rule still has its full
    // count. Rows that do not read give 0, which is not compared.
    std::size_t patches;
    std::string error;  // of validate_manifest; empty: valid
  } cases[] = {
      {"no member", document(""), true, 0, ""},
      {"an empty list", document("[]"), true, 0, ""},
      {"one patch", document("[" + one + "]"), true, 1, ""},
      {"two bases for one target",
       document("[" + one + ", " + patch(kOther, kNew, kObject, "41") + "]"), true, 2, ""},
      {"upper-case digests",
       document("[" + patch(std::string(64, 'A'), std::string(64, 'B'), kObject, "999") + "]"),
       true, 1, ""},
      {"members in another order",
       document(R"([{"size": 40, "sha256": ")" + kObject + R"(", "target": ")" + kNew +
                R"(", "base": ")" + kOld + R"("}])"),
       true, 1, ""},
      {"a member this launcher does not know",
       document("[" + patch(kOld, kNew, kObject, "40", R"(, "codec": {"x": [1]})") + "]"), true, 1,
       ""},
      {"a base that is no digest", document("[" + patch("abc", kNew, kObject, "40") + "]"), true, 1,
       "bad_manifest: patches[0]: base is not 64 hex digits"},
      {"a target that is no digest",
       document("[" + patch(kOld, std::string(64, 'g'), kObject, "40") + "]"), true, 1,
       "bad_manifest: patches[0]: target is not 64 hex digits"},
      {"an object digest that is no digest", document("[" + patch(kOld, kNew, "", "40") + "]"),
       true, 1, "bad_manifest: patches[0]: sha256 is not 64 hex digits"},
      {"base and target the same content",
       document("[" + patch(std::string(64, 'B'), kNew, kObject, "40") + "]"), true, 1,
       "bad_manifest: patches[0]: base and target are the same content"},
      {"a target that is no file",
       document("[" + one + ", " + patch(kOld, kOther, kObject, "40") + "]"), true, 2,
       "bad_manifest: patches[1]: target " + kOther + " is no file of the release"},
      {"an empty patch", document("[" + patch(kOld, kNew, kObject, "0") + "]"), true, 1,
       "bad_manifest: patches[0]: size is 0"},
      {"as large as its target", document("[" + patch(kOld, kNew, kObject, "1000") + "]"), true, 1,
       "bad_manifest: patches[0]: size 1000 is not below the target's size 1000"},
      {"the same two contents twice",
       document("[" + one + ", " + patch(std::string(64, 'A'), kNew, kOther, "30") + "]"), true, 2,
       "bad_manifest: patches[1]: the same base and target as patches[0]"},
      {"not a list", document("{}"), false, 0, ""},
      {"null", document("null"), false, 0, ""},
      {"a list of strings", document(R"(["x"])"), false, 0, ""},
      {"without its size",
       document(R"([{"base": ")" + kOld + R"(", "target": ")" + kNew + R"(", "sha256": ")" +
                kObject + R"("}])"),
       false, 0, ""},
      {"without its base",
       document(R"([{"target": ")" + kNew + R"(", "sha256": ")" + kObject + R"(", "size": 4}])"),
       false, 0, ""},
      {"a size that is a string", document("[" + patch(kOld, kNew, kObject, "\"40\"") + "]"), false,
       0, ""},
      {"a negative size", document("[" + patch(kOld, kNew, kObject, "-1") + "]"), false, 0, ""},
      {"a size with a fraction", document("[" + patch(kOld, kNew, kObject, "4.0") + "]"), false, 0,
       ""},
      {"a null digest",
       document(R"([{"base": null, "target": ")" + kNew + R"(", "sha256": ")" + kObject +
                R"(", "size": 4}])"),
       false, 0, ""},
      {"a member given twice",
       document("[" + patch(kOld, kNew, kObject, "40", R"(, "size": 40)") + "]"), false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Manifest> m = read_manifest(c.text);
    ASSERT_EQ(m.has_value(), c.reads);
    // Nothing was read, as the row expects, so there is no list to count or validate.
    if (!m) continue;
    EXPECT_EQ(m->patches.size(), c.patches);
    const Status valid = validate_manifest(*m);
    EXPECT_EQ(valid ? "" : valid.error().text(), c.error);
  }
}

TEST(PatchList, ReadsEveryMember) {
  const auto m = read_manifest(document("[" + patch(kOld, kNew, kObject, "40") + "]"));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->patches.size(), 1u);
  // The three digests have the same type, so mixing them up would still compile; a different
  // letter for each makes a swap fail here.
  EXPECT_EQ(m->patches[0], (FilePatch{kOld, kNew, kObject, 40}));
}

// The patch rules come after the others: a release broken otherwise says so
// first.
TEST(PatchList, RulesAfterTheOthers) {
  // The size of 0 breaks a patch rule. On its own it would be reported as such, so the path error
  // expected below shows which check comes first.
  std::string text = document("[" + patch(kOld, kNew, kObject, "0") + "]");
  // The search text includes the "size" that follows the path, because "bin/game" also stands
  // earlier as the launch value, which must stay as it is. 8 is the length of bin/game.
  text.replace(text.find("bin/game\", \"size\""), 8, "../game");
  const auto m = read_manifest(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(validate_manifest(*m).error().text(), "bad_manifest: invalid path \"../game\"");
}

TEST(PatchList, WrittenAndReadBack) {
  Manifest m;
  m.format = 1;
  m.version = "2";
  m.launch = "a";
  // 5000 bytes leave room for patches of 1200 and 1300, so the manifest read back also passes
  // validation.
  m.files = {{"a", 5000, kNew}};
  m.patches = {{kOld, kNew, kObject, 1200}, {kOther, kNew, kObject, 1300}};
  const auto text = write_manifest(m);
  ASSERT_TRUE(text);
  // Fixes the order of the members and one patch per line. The comma before the last line feed
  // needs a second patch to follow.
  EXPECT_NE(text->find("\"patches\": [\n    {\"base\": \"" + kOld + "\", \"target\": \"" + kNew +
                       "\", \"sha256\": \"" + kObject + "\", \"size\": 1200},\n"),
            std::string::npos);
  const std::optional<Manifest> back = read_manifest(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(validate_manifest(*back));

  // An empty list is left out altogether, not written as []. No other text in this manifest
  // contains the word, so searching for it is enough.
  m.patches.clear();
  const auto plain = write_manifest(m);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find("patches"), std::string::npos);
  // The writer itself refuses a base it cannot put into JSON text, and names the member, without
  // validate_manifest being called.
  m.patches = {{std::string("\xff", 1), kNew, kObject, 1}};
  EXPECT_EQ(write_manifest(m).error().text(), "bad_manifest: patches base is not UTF-8 text");
}

}  // namespace
}  // namespace norwen
