// Every reader of outside JSON (the manifest, the local index, the server
// status) refuses documents nested deeper than kMaxJsonDepth, and reads them
// up to it. The cases run on a thread with a small stack, so a reader that
// recurses once per level crashes here rather than in a player's hands.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json_limits.h"
#include "base/json_pass_through.h"
#include "release/manifest.h"
#include "support/small_stack.h"
#include "updater/local_index.h"

namespace norwen {
namespace {

enum class Shape { arrays, objects };

// `levels` arrays or objects, one inside the other, the innermost empty;
// without the closing brackets when `closed` is false.
std::string nest(std::size_t levels, Shape shape, bool closed) {
  const bool arrays = shape == Shape::arrays;
  std::string text;
  for (std::size_t i = 1; i < levels; ++i) text += arrays ? "[" : "{\"k\":";
  text += arrays ? '[' : '{';
  if (closed) text.append(levels, arrays ? ']' : '}');
  return text;
}

// A nest of `levels` in total, the reader's own top-level object included,
// held by a member the reader does not know.
std::string manifest_with(const std::string& inner) {
  return R"({"format":1,"version":"1","launch":"g","files":[],"x":)" + inner + "}";
}
std::string index_with(const std::string& inner) {
  return R"({"version":"1","files":{},"x":)" + inner + "}";
}

struct Reader {
  const char* name;
  // Wraps a nest of `levels - 1` into a document of `levels` levels; the
  // status document is the nest itself.
  std::function<std::string(std::size_t, Shape, bool)> document;
  std::function<bool(const std::string&)> reads;
};

const Reader kReaders[] = {
    {"manifest",
     [](std::size_t levels, Shape shape, bool closed) {
       return manifest_with(nest(levels - 1, shape, closed));
     },
     [](const std::string& text) { return read_manifest(text).has_value(); }},
    {"index",
     [](std::size_t levels, Shape shape, bool closed) {
       return index_with(nest(levels - 1, shape, closed));
     },
     [](const std::string& text) { return parse_local_index(text).version == "1"; }},
    {"status",
     [](std::size_t levels, Shape shape, bool closed) { return nest(levels, shape, closed); },
     [](const std::string& text) { return compact_json(text).has_value(); }},
};

TEST(JsonNesting, NestHelperCountsLevels) {
  EXPECT_EQ(nest(3, Shape::arrays, true), "[[[]]]");
  EXPECT_EQ(nest(3, Shape::arrays, false), "[[[");
  EXPECT_EQ(nest(3, Shape::objects, true), R"({"k":{"k":{}}})");
  EXPECT_EQ(nest(3, Shape::objects, false), R"({"k":{"k":{)");
  EXPECT_EQ(manifest_with(nest(1, Shape::arrays, true)),
            R"({"format":1,"version":"1","launch":"g","files":[],"x":[]})");
}

TEST(JsonNesting, ReadUpToTheLimitAndRefusedPastIt) {
  struct Case {
    std::size_t levels;
    bool closed;
    bool reads;
  };
  const Case cases[] = {
      {2, true, true},
      {kMaxJsonDepth, true, true},
      {kMaxJsonDepth, false, false},
      {kMaxJsonDepth + 1, true, false},
      {kMaxJsonDepth + 1, false, false},
      // What crashed the launcher: half a million levels, closed or not.
      {500'000, true, false},
      {500'000, false, false},
  };
  testing::run_on_small_stack([&] {
    for (const Reader& reader : kReaders) {
      for (const Shape shape : {Shape::arrays, Shape::objects}) {
        for (const Case& c : cases) {
          SCOPED_TRACE(std::string(reader.name) +
                       (shape == Shape::arrays ? " arrays " : " objects ") +
                       std::to_string(c.levels) + (c.closed ? " closed" : " unclosed"));
          EXPECT_EQ(reader.reads(reader.document(c.levels, shape, c.closed)), c.reads);
        }
      }
    }
  });
}

}  // namespace
}  // namespace norwen
