#include "bootrelay/log/log_events.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "bootrelay/log/log_test_support.h"
#include "platform/text.h"

namespace bootrelay::test {
namespace {

// Secret half of the build's default sealing key; it exists only here, to read test logs.
constexpr char kTestSecretKeyHex[] =
    "f8c9022d0d058b56f98fd3822a76918ad41c22bdb95596da8db45aa458d287ac";

struct TestKeyPair {
  unsigned char public_key[crypto_box_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_box_SECRETKEYBYTES];
};

// The test key pair, or nothing when the build seals to another key.
std::optional<TestKeyPair> TestKeys() {
  TestKeyPair keys{};
  if (sodium_init() < 0) return std::nullopt;
  if (sodium_hex2bin(keys.secret_key, sizeof keys.secret_key, kTestSecretKeyHex,
                     sizeof kTestSecretKeyHex - 1, nullptr, nullptr, nullptr) != 0 ||
      crypto_scalarmult_base(keys.public_key, keys.secret_key) != 0) {
    return std::nullopt;
  }
  if (std::memcmp(keys.public_key, SealingKey().data(), sizeof keys.public_key) != 0) {
    return std::nullopt;
  }
  return keys;
}

// Opens a sealed value; nullopt when it is not valid Base64 of a box sealed to the test key.
std::optional<std::string> Unseal(const std::string& sealed, const TestKeyPair& keys) {
  std::vector<unsigned char> box(sealed.size());
  std::size_t box_length = 0;
  if (sodium_base642bin(box.data(), box.size(), sealed.data(), sealed.size(), nullptr, &box_length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      box_length < crypto_box_SEALBYTES) {
    return std::nullopt;
  }
  std::string message(box_length - crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(message.data()), box.data(),
                           box_length, keys.public_key, keys.secret_key) != 0) {
    return std::nullopt;
  }
  return message;
}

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
  EXPECT_EQ(SealText(std::u16string{char16_t(0xDC00)}), "");
  EXPECT_EQ(SealBytes({}), "");
  LogData(kLevelError, kPurgeDiagnosticFilesEvents, 2, u'E', true,
          platform::WidenAscii(SealText(u"")));
  EndLog();
  const std::vector<std::string> lines = SplitLines(ReadFileBytes(LogPath("20261215")));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[6], "D,1797346770000,4,35,17,2,E,");
}

TEST_F(SealingTest, WithoutTheLibraryEveryValueIsSealedAsDashesUntilAnOpenSucceeds) {
  internal::SetSealingInitialiserForTest(&FailingInitialiser);
  ASSERT_TRUE(StartLog(u"v", directory_, u"Bootrelay"));
  for (const std::u16string& input : {std::u16string(u"x"), std::u16string(500, u'y')}) {
    const std::string sealed = SealText(input);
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
  const std::vector<std::string> lines = SplitLines(ReadFileBytes(LogPath("20261215")));
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[6], "R,1797346770000,4,26,28,4,-1");
  EXPECT_EQ(lines[7], "R,1797346770000,2,26,28,4,12029");
  EXPECT_EQ(lines[8], "R,1797346770000,2,26,28,4,-9223372036854775808");
}

}  // namespace
}  // namespace bootrelay::test
