/*
 * Feeds manifests with pack lists, put together as JSON text, through reading, validation, writing
 * and layout. The text is nested from the inside out: a list of digests goes into a pack, and
 * packs go into a document with four fixed files. Faults of JSON shape must already fail in
 * read_manifest, while well-formed lists that break a rule are read and then refused by
 * validate_manifest with one exact message. The last test takes a valid list through the writer
 * and back before it asks for the layout.
 */
#include "release/pack_list.h"

#include <gtest/gtest.h>

#include <string>

#include "release/manifest.h"
#include "release/manifest_writer.h"

namespace norwen {
namespace {

// A digest is 64 hex digits, so one repeated letter gives a valid one that is easy to tell apart
// in a message. Packs default to a digest of f, which belongs to none of the files.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');
const std::string kE(64, 'e');  // the empty file's

// Three files of 100, 200 and 300 bytes (a, b, c), an empty one (e), and
// `packs` as the document's "packs" member (nothing when empty).
std::string document(const std::string& packs, const std::string& more_files = "") {
  // more_files lands directly behind the entry of e, inside the list, so it has to start with a
  // comma. packs is inserted as it stands, which lets a case pass null or an object where a list
  // belongs.
  std::string text = R"({"format": 1, "version": "2", "launch": "bin/game", "files": [)"
                     R"({"path": "a", "size": 100, "sha256": ")" +
                     kA + R"("}, {"path": "b", "size": 200, "sha256": ")" + kB +
                     R"("}, {"path": "c", "size": 300, "sha256": ")" + kC +
                     R"("}, {"path": "e", "size": 0, "sha256": ")" + kE + "\"}" + more_files + "]";
  if (!packs.empty()) text += R"(, "packs": )" + packs;
  return text + "}";
}

// A pack of `members` in `frames`, `size` bytes.
std::string pack(std::uint64_t size, const std::string& frames, const std::string& members,
                 const std::string& sha256 = std::string(64, 'f')) {
  // frames and members are raw JSON, not numbers and strings, so that a case can hand in a frame
  // of three numbers or a negative size. A frame is written [bytes, members]: [[60, 1], [130, 1]]
  // is one member in 60 bytes, then one in 130.
  return R"({"sha256": ")" + sha256 + R"(", "size": )" + std::to_string(size) + R"(, "frames": )" +
         frames + R"(, "members": )" + members + "}";
}

std::string list(std::initializer_list<std::string> digests) {
  std::string out = "[";
  // out holds only the bracket before the first digest, so its size of 1 tells when no comma is
  // due. An empty list comes out as [].
  for (const std::string& d : digests) out += (out.size() > 1 ? ", \"" : "\"") + d + "\"";
  return out + "]";
}

TEST(PackList, ReadingAndRules) {
  // Files a and b, 100 and 200 bytes: the 300 bytes of members that the frame size cases count
  // with.
  const std::string ab = list({kA, kB});
  // Most rows break one rule and keep the others, so that the expected message is the one
  // reported. For members of 300 bytes a frame of 366 passes and one of 367 does not, which fixes
  // the limit from both sides. Where substr(1) is used, it drops the pack's opening brace so that
  // another member can be put in front; the duplicate "packs" is inserted just before the
  // document's closing brace.
  const struct Case {
    const char* name;
    std::string text;
    // False when read_manifest must return nothing; error is then not looked at.
    bool reads;
    std::string error;  // of validate_manifest; empty: valid
  } cases[] = {
      {"no packs", document(""), true, ""},
      {"an empty list", document("[]"), true, ""},
      {"one frame of two members", document("[" + pack(90, "[[90, 2]]", ab) + "]"), true, ""},
      {"two frames", document("[" + pack(190, "[[60, 1], [130, 1]]", ab) + "]"), true, ""},
      {"two packs",
       document("[" + pack(60, "[[60, 1]]", list({kA})) + ", " +
                pack(500, "[[200, 2]]", list({kB, kC}), kB) + "]"),
       true, "bad_manifest: frames of pack 1 add up to 200 bytes, not 500"},
      {"an unknown member of a pack is skipped",
       document(std::string("[") + R"({"later": [1, {"x": null}], )" +
                pack(90, "[[90, 2]]", ab).substr(1) + "]"),
       true, ""},
      {"a member in upper case names the file",
       document("[" + pack(90, "[[90, 2]]", list({std::string(64, 'A'), kB})) + "]"), true, ""},
      {"the pack's digest is no digest", document("[" + pack(90, "[[90, 2]]", ab, "xyz") + "]"),
       true, "bad_manifest: invalid sha256 for pack 0"},
      {"a member's digest is no digest",
       document("[" + pack(90, "[[90, 2]]", list({kA, "b"})) + "]"), true,
       "bad_manifest: invalid member sha256 in pack 0"},
      {"no members", document("[" + pack(90, "[[90, 2]]", "[]") + "]"), true,
       "bad_manifest: pack 0 has no members"},
      {"a member that is no file",
       document("[" + pack(90, "[[90, 2]]", list({kA, std::string(64, '9')})) + "]"), true,
       "bad_manifest: pack 0 member " + std::string(64, '9') + " is no file of the release"},
      {"an empty member", document("[" + pack(90, "[[90, 2]]", list({kA, kE})) + "]"), true,
       "bad_manifest: pack 0 member " + kE + " is empty"},
      {"files of one content with two sizes",
       document("[" + pack(90, "[[90, 2]]", ab) + "]",
                R"(, {"path": "b2", "size": 201, "sha256": ")" + kB + "\"}"),
       true, "bad_manifest: files of pack 0 member " + kB + " disagree on its size"},
      {"one member twice in a pack", document("[" + pack(90, "[[90, 2]]", list({kA, kA})) + "]"),
       true, "bad_manifest: pack 0 member " + kA + " is packed twice"},
      {"one member in two packs",
       document("[" + pack(60, "[[60, 1]]", list({kA})) + ", " +
                pack(60, "[[60, 1]]", list({kA}), kB) + "]"),
       true, "bad_manifest: pack 1 member " + kA + " is packed twice"},
      {"no frames", document("[" + pack(90, "[]", ab) + "]"), true,
       "bad_manifest: pack 0 has no frames"},
      {"a frame of no members", document("[" + pack(90, "[[0, 0], [90, 2]]", ab) + "]"), true,
       "bad_manifest: frame 0 of pack 0 holds no members"},
      {"an empty frame", document("[" + pack(90, "[[90, 1], [0, 1]]", ab) + "]"), true,
       "bad_manifest: frame 1 of pack 0 is empty"},
      {"frames of more members than the pack has",
       document("[" + pack(90, "[[45, 1], [45, 2]]", ab) + "]"), true,
       "bad_manifest: frames of pack 0 hold more than its 2 members"},
      {"frames of fewer members", document("[" + pack(90, "[[90, 1]]", ab) + "]"), true,
       "bad_manifest: frames of pack 0 hold 1 members, not 2"},
      {"a frame larger than its members can take",
       document("[" + pack(367, "[[367, 2]]", ab) + "]"), true,
       "bad_manifest: frame 0 of pack 0 is 367 bytes, more than its 300 bytes of members "
       "can take"},
      {"a frame as large as its members can take",
       document("[" + pack(366, "[[366, 2]]", ab) + "]"), true, ""},
      {"frames that do not add up to the size", document("[" + pack(91, "[[90, 2]]", ab) + "]"),
       true, "bad_manifest: frames of pack 0 add up to 90 bytes, not 91"},
      {"not a list", document(pack(90, "[[90, 2]]", ab)), false, ""},
      {"null", document("null"), false, ""},
      {"a pack without members",
       document(R"([{"sha256": ")" + kA + R"(", "size": 1, "frames": []}])"), false, ""},
      {"a frame of three numbers", document("[" + pack(90, "[[90, 2, 0]]", ab) + "]"), false, ""},
      {"a frame of one number", document("[" + pack(90, "[[90]]", ab) + "]"), false, ""},
      {"a negative frame size", document("[" + pack(90, "[[-90, 2]]", ab) + "]"), false, ""},
      {"a member that is a number", document("[" + pack(90, "[[90, 2]]", "[1, 2]") + "]"), false,
       ""},
      {"a size given twice",
       document(std::string("[") + R"({"size": 90, )" + pack(90, "[[90, 2]]", ab).substr(1) + "]"),
       false, ""},
      {"packs given twice", document("[]").insert(document("[]").size() - 1, R"(, "packs": [])"),
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Manifest> m = read_manifest(c.text);
    ASSERT_EQ(m.has_value(), c.reads);
    // A text that was rightly refused leaves no manifest to validate.
    if (!m) continue;
    const Status valid = validate_manifest(*m);
    EXPECT_EQ(valid ? "" : valid.error().text(), c.error);
  }
}

TEST(PackList, WrittenReadBackAndLaidOut) {
  // The members are listed as c, a, b, unlike the files, so a layout that followed the order of
  // the files would show up. The frames hold one and two members and add up to 60 + 130 = 190, the
  // size of the pack.
  const std::optional<Manifest> read =
      read_manifest(document("[" + pack(190, "[[60, 1], [130, 2]]", list({kC, kA, kB})) + "]"));
  ASSERT_TRUE(read);
  // The layout below is asked for a list that has passed the rules: its members name files and its
  // frames cover the members.
  ASSERT_TRUE(validate_manifest(*read));
  const auto text = write_manifest(*read);
  ASSERT_TRUE(text);
  const std::optional<Manifest> back = read_manifest(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *read);
  ASSERT_EQ(back->packs.size(), 1u);
  const PackLayout layout = pack_layout(*back, back->packs[0]);
  // Sizes come from the files with the same digests, in member order: c is 300, a is 100, b is
  // 200.
  EXPECT_EQ(layout.member_sizes, (std::vector<std::uint64_t>{300, 100, 200}));
  // Running sums of the frame sizes: 0, 0 + 60, 60 + 130. There is one entry more than frames, so
  // frame i spans offsets i to i + 1 and the last entry is the pack's size.
  EXPECT_EQ(layout.frame_offsets, (std::vector<std::uint64_t>{0, 60, 190}));
  // The same scheme for members: frame 0 holds member 0, frame 1 holds members 1 and 2, and the
  // closing 3 is the member count.
  EXPECT_EQ(layout.frame_first, (std::vector<std::size_t>{0, 1, 3}));
}

}  // namespace
}  // namespace norwen
