// The files compiled into the launcher are its sources, byte for byte, after
// decompression and the build's substitutions; the page holds exactly the
// files it may serve.
#include "shell/embedded_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace norwen::shell {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string,
// which then shows up as a mismatch in the comparison.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Repeats the build's substitutions on a source file, one key after another over the whole text.
std::string substituted(std::string text) {
  const std::pair<std::string, std::string> keys[] = {
      {"@NORWEN_WEBHOST@", NORWEN_WEBHOST},
      {"@NORWEN_WEBSITE@", NORWEN_WEBSITE},
      {"@NORWEN_APP_ID@", NORWEN_APP_ID},
  };
  for (const auto& [key, value] : keys) {
    // The search resumes after the inserted value, not at its start, so a value that contained its
    // own key would not be replaced again without end.
    for (auto at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

bool is_text(std::string_view name) {
  return name.ends_with(".html") || name.ends_with(".css") || name.ends_with(".js") ||
         name.ends_with(".json") || name.ends_with(".txt");
}

// Rebuilds the expected content from the source and compares it with the decompressed bytes. The
// ASSERT leaves only this helper, so a caller's loop still goes on to its next file.
void expect_identical(const EmbeddedFile& file, const fs::path& source) {
  SCOPED_TRACE(source.string());
  std::optional<std::string> bytes = decompress(file);
  ASSERT_TRUE(bytes);
  const std::string original = read(source);
  const std::string expected = is_text(file.name) ? substituted(original) : original;
  EXPECT_EQ(bytes->size(), expected.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole files; the size check
  // above gives the first hint.
  EXPECT_TRUE(*bytes == expected);
  if (is_text(file.name)) {
    // Equality alone would miss a placeholder that substituted() does not know, because it would
    // stand unchanged on both sides. Searching for the common prefix catches it.
    EXPECT_EQ(bytes->find("@NORWEN_"), std::string::npos) << "a placeholder was left";
  }
  // Allows a little overhead for content that does not shrink: a file of 1000 bytes may be stored
  // in at most 1063.
  EXPECT_LT(file.size, file.original_size + 64) << "stored larger than it is";
}

TEST(EmbeddedPage, HoldsExactlyThePageFilesThatExist) {
  std::set<std::string> expected;
  std::stringstream names(NORWEN_PAGE_NAMES);
  for (std::string name; std::getline(names, name, ',');) {
    // A listed name with no file behind it is left out of the expected set, so it must not be
    // embedded either.
    if (fs::exists(fs::path(NORWEN_SOURCE_DIR) / "page" / name)) expected.insert(name);
  }
  std::set<std::string> embedded;
  for (const EmbeddedFile& file : page_files()) embedded.insert(std::string(file.name));
  EXPECT_EQ(embedded, expected);
  for (const EmbeddedFile& file : page_files()) {
    expect_identical(file, fs::path(NORWEN_SOURCE_DIR) / "page" / file.name);
  }
}

TEST(EmbeddedPage, MediaTypes) {
  const std::pair<std::string, std::string> types[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"styles.css", "text/css; charset=utf-8"},
      {"main.js", "text/javascript; charset=utf-8"},
      {"assets/logo.webp", "image/webp"},
      {"assets/hero.webp", "image/webp"},
      {"assets/icon.png", "image/png"},
  };
  for (const auto& [name, type] : types) {
    // A file that is not embedded is skipped here; whether it should be is settled by the set
    // comparison in the test above.
    if (const EmbeddedFile* file = find_file(page_files(), name)) {
      EXPECT_EQ(file->media_type, type) << name;
    }
  }
}

TEST(EmbeddedConfiguration, IsTheSourcesAfterSubstitution) {
  const std::pair<std::string, fs::path> sources[] = {
      {"app.json", fs::path(NORWEN_SOURCE_DIR) / "config/app.json"},
      {"permissions.json", fs::path(NORWEN_SOURCE_DIR) / "config/permissions.json"},
      {"csp.txt", fs::path(NORWEN_SOURCE_DIR) / "config/csp.txt"},
      {"bridge.js", fs::path(NORWEN_SOURCE_DIR) / "src/shell/bridge.js"},
  };
  // The loop below only looks up names it knows, so the count is what exposes an extra embedded
  // file.
  ASSERT_EQ(shell_files().size(), std::size(sources));
  for (const auto& [name, path] : sources) {
    const EmbeddedFile* file = find_file(shell_files(), name);
    ASSERT_NE(file, nullptr) << name;
    expect_identical(*file, path);
  }
}

// Each name is a near miss of a real one: empty, with a slash before or after, in other case, with
// a dot segment, or one letter short.
TEST(EmbeddedFiles, LookupIsExact) {
  for (const char* name : {"", "/app.json", "APP.JSON", "app.json/", "./app.json", "app.jso"}) {
    EXPECT_EQ(find_file(shell_files(), name), nullptr) << name;
  }
}

TEST(EmbeddedFiles, CorruptStreamsAreRefused) {
  const EmbeddedFile* real = find_file(shell_files(), "app.json");
  ASSERT_NE(real, nullptr);
  // A private copy, as the embedded bytes are const. The last case points into this string, so it
  // must outlive the table and keep its size.
  std::string damaged(reinterpret_cast<const char*>(real->data), real->size);
  // XOR with a nonzero value is sure to change the byte; for a stream of 200 bytes it is the one
  // at index 100.
  damaged[damaged.size() / 2] ^= 0x55;
  const struct {
    const char* what;
    EmbeddedFile file;
  } cases[] = {
      {"recorded size too large",
       {real->name, real->media_type, real->data, real->size, real->original_size + 1}},
      {"recorded size too small",
       {real->name, real->media_type, real->data, real->size, real->original_size - 1}},
      {"truncated stream",
       {real->name, real->media_type, real->data, real->size / 2, real->original_size}},
      {"flipped bits",
       {real->name, real->media_type, reinterpret_cast<const unsigned char*>(damaged.data()),
        damaged.size(), real->original_size}},
  };
  for (const auto& c : cases) {
    // Both a wrong recorded size and a damaged stream must give no value at all, rather than
    // partial content.
    EXPECT_EQ(decompress(c.file), std::nullopt) << c.what;
  }
}

}  // namespace
}  // namespace norwen::shell
