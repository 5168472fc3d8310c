#include "logferry/stage/pending_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/faulty_file_system.h"
#include "platform/testing/temp_folder.h"
#include "platform/text.h"

namespace logferry {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::TempFolder;
using platform::testing::WriteFile;

// In 100 ns ticks this is exactly 13350000000 seconds, so a file system that keeps only whole
// seconds still returns the same value and the equality check on the time holds.
constexpr platform::FileTime kTime = 133500000000000000;
const std::string kTimeText = std::to_string(kTime);

// The last member stays value-initialised: a manifest line is made from the path, size and time
// alone.
CollectedLog Log(std::u16string_view relative, std::uint64_t size, std::int64_t modified) {
  return {std::u16string(relative), size, modified, {}};
}

// Breaks the opening of any file, or the writes or flush of a file opened for writing.
struct ManifestFaults {
  enum class Mode { kNormal, kOpenFails, kOneByteAtATime, kShortThenFails, kFlushFails };

  explicit ManifestFaults(platform::testing::FaultyFileSystem& files) {
    using platform::testing::FileCall;
    using platform::testing::FileOp;
    files.Before([this](FileCall& call, platform::Error* error) {
      if (call.op == FileOp::kOpenFile && mode == Mode::kOpenFails) {
        return platform::Fail(error, platform::kErrorAccessDenied, "CreateFileW failed");
      }
      if (call.access == platform::FileAccess::kRead) return true;
      if (call.op == FileOp::kWrite && mode == Mode::kOneByteAtATime) {
        call.size = std::min<std::size_t>(call.size, 1);
      }
      if (call.op == FileOp::kWrite && mode == Mode::kShortThenFails) {
        if (call.offset > 0) {
          return platform::Fail(error, platform::kErrorDiskFull, "WriteFile failed");
        }
        call.size = std::min<std::size_t>(call.size, 1);
      }
      if (call.op == FileOp::kFlush && mode == Mode::kFlushFails) {
        return platform::Fail(error, platform::kErrorDiskFull, "FlushFileBuffers failed");
      }
      return true;
    });
  }

  Mode mode = Mode::kNormal;
};

class PendingManifestTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running with paths built on an empty folder
  // name.
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

  TempFolder dir;
  fs::path manifest = dir / "20240119103000_0b9e6c1a-3f0d-4a57-9c1e-2d7f4e8a5b61.tvlog.manifest";
  platform::testing::FaultyFileSystem files;
  ManifestFaults faults{files};
};

TEST_F(PendingManifestTest, WritesTheIdLineAndOneLinePerLogByteExact) {
  WriteFile(manifest, std::string(500, 'x'));  // an older, longer file is truncated
  // Covers the ends of the number ranges: the largest unsigned 64-bit size, a zero size and time,
  // and a negative time, which must keep its sign.
  const LogBatch batch = {Log(u"x.log", 1234, 133500000001234567), Log(u"sub/a.log", 0, 0),
                          Log(u"old.log", 18446744073709551615u, -5)};

  ASSERT_TRUE(write_pending_manifest(files, manifest, u"alice", batch));

  EXPECT_EQ(ReadFile(manifest),
            "alice\r\n"
            "x.log\t1234\t133500000001234567\r\n"
            "sub/a.log\t0\t0\r\n"
            "old.log\t18446744073709551615\t-5\r\n");
}

TEST_F(PendingManifestTest, EmptyBatchIsOneLine) {
  ASSERT_TRUE(write_pending_manifest(files, manifest, u"unknown", {}));
  EXPECT_EQ(ReadFile(manifest), "unknown\r\n");
}

// Paths up to U+00FF keep the single-byte form; any other path travels as marked, escaped UTF-8,
// which a reader of the single-byte form sees as a line with an empty path and skips.
TEST_F(PendingManifestTest, PathsBeyondSingleBytesGetTheMarkedUtf8Form) {
  // The '%' shows how the forms differ. The Japanese name is above U+00FF, so it is marked and its
  // '%' becomes "%25"; the accented name fits single bytes (U+00E9 is E9) and keeps '%' as it is.
  // A TAB or line end forces the marked form even on plain ASCII, because it would otherwise split
  // the line.
  const LogBatch batch = {Log(u"a.log", 1, 11),
                          Log(u"\u30ed\u30b0%.log", 2, 22),
                          Log(u"\u00e9t\u00e9 100%.log", 3, 33),
                          Log(u"tab\there.log", 4, 44),
                          Log(u"line\r\nend.log", 5, 55),
                          Log(u"b.log", 6, 66)};

  ASSERT_TRUE(write_pending_manifest(files, manifest, u"alice", batch));

  EXPECT_EQ(ReadFile(manifest),
            "alice\r\n"
            "a.log\t1\t11\r\n"
            "\t\xE3\x83\xAD\xE3\x82\xB0%25.log\t2\t22\r\n"
            "\xE9t\xE9 100%.log\t3\t33\r\n"
            "\ttab%09here.log\t4\t44\r\n"
            "\tline%0D%0Aend.log\t5\t55\r\n"
            "b.log\t6\t66\r\n");

  LogBatch unpaired = {Log(u"x.log", 1, 1)};
  unpaired[0].relative_path[0] = 0xD800;
  EXPECT_FALSE(write_pending_manifest(files, manifest, u"alice", unpaired));
}

TEST_F(PendingManifestTest, WriteReportsEveryFailureAndCopesWithShortWrites) {
  using Mode = ManifestFaults::Mode;
  struct Case {
    const char* name;
    Mode mode;
    std::u16string legacy_id;
    bool expected;
  };
  const Case cases[] = {
      {"one byte per write", Mode::kOneByteAtATime, u"alice", true},
      {"open fails", Mode::kOpenFails, u"alice", false},
      {"short write, then a failure", Mode::kShortThenFails, u"alice", false},
      {"flush fails", Mode::kFlushFails, u"alice", false},
      {"identifier not single-byte", Mode::kNormal, u"\u30ed", false},
  };
  const LogBatch batch = {Log(u"x.log", 1234, 5)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faults.mode = c.mode;
    fs::remove(manifest);
    EXPECT_EQ(write_pending_manifest(files, manifest, c.legacy_id, batch), c.expected);
    if (c.expected) {
      EXPECT_EQ(ReadFile(manifest), "alice\r\nx.log\t1234\t5\r\n");
    }
  }
}

TEST_F(PendingManifestTest, ReadManifestIdGivesTheFirstLine) {
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    std::u16string id;
  };
  const std::string long_id(65000, 'a');  // longer than one read
  const Case cases[] = {
      {"written form", "alice\r\nx.log\t1\t2\r\n", true, u"alice"},
      {"LF only", "bob\nx", true, u"bob"},
      {"no line end", "carol", true, u"carol"},
      {"empty first line", "\r\nx.log\t1\t2\r\n", true, u""},
      {"one CR dropped", "a\r\r\n", true, u"a\r"},
      {"bytes widened", "\xE9t\xE9\r\n", true, u"\u00e9t\u00e9"},
      {"long line", long_id + "\r\nnext\r\n", true, platform::WidenAscii(long_id)},
      {"zero bytes", "", false, u"before"},
      {"a line over 64 KiB", std::string(70000, 'a') + "\r\n", false, u"before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(manifest, c.content);
    std::u16string id = u"before";
    EXPECT_EQ(read_manifest_id(files, manifest, &id), c.ok);
    EXPECT_EQ(id, c.id);
  }
  std::u16string id;
  EXPECT_FALSE(read_manifest_id(files, dir / "missing.manifest", &id));
  for (const unsigned share : files.ReadShares()) {
    EXPECT_EQ(share, platform::kShareRead | platform::kShareWrite | platform::kShareDelete);
  }
}

class DeleteUploadedLogsTest : public PendingManifestTest {
 protected:
  // The base set-up runs first, to check the temporary folder before anything is created below it.
  void SetUp() override {
    PendingManifestTest::SetUp();
    fs::create_directories(trl / "sub");
    MakeLog(trl / "x.log");
    MakeLog(trl / "sub" / "y.log");
  }

  // The time is set after the content, because writing would move it. The four bytes of "abcd" are
  // the size 4 that the manifest lines record.
  static void MakeLog(const fs::path& path) {
    WriteFile(path, "abcd");
    ASSERT_TRUE(platform::SystemFileSystem().SetLastWriteTime(path, kTime, nullptr));
  }

  // A manifest of the identifier line and `lines`; then the deletion.
  void Run(const std::string& lines) {
    WriteFile(manifest, "alice\r\n" + lines);
    delete_uploaded_logs(files, program, files, manifest);
  }

  fs::path program = dir / "program";
  // Has to be the folder that log_directory(program) yields, or the deletion would look elsewhere
  // and the cases expecting a kept file would pass for no reason.
  fs::path trl = program / "TRL";
};

TEST_F(DeleteUploadedLogsTest, DeletesOnlyUnchangedFilesAtSafePaths) {
  struct Case {
    const char* name;
    std::string lines;
    bool x_deleted;
    bool y_deleted;
  };
  const std::string t = kTimeText;
  const std::string absolute_x =
      platform::NarrowToSingleBytes(platform::PathToUtf16(trl / "x.log").value()).value();
  platform::FileInfo folder;
  ASSERT_TRUE(platform::SystemFileSystem().GetFileInfo(trl / "sub", &folder, nullptr));
  // Some lines are accepted although write_pending_manifest would not produce them. " +4kb" reads
  // as 4, because parsing skips white space, takes one sign and stops at 'k'; "sub%2Fy.log"
  // becomes "sub/y.log", because any two hexadecimal digits are decoded. "x.log%2" fails for want
  // of a second digit, and "%FF" decodes to a byte that no valid UTF-8 contains. An embedded NUL
  // must not shorten the name to "x.log".
  const Case cases[] = {
      {"unchanged", "x.log\t4\t" + t + "\r\n", true, false},
      {"unchanged in a sub-folder", "sub/y.log\t4\t" + t + "\r\n", false, true},
      {"both, LF only", "x.log\t4\t" + t + "\nsub/y.log\t4\t" + t + "\n", true, true},
      {"size changed", "x.log\t5\t" + t + "\r\n", false, false},
      {"time changed", "x.log\t4\t" + std::to_string(kTime + 1) + "\r\n", false, false},
      {"white space, sign, trailing text", "x.log\t +4kb\t\v" + t + "x\r\n", true, false},
      {"dot-dot element", "sub/../x.log\t4\t" + t + "\r\n", false, false},
      {"dot-dot backslash", "..\\TRL\\x.log\t4\t" + t + "\r\n", false, false},
      {"drive prefix", "C:x.log\t4\t" + t + "\r\n", false, false},
      {"NUL after the name", std::string("x.log") + '\0' + "junk\t4\t" + t + "\r\n", false, false},
      {"marked, NUL escaped", "\tx.log%00\t4\t" + t + "\r\n", false, false},
      {"leading slash", "/x.log\t4\t" + t + "\r\n", false, false},
      {"absolute path", absolute_x + "\t4\t" + t + "\r\n", false, false},
      {"a folder", "sub\t0\t" + std::to_string(folder.last_write_time) + "\r\n", false, false},
      {"missing file", "gone.log\t4\t" + t + "\r\n", false, false},
      {"no TAB", "x.log 4 " + t + "\r\n", false, false},
      {"TAB last", "x.log\t\r\n", false, false},
      {"marked UTF-8 form", "\tsub%2Fy.log\t4\t" + t + "\r\n", false, true},
      {"marked, bad escape", "\tx.log%2\t4\t" + t + "\r\n", false, false},
      {"marked, not UTF-8", "\tx.log%FF\t4\t" + t + "\r\n", false, false},
      {"marked, empty path", "\t\t4\t" + t + "\r\n", false, false},
      {"one TAB", "x.log\t4\r\n", false, false},
      {"only the identifier line", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both logs are made anew because an earlier case may have deleted either of them.
    MakeLog(trl / "x.log");
    MakeLog(trl / "sub" / "y.log");
    Run(c.lines);
    EXPECT_EQ(!fs::exists(trl / "x.log"), c.x_deleted);
    EXPECT_EQ(!fs::exists(trl / "sub" / "y.log"), c.y_deleted);
  }
}

// A number without digits or beyond 64 bits skips its line like any other malformed line; the
// lines after it are still handled, and nothing is thrown.
TEST_F(DeleteUploadedLogsTest, MalformedNumbersSkipTheLineWithoutThrowing) {
  const std::string t = kTimeText;
  // The long numbers each lie one step outside their range: 18446744073709551616 is 2^64, and the
  // two times are one above the largest and one below the smallest signed 64-bit value.
  // 9223372036854775808 would still be valid as a size, so it shows that the time is held to the
  // signed range.
  const std::string bad_lines[] = {
      "x.log\t\t" + t,
      "x.log\tabc\t" + t,
      "x.log\t-\t" + t,
      "x.log\t18446744073709551616\t" + t,
      "x.log\t4\t",
      "x.log\t4\tnone",
      "x.log\t4\t9223372036854775808",
      "x.log\t4\t-9223372036854775809",
  };
  for (const std::string& bad : bad_lines) {
    SCOPED_TRACE(bad);
    MakeLog(trl / "sub" / "y.log");
    // The bad line is followed by an empty line and then a good one, so y.log disappears only if
    // reading continues past both.
    EXPECT_NO_THROW(Run(bad + "\r\n\r\nsub/y.log\t4\t" + t + "\r\n"));
    EXPECT_TRUE(fs::exists(trl / "x.log"));
    EXPECT_FALSE(fs::exists(trl / "sub" / "y.log"));
  }
}

TEST_F(DeleteUploadedLogsTest, LinksAreNeverFollowedOrDeleted) {
  TempFolder outside;
  MakeLog(outside / "z.log");
  std::error_code error;
  fs::create_symlink(trl / "x.log", trl / "link.log", error);
  // Tried only if the file link could be made, so `error` keeps the first failure for the skip
  // message.
  if (!error) fs::create_directory_symlink(outside.path(), trl / "linked", error);
  if (error) GTEST_SKIP() << "cannot create symbolic links here: " << error.message();

  // Size and time are those of the link targets, so only the link checks keep them.
  Run("link.log\t4\t" + kTimeText + "\r\nlinked/z.log\t4\t" + kTimeText + "\r\n");

  // is_symlink examines the link itself, whereas exists would follow it and report on x.log.
  EXPECT_TRUE(fs::is_symlink(trl / "link.log"));
  EXPECT_TRUE(fs::exists(trl / "x.log"));
  EXPECT_TRUE(fs::exists(outside / "z.log"));
}

// What write_pending_manifest records of any name is what deletion finds again.
TEST_F(DeleteUploadedLogsTest, LogsOfAnyNameAreDeletedAfterTheRoundTrip) {
  std::vector<std::u16string> names = {u"\u30ed\u30b0 100%.log", u"x.log"};
  if constexpr (sizeof(fs::path::value_type) == 1)
    names.push_back(u"tab\there.log");  // not on NTFS
  LogBatch batch;
  for (const std::u16string& name : names) {
    const fs::path path = trl / platform::PathFromUtf16(name).value();
    MakeLog(path);
    batch.push_back(Log(name, 4, static_cast<std::int64_t>(kTime)));
  }
  ASSERT_TRUE(write_pending_manifest(files, manifest, u"alice", batch));
  delete_uploaded_logs(files, program, files, manifest);
  for (const std::u16string& name : names) {
    EXPECT_FALSE(fs::exists(trl / platform::PathFromUtf16(name).value()));
  }
}

// The product's log still open for writing stays, as Windows refuses to delete it; so does
// everything when TRL itself is a link.
TEST_F(DeleteUploadedLogsTest, ALogHeldOpenOrReachedThroughALinkedTrlStays) {
  {
    platform::Error error;
    // The writer appends nothing, so size and time still match the manifest line and only the open
    // handle can keep the log. The enclosing block closes it before the linked TRL is tried, so
    // that the second half cannot pass because of it.
    auto writer = platform::SystemFileSystem().OpenFile(
        trl / "x.log", platform::FileAccess::kAppend, platform::FileDisposition::kOpenExisting,
        {.share = platform::kShareRead}, &error);
    ASSERT_NE(writer, nullptr) << error.text;
    Run("x.log\t4\t" + kTimeText + "\r\n");
    EXPECT_TRUE(fs::exists(trl / "x.log"));
  }
  const fs::path linked_program = dir / "linked";
  fs::create_directory(linked_program);
  std::error_code error;
  fs::create_directory_symlink(trl, linked_program / "TRL", error);
  if (error) GTEST_SKIP() << "cannot create symbolic links here: " << error.message();
  WriteFile(manifest, "alice\r\nx.log\t4\t" + kTimeText + "\r\n");
  // The same line would delete x.log if run against `program`; the only difference is that TRL is
  // reached through a link.
  delete_uploaded_logs(files, linked_program, files, manifest);
  EXPECT_TRUE(fs::exists(trl / "x.log"));
}

TEST_F(DeleteUploadedLogsTest, OpensTheManifestSharingReadWriteAndDelete) {
  Run("x.log\t4\t" + kTimeText + "\r\n");
  EXPECT_FALSE(fs::exists(trl / "x.log"));
  ASSERT_EQ(files.ReadShares().size(), 1u) << "only the manifest is opened";
  EXPECT_EQ(files.ReadShares()[0],
            platform::kShareRead | platform::kShareWrite | platform::kShareDelete);
}

TEST_F(DeleteUploadedLogsTest, UnreadableManifestDeletesNothing) {
  delete_uploaded_logs(files, program, files, dir / "missing.manifest");
  faults.mode = ManifestFaults::Mode::kOpenFails;
  Run("x.log\t4\t" + kTimeText + "\r\n");
  EXPECT_TRUE(fs::exists(trl / "x.log"));
}

}  // namespace
}  // namespace logferry
