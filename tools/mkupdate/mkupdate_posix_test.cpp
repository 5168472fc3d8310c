// Refusals and error texts that need POSIX: names Windows cannot hold, links, strerror's words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tools/mkupdate/mkupdate_test_support.h"

namespace mkupdate::test {
namespace {

using ::testing::HasSubstr;

// Each case builds a release with one fault and expects exit code 1, a matching reason and no
// OUT_DIR at all.
TEST_F(MkupdateTest, RefusesAReleaseTheUpdaterWouldRefuseAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& release)> arrange;
    std::string message;  // after "mkupdate: "
  };
  // Captures the name by value, because the returned function runs later, when the argument is
  // gone.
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
         // Needs a file system that tells letter case apart. 'D' (0x44) sorts before 'd' (0x64),
         // so the message names Data.bin first.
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
    // Starts from an empty release, since a file left by an earlier case could be refused first
    // and hide the reason under test.
    fs::remove_all(release_);
    fs::create_directories(release_);
    // The case's name steers the set-up: those with "second stage" in it go without Relaymain.exe
    // at the top, and the others get it so that only their own fault can be reported. Renaming a
    // case can therefore change what it tests.
    if (std::string(c.name).find("second stage") == std::string::npos) {
      WriteWithTime(release_ / "Relaymain.exe", "program", kTime);
    }
    c.arrange(release_);
    const Result result = RunTool({Text(release_), Text(out_)});
    EXPECT_EQ(result.exit_code, kExitFailed);
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_TRUE(result.err.starts_with("mkupdate: ")) << result.err;
    // Holds because the checks of the release run before PrepareOutFolder.
    EXPECT_FALSE(fs::exists(out_));
  }
}

TEST_F(MkupdateTest, ExitCodesAndErrorTexts) {
  const std::string missing = (folder_ / "missing").string();
  const std::string no_parent = (folder_ / "no" / "out").string();
  WriteWithTime(release_ / "Relaymain.exe", "program", kTime);
  WriteFile(folder_ / "plain", "not a folder");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_start;  // empty: nothing on stderr, and stdout starts with out_start
    std::string out_start = "usage: mkupdate RELEASE_DIR OUT_DIR [--token TOKEN]";
  };
  const std::string version = "mkupdate " TV_PROJECT_VERSION ", source ";
  const std::vector<Case> cases = {
      {{"--help"}, kExitOk, ""},
      {{"-h"}, kExitOk, ""},
      {{"--version"}, kExitOk, "", version},
      {{release_.string(), "--version"}, kExitOk, "", version},
      {{}, kExitUsage, "mkupdate: RELEASE_DIR and OUT_DIR are missing\nusage: mkupdate"},
      {{"only-one"}, kExitUsage, "mkupdate: OUT_DIR is missing\nusage: mkupdate"},
      {{"a", "b", "c"},
       kExitUsage,
       "mkupdate: one RELEASE_DIR and one OUT_DIR only (got \"c\" too)\nusage: mkupdate"},
      {{"a", "b", "--token"}, kExitUsage, "mkupdate: --token needs a value"},
      {{"a", "b", "--token", "A,B"}, kExitUsage, "mkupdate: bad token \"A,B\""},
      {{"a", "b", "--frobnicate"}, kExitUsage, "mkupdate: unknown option \"--frobnicate\""},
      {{missing, "out"}, kExitFailed, "mkupdate: " + missing + ": No such file or directory\n"},
      {{(folder_ / "plain").string(), "out"},
       kExitFailed,
       "mkupdate: " + (folder_ / "plain").string() + ": Not a directory\n"},
      {{release_.string(), no_parent},
       kExitFailed,
       "mkupdate: " + no_parent + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    const Result result = RunTool(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    if (c.err_start.empty()) {
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(result.out.starts_with(c.out_start)) << result.out;
    } else {
      EXPECT_TRUE(result.err.starts_with(c.err_start)) << result.err;
    }
  }
}

}  // namespace
}  // namespace mkupdate::test
