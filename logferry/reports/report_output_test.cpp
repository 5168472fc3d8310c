#include "logferry/reports/report_output.h"

#include <gtest/gtest.h>

#include "logferry/reports/report_test_support.h"

namespace logferry {
namespace {

using test::ReadFile;
using test::ReportFileFaults;

TEST(QuoteReportStringTest, EscapesFiveBytesReplacesOtherControlsAndRepairsSurrogates) {
  struct Case {
    const char* name;
    std::u16string input;
    std::string expected;
  };
  // The controls entry passes its length of 5 because its first character is a null, which would
  // otherwise end the string at once. The literal "\xBD" is kept apart from "b" because a hex
  // escape would take the b as another digit. In the last entry D800 has no partner and becomes
  // U+FFFD, while D83D and DE00 form one character.
  const Case cases[] = {
      {"empty", u"", "\"\""},
      {"plain", u"Intel(R) UHD Graphics 620", "\"Intel(R) UHD Graphics 620\""},
      {"tab, lf, cr", u"a\tb\nc\rd", "\"a\\tb\\nc\\rd\""},
      {"quote and backslash", u"\"C:\\x\"", "\"\\\"C:\\\\x\\\"\""},
      {"other controls", std::u16string(u"\u0000\u0001\u001f\u0008\u000c", 5), "\"?????\""},
      {"0x7f and slash copied", u"\u007f/", "\"\x7f/\""},
      {"japanese as utf-8", u"\u65e5\u672c", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},
      {"surrogate pair", u"\U0001F600", "\"\xF0\x9F\x98\x80\""},
      {"lone high surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b",
       "\"a\xEF\xBF\xBD" "b\""},
      {"lone low surrogate", std::u16string(1, char16_t(0xDC00)), "\"\xEF\xBF\xBD\""},
      {"high surrogate at the end", std::u16string(u"x") + char16_t(0xDBFF),
       "\"x\xEF\xBF\xBD\""},
      {"two highs then a low", std::u16string{char16_t(0xD800), char16_t(0xD83D), char16_t(0xDE00)},
       "\"\xEF\xBF\xBD\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_report_string(c.input), c.expected);
  }
}

class WriteTextFileTest : public ::testing::Test {
 protected:
  test::TempFolder dir;
  platform::testing::FaultyFileSystem files;
  ReportFileFaults faults{files};
};

TEST_F(WriteTextFileTest, WritesTheBytesAsGivenAndTruncatesAnOlderLongerFile) {
  const std::filesystem::path path = dir / "r.json";
  // The new text is 12 bytes long, so without truncation 288 of the old x bytes would remain
  // behind it.
  platform::testing::WriteFile(path, std::string(300, 'x'));
  const std::string text = "{\"a\":\"\xE6\x97\xA5\"}\n";
  ASSERT_TRUE(write_text_file(files, path, text));
  EXPECT_EQ(ReadFile(path), text);

  // Empty input is a success and leaves an empty file.
  ASSERT_TRUE(write_text_file(files, path, ""));
  EXPECT_EQ(ReadFile(path), "");
}

TEST_F(WriteTextFileTest, ShortWritesAreContinuedAndEveryFailureIsReported) {
  using Fault = ReportFileFaults::WriteFault;
  struct Case {
    const char* name;
    Fault fault;
    std::string refuse_open;
    bool ok;
  };
  const Case cases[] = {
      {"one byte per write", Fault::kOneByteAtATime, "", true},
      {"open refused", Fault::kNone, "r.json", false},
      {"disk full after 5 bytes", Fault::kFailAfterBytes, "", false},
      {"a write that writes nothing", Fault::kNothingWritten, "", false},
      {"close fails", Fault::kCloseFails, "", false},
  };
  const std::string text = "{\"schema_version\":1}\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faults.write_fault = c.fault;
    faults.fail_after_bytes = 5;
    faults.refuse_open_of = c.refuse_open;
    const std::filesystem::path path = dir / "r.json";
    std::filesystem::remove(path);
    EXPECT_EQ(write_text_file(files, path, text), c.ok);
    if (c.ok) {
      EXPECT_EQ(ReadFile(path), text);
    }
  }
}

}  // namespace
}  // namespace logferry
