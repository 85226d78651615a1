// The install's own layout: the bookkeeping folder, its files, and the
// temporaries' names that no release path may take.
#include "release/install_layout.h"

#include <gtest/gtest.h>

#include <string_view>

namespace norwen {
namespace {

namespace fs = std::filesystem;

TEST(InstallLayout, TemporariesAreShortAndMarkedAndReleasePathsAreToldApart) {
  EXPECT_EQ(temporary_name(0), "0.norwen-part");
  // The largest 64-bit number still gives a name of only 32 characters: 20 digits and the 12 of
  // the suffix.
  EXPECT_EQ(temporary_name(18446744073709551615u), "18446744073709551615.norwen-part");
  EXPECT_NE(temporary_name(1), temporary_name(10));
  EXPECT_EQ(index_path("/i"), fs::path("/i/.norwen/index.json"));
  EXPECT_EQ(index_temp_path("/i"), fs::path("/i/.norwen/index.json.tmp"));
  EXPECT_EQ(temporary_folder_path("/i"), fs::path("/i/.norwen/tmp"));
  // The suffix counts in any letter case and also as the whole name, but only at the very end of
  // the text, so a closing slash hides it.
  const struct {
    std::string_view path;
    bool part;
  } cases[] = {
      {"data/a.norwen-part", true}, {"a.NORWEN-Part", true},        {".norwen-part", true},
      {"data/a.norwen-par", false}, {"data/a.norwen-part/", false}, {"norwen-part", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(has_part_suffix(c.path), c.part);
  }
  // The whole name is compared, not just its beginning, and letter case is ignored.
  EXPECT_TRUE(is_bookkeeping_name(".Norwen"));
  EXPECT_FALSE(is_bookkeeping_name(".norwen2"));
}

}  // namespace
}  // namespace norwen
