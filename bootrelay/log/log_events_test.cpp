/*
 * Runs the real process log on a temporary folder with a fake clock and checks sealed values and
 * the exact text of records. The fixture resets the process-wide sealing state, so the first
 * StartLog in each test runs the initialiser. Tests that read the file call EndLog first, because
 * that waits for the writer thread to drain its queue.
 */
#include "bootrelay/log/log_events.h"

#include <gtest/gtest.h>

#include "bootrelay/log/log_test_support.h"
#include "platform/text.h"

namespace bootrelay::test {
namespace {

// Sealing adds 48 bytes, and the + 2 rounds the division up to whole Base64 groups: 1 byte gives 4
// * (51 / 3) = 68 characters.
std::size_t SealedLength(std::size_t message_bytes) { return 4 * ((message_bytes + 48 + 2) / 3); }

int FailingInitialiser() { return -1; }

class SealingTest : public ProcessLogTest {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    auto keys = TestKeys();
    if (!keys) GTEST_SKIP() << "the build seals to a key other than the test key";
    keys_ = *keys;
    internal::ResetSealingStateForTest();
  }
  void TearDown() override {
    // Closes the log first; the hooks below require that.
    ProcessLogTest::TearDown();
    internal::SetSealingInitialiserForTest(nullptr);
    internal::ResetSealingStateForTest();
  }
  TestKeyPair keys_{};
};

TEST_F(SealingTest, SealedValuesOpenWithTheSecretKeyToTheOriginalUtf8) {
  ASSERT_TRUE(StartLog(u"v", directory_, u"Bootrelay"));
  const std::u16string inputs[] = {u"a", u"Relaymain.exe", u"\u30ed\u30b0.patdiag",
                                   std::u16string(1000, u'x'), u"\U0001F40E"};
  for (const std::u16string& input : inputs) {
    const std::string utf8 = *platform::Utf16ToUtf8(input);
    SCOPED_TRACE(utf8.substr(0, 20));
    const std::string sealed = SealText(input);
    EXPECT_EQ(sealed.size(), SealedLength(utf8.size()));
    EXPECT_EQ(sealed.find_first_of(",\r\n"), std::string::npos);
    EXPECT_EQ(Unseal(sealed, keys_), utf8);
    EXPECT_NE(SealText(input), sealed) << "sealing twice gives different texts";
  }
}

TEST_F(SealingTest, EmptyAndInvalidValuesGiveAnEmptyFieldInTheDataLine) {
  ASSERT_TRUE(StartLog(u"v", directory_, u"Bootrelay"));
  EXPECT_EQ(SealText(u""), "");
  // A low surrogate on its own is not valid UTF-16.
  EXPECT_EQ(SealText(std::u16string{char16_t(0xDC00)}), "");
  EXPECT_EQ(SealBytes({}), "");
  LogData(kLevelError, kPurgeDiagnosticFilesEvents, 2, u'E', true,
          platform::WidenAscii(SealText(u"")));
  EndLog();
  // 14:59:30 UTC is 23:59:30 at the clock's nine-hour offset, so the local date in the name is
  // still the 15th.
  const std::vector<std::string> lines = SplitLines(ReadFile(LogPath("20261215")));
  // Six header lines, this record and three trailer lines; the record is therefore at index 6.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[6], "D,1797346770000,4,35,17,2,E,");
}

TEST_F(SealingTest, WithoutTheLibraryEveryValueIsSealedAsDashesUntilAnOpenSucceeds) {
  internal::SetSealingInitialiserForTest(&FailingInitialiser);
  ASSERT_TRUE(StartLog(u"v", directory_, u"Bootrelay"));
  for (const std::u16string& input : {std::u16string(u"x"), std::u16string(500, u'y')}) {
    const std::string sealed = SealText(input);
    // The three dashes seal to 3 + 48 = 51 bytes, so the length is the same for 1 and 500
    // characters.
    EXPECT_EQ(sealed.size(), 68u);
    EXPECT_EQ(Unseal(sealed, keys_), "---");
  }
  EndLog();

  internal::SetSealingInitialiserForTest(nullptr);  // the next open tries again
  ASSERT_TRUE(StartLog(u"v", directory_, u"Bootrelay"));
  EXPECT_EQ(Unseal(SealText(u"x"), keys_), "x");
}

TEST_F(SealingTest, EventCodesAreWrittenAsSignedDecimal) {
  ASSERT_TRUE(StartLog(u"v", directory_, u"Bootrelay"));
  LogEvent(kLevelError, kDownloadFileEvents, 4, -1);
  LogEvent(kLevelInfo, kDownloadFileEvents, 4, 12029);
  LogEvent(kLevelInfo, kDownloadFileEvents, 4, INT64_MIN);
  EndLog();
  const std::vector<std::string> lines = SplitLines(ReadFile(LogPath("20261215")));
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[6], "R,1797346770000,4,26,28,4,-1");
  EXPECT_EQ(lines[7], "R,1797346770000,2,26,28,4,12029");
  EXPECT_EQ(lines[8], "R,1797346770000,2,26,28,4,-9223372036854775808");
}

}  // namespace
}  // namespace bootrelay::test
