// What a body read whole costs in memory while it arrives, counted by a
// global operator new of this program's own: a gzip answer that inflates
// past its cap must be refused holding little more than the cap, not the
// doubled string of a body grown by copying.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "lib/http_client.h"
#include "support/loopback_server.h"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

// Each block carries its size in front, so that delete can take it back.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_new(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  const std::size_t now = live_bytes.fetch_add(size) + size;
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  live_bytes.fetch_sub(*static_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  return counted_new(size);
}
void* operator new[](std::size_t size) {
  return counted_new(size);
}
void operator delete(void* p) noexcept {
  counted_delete(p);
}
void operator delete[](void* p) noexcept {
  counted_delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_delete(p);
}

namespace norwen::testing {
namespace {

std::string gzip(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(BodyMemory, ARefusedInflatingBodyHoldsLittleMoreThanItsCap) {
  constexpr std::size_t kCap = 16u << 20;
  LoopbackServer server;
  // 48 MiB of JSON that gzip sends as a few hundred KiB, compressed once
  // here so that the server holds only the compressed bytes.
  Response r = Response::text(200, gzip("{\"x\":\"" + std::string(48u << 20, '0') + "\"}"));
  r.headers.emplace_back("Content-Encoding", "gzip");
  server.on("/manifest.json", r);
  platform::HttpProfile profile;
  profile.limits.total = std::chrono::seconds(60);
  auto transport = platform::HttpTransport::create(profile);
  ASSERT_TRUE(transport);
  const HttpClient client(*transport);
  // Once to warm the server's own buffers (it compresses as it sends).
  ASSERT_FALSE(client.get(server.url("/manifest.json"), {}, kCap));
  const std::size_t before = live_bytes.load();
  peak_bytes.store(before);
  const auto refused = client.get(server.url("/manifest.json"), {}, kCap);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().phase, platform::HttpPhase::body);
  const std::size_t held = peak_bytes.load() - before;
  EXPECT_GE(held, kCap) << "the body was read up to its cap";
  EXPECT_LE(held, kCap + (4u << 20)) << "a body read whole held " << held << " bytes";
}

}  // namespace
}  // namespace norwen::testing
