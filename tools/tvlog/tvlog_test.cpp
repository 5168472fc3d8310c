/*
 * Tests the commands from end to end: RunTvlog is called in-process, and its exit code, normal
 * output, diagnostics and the files it leaves are compared with what is expected. The fixture
 * builds packages in a temporary folder with the package writer and the system's file, hash and
 * compression services, under a clock set to a known time. Damaged packages are made by reading a
 * good one, changing bytes at offsets counted from the end of the file, and saving the result. The
 * offsets follow the layout of an entry: a 64-byte header, the path, then the data.
 */
#include "tools/tvlog/tvlog.h"

#include <gtest/gtest.h>

#include <sstream>

#include "logferry/package/package_test_support.h"
#include "platform/testing/fake_clock.h"

namespace tvlog {
namespace {

using logferry::PackageInfo;
using logferry::PackageInput;
using logferry::test::ReadFile;
using logferry::test::WriteFile;

constexpr std::uint64_t kCreated = 1717000000123;  // 2024-05-29T16:26:40.123Z
// Differs from kCreated, so that list would be caught showing one time in place of the other.
constexpr std::uint64_t kModified = 1700000000123;  // 2023-11-14T22:13:20.123Z

class TvlogTest : public ::testing::Test {
 protected:
  logferry::test::TempFolder dir;
  // Has to be declared before `services`: members are initialised in the order of their
  // declaration, and `services` is given this clock.
  platform::testing::FakeClock clock{kCreated};
  logferry::PackageServices services{platform::SystemFileSystem(),
                                     platform::SystemHashProvider(),
                                     platform::SystemCompression(), clock};
  std::ostringstream out;
  std::ostringstream err;

  // Empties both streams first, so they hold the output of the latest call alone. A test that
  // needs an earlier output has to copy it before it calls Run again.
  int Run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    return RunTvlog(args, services, out, err);
  }

  // Writes a package of (archive path, bytes) entries, all modified at kModified.
  std::string Package(std::string_view name,
                      const std::vector<std::pair<std::u16string, std::string>>& entries,
                      PackageInfo* info = nullptr) {
    std::vector<PackageInput> inputs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::filesystem::path source = dir / ("src" + std::to_string(i));
      // The names src0, src1 and so on are used again by the next call to Package. That is fine,
      // because the earlier package has been written by then and holds its own copy of the bytes.
      WriteFile(source, entries[i].second);
      // Set after the file is written, since writing would replace the time with the current one.
      EXPECT_TRUE(platform::SystemFileSystem().SetLastWriteTime(
          source, platform::UnixMsToFileTime(kModified), nullptr));
      inputs.push_back({source, entries[i].first, logferry::kSourceReport});
    }
    PackageInfo written;
    EXPECT_TRUE(logferry::write_package(services, dir / name, inputs, &written));
    if (info != nullptr) *info = written;
    return (dir / name).string();
  }
};

TEST_F(TvlogTest, ListPrintsHeaderFieldsAndOneRowPerEntry) {
  PackageInfo info;
  const std::string package =
      Package("p.tvlog", {{u"System/a.json", "abc"}, {u"System/\x1b[31m", ""}}, &info);
  ASSERT_EQ(Run({"list", package}), kExitOk) << err.str();
  EXPECT_EQ(out.str(),
            "magic            TVLG\n"
            "version          1\n"
            "header size      64\n"
            "entry count      2\n"
            "manifest length  " +
                std::to_string(ReadFile(package).size() - 64 - 2 * 64 - 13 - 12 - 3) + "\n"
            "created          1717000000123 (2024-05-29T16:26:40.123Z)\n"
            "total original   3\n"
            "total stored     3\n"
            "source  compression  original  stored  modified  sha256  path\n"
            "3 (report)  0 (stored)  3  3  2023-11-14T22:13:20.123Z  "
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  System/a.json\n"
            "3 (report)  0 (stored)  0  0  2023-11-14T22:13:20.123Z  "
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  System/\\u001b[31m\n"
            "file size        " + std::to_string(info.file_size) + "\n"
            "sha256           " + platform::DigestToHex(info.sha256, false) + "\n"
            "OK\n");
}

TEST_F(TvlogTest, VerifyPrintsTheDigestOrNamesTheFailedCheck) {
  PackageInfo info;
  const std::string package =
      Package("p.tvlog", {{u"System/a", "abc"}, {u"System/b", "de"}}, &info);
  EXPECT_EQ(Run({"verify", package}), kExitOk);
  EXPECT_EQ(out.str(), "OK " + platform::DigestToHex(info.sha256, false) + "\n");

  std::string bytes = ReadFile(package);
  // The file ends with the second entry: its 64-byte header, the 8 bytes of "System/b" and the 2
  // bytes of "de". Stepping back over all three reaches the start of that header, and the digest
  // lies 32 bytes into it. Flipping one bit is sure to make it wrong.
  bytes[bytes.size() - 2 - 8 - 64 + 32] ^= 1;  // second entry's digest
  WriteFile(dir / "bad.tvlog", bytes);
  EXPECT_EQ(Run({"verify", (dir / "bad.tvlog").string()}), kExitFailed);
  EXPECT_EQ(out.str(), "FAILED: entry SHA-256 does not match (entry 1)\n");

  // Entry 0 passed before the check failed at entry 1, so its row has to be there, with the
  // verdict right after it.
  EXPECT_EQ(Run({"list", (dir / "bad.tvlog").string()}), kExitFailed);
  EXPECT_NE(out.str().find("System/a\nFAILED: entry SHA-256 does not match (entry 1)\n"),
            std::string::npos)
      << out.str();

  bytes.push_back('x');
  // The byte just added moves the digest one place further from the end, so 2 becomes 3 in the
  // offset. Flipping the same bit again restores the digest, which leaves the extra byte as the
  // only thing to complain about.
  bytes[bytes.size() - 3 - 8 - 64 + 32] ^= 1;
  WriteFile(dir / "long.tvlog", bytes);
  EXPECT_EQ(Run({"verify", (dir / "long.tvlog").string()}), kExitFailed);
  EXPECT_EQ(out.str(), "FAILED: bytes follow the last entry\n");

}

TEST_F(TvlogTest, SeveralPackagesAreEachNamedAndTheWorstExitStatusCounts) {
  PackageInfo a_info;
  PackageInfo b_info;
  const std::string a = Package("a.tvlog", {{u"System/a", "abc"}}, &a_info);
  const std::string b = Package("b.tvlog", {{u"System/b", "de"}, {u"System/c", ""}}, &b_info);
  std::string bytes = ReadFile(a);
  // Counted as in the verify test: 3 bytes of "abc", 8 of "System/a" and the 64-byte header, then
  // 32 forward to the digest.
  bytes[bytes.size() - 3 - 8 - 64 + 32] ^= 1;  // the entry's digest
  WriteFile(dir / "bad.tvlog", bytes);
  const std::string bad = (dir / "bad.tvlog").string();
  const std::string missing = (dir / "missing.tvlog").string();
  const std::string a_ok = "OK " + platform::DigestToHex(a_info.sha256, false) + "\n";
  const std::string b_ok = "OK " + platform::DigestToHex(b_info.sha256, false) + "\n";
  // Takes the reason from the platform, so the test does not depend on the system's wording of the
  // error.
  const std::string not_found =
      "tvlog: " + missing + ": " + platform::ErrorReason({platform::kErrorFileNotFound, ""}) + "\n";
  // Each package's block is what listing it alone prints.
  const auto listed = [this](const std::string& package) {
    // The exit code is ignored on purpose, because the damaged package is listed here too and
    // returns kExitFailed. The text is returned as a copy, which the next Run cannot clear.
    Run({"list", package});
    return out.str();
  };
  const std::string a_list = listed(a);
  const std::string b_list = listed(b);
  const std::string bad_list = listed(bad);
  // The cases below compare blocks with this text, so it has to be right itself before they prove
  // anything.
  ASSERT_TRUE(bad_list.ends_with("FAILED: entry SHA-256 does not match (entry 0)\n")) << bad_list;

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  // The missing file stands before a good one to show that a failure does not stop the packages
  // after it. verify prints no line for it on `out`. list still prints its "package" line, because
  // that is written before the file is opened, and the empty line before the next block follows
  // directly.
  const Case cases[] = {
      {{"verify", a}, kExitOk, a_ok, ""},
      {{"verify", a, b}, kExitOk, a + ": " + a_ok + b + ": " + b_ok, ""},
      {{"verify", bad, missing, a},
       kExitFailed,
       bad + ": FAILED: entry SHA-256 does not match (entry 0)\n" + a + ": " + a_ok,
       not_found},
      {{"list", a, b},
       kExitOk,
       "package          " + a + "\n" + a_list + "\npackage          " + b + "\n" + b_list,
       ""},
      {{"list", b, bad},
       kExitFailed,
       "package          " + b + "\n" + b_list + "\npackage          " + bad + "\n" + bad_list,
       ""},
      {{"list", missing, a},
       kExitFailed,
       "package          " + missing + "\n\npackage          " + a + "\n" + a_list,
       not_found},
  };
  // Comparing both streams in full also catches text that went to the wrong one.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(Run(c.args), c.exit_code);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST_F(TvlogTest, FilesThatCannotBeReadOrAreNoPackageAreSaidSoBeforeAnyHeaderField) {
  const std::string missing = (dir / "missing.tvlog").string();
  // The right magic, but 4 bytes are too few for the 64-byte header, so the size check has to
  // answer.
  WriteFile(dir / "short.tvlog", "TVLG");
  // 100 bytes are enough for a header, so this file gets past the size check and fails at the
  // magic.
  WriteFile(dir / "text.tvlog", std::string(100, 'a'));
  std::string other_version = ReadFile(Package("p.tvlog", {{u"System/a", "abc"}}));
  // Byte 4 comes right after the four magic bytes and belongs to the version, which is 1 in a
  // package written here.
  other_version[4] = 2;
  WriteFile(dir / "v2.tvlog", other_version);
  struct Case {
    std::string path;
    std::string reason;  // after "tvlog: PATH: "
  };
  const Case cases[] = {
      {missing, platform::ErrorReason({platform::kErrorFileNotFound, ""})},
      {dir.path().string(), "is a folder"},
      {(dir / "short.tvlog").string(),
       "not a \".tvlog\" package: " +
           std::string(logferry::describe_package_check(logferry::PackageCheck::kFileSize))},
      {(dir / "text.tvlog").string(),
       "not a \".tvlog\" package: " +
           std::string(logferry::describe_package_check(logferry::PackageCheck::kMagic))},
      {(dir / "v2.tvlog").string(),
       "not a \".tvlog\" package: " +
           std::string(logferry::describe_package_check(logferry::PackageCheck::kVersion))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Run({"list", c.path}), kExitFailed);
    // Nothing on `out` shows that list verifies first and prints no header field of a file that is
    // not a package.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "tvlog: " + c.path + ": " + c.reason + "\n");
  }
  // verify says FAILED for a file that is read and fails a check, and names a file it cannot read.
  EXPECT_EQ(Run({"verify", missing}), kExitFailed);
  EXPECT_EQ(out.str(), "");
  const std::string not_found = platform::ErrorReason({platform::kErrorFileNotFound, ""});
  EXPECT_EQ(err.str(), "tvlog: " + missing + ": " + not_found + "\n");
  EXPECT_EQ(Run({"extract", missing, (dir / "out").string()}), kExitFailed);
  EXPECT_EQ(err.str(), "tvlog: " + missing + ": " + not_found + "; nothing extracted\n");
}

TEST_F(TvlogTest, ListNamesSourceAndCompressionCodes) {
  // 100000 equal bytes compress well, so the writer chooses code 1 here, while the three-byte
  // entries in the other tests stay stored with code 0.
  const std::string package = Package("p.tvlog", {{u"System/big", std::string(100000, 'x')}});
  ASSERT_EQ(Run({"list", package}), kExitOk) << err.str();
  // The newline in front ties the match to the start of a row. The text ends after the original
  // size, because the stored size is up to the compressor.
  EXPECT_NE(out.str().find("\n3 (report)  1 (XPRESS Huffman)  100000  "), std::string::npos)
      << out.str();
}

TEST_F(TvlogTest, ExtractWritesTheOriginalBytesAndTimesUnderTheFolder) {
  const std::string log(200000, 'L');  // compresses, so the decoder runs
  PackageInfo info;
  // The three paths cover nested folders, a '\' that has to separate folders on POSIX as well, and
  // a file directly in the target folder that has no bytes.
  const std::string package = Package(
      "p.tvlog", {{u"Common/TRL/x.trl", log}, {u"System\\b.json", "{}"}, {u"e", ""}}, &info);
  // Makes sure that the entry really is compressed; otherwise the byte comparison below would not
  // exercise decompression.
  ASSERT_EQ(info.entries[0].compression, logferry::kCompressionXpressHuff);
  const std::filesystem::path out_dir = dir / "out";
  ASSERT_EQ(Run({"extract", package, out_dir.string()}), kExitOk) << err.str();
  EXPECT_EQ(ReadFile(out_dir / "Common/TRL/x.trl"), log);
  EXPECT_EQ(ReadFile(out_dir / "System/b.json"), "{}");
  EXPECT_TRUE(std::filesystem::is_regular_file(out_dir / "e"));
  platform::FileInfo file_info;
  ASSERT_TRUE(
      platform::SystemFileSystem().GetFileInfo(out_dir / "System/b.json", &file_info, nullptr));
  // The package's modified time has to replace the time of the extraction.
  EXPECT_EQ(platform::FileTimeToUnixMs(file_info.last_write_time), kModified);
  EXPECT_NE(out.str().find("3 entries extracted"), std::string::npos);
}

TEST_F(TvlogTest, ExtractNeverWritesOutsideTheFolder) {
  // Every case would, if followed, create outside/fresh or overwrite outside/victim.
  const std::filesystem::path outside = dir / "outside";
  std::filesystem::create_directory(outside);
  WriteFile(outside / "victim", "kept");
  const std::string package = Package("p.tvlog", {{u"System/fresh", "evil"}});
  // A package whose stored path "xx/outside/fresh" is changed to "../outside/fresh".
  std::string bytes = ReadFile(Package("q.tvlog", {{u"xx/outside/fresh", "evil"}}));
  // The file ends with the 16 bytes of "xx/outside/fresh" and the 4 bytes of "evil", so this
  // offset is the start of the path. "../" is as long as "xx/", so the recorded lengths stay
  // right.
  bytes.replace(bytes.size() - 4 - 16, 3, "../");
  WriteFile(dir / "dotdot.tvlog", bytes);

  struct Case {
    const char* name;
    std::string package;
    std::function<void(const std::filesystem::path& target)> prepare;
  };
  const Case cases[] = {
      {"folder inside is a link out", package,
       [&](const std::filesystem::path& t) {
         // The search for existing files finds nothing through this link, because outside/fresh
         // does not exist. It is therefore EnsureDirectory that has to refuse System.
         std::filesystem::create_directory(t);
         std::filesystem::create_directory_symlink(outside, t / "System");
       }},
      {"file inside is a link out", package,
       [&](const std::filesystem::path& t) {
         // Here a link stands at the very place of the entry, so extract finds the name taken
         // before it writes. Opening the link for writing would have replaced the victim's text.
         std::filesystem::create_directories(t / "System");
         std::filesystem::create_symlink(outside / "victim", t / "System/fresh");
       }},
      {"dot-dot in the stored path", (dir / "dotdot.tvlog").string(),
       [&](const std::filesystem::path& t) { std::filesystem::create_directory(t); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A target folder of its own for each case keeps what one case prepares or leaves behind away
    // from the next.
    const std::filesystem::path target = dir / ("t" + std::to_string(n++));
    c.prepare(target);
    EXPECT_EQ(Run({"extract", c.package, target.string()}), kExitFailed);
    // The exit code alone would not show a write that went through the link, so the files outside
    // are looked at as well.
    EXPECT_EQ(ReadFile(outside / "victim"), "kept");
    EXPECT_FALSE(std::filesystem::exists(outside / "fresh"));
    EXPECT_FALSE(err.str().empty());
  }

  // An existing file inside the folder is named, and nothing is written.
  const std::string two = Package("two.tvlog", {{u"System/first", "1"}, {u"System/fresh", "2"}});
  std::filesystem::create_directories(dir / "t/System");
  WriteFile(dir / "t/System/fresh", "kept");
  EXPECT_EQ(Run({"extract", two, (dir / "t").string()}), kExitFailed);
  EXPECT_EQ(ReadFile(dir / "t/System/fresh"), "kept");
  EXPECT_FALSE(std::filesystem::exists(dir / "t/System/first"));
  EXPECT_EQ(err.str(), "tvlog: " + (dir / "t/System/fresh").string() +
                           ": already exists; nothing extracted\n");
}

TEST_F(TvlogTest, ExtractRefusesNamesThatAreNotPlainFilesBeforeWritingAnything) {
  const std::u16string names[] = {u"System/CON", u"System/nul.txt", u"System/a.",
                                  u"System/a ", u"System/a\x01", u"System/a?b",
                                  u"System/clock$"};
  for (const std::u16string& name : names) {
    // The names are plain ASCII, so cutting each UTF-16 unit down to a char loses nothing.
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    // The bad name is the second entry, so a test made while writing would already have stored the
    // first. Not even the folder `out` may appear, since the paths are checked before it is
    // created.
    const std::string package = Package("p.tvlog", {{u"System/first", "1"}, {name, "2"}});
    EXPECT_EQ(Run({"extract", package, (dir / "out").string()}), kExitFailed);
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
  // Names close to refused ones have to stay allowed: CONFIG.json merely begins with CON, COM10
  // lies beyond COM9, and a dot is a problem at the end of a name, not at its start.
  EXPECT_TRUE(IsExtractablePath(u"Common/TRL/Torvane_20241201.trl"));
  EXPECT_TRUE(IsExtractablePath(u"System/CONFIG.json"));
  EXPECT_TRUE(IsExtractablePath(u"COM10/.hidden"));
}

TEST_F(TvlogTest, HelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* text;  // expected at the start of stdout (exit 0) or stderr
  };
  // Covers help asked for, no command at all, an unknown one, and for the operands too few, too
  // many and an unknown option. Only the start of the text is given, so the rest of a usage text
  // can change without touching this table.
  const Case cases[] = {
      {{"--help"}, kExitOk, "usage: tvlog <command>"},
      {{"list", "--help"}, kExitOk, "usage: tvlog list PKG"},
      {{"verify", "-h"}, kExitOk, "usage: tvlog verify PKG"},
      {{"extract", "--help"}, kExitOk, "usage: tvlog extract PKG DIR"},
      {{}, kExitUsage, "usage: tvlog <command>"},
      {{"extract", "p.tvlog"},
       kExitUsage,
       "tvlog: extract needs DIR\nusage: tvlog extract PKG DIR"},
      {{"extract"}, kExitUsage, "tvlog: extract needs PKG and DIR\nusage: tvlog extract"},
      {{"--version"}, kExitOk, "tvlog " TV_PROJECT_VERSION ", source "},
      {{"list"}, kExitUsage, "tvlog: list needs PKG\nusage: tvlog list PKG..."},
      {{"verify"}, kExitUsage, "tvlog: verify needs PKG\nusage: tvlog verify PKG..."},
      {{"extract", "a", "b", "c"},
       kExitUsage,
       "tvlog: extract takes 2 arguments, not 3\nusage: tvlog extract PKG DIR"},
      {{"list", "--bogus"}, kExitUsage, "tvlog: unknown option \"--bogus\"\nusage: tvlog list PKG"},
      {{"verify", "p.tvlog", "-x"},
       kExitUsage,
       "tvlog: unknown option \"-x\"\nusage: tvlog verify"},
      {{"pack", "x"}, kExitUsage, "tvlog: unknown command \"pack\""},
  };
  for (const Case& c : cases) {
    // One case has no arguments, and then there is no args[0] to show.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(Run(c.args), c.exit_code);
    // str() returns a temporary; binding it to a const reference keeps it alive to the end of the
    // loop body.
    const std::string& text = c.exit_code == kExitOk ? out.str() : err.str();
    // rfind with position 0 can match only at the very start, so the result is 0 when the output
    // begins with the expected text and npos otherwise.
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
  }
}

}  // namespace
}  // namespace tvlog
