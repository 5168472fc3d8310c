#include "tools/mkupdate/mkupdate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bootrelay/update/update_lists.h"
#include "platform/testing/fake_hashes.h"
#include "platform/testing/faulty_file_system.h"
#include "tools/mkupdate/mkupdate_test_support.h"

namespace mkupdate::test {
namespace {

using platform::testing::Sha256Of;
using ::testing::HasSubstr;

// The input is out of order on purpose. 'R' (0x52) sorts before 'd' (0x64), and "data/a,b.txt"
// before "data/b.bin", so the expected order differs from the one given. A line holds hash, size,
// token, time and path. The path comes last, which lets it contain a comma without quoting.
TEST(MkupdateFormatTest, ListsAreSortedByPathBytesWithCrLfLineEnds) {
  const std::string hash_a(64, 'A');
  const std::string hash_b(64, 'B');
  const ReleaseFile files[] = {
      {"data/b.bin", hash_b, 0, 133'000'000'000'000'001},
      {"Relaymain.exe", hash_a, 12345, 133'000'000'000'000'000},
      {"data/a,b.txt", hash_a, 7, 1},
  };
  EXPECT_EQ(FormatFilesList(files, "REL9"),
            hash_a + ",12345,REL9,133000000000000000,Relaymain.exe\r\n" +  //
                hash_a + ",7,REL9,1,data/a,b.txt\r\n" +                    //
                hash_b + ",0,REL9,133000000000000001,data/b.bin\r\n");
  // The header is one line: the token, the number of files and a hash.
  EXPECT_EQ(FormatHeaderList("REL9", 3, hash_b), "REL9,3," + hash_b + "\r\n");
}

TEST_F(MkupdateTest, WhatItWritesTheUpdaterParsesWithTheSameEntries) {
  struct Source {
    std::string path;  // relative, '/' separated
    std::string bytes;
    platform::FileTime time;
  };
  const std::vector<Source> sources = {
      {"Relaymain.exe", "#!/bin/sh\nexit 0\n", kTime},
      {"lib/a,b.dll", "commas stay in the path", kTime + 1},
      {"lib/empty.dat", "", 116'444'736'000'000'000},
      {"\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF/\xE8\xA8\xAD\xE5\xAE\x9A.ini", "[x]\n", kTime + 7},
      {"Z.txt", std::string(200'000, 'z'), kTime + 2},  // more than one copy block
  };
  for (const Source& source : sources) {
    WriteWithTime(release_ / Native(source.path), source.bytes, source.time);
  }

  const Result result = RunTool({Text(release_), Text(out_), "--token", "REL0042"});
  ASSERT_EQ(result.exit_code, kExitOk) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(result.out, HasSubstr("published 5 files to " + Text(out_) +
                                    " under token REL0042\n"));

  bootrelay::FileServices services{platform::SystemFileSystem(), platform::SystemHashProvider()};
  bootrelay::UpdateLists lists;
  ASSERT_TRUE(bootrelay::ParseUpdateLists(services, ReadFile(out_ / "updHeader.dat"),
                                          ReadFile(out_ / "updFiles.dat"), &lists))
      << platform::Utf16ToUtf8(lists.error).value_or("?");
  EXPECT_EQ(lists.count, 5);
  EXPECT_EQ(lists.files_hash, Sha256Of(ReadFile(out_ / "updFiles.dat")));

  // Ordered by the paths' bytes: upper-case ASCII, then lower case, then the UTF-8 names.
  std::vector<Source> expected = sources;
  std::sort(expected.begin(), expected.end(),
            [](const Source& a, const Source& b) { return a.path < b.path; });
  ASSERT_EQ(lists.entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    const bootrelay::FileEntry& entry = lists.entries[i];
    EXPECT_EQ(entry.path, expected[i].path);
    EXPECT_EQ(entry.size, expected[i].bytes.size());
    EXPECT_EQ(entry.time, expected[i].time);
    EXPECT_EQ(entry.hash, Sha256Of(expected[i].bytes));
    // The served copy is what the entry describes, to the updater's own check.
    const fs::path copy = out_ / "data" / Native(expected[i].path);
    EXPECT_EQ(ReadFile(copy), expected[i].bytes);
    EXPECT_EQ(TimeOf(copy), expected[i].time);
    EXPECT_FALSE(bootrelay::NeedsUpdate(services, {copy, entry.size, entry.time, entry.hash}));
  }
  // The uninterpreted fields carry the token; every line ends with CR LF.
  EXPECT_TRUE(ReadFile(out_ / "updHeader.dat").starts_with("REL0042,5,"));
  const std::string files_text = ReadFile(out_ / "updFiles.dat");
  EXPECT_EQ(std::count(files_text.begin(), files_text.end(), '\n'), 5);
  EXPECT_EQ(files_text.find("\n"), files_text.find("\r\n") + 1);
  EXPECT_THAT(files_text, HasSubstr(",REL0042,"));
}

// For '/' separated paths. A '\\' inside a POSIX file name is refused besides (the refusal table
// above): the updater would take it for a folder separator.
TEST(MkupdatePathRuleTest, RefusesExactlyWhatTheUpdaterRefuses) {
  // The test holds no verdicts of its own. It asks both rule sets about each path and requires the
  // same answer, where an empty reason from the tool means accepted. A rule changed on one side
  // alone fails here as soon as one of these paths tells the two apart.
  for (const std::string path :
       {"Relaymain.exe", "data/a b/c.d", "COM0", "CONX", "LPT10", "a,b", "\xE3\x83\x87", "con.txt",
        "Lpt1", "aux.tar.gz", "clock$", "x/.", "../x", "dir./x", "x/name ", "a:b", "a*b", "a\tb",
        "a//b", "a/", "a|b", "NUL .log"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(WhyPathIsRefused(path).empty(), bootrelay::IsSafeRelativePath(path));
  }
}

TEST_F(MkupdateTest, AFailedCopyNamesTheFileAndLeavesNoLists) {
  WriteWithTime(release_ / "Relaymain.exe", "program", kTime);
  WriteWithTime(release_ / "Z.bin", "data", kTime);
  // Creating the copy of Z.bin fails as on a full disk.
  platform::testing::FaultyFileSystem files;
  files.Fail(
      [](const platform::testing::FileCall& call) {
        return call.op == platform::testing::FileOp::kOpenFile &&
               call.access == platform::FileAccess::kWrite && call.path.filename() == "Z.bin";
      },
      platform::kErrorDiskFull, "CreateFileW failed [112]");
  const Result result = RunTool({Text(release_), Text(out_)}, files);
  EXPECT_EQ(result.exit_code, kExitFailed);
  EXPECT_EQ(result.err, "mkupdate: " + Text(out_ / "data" / "Z.bin") + ": " +
                            platform::ErrorReason({platform::kErrorDiskFull, ""}) +
                            "\nmkupdate: " + Text(out_) +
                            " is incomplete and holds no update lists; remove it before "
                            "publishing again\n");
  EXPECT_FALSE(fs::exists(out_ / "updFiles.dat"));
  EXPECT_FALSE(fs::exists(out_ / "updHeader.dat"));
}

// Three runs share one release: an output folder holding an old list, one inside the release, and
// an existing empty one. The refused runs must also leave things as they were: the old list keeps
// its content and the inner folder is not created.
TEST_F(MkupdateTest, OutputFolderMustBeNewOrEmptyAndOutsideTheRelease) {
  WriteWithTime(release_ / "Relaymain.exe", "program", kTime);
  fs::create_directories(out_);
  WriteFile(out_ / "updHeader.dat", "old");
  Result result = RunTool({Text(release_), Text(out_)});
  EXPECT_EQ(result.exit_code, kExitFailed);
  EXPECT_EQ(result.err, "mkupdate: " + Text(out_) +
                            ": the folder is not empty (it holds updHeader.dat)\n");
  EXPECT_EQ(ReadFile(out_ / "updHeader.dat"), "old");

  result = RunTool({Text(release_), Text(release_ / "out")});
  EXPECT_EQ(result.exit_code, kExitFailed);
  EXPECT_THAT(result.err, HasSubstr("lies inside the release folder"));
  EXPECT_FALSE(fs::exists(release_ / "out"));

  // An empty folder is used as it is.
  fs::remove(out_ / "updHeader.dat");
  EXPECT_EQ(RunTool({Text(release_), Text(out_)}).exit_code, kExitOk);
  EXPECT_TRUE(fs::exists(out_ / "data" / "Relaymain.exe"));
}

}  // namespace
}  // namespace mkupdate::test
