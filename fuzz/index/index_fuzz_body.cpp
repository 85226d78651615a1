// The local index reader on arbitrary bytes, for the sanitizers to watch: it
// reads a damaged file as the empty index and never fails.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/local_index.h"

int fuzz_index(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const norwen::LocalIndex index = norwen::parse_local_index(text);
  for (const auto& [path, entry] : index.files) (void)index.find(path);
  return 0;
}
