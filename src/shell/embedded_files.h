// Files compiled into the program by the embed_files generator: the page and
// the shell's own configuration. Each is stored Brotli-compressed.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norwen::shell {

struct EmbeddedFile {
  std::string_view name;        // "index.html", "assets/logo.webp"
  std::string_view media_type;  // "text/html; charset=utf-8"
  const unsigned char* data;    // Brotli stream
  std::size_t size;
  std::size_t original_size;
};

// The page's files; which folder they came from is chosen at link time (the
// launcher links the page, the shell's tests link a test page).
std::span<const EmbeddedFile> page_files();
// The window's configuration files and the injected bridge script.
std::span<const EmbeddedFile> shell_files();
// The test hooks' script, test_hooks.js; only the test builds link it.
std::span<const EmbeddedFile> test_hook_files();

// The file called `name` in `files`, or null.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view name);

// The file's bytes; nothing when the stream does not decode to exactly the
// recorded size.
std::optional<std::string> decompress(const EmbeddedFile& file);

}  // namespace norwen::shell
