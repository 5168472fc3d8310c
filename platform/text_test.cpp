/*
 * Checks the conversions, trimming and comparison against tables of inputs and expected results.
 * SCOPED_TRACE names the row at fault, and the EXPECT checks let the remaining rows run after a
 * failure. Malformed text is spelled out in single code units or byte escapes, so that the exact
 * broken sequence reaches the function.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(TextTest, Utf16ToUtf8ConvertsEveryEncodedLengthAndRejectsUnpairedSurrogates) {
  struct Case {
    const char* name;
    std::u16string input;
    std::optional<std::string> expected;
  };
  // The two rows with a high surrogate after "a" fail for different reasons: one is followed by a
  // unit that is no low surrogate, the other by the end of the text.
  const Case cases[] = {
      {"empty", u"", std::string()},
      {"ascii", u"R,1,2", std::string("R,1,2")},
      {"two bytes", u"\u00e9", std::string("\xC3\xA9")},
      {"three bytes", u"\u30ed\u30b0", std::string("\xE3\x83\xAD\xE3\x82\xB0")},
      {"surrogate pair", u"\U0001F40E", std::string("\xF0\x9F\x90\x8E")},
      {"lone high", std::u16string{u'a', char16_t(0xD83D), u'b'}, std::nullopt},
      {"lone low", std::u16string{char16_t(0xDC0E)}, std::nullopt},
      {"high at end", std::u16string{u'a', char16_t(0xD83D)}, std::nullopt},
      {"reversed pair", std::u16string{char16_t(0xDC0E), char16_t(0xD83D)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16ToUtf8(c.input), c.expected);
  }
}

TEST(TextTest, AppendLeavesOutputUntouchedOnInvalidInput) {
  std::string out = "kept";
  // The valid "x" comes first so that something has already been appended when the surrogate
  // fails; this tests the rollback and not just an early refusal.
  EXPECT_FALSE(AppendUtf16AsUtf8(std::u16string{u'x', char16_t(0xD800)}, out));
  EXPECT_EQ(out, "kept");
}

TEST(TextTest, Utf8ToUtf16AcceptsValidAndRejectsMalformedSequences) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::u16string> expected;
  };
  // The malformed rows reach different checks. E0 80 AF decodes to 0x2F and is overlong, ED A0 80
  // decodes to 0xD800, F4 90 80 80 decodes to 0x110000, and F8 matches no lead byte pattern.
  const Case cases[] = {
      {"ascii", "abc", u"abc"},
      {"japanese", "\xE3\x83\xAD", u"\u30ed"},
      {"four bytes", "\xF0\x9F\x90\x8E", u"\U0001F40E"},
      {"overlong slash", "\xC0\xAF", std::nullopt},
      {"overlong three", "\xE0\x80\xAF", std::nullopt},
      {"encoded surrogate", "\xED\xA0\x80", std::nullopt},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
      {"truncated", "\xE3\x83", std::nullopt},
      {"bad continuation", "\xE3\x41\x41", std::nullopt},
      {"lone continuation", "\x80", std::nullopt},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToUtf16(c.input), c.expected);
  }
}

TEST(TextTest, NarrowToSingleBytesKeepsUnitsUpToFfAndRefusesAnyAbove) {
  struct Case {
    const char* name;
    std::u16string input;
    std::optional<std::string> expected;
  };
  // The row with a nul gives its length of 3, since a string built from the bare literal would end
  // at the nul.
  const Case cases[] = {
      {"empty", u"", std::string()},
      {"ascii with tab", u"x.log\t12", std::string("x.log\t12")},
      {"latin-1 and nul", std::u16string{u'\u00e9', u'\0', u'\u00ff'},
       std::string("\xE9\0\xFF", 3)},
      {"U+0100", u"a\u0100", std::nullopt},
      {"japanese", u"\u30ed\u30b0.log", std::nullopt},
      {"surrogate pair", u"\U0001F40E", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto narrow = NarrowToSingleBytes(c.input);
    EXPECT_EQ(narrow, c.expected);
    // A refused input has no bytes to widen, so the round trip is checked only for accepted ones.
    if (narrow) {
      EXPECT_EQ(WidenAscii(*narrow), c.input);
    }
  }
}

TEST(TextTest, TrimsOnlySpacesTabsCrAndLf) {
  struct Case {
    std::string_view input;
    std::string_view trailing;
    std::string_view both;
  };
  // Vertical tab and form feed are white space to isspace but must survive here, and so must an
  // embedded nul, whose row therefore gives explicit lengths.
  const Case cases[] = {
      {"", "", ""},
      {" \t\r\n", "", ""},
      {"token\r\n", "token", "token"},
      {"\t a b \t", "\t a b", "a b"},
      {"a\v\f", "a\v\f", "a\v\f"},  // only the four characters count
      {std::string_view("a\0 ", 3), std::string_view("a\0", 2), std::string_view("a\0", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(TrimTrailingWhiteSpace(c.input), c.trailing);
    EXPECT_EQ(TrimWhiteSpace(c.input), c.both);
  }
}

TEST(TextTest, CaseFreeComparisonFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // "@" and "`", like "[" and "{", differ by 0x20 just as the two cases of a letter do, so folding
  // by that bit alone would wrongly make them equal.
  const Case cases[] = {
      {"", "", true},
      {"ba7816BF", "BA7816bf", true},
      {"abc", "abcd", false},
      {"@[`{", "`{@[", false},  // neighbours of the letter ranges do not fold
      {"\xC3\xA9", "\xC3\x89", false},  // e and E with acute: bytes above ASCII stay as they are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal);
    // Runs the same rows through the UTF-16 overload, with each byte widened to one unit.
    EXPECT_EQ(EqualsIgnoringAsciiCase(WidenAscii(c.a), WidenAscii(c.b)), c.equal);
  }
  // These two units also differ by 0x20, yet lie outside ASCII and must stay distinct.
  EXPECT_FALSE(EqualsIgnoringAsciiCase(u"\u00e9", u"\u00c9"));
}

}  // namespace
}  // namespace platform
