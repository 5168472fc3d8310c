#include "platform/path_names.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"

namespace platform {
namespace {

// Each name is checked in both forms: as UTF-8 bytes and as UTF-16.
TEST(PathNamesTest, PortableNamesFollowWindowsRules) {
  struct Case {
    std::string name;  // UTF-8
    bool portable;
    bool device;
  };
  const Case cases[] = {
      {"Program.exe", true, false},
      {"a b.c", true, false},
      {".hidden", true, false},
      {"..a", true, false},
      {"\xE3\x83\xAD\xE3\x82\xB0.trl", true, false},
      // Device names, alone, with an extension, with spaces before it, in any letter case.
      {"CON", false, true},
      {"con.txt", false, true},
      {"Nul .log", false, true},
      {"aux.tar.gz", false, true},
      {"prn", false, true},
      {"clock$", false, true},
      {"COM1", false, true},
      {"com9.log", false, true},
      {"Lpt1", false, true},
      {"LPT9.x", false, true},
      // Near misses are ordinary names.
      {"COM0", true, false},
      {"LPT10", true, false},
      {"CONX", true, false},
      {"CONFIG.json", true, false},
      {"xCON", true, false},
      {"COM\xC2\xB9", true, false},
      // Endings Windows drops.
      {"a.", false, false},
      {"a ", false, false},
      {".", false, false},
      {"..", false, false},
      {"", false, false},
      // Forbidden characters.
      {"a<b", false, false},
      {"a>b", false, false},
      {"a:b", false, false},
      {"a\"b", false, false},
      {"a/b", false, false},
      {"a\\b", false, false},
      {"a|b", false, false},
      {"a?b", false, false},
      {"a*b", false, false},
      {std::string("a\0b", 3), false, false},
      {"a\tb", false, false},
      {"a\x1f", false, false},
      {"a\x7f", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPortableFileName(std::string_view(c.name)), c.portable);
    EXPECT_EQ(IsReservedDeviceName(std::string_view(c.name)), c.device);
    const std::optional<std::u16string> wide = Utf8ToUtf16(c.name);
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(IsPortableFileName(std::u16string_view(*wide)), c.portable);
    EXPECT_EQ(IsReservedDeviceName(std::u16string_view(*wide)), c.device);
  }
  // A UTF-16 unit whose low byte is a forbidden ASCII character is an ordinary letter.
  EXPECT_TRUE(IsPortableFileName(u"\u013a\u012a"));  // low bytes ':' and '*'
  EXPECT_FALSE(IsReservedDeviceName(u"C\u014fN"));
}

}  // namespace
}  // namespace platform
