#include "bootrelay/update/release_state.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/faulty_file_system.h"
#include "platform/testing/temp_folder.h"

namespace bootrelay {
namespace {

SignedReleaseState SomeState() {
  SignedReleaseState state;
  state.key_id = {0xA1, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xFF};
  state.counter = 2027010401;
  state.signed_at = 1'800'000'000;
  for (std::size_t i = 0; i < state.header_digest.size(); ++i) {
    state.header_digest[i] = static_cast<std::uint8_t>(i * 7);
  }
  return state;
}

bool operator==(const SignedReleaseState& a, const SignedReleaseState& b) {
  return a.key_id == b.key_id && a.counter == b.counter && a.signed_at == b.signed_at &&
         a.header_digest == b.header_digest;
}

TEST(ReleaseStateTest, TheLineReadsBackAsWrittenAndNothingElseReads) {
  const std::string line = FormatReleaseState(SomeState());
  EXPECT_TRUE(line.starts_with("tvstate1 key=a1020304050607ff counter=2027010401 signed=1800000000 "
                               "header=00070e15"));
  ASSERT_TRUE(ParseReleaseState(line));
  EXPECT_TRUE(*ParseReleaseState(line) == SomeState());
  std::string crlf = line;
  crlf.insert(crlf.size() - 1, "\r");
  EXPECT_TRUE(ParseReleaseState(crlf));

  const std::string digest(128, '0');
  const std::string tail = " signed=1 header=" + digest + "\n";
  for (const std::string& bad : {
           std::string(),
           line.substr(0, line.size() - 1),  // no line end
           line + line,
           "tvstate2 key=a1020304050607ff counter=1" + tail,
           "tvstate1 key=A1020304050607FF counter=1" + tail,  // upper-case hex
           "tvstate1 key=a1020304050607 counter=1" + tail,
           "tvstate1 key=a1020304050607ff counter=0" + tail,
           "tvstate1 key=a1020304050607ff counter=01" + tail,
           "tvstate1 key=a1020304050607ff counter=9223372036854775808" + tail,
           "tvstate1 key=a1020304050607ff signed=1 counter=1 header=" + digest + "\n",
           "tvstate1 key=a1020304050607ff counter=1 signed=1 header=" + digest + " x=1\n",
           "tvstate1 key=a1020304050607ff counter=1 signed=1 header=" + digest.substr(2) + "\n",
       }) {
    EXPECT_FALSE(ParseReleaseState(bad)) << bad;
  }
}

TEST(ReleaseStateTest, TheFileIsReplacedWholeOrNotAtAll) {
  platform::testing::TempFolder dir;
  platform::Error error;
  auto folder = platform::SystemFileSystem().OpenDirectory(dir.path(), &error);
  ASSERT_NE(folder, nullptr) << error.text;

  std::optional<SignedReleaseState> read;
  ASSERT_TRUE(ReadReleaseState(*folder, "Bootrelay.updstate", &read, &error)) << error.text;
  EXPECT_FALSE(read);  // none yet

  SignedReleaseState first = SomeState();
  ASSERT_TRUE(WriteReleaseState(*folder, "Bootrelay.updstate", first, &error)) << error.text;
  ASSERT_TRUE(ReadReleaseState(*folder, "Bootrelay.updstate", &read, &error)) << error.text;
  ASSERT_TRUE(read);
  EXPECT_TRUE(*read == first);

  // Renames fail, as a full or broken disk would at the last step.
  platform::testing::FaultyFileSystem broken;
  broken.Fail(platform::testing::CallsOf(platform::testing::FileOp::kRename),
              platform::kErrorDiskFull, "MoveFileExW failed (scripted)");
  auto broken_folder = broken.OpenDirectory(dir.path(), &error);
  ASSERT_NE(broken_folder, nullptr);
  SignedReleaseState second = first;
  second.counter += 1;
  EXPECT_FALSE(WriteReleaseState(*broken_folder, "Bootrelay.updstate", second, &error));
  EXPECT_EQ(error.code, platform::kErrorDiskFull);
  ASSERT_TRUE(ReadReleaseState(*folder, "Bootrelay.updstate", &read, &error)) << error.text;
  EXPECT_TRUE(*read == first);
  EXPECT_FALSE(std::filesystem::exists(dir / "Bootrelay.updstate.part"));

  platform::testing::WriteFile(dir / "Bootrelay.updstate", "not a state\n");
  EXPECT_FALSE(ReadReleaseState(*folder, "Bootrelay.updstate", &read, &error));
  EXPECT_EQ(error.code, platform::kErrorInvalidData);
  EXPECT_FALSE(read);
  platform::testing::WriteFile(dir / "Bootrelay.updstate", std::string(5000, 'x'));
  EXPECT_FALSE(ReadReleaseState(*folder, "Bootrelay.updstate", &read, &error));
  EXPECT_EQ(error.code, platform::kErrorInvalidData);
}

}  // namespace
}  // namespace bootrelay
