/*
 * Adapts libFuzzer's entry point to the decoder comparison, passing its result through.
 */
#include <cstddef>
#include <cstdint>

int fuzz_zstd_decoder(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_zstd_decoder(data, size);
}
