#include "shell/embedded_files.h"

#include <brotli/decode.h>

namespace norwen::shell {

const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view name) {
  for (const EmbeddedFile& file : files) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.original_size, '\0');
  std::size_t size = out.size();
  // A stream longer than recorded fails for lack of room, a shorter one on
  // the size check.
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(file.size, file.data, &size, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.original_size) {
    return std::nullopt;
  }
  return out;
}

}  // namespace norwen::shell
