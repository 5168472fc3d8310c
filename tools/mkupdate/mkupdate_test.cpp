#include "tools/mkupdate/mkupdate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "bootrelay/update/update_lists.h"
#include "platform/testing/fake_hashes.h"
#include "platform/testing/temp_folder.h"
#include "platform/text.h"

namespace mkupdate {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::Sha256Of;
using platform::testing::WriteFile;
using ::testing::HasSubstr;

constexpr platform::FileTime kTime = 133'600'000'001'234'567;  // 100-ns precision kept

struct Result {
  int exit_code;
  std::string out;
  std::string err;
};

Result RunTool(std::vector<std::string> args) {
  Services services{platform::SystemFileSystem(), platform::SystemHashProvider()};
  std::ostringstream out;
  std::ostringstream err;
  const int exit_code = RunMkupdate(args, services, out, err);
  return {exit_code, out.str(), err.str()};
}

void WriteWithTime(const fs::path& path, std::string_view bytes, platform::FileTime time) {
  fs::create_directories(path.parent_path());
  WriteFile(path, bytes);
  platform::Error error;
  ASSERT_TRUE(platform::SystemFileSystem().SetLastWriteTime(path, time, &error)) << error.text;
}

platform::FileTime TimeOf(const fs::path& path) {
  platform::FileInfo info;
  platform::Error error;
  EXPECT_TRUE(platform::SystemFileSystem().GetFileInfo(path, &info, &error)) << error.text;
  return info.last_write_time;
}

class MkupdateTest : public ::testing::Test {
 protected:
  platform::testing::TempFolder folder_;
  fs::path release_ = folder_ / "release";
  fs::path out_ = folder_ / "out";
};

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
  for (const Source& source : sources) WriteWithTime(release_ / source.path, source.bytes, source.time);

  const Result result = RunTool({release_.string(), out_.string(), "--token", "REL0042"});
  ASSERT_EQ(result.exit_code, kExitOk) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(result.out, HasSubstr("published 5 files to " + out_.string() +
                                    " under token REL0042\n"));

  bootrelay::FileServices services{platform::SystemFileSystem(), platform::SystemHashProvider()};
  bootrelay::UpdateLists lists;
  ASSERT_TRUE(bootrelay::ParseUpdateLists(services, out_ / "updHeader.dat", out_ / "updFiles.dat",
                                          &lists))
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
    const fs::path copy = out_ / "data" / expected[i].path;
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

TEST_F(MkupdateTest, RefusesAReleaseTheUpdaterWouldRefuseAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& release)> arrange;
    std::string message;  // after "mkupdate: "
  };
  auto file = [](const std::string& name) {
    return [name](const fs::path& release) { WriteWithTime(release / name, "x", kTime); };
  };
  const std::vector<Case> cases = {
      {"no second stage", file("Other.exe"), "holds no Relaymain.exe at its top"},
      {"second stage only in a folder", file("sub/Relaymain.exe"), "holds no Relaymain.exe"},
      {"device name", file("con.txt"), "refused: \"con.txt\" names a device on Windows"},
      {"device name in a folder", file("lib/LPT1/a"), "refused: \"lib/LPT1\" names a device"},
      {"folder ending in a dot", file("dir./x"),
       "refused: \"dir.\" has a name that ends in '.' or ' '"},
      {"trailing space", file("name "), "refused: \"name \" has a name that ends in '.' or ' '"},
      {"colon", file("a:b"), "refused: \"a:b\" holds a control character or one of"},
      {"backslash in a POSIX name", file("a\\b"), "refused: \"a\\b\" holds a control character"},
      {"tab", file("a\tb"), "holds a control character"},
      {"not UTF-8", file("bad\xFF.txt"), "the name is not valid text (UTF-8 expected)"},
      {"letter-case twins",
       [](const fs::path& release) {
         WriteWithTime(release / "lib" / "Data.bin", "1", kTime);
         WriteWithTime(release / "lib" / "data.bin", "2", kTime);
       },
       "\"lib/Data.bin\" and \"lib/data.bin\" differ only in letter case; on Windows they are "
       "one file"},
      {"link",
       [](const fs::path& release) {
         fs::create_symlink("/etc/hostname", release / "link.txt");
       },
       "link.txt: is a link; a release holds plain files and folders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(release_);
    fs::create_directories(release_);
    if (std::string(c.name).find("second stage") == std::string::npos) {
      WriteWithTime(release_ / "Relaymain.exe", "program", kTime);
    }
    c.arrange(release_);
    const Result result = RunTool({release_.string(), out_.string()});
    EXPECT_EQ(result.exit_code, kExitFailed);
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_TRUE(result.err.starts_with("mkupdate: ")) << result.err;
    EXPECT_FALSE(fs::exists(out_));
  }
}

// For '/' separated paths. A '\\' inside a POSIX file name is refused besides (the refusal table
// above): the updater would take it for a folder separator.
TEST(MkupdatePathRuleTest, RefusesExactlyWhatTheUpdaterRefuses) {
  for (const std::string path :
       {"Relaymain.exe", "data/a b/c.d", "COM0", "CONX", "LPT10", "a,b", "\xE3\x83\x87", "con.txt",
        "Lpt1", "aux.tar.gz", "clock$", "x/.", "../x", "dir./x", "x/name ", "a:b", "a*b", "a\tb",
        "a//b", "a/", "a|b", "NUL .log"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(WhyPathIsRefused(path).empty(), bootrelay::IsSafeRelativePath(path));
  }
}

TEST_F(MkupdateTest, OutputFolderMustBeNewOrEmptyAndOutsideTheRelease) {
  WriteWithTime(release_ / "Relaymain.exe", "program", kTime);
  fs::create_directories(out_);
  WriteFile(out_ / "updHeader.dat", "old");
  Result result = RunTool({release_.string(), out_.string()});
  EXPECT_EQ(result.exit_code, kExitFailed);
  EXPECT_EQ(result.err, "mkupdate: " + out_.string() +
                            ": the folder is not empty (it holds updHeader.dat)\n");
  EXPECT_EQ(ReadFile(out_ / "updHeader.dat"), "old");

  result = RunTool({release_.string(), (release_ / "out").string()});
  EXPECT_EQ(result.exit_code, kExitFailed);
  EXPECT_THAT(result.err, HasSubstr("lies inside the release folder"));
  EXPECT_FALSE(fs::exists(release_ / "out"));

  // An empty folder is used as it is.
  fs::remove(out_ / "updHeader.dat");
  EXPECT_EQ(RunTool({release_.string(), out_.string()}).exit_code, kExitOk);
  EXPECT_TRUE(fs::exists(out_ / "data" / "Relaymain.exe"));
}

TEST_F(MkupdateTest, ExitCodesAndErrorTexts) {
  const std::string missing = (folder_ / "missing").string();
  const std::string no_parent = (folder_ / "no" / "out").string();
  WriteWithTime(release_ / "Relaymain.exe", "program", kTime);
  WriteFile(folder_ / "plain", "not a folder");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_start;  // empty: nothing on stderr
  };
  const std::vector<Case> cases = {
      {{"--help"}, kExitOk, ""},
      {{"-h"}, kExitOk, ""},
      {{}, kExitUsage, "usage: mkupdate"},
      {{"only-one"}, kExitUsage, "usage: mkupdate"},
      {{"a", "b", "c"}, kExitUsage, "usage: mkupdate"},
      {{"a", "b", "--token"}, kExitUsage, "mkupdate: --token needs a value"},
      {{"a", "b", "--token", "A,B"}, kExitUsage, "mkupdate: bad token \"A,B\""},
      {{"a", "b", "--frobnicate"}, kExitUsage, "mkupdate: unknown option \"--frobnicate\""},
      {{missing, "out"}, kExitFailed, "mkupdate: " + missing + ": No such file or directory\n"},
      {{(folder_ / "plain").string(), "out"}, kExitFailed,
       "mkupdate: " + (folder_ / "plain").string() + ": Not a directory\n"},
      {{release_.string(), no_parent}, kExitFailed,
       "mkupdate: " + no_parent + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    const Result result = RunTool(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    if (c.err_start.empty()) {
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(result.out.starts_with("usage: mkupdate RELEASE_DIR OUT_DIR [--token TOKEN]"));
    } else {
      EXPECT_TRUE(result.err.starts_with(c.err_start)) << result.err;
    }
  }
}

}  // namespace
}  // namespace mkupdate
