/*
 * Checks the text form against fixed values, then uses that text to inspect GUIDs from the system
 * source.
 */
#include "platform/guid.h"

#include <gtest/gtest.h>

#include <set>

namespace platform {
namespace {

TEST(GuidTest, TextFormIsLowerCaseRegistryFormWithoutBraces) {
  const Guid guid{0x0123ABCD, 0xEF01, 0x4A2B, {0xC3, 0xD4, 0x05, 0x16, 0x27, 0x38, 0x49, 0xFA}};
  EXPECT_EQ(FormatGuid(guid), u"0123abcd-ef01-4a2b-c3d4-0516273849fa");
  EXPECT_EQ(FormatGuid(Guid{}), u"00000000-0000-0000-0000-000000000000");
}

TEST(GuidTest, SystemGuidsAreRandomVersion4) {
  std::set<std::u16string> seen;
  for (int i = 0; i < 1000; ++i) {
    Guid guid;
    Error error;
    ASSERT_TRUE(SystemGuidSource().NewGuid(&guid, &error)) << error.text;
    const std::u16string text = FormatGuid(guid);
    ASSERT_EQ(text.size(), 36u);
    // Two groups and two hyphens take 8 + 1 + 4 + 1 = 14 characters, so index 14 opens the third
    // group and 19 the fourth.
    EXPECT_EQ(text[14], u'4') << "version 4";
    EXPECT_NE(std::u16string_view(u"89ab").find(text[19]), std::u16string_view::npos)
        << "RFC 4122 variant";
    seen.insert(text);
  }
  // The set drops duplicates, so a repeated GUID would lower the count.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace platform
