/*
 * Converts release keys and signatures to and from base64, and checks a signature file's text
 * against the manifest bytes. Both kinds share one encoder and one strict decoder, which takes the
 * expected byte count as a template argument. Verification decodes the text first and calls the
 * supplied verifier only when that gave a full signature.
 */
#include "release/signature.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace norwen {
namespace {

// A character's position is its 6-bit value; base64_value must stay the exact inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode_base64(const unsigned char* data, std::size_t size) {
  std::string out;
  // Each started group of 3 bytes gives 4 characters: 32 bytes make 44, 64 bytes make 88.
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const std::size_t left = size - i;
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) |
                                (left > 1 ? std::uint32_t{data[i + 1]} << 8 : 0) |
                                (left > 2 ? std::uint32_t{data[i + 2]} : 0);
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(left > 1 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[group & 63] : '=');
  }
  return out;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Exactly N bytes in padded base64, blanks and line breaks around it
// allowed (a file made with `echo` ends with one). Only the one spelling
// that encode_base64 writes is taken: unused bits must be zero, so no two
// texts stand for the same bytes.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> decode_exactly(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  // 32 bytes need one '=', 64 need two; the outer % 3 turns a full last group into none.
  constexpr std::size_t kPadding = (3 - N % 3) % 3;
  // Must come before the loops: it keeps the subtraction of kPadding from wrapping and `out` from
  // being overrun.
  if (text.size() != (N + 2) / 3 * 4) return std::nullopt;
  for (std::size_t i = text.size() - kPadding; i < text.size(); ++i) {
    if (text[i] != '=') return std::nullopt;
  }
  std::array<unsigned char, N> out{};
  std::size_t written = 0;
  std::uint32_t bits = 0;
  int held = 0;
  // An '=' before the padding has no base64 value, so it is refused here.
  for (const char c : text.substr(0, text.size() - kPadding)) {
    const int value = base64_value(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out[written++] = static_cast<unsigned char>(bits >> held);
      // Drops the bits just written, so that after the loop only the unused ones remain.
      bits &= (1u << held) - 1;
    }
  }
  // For 32 bytes, 43 characters carry 258 bits; the 2 left over must be zero.
  if (written != N || bits != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string signature_address(std::string_view manifest_address) {
  return std::string(manifest_address) + std::string(kSignatureSuffix);
}

std::string encode_release_key(const ReleaseKey& key) {
  return encode_base64(key.data(), key.size());
}

std::optional<ReleaseKey> decode_release_key(std::string_view text) {
  return decode_exactly<std::tuple_size_v<ReleaseKey>>(text);
}

std::string encode_signature(const ReleaseSignature& signature) {
  return encode_base64(signature.data(), signature.size());
}

std::optional<ReleaseSignature> decode_signature(std::string_view text) {
  return decode_exactly<std::tuple_size_v<ReleaseSignature>>(text);
}

Status verify_manifest_signature(SignatureVerifier verify, const ReleaseKey& key,
                                 std::string_view manifest_bytes, std::string_view signature_text) {
  const std::optional<ReleaseSignature> signature = decode_signature(signature_text);
  if (!signature) {
    return Error(ErrorCode::bad_manifest, "manifest signature is not 64 bytes of base64");
  }
  // The verifier's false also covers a check that could not be made, so that case is refused too.
  // `verify` is called without a null test.
  if (!verify(key, manifest_bytes, *signature)) {
    return Error(ErrorCode::bad_manifest,
                 "manifest signature does not verify with the release key");
  }
  return {};
}

}  // namespace norwen
