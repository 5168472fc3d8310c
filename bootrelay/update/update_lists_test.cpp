#include "bootrelay/update/update_lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bootrelay/testing/test_support.h"
#include "platform/testing/fake_hashes.h"
#include "platform/testing/faulty_file_system.h"
#include "platform/testing/test_platform.h"

namespace bootrelay {
namespace {

using platform::testing::Sha256Of;
using ::testing::ElementsAre;
using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

// Written out, like the digest of "abc" further down, so that hashing is checked against fixed
// values and not only against the Sha256Of helper.
constexpr std::string_view kEmptySha256 =
    "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class UpdateListsTest : public ::testing::Test {
 protected:
  platform::testing::FaultyFileSystem file_system_;  // counts the files opened
  FileServices services_{file_system_, platform::SystemHashProvider()};
  TempFolder folder_;
  std::filesystem::path files_ = folder_ / "updFiles_Main.dat";
};

struct ParseCase {
  const char* name;
  std::string header;  // "{H}" / "{h}" stand for the files list's hash in upper / lower case
  std::string files;
  std::u16string error;  // empty: parsing succeeds
  // Step of the expected error event; not read when `error` is empty.
  std::uint32_t step = 0;
};

// Puts the real hash of `files` into the header, so a row can get past the hash comparison and
// fail at a later check. The 3 is the length of a mark. A header without a mark comes back
// unchanged, as the rows with a malformed header need.
std::string Expand(std::string header, const std::string& files) {
  for (auto [mark, hash] : {std::pair{"{H}", Sha256Of(files)}, {"{h}", Lower(Sha256Of(files))}}) {
    if (const auto at = header.find(mark); at != std::string::npos) header.replace(at, 3, hash);
  }
  return header;
}

TEST_F(UpdateListsTest, EveryCheckFailsWithItsTextAndEventStep) {
  const std::string good_line = "AB12,10,x,130000000000000000,data/Relaymain.exe\n";
  const std::vector<ParseCase> cases = {
      {"empty header file", "", good_line, u"Header file read failed", 3},
      {"one comma", "v,1\n", good_line, u"Header format invalid", 4},
      {"nothing after the first comma", "v,\n", good_line, u"Header format invalid", 4},
      {"only white space", " \t\r\n", good_line, u"Header format invalid", 4},
      {"plus sign", "v,+1,{H}\n", good_line, u"Header count parse failed", 5},
      {"leading space", "v, 1,{H}\n", good_line, u"Header count parse failed", 5},
      {"empty count", "v,,{H}\n", good_line, u"Header count parse failed", 5},
      {"lone minus", "v,-,{H}\n", good_line, u"Header count parse failed", 5},
      {"count overflows", "v,2147483648,{H}\n", good_line, u"Header count parse failed", 5},
      {"hash of other data", "v,1," + Sha256Of("other") + "\n", good_line,
       u"Header and files hash mismatch", 7},
      {"hash with a leading space", "v,1, {H}\n", good_line, u"Header and files hash mismatch", 7},
      {"three commas", "v,1,{H}\n", "AB,1,x,2\n", u"Files line format invalid", 9},
      {"empty size", "v,1,{H}\n", "AB,,x,2,a\n", u"File size parse failed", 10},
      {"letter after size", "v,1,{H}\n", "AB,12a,x,2,a\n", u"File size parse failed", 10},
      {"size overflows", "v,1,{H}\n", "AB,18446744073709551616,x,2,a\n", u"File size parse failed",
       10},
      {"negative size", "v,1,{H}\n", "AB,-1,x,2,a\n", u"File size parse failed", 10},
      {"time with a space", "v,1,{H}\n", "AB,1,x, 2,a\n", u"File time parse failed", 11},
      {"empty path", "v,1,{H}\n", "AB,1,x,2,\n", u"Files path invalid", 13},
      {"path outside the folder", "v,1,{H}\n", "AB,1,x,2,../x\n", u"Files path invalid", 13},
      {"absolute path", "v,1,{H}\n", "AB,1,x,2,/etc/passwd\n", u"Files path invalid", 13},
      {"count above entries", "v,3,{H}\n", good_line + "CD,1,x,2,b\n", u"Header count mismatch",
       12},
      {"negative count", "v,-1,{H}\n", "", u"Header count mismatch", 12},
      {"lower-case hash, CR LF", "v,1,{h}\r\nignored second line\n", good_line, u""},
      {"count -0 and no entries", "v,-0,{H}\n", "\n  \n", u""},
      {"max size", "v,1,{H}", "AB,18446744073709551615,x,0,a\n", u""},
      {"last line without LF", "v,2,{H}", "AB,1,x,2,a\r\nCD,1,x,2,b", u""},
      {"NUL inside a field", "v,1,{H}\n", std::string("AB,1\0,x,2,a\n", 12),
       u"File size parse failed", 10},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    ASSERT_TRUE(log.opened());
    UpdateLists lists;
    lists.error = u"stale";
    const bool parsed = ParseUpdateLists(services_, Expand(c.header, c.files), c.files, &lists);
    EXPECT_EQ(parsed, c.error.empty());
    EXPECT_EQ(lists.error, c.error);
    if (c.error.empty()) {
      EXPECT_THAT(log.Events(), ElementsAre("2,42,20,1,0"));
    } else {
      EXPECT_THAT(log.Events(),
                  ElementsAre("2,42,20,1,0", "4,42,20," + std::to_string(c.step) + ",0"));
    }
  }
}

TEST_F(UpdateListsTest, ReadsEntriesInFileOrderWithCommasInThePath) {
  const std::string files =
      "ab12,10,anything,130000000000000000,data/Relaymain.exe  \r\n"
      "\n"
      "   \t\n"
      "CD,0,,7,dir\\a,b,c\n";
  UpdateLists lists;
  ASSERT_TRUE(ParseUpdateLists(services_, "name,2," + Sha256Of(files) + "  \r\n", files, &lists))
      << "error set";
  EXPECT_EQ(lists.count, 2);
  EXPECT_EQ(lists.files_hash, Sha256Of(files));
  ASSERT_EQ(lists.entries.size(), 2u);
  EXPECT_EQ(lists.entries[0].hash, "ab12");
  EXPECT_EQ(lists.entries[0].size, 10u);
  EXPECT_EQ(lists.entries[0].time, 130000000000000000u);
  EXPECT_EQ(lists.entries[0].path, "data/Relaymain.exe");
  EXPECT_EQ(lists.entries[1].hash, "CD");
  EXPECT_EQ(lists.entries[1].path, "dir\\a,b,c");
}

TEST_F(UpdateListsTest, KeepsTheEntriesReadBeforeAFailure) {
  const std::string files = "AB,1,x,2,a\nCD,1,x,2,b\n";
  UpdateLists lists;
  EXPECT_FALSE(ParseUpdateLists(services_, "v,5," + Sha256Of(files) + "\n", files, &lists));
  EXPECT_EQ(lists.error, u"Header count mismatch");
  EXPECT_EQ(lists.entries.size(), 2u);
}

TEST_F(UpdateListsTest, ByteOrderMarkBecomesPartOfTheFirstHash) {
  const std::string files =
      "\xEF\xBB\xBF"
      "AB,1,x,2,a\n";
  UpdateLists lists;
  ASSERT_TRUE(ParseUpdateLists(services_, "v,1," + Sha256Of(files) + "\n", files, &lists));
  EXPECT_EQ(lists.entries[0].hash, "\xEF\xBB\xBF" "AB");
}

TEST_F(UpdateListsTest, AFilesListThatCannotBeHashedFailsAtItsStep) {
  platform::testing::FailingHashProvider hashes;
  FileServices services{file_system_, hashes};
  const std::string files = "AB,1,x,2,a\n";
  test::LogCapture log;
  UpdateLists lists;
  EXPECT_FALSE(ParseUpdateLists(services, "v,1," + Sha256Of(files) + "\n", files, &lists));
  EXPECT_EQ(lists.error, u"Files hash failed");
  EXPECT_THAT(log.Events(), ElementsAre("2,42,20,1,0", "4,42,20,6,0"));
}

TEST(IsSafeRelativePathTest, AcceptsOnlyPathsThatStayInsideTheirFolder) {
  // Several rows are near misses: COM0, LPT10 and CONX only resemble device names and pass, while
  // "dir/Nul .log" is refused despite its letter case, the space and the extension. The row with a
  // zero byte gives its length of 3, because a plain literal would end at "a", which is a valid
  // path.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"data/Relaymain.exe", true},
      {"a b/c.d", true},
      {"data\\sub\\file.bin", true},
      {"\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF/\xE6\x97\xA5.txt", true},
      {"COM0", true},
      {"CONX", true},
      {"LPT10", true},
      {".hidden", true},
      {"", false},
      {"/x", false},
      {"x/", false},
      {"\\x", false},
      {"a//b", false},
      {"../x", false},
      {"a/../../x", false},
      {"..", false},
      {"x/.", false},
      {"dir./x", false},
      {"x/name ", false},
      {"con.txt", false},
      {"dir/Nul .log", false},
      {"Lpt1", false},
      {"aux.tar.gz", false},
      {"clock$", false},
      {"dir/nul", false},
      {"com9.log", false},
      {"a:b", false},
      {"C:/x", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
  };
  for (const auto& [path, safe] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(IsSafeRelativePath(path), safe);
  }
}

TEST_F(UpdateListsTest, ComputeFileSha256HashesWholeFilesInUpperCase) {
  // More than three 64 KiB blocks: 3 * 65536 = 196608 leaves a last, partial block of 3395 bytes.
  std::string large(200'003, '\0');
  // i * 7 alone repeats every 256 bytes and would make all full blocks equal. Adding i / 300 makes
  // them differ, so a block that is skipped or hashed twice changes the result.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 300);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", std::string(kEmptySha256)},
      {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {large, Sha256Of(large)},
  };
  for (const auto& [content, expected] : cases) {
    SCOPED_TRACE(content.size());
    WriteFile(files_, content);
    std::string hex = "stale";
    ASSERT_TRUE(ComputeFileSha256(services_, files_, &hex));
    EXPECT_EQ(hex, expected);
  }
}

TEST_F(UpdateListsTest, ComputeFileSha256FailsOnAMissingOrUnreadableFile) {
  std::string hex = "stale";
  EXPECT_FALSE(ComputeFileSha256(services_, folder_ / "missing", &hex));
  EXPECT_EQ(hex, "");

  platform::testing::FaultyFileSystem failing;
  failing.Fail(platform::testing::CallsOf(platform::testing::FileOp::kRead),
               platform::kErrorInvalidFunction, "ReadFile failed");
  FileServices services{failing, platform::SystemHashProvider()};
  WriteFile(files_, "abc");
  hex = "stale";
  EXPECT_FALSE(ComputeFileSha256(services, files_, &hex));
  EXPECT_EQ(hex, "");
}

TEST_F(UpdateListsTest, NeedsUpdateComparesTimeAndSizeBeforeHashing) {
  const std::filesystem::path local = folder_ / "Relaymain.exe";
  const std::string content = "program bytes";
  const platform::FileTime time = 133'000'000'000'000'000;
  const std::string hash = Sha256Of(content);

  struct Case {
    const char* name;
    bool present;
    bool directory;
    platform::FileTime expected_time;
    std::uint64_t expected_size;
    std::string expected_hash;
    bool verify;
    bool needs_update;
    bool hashed;
  };
  const std::vector<Case> cases = {
      {"missing file", false, false, time, content.size(), hash, true, true, false},
      {"directory of that name", true, true, time, content.size(), hash, true, true, false},
      {"other time", true, false, time + 1, content.size(), hash, true, true, false},
      {"one byte shorter", true, false, time, content.size() + 1, hash, true, true, false},
      {"all match", true, false, time, content.size(), hash, true, false, true},
      {"hash in lower case", true, false, time, content.size(), Lower(hash), true, false, true},
      {"other hash", true, false, time, content.size(), Sha256Of("x"), true, true, true},
      {"empty expected hash", true, false, time, content.size(), "", true, true, true},
      {"hash not verified", true, false, time, content.size(), Sha256Of("x"), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(local);
    if (c.present && c.directory) std::filesystem::create_directory(local);
    if (c.present && !c.directory) WriteFile(local, content);
    platform::Error error;
    if (c.present) {
      ASSERT_TRUE(platform::SystemFileSystem().SetLastWriteTime(local, time, &error)) << error.text;
    }
    file_system_.ClearCalls();
    LocalFileCheck check{local, c.expected_size, c.expected_time, c.expected_hash, c.verify};
    EXPECT_EQ(NeedsUpdate(services_, check), c.needs_update);
    EXPECT_EQ(file_system_.Count(platform::testing::FileOp::kOpenFile) > 0, c.hashed);
  }
  EXPECT_TRUE(NeedsUpdate(services_, LocalFileCheck{}));
}

}  // namespace
}  // namespace bootrelay
