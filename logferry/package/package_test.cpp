/*
 * Writes small log packages to a temporary folder, reads them back and checks bytes, digests,
 * reported faults and untouched outputs. The fixture wires a fault-injecting file system, a fake
 * clock and a pass-through compressor into the services handed to write_package and
 * verify_package, so a package's bytes follow from its inputs alone. PackageFaults hooks that file
 * system and is steered by three public switches, which a test sets before the call it wants
 * disturbed. Corruption tests take a good package, patch one place in a copy and expect the
 * matching check to fail. The later tests repeat one job with several worker counts and demand the
 * result that a single worker gives.
 */
#include "logferry/package/package.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <new>
#include <random>
#include <utility>

#include "logferry/package/package_test_support.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/faulty_file_system.h"
#include "platform/testing/test_platform.h"
#include "platform/text.h"

namespace logferry {
namespace {

using test::HexBytes;
using test::ReadFile;
using test::WriteFile;

constexpr std::uint64_t kCreated = 1717000000123;  // 7b d2 2c c5 8f 01 00 00

constexpr std::uint32_t kErrorCrc = 23;  // a read the disk could not deliver
constexpr std::string_view kDiskFull = "There is not enough space on the disk.";

// Optionally refuses to create a package, breaks writes or the flush of the files opened for
// writing, or the reads of packages after their file header.
struct PackageFaults {
  // The modes concern files opened for anything but reading, so source files are out of their
  // reach. kOneByteAtATime is a nuisance the writer must survive; kFailAfterHeader,
  // kNothingAfterHeader, kFlushFails and kCreateFails must each fail the package.
  enum class WriteMode {
    kNormal,
    kOneByteAtATime,
    kFailAfterHeader,
    kNothingAfterHeader,
    kFlushFails,
    kCreateFails,
    // Once flushed, the package's name is given to another file, as another user could.
    kSwappedAfterFlush,
  };

  // Both hooks capture this and read the switches on each file call. A test can therefore change a
  // switch between two packages, but the object has to stay at its address while the file system
  // is in use.
  explicit PackageFaults(platform::testing::FaultyFileSystem& files) {
    using platform::testing::FileCall;
    using platform::testing::FileOp;
    // Runs ahead of the real call. It can end the call with an error of its own, or shrink
    // call.size and let the smaller call go through, which is how short reads and writes are
    // produced.
    files.Before([this](FileCall& call, platform::Error* error) {
      // The handle that writes the package is also the one that reads it back, so access tells how
      // the file was opened and not what the current call does. That is why each branch below
      // tests call.op as well.
      const bool write = call.access != platform::FileAccess::kRead;
      // The offset is where the call starts. The header write at offset 0 passes, and a call
      // starting at offset 64 is the first to count as past it.
      const bool past_header = call.offset >= kPackageHeaderSize;
      if (call.op == FileOp::kOpenFile && write && write_mode == WriteMode::kCreateFails) {
        return platform::FailCall(error, "CreateFileW", platform::kErrorAccessDenied,
                                  "Access is denied.");
      }
      if (call.op == FileOp::kWrite && write) {
        // std::min leaves a zero-length write at zero and cuts longer ones to one byte, so the
        // writer has to loop: 3 bytes take three calls.
        if (write_mode == WriteMode::kOneByteAtATime)
          call.size = std::min<std::size_t>(call.size, 1);
        if (write_mode == WriteMode::kFailAfterHeader && past_header) {
          return platform::FailCall(error, "WriteFile", platform::kErrorDiskFull, kDiskFull);
        }
        // The call still succeeds, with no bytes written. A writer that simply retried the
        // remainder would never finish, so it has to treat zero progress as a failure of its own.
        if (write_mode == WriteMode::kNothingAfterHeader && past_header) call.size = 0;
      }
      if (call.op == FileOp::kFlush && write && write_mode == WriteMode::kFlushFails) {
        return platform::FailCall(error, "FlushFileBuffers", platform::kErrorDiskFull, kDiskFull);
      }
      // A package is read back through the handle that wrote it, or opened to be read: the
      // 64-byte file header is served, then every read fails.
      if (call.op == FileOp::kRead && fail_package_reads && call.path.extension() == ".tvlog") {
        if (past_header) {
          return platform::FailCall(error, "ReadFile", kErrorCrc,
                                    "Data error (cyclic redundancy check).");
        }
        // Cuts a read that starts inside the header at the header's end, so no later byte slips
        // through: a 4096-byte read at offset 0 delivers 64 bytes, and the next one, at 64, fails
        // above. The subtraction cannot wrap, because past_header was false.
        call.size = std::min<std::size_t>(call.size, kPackageHeaderSize - call.offset);
      }
      return true;
    });
    // Runs once the real call has finished and may alter the bytes it delivered. A failed call
    // keeps its result, since there is nothing to swap or garble.
    files.After([this](FileCall& call, bool ok, platform::Error*) {
      if (!ok) return ok;
      // The swap waits for the flush because by then the whole package is in the file. What the
      // writer reads afterwards must still be those bytes, even though the name leads elsewhere.
      if (call.op == FileOp::kFlush && call.access != platform::FileAccess::kRead &&
          write_mode == WriteMode::kSwappedAfterFlush) {
        // Windows refuses: the writer holds the package without sharing.
        std::error_code refused;
        // The error_code overload turns a refused move into a value, where the other overload
        // would throw out of the hook. The impostor is written only after a successful move, so it
        // can never overwrite the package itself.
        std::filesystem::rename(call.path, std::filesystem::path(call.path) += ".aside", refused);
        if (!refused) WriteFile(call.path, "impostor");
      }
      // Reading a package back, the first byte of every "#garble#" in a read becomes 0xFF.
      if (call.op == FileOp::kRead && garble_package_reads && call.path.extension() == ".tvlog") {
        constexpr std::string_view kMark = "#garble#";
        const std::string_view bytes(reinterpret_cast<const char*>(call.read.data()),
                                     call.read.size());
        // The view looks at the same buffer that is being changed, and searching again from at + 1
        // moves past the mark just broken. A mark split between two reads is not found. The byte
        // 0xFF never occurs in UTF-8, so a garbled path fails its encoding check while garbled
        // content fails its digest.
        for (std::size_t at = bytes.find(kMark); at != bytes.npos; at = bytes.find(kMark, at + 1)) {
          call.read[at] = 0xFF;
        }
      }
      return ok;
    });
  }

  // With these defaults the hooks change nothing, so a test that sets no switch sees an ordinary
  // file system.
  WriteMode write_mode = WriteMode::kNormal;
  bool fail_package_reads = false;
  bool garble_package_reads = false;
};

class PackageTest : public ::testing::Test {
 protected:
  // Members are built in the order written, and the later ones refer to the earlier: faults hooks
  // files, and services takes files, compression and clock. Moving services or faults up would
  // hand them objects that do not exist yet.
  test::TempFolder dir;
  platform::testing::FaultyFileSystem files;  // counts the files opened
  PackageFaults faults{files};
  // Entries are stored as they are, so stored size equals original size and the expected bytes can
  // be written out by hand. The test that needs real compression builds its own services.
  test::NoCompression compression;
  platform::testing::FakeClock clock{kCreated};
  PackageServices services{files, platform::SystemHashProvider(), compression, clock};

  // Creates a source file with a fixed modification time. The time ends up in the entry header and
  // in the manifest, so leaving it to the system would make the package differ from run to run. It
  // is set through the system's own file system, which keeps the call out of the counts in files
  // and away from the fault hooks.
  std::filesystem::path Source(std::string_view name, std::string_view bytes,
                               std::uint64_t modified_unix_ms = 1700000000123) {
    const std::filesystem::path path = dir / name;
    WriteFile(path, bytes);
    EXPECT_TRUE(platform::SystemFileSystem().SetLastWriteTime(
        path, platform::UnixMsToFileTime(modified_unix_ms), nullptr));
    return path;
  }

  // A verified two-entry package: "System/a.json" = "abc" and "Common/TRL/b.trl" = "hello".
  std::string TwoEntryPackage(const std::filesystem::path& package) {
    // The two paths are 13 and 16 bytes long and the contents 3 and 5. Layout and the totals in
    // the corruption cases are built on these numbers, so a change here has to be carried over
    // there.
    const std::vector<PackageInput> inputs = {
        {Source("a", "abc"), u"System/a.json", kSourceReport},
        {Source("b", "hello"), u"Common/TRL/b.trl", kSourceProductLog},
    };
    PackageInfo info;
    EXPECT_TRUE(write_package(services, package, inputs, &info));
    // Handing back the bytes lets a caller patch a copy and keep the good package for the next
    // case.
    return ReadFile(package);
  }
};

TEST_F(PackageTest, WritesTheExactLayoutOfHeaderManifestAndEntries) {
  const std::vector<PackageInput> inputs = {
      {Source("a", "abc"), u"System/a.json", kSourceReport},
      {Source("e", "", 0), u"Common/TRL/e.trl", kSourceProductLog},
  };
  // Written out by hand, not built with build_package_manifest, so that a change in field order,
  // spacing or number format shows up here.
  const std::string manifest =
      R"({"format":"TVLG","version":1,"created_unix_ms":1717000000123,"entries":[)"
      R"({"path":"System/a.json","source":3,"compression":0,"original_size":3,"stored_size":3,)"
      R"("modified_unix_ms":1700000000123,)"
      R"("sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},)"
      R"({"path":"Common/TRL/e.trl","source":2,"compression":0,"original_size":0,"stored_size":0,)"
      R"("modified_unix_ms":0,)"
      R"("sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}]})";
  // 454 is 0x1c6, which is the little-endian c6010000 in the header below. If the literal above is
  // edited, this stops the test before a confusing mismatch of the whole file.
  ASSERT_EQ(manifest.size(), 454u);
  // The file header is 16 bytes of fixed fields, 8 of creation time, 16 of totals and 24 reserved,
  // 64 in all. Each entry has a 64-byte header too: 8 bytes for path length, compression, source
  // and reserve, 24 for the two sizes and the modification time, 32 for the digest. The path and
  // the stored bytes follow at once, with no padding and no terminator, so the empty second entry
  // ends with its path.
  const std::string expected =
      HexBytes("54564c47 0100 4000 02000000 c6010000"  // magic, version, size, count, manifest
               "7bd22cc58f010000"                      // created_unix_ms
               "0300000000000000 0300000000000000"     // total original, total stored
               "000000000000000000000000000000000000000000000000") +
      manifest +
      HexBytes("0d000000 00 03 0000"  // path length 13, compression 0, source 3, reserved
               "0300000000000000 0300000000000000 7b68e5cf8b010000"
               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") +
      "System/a.json" + "abc" +
      HexBytes("10000000 00 02 0000"  // path length 16, compression 0, source 2
               "0000000000000000 0000000000000000 0000000000000000"
               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855") +
      "Common/TRL/e.trl";

  PackageInfo info;
  ASSERT_TRUE(write_package(services, dir / "p.tvlog", inputs, &info));
  const std::string written = ReadFile(dir / "p.tvlog");
  EXPECT_EQ(written, expected);
  // The sources are only read: the product may go on writing or deleting its log while it is
  // packed, as with a standard stream. The package is read back through the handle that wrote it.
  EXPECT_EQ(files.ReadShares().size(), 2u);
  for (const unsigned share : files.ReadShares()) EXPECT_EQ(share, platform::kShareAll);

  // The digest in PackageInfo covers the whole file, header and manifest included, unlike the
  // digests in the entries, which cover one source's content each.
  platform::Sha256Digest digest{};
  ASSERT_TRUE(sha256_buffer(platform::SystemHashProvider(),
                            reinterpret_cast<const std::uint8_t*>(expected.data()),
                            expected.size(), &digest));
  EXPECT_EQ(info.sha256, digest);
  EXPECT_EQ(info.file_size, expected.size());
  EXPECT_EQ(info.created_unix_ms, kCreated);
  EXPECT_EQ(info.total_original_size, 3u);
  ASSERT_EQ(info.entries.size(), 2u);
  EXPECT_EQ(info.entries[0].archive_path, u"System/a.json");
  EXPECT_EQ(info.entries[0].modified_unix_ms, 1700000000123u);
  EXPECT_EQ(info.entries[1].archive_path, u"Common/TRL/e.trl");
  EXPECT_EQ(info.entries[1].source, kSourceProductLog);
  EXPECT_EQ(info.entries[1].stored_size, 0u);
}

TEST(PackageManifestTest, EscapesControlQuoteAndBackslashBytesAndPassesOthersThrough) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The first literal is split because a hex escape takes as many hex digits as follow, so "\x01b"
  // would be the single byte 0x1b. The NUL case gives a length, since a plain literal would end at
  // that byte and be empty. 0x1f is the last control byte that gets escaped, while 0x7f and UTF-8
  // bytes go through as they are.
  const Case cases[] = {
      {"control 0x01", "a\x01" "b", "a\\u0001b"},
      {"control 0x1f", "\x1f", "\\u001f"},
      {"nul", std::string(1, '\0'), "\\u0000"},
      {"tab, lf, cr", "\t\n\r", "\\t\\n\\r"},
      {"quote", "a\"b", "a\\\"b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"0xe3 and utf-8", "\xE3\x83\xAD", "\xE3\x83\xAD"},
      {"space, slash, 0x7f", " /\x7f", " /\x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_manifest_string(c.input), c.expected);
  }

  // Fields left alone keep their defaults, so the sizes and the time print as 0 and the 32-byte
  // digest as 64 zeros. The path puts a control byte, a quote, a backslash and a multibyte
  // character through the escaping in one go.
  PackageEntry entry;
  entry.archive_path_utf8 = "a\x01\"\\\xE3\x83\xAD";
  entry.source = 2;
  EXPECT_EQ(build_package_manifest(5, {entry}),
            "{\"format\":\"TVLG\",\"version\":1,\"created_unix_ms\":5,\"entries\":["
            "{\"path\":\"a\\u0001\\\"\\\\\xE3\x83\xAD\",\"source\":2,\"compression\":0,"
            "\"original_size\":0,\"stored_size\":0,\"modified_unix_ms\":0,\"sha256\":\"" +
                std::string(64, '0') + "\"}]}");
}

TEST(PackagePathTest, AcceptsOnlyRelativePathsThatStayInside) {
  struct Case {
    std::u16string path;
    bool safe;
  };
  // Slash and backslash both separate components. A component that is exactly "." or ".." is
  // refused, but "..a" and "a.." are plain names. A leading or trailing separator, a colon in any
  // position, an empty path and an embedded NUL are refused, while a doubled separator in the
  // middle is accepted. The length 10 in the last case is needed to keep the NUL and the text
  // behind it.
  const Case cases[] = {
      {u"a/b/", false},         {u"./a", false},          {u"a/../b", false},
      {u"", false},             {u":x", false},           {u"C:x", false},
      {u"/a", false},           {u"\\\\server\\share", false},
      {u"a//b", true},          {u"a\\b", true},          {u"a/b", true},
      {u"..", false},           {u"a/..", false},         {u"a\\.\\b", false},
      {u"a\\", false},          {u"\\a", false},          {u"a/b:c", false},
      {u"..a/a..", true},       {u".a", true},            {u"System/a.json", true},
      {std::u16string(u"a.log\0junk", 10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    EXPECT_EQ(is_safe_archive_path(c.path), c.safe);
  }
}

TEST(PackageTextTest, StrictConversionsRefuseEmptyAndInvalidText) {
  EXPECT_EQ(to_utf8_strict(u"Common/\u30ed"), std::string("Common/\xE3\x83\xAD"));
  // Empty text counts as a failure in both directions, so a caller cannot tell it from invalid
  // text by the result.
  EXPECT_EQ(to_utf8_strict(u""), std::nullopt);
  // 0xD800 is the first half of a surrogate pair. Without its second half it stands for no
  // character and has no UTF-8 form.
  EXPECT_EQ(to_utf8_strict(std::u16string{u'a', char16_t(0xD800)}), std::nullopt);
  EXPECT_EQ(from_utf8_strict("Common/\xE3\x83\xAD"), std::u16string(u"Common/\u30ed"));
  EXPECT_EQ(from_utf8_strict(""), std::nullopt);
  EXPECT_EQ(from_utf8_strict("a\xFF"), std::nullopt);
  // C0 AF is an overlong spelling of the slash. Accepting it would let a path hold a separator
  // that a look at its bytes does not show.
  EXPECT_EQ(from_utf8_strict("\xC0\xAF"), std::nullopt);
}

TEST_F(PackageTest, TenThousandInputsArePackedAndOneMoreTouchesNothing) {
  const std::filesystem::path source = Source("s", "x");
  std::vector<PackageInput> inputs;
  // The inputs share one source file and differ only in archive path, so 10,000 entries cost a
  // single file on disk.
  for (int i = 0; i < 10000; ++i) {
    inputs.push_back({source, u"System/" + platform::WidenAscii(std::to_string(i)),
                      kSourceReport});
  }
  PackageInfo info;
  ASSERT_TRUE(write_package(services, dir / "full.tvlog", inputs, &info));
  EXPECT_EQ(info.entries.size(), 10000u);
  EXPECT_EQ(info.total_original_size, 10000u);

  // One more input makes 10,001. The calls are cleared next, so the count of zero opens belongs to
  // the refused package alone and shows that the number is checked before a source is touched.
  inputs.push_back(inputs.back());
  files.ClearCalls();
  EXPECT_FALSE(write_package(services, dir / "over.tvlog", inputs, &info));
  EXPECT_EQ(files.Count(platform::testing::FileOp::kOpenFile), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "over.tvlog"));
  EXPECT_EQ(info.entries.size(), 10000u);  // unchanged

  // An empty list is refused just as early, in line with the reader, which rejects an entry count
  // of 0.
  EXPECT_FALSE(write_package(services, dir / "none.tvlog", {}, &info));
  EXPECT_EQ(files.Count(platform::testing::FileOp::kOpenFile), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "none.tvlog"));
}

TEST_F(PackageTest, AManifestOverTheReaderLimitIsRefusedBeforeTheFileIsCreated) {
  // 1000 paths of 700 control characters, each escaped to 6 bytes: about 4.4 MB of manifest.
  const std::filesystem::path source = Source("s", "x");
  std::vector<PackageInput> inputs;
  for (int i = 0; i < 1000; ++i) {
    // The number in front keeps the paths distinct. The escaped characters alone come to 1000 *
    // 700 * 6 = 4,200,000 bytes, already more than the 4,194,304 the reader accepts.
    inputs.push_back({source, platform::WidenAscii(std::to_string(i)) + std::u16string(700, 1),
                      kSourceReport});
  }
  PackageInfo info;
  EXPECT_FALSE(write_package(services, dir / "p.tvlog", inputs, &info));
  EXPECT_FALSE(std::filesystem::exists(dir / "p.tvlog"));
  // 900 * 4200 = 3,780,000 bytes of escaped characters, and the other fields of 900 entries still
  // fit below the limit. The same paths now pass, so it was the size that got the larger list
  // refused.
  inputs.resize(900);  // about 3.9 MB
  EXPECT_TRUE(write_package(services, dir / "p.tvlog", inputs, &info));
}

TEST_F(PackageTest, AnInputThatCannotBeBuiltLeavesThePackagePathUntouched) {
  const std::filesystem::path good = Source("good", "data");
  struct Case {
    const char* name;
    PackageInput bad;
  };
  // Each bad input differs from a good one in a single respect. The values 0 and 4 lie just
  // outside the accepted sources, and 4097 is one byte above the longest path, which the end of
  // the test shows to be 4096.
  const Case cases[] = {
      {"missing source file", {dir / "missing", u"System/m", kSourceReport}},
      {"unsafe archive path", {good, u"System/../x", kSourceReport}},
      {"source 0", {good, u"System/x", 0}},
      {"source 4", {good, u"System/x", 4}},
      {"path over 4096 bytes", {good, std::u16string(4097, u'a'), kSourceReport}},
  };
  const std::filesystem::path package = dir / "p.tvlog";
  WriteFile(package, "previous");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageInfo info;
    // A marker value: a failed write_package must leave the caller's info as it was, so 77 has to
    // survive.
    info.created_unix_ms = 77;
    EXPECT_FALSE(
        write_package(services, package, {{good, u"System/a", kSourceReport}, c.bad}, &info));
    EXPECT_EQ(info.created_unix_ms, 77u);
    EXPECT_EQ(ReadFile(package), "previous");
  }
  // The 4096-byte limit itself is allowed.
  PackageInfo info;
  EXPECT_TRUE(write_package(services, package, {{good, std::u16string(4096, u'a'), 3}}, &info));
}

// A log the package cannot take is left out, and the rest is packed: no single file can keep a
// batch from being sent.
TEST_F(PackageTest, OptionalInputsThatCannotBeBuiltAreLeftOutAndTheRestIsPacked) {
  const std::filesystem::path good = Source("good", "data");
  const std::filesystem::path old_1960 = Source("old", "1960");
  // File times count units of 100 ns, so the amount subtracted is 315,600,000 seconds, or about
  // 3652.8 days, which lands on the first day of 1960. A time before 1970 has no unsigned Unix
  // value.
  ASSERT_TRUE(platform::SystemFileSystem().SetLastWriteTime(
      old_1960, platform::kFileTimeOfUnixEpoch - 3'156'000'000'000'000ULL, nullptr));
  // Stands in for a log that another process holds. An opener reports failure by returning null
  // with the error filled in.
  const auto refused = [](platform::Error* error) -> std::unique_ptr<platform::File> {
    platform::FailCall(error, "CreateFileW", platform::kErrorSharingViolation, "in use");
    return nullptr;
  };
  // The last two fields are the opener and the optional flag; with an empty opener the writer
  // opens source_file itself. Input 5 has 11 + 4090 = 4101 bytes of path, above the limit of 4096,
  // and input 2 is refused for the colons in its time.
  std::vector<PackageInput> inputs = {
      {good, u"Common/TRL/good", kSourceProductLog, {}, true},
      {dir / "missing", u"Common/TRL/missing", kSourceProductLog, {}, true},
      {good, u"Common/TRL/app-2024-05-01T10:00:00.log", kSourceProductLog, {}, true},
      {good, u"Common/TRL/trailing/", kSourceProductLog, {}, true},
      {good, u"Common/TRL/_.log", kSourceProductLog, {}, true},
      {good, u"Common/TRL/" + std::u16string(4090, u'a'), kSourceProductLog, {}, true},
      {good, u"Common/TRL/held", kSourceProductLog, refused, true},
      {old_1960, u"Common/TRL/old", kSourceProductLog, {}, true},
      {good, u"System/report.json", kSourceReport},
  };
  // "Common/TRL/" is 11 units long, so index 11 is the underscore kept there as a placeholder. The
  // path then has no UTF-8 form, though its separators are fine.
  inputs[4].archive_path[11] = 0xD800;  // an unpaired surrogate
  const std::filesystem::path package = dir / "p.tvlog";
  PackageInfo info;
  std::vector<std::size_t> left_out;
  ASSERT_TRUE(write_package(services, package, inputs, &info, nullptr, &left_out));
  // The numbers are positions in the input list, in ascending order. Input 7 is absent: a file
  // time that cannot be expressed becomes 0 and does not cost the log its place.
  EXPECT_EQ(left_out, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(info.entries.size(), 3u);
  EXPECT_EQ(info.entries[0].archive_path, u"Common/TRL/good");
  EXPECT_EQ(info.entries[1].archive_path, u"Common/TRL/old");
  EXPECT_EQ(info.entries[1].modified_unix_ms, 0u);
  EXPECT_EQ(info.entries[2].archive_path, u"System/report.json");

  // An input that is not optional still fails the package, and so does one left with nothing.
  inputs[1].optional = false;
  EXPECT_FALSE(write_package(services, package, inputs, &info));
  EXPECT_FALSE(write_package(services, package, {inputs[2]}, &info, nullptr, &left_out));
}

TEST_F(PackageTest, ShortWritesAreCompletedAndFailedWritesFailThePackage) {
  const std::vector<PackageInput> inputs = {{Source("a", "abc"), u"System/a", kSourceReport}};
  struct Case {
    PackageFaults::WriteMode mode;
    bool ok;
  };
  // A failed flush counts as much as a failed write: the bytes were accepted, but nothing says
  // they reached the disk. The cases share one path, so each later one also replaces the file an
  // earlier one left there.
  const Case cases[] = {
      {PackageFaults::WriteMode::kOneByteAtATime, true},
      {PackageFaults::WriteMode::kFailAfterHeader, false},
      {PackageFaults::WriteMode::kFlushFails, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    faults.write_mode = c.mode;
    PackageInfo info;
    info.created_unix_ms = 77;
    EXPECT_EQ(write_package(services, dir / "p.tvlog", inputs, &info), c.ok);
    EXPECT_EQ(info.created_unix_ms, c.ok ? kCreated : 77u);
  }
}

// What is verified is what was written, read back through the writer's own handle: another file
// put under the package's name meanwhile is never what the package's digest describes.
TEST_F(PackageTest, TheWrittenPackageIsVerifiedThroughTheHandleThatWroteIt) {
  faults.write_mode = PackageFaults::WriteMode::kSwappedAfterFlush;
  PackageInfo info;
  ASSERT_TRUE(write_package(services, dir / "p.tvlog",
                            {{Source("a", "abc"), u"System/a", kSourceReport}}, &info));
  // Where the move was refused there is no impostor and nothing to tell apart. The package itself
  // was written correctly by then, as the assertion above has checked.
  if (!std::filesystem::exists(dir / "p.tvlog.aside")) {
    GTEST_SKIP() << "this system refuses to move a file held without sharing";
  }
  const std::string written = ReadFile(dir / "p.tvlog.aside");
  EXPECT_EQ(ReadFile(dir / "p.tvlog"), "impostor");
  // Size and digest must match the file that was moved aside. Had the writer opened the package
  // again by name, they would describe the 8 bytes of "impostor".
  EXPECT_EQ(info.file_size, written.size());
  platform::Sha256Digest digest{};
  ASSERT_TRUE(sha256_buffer(platform::SystemHashProvider(),
                            reinterpret_cast<const std::uint8_t*>(written.data()), written.size(),
                            &digest));
  EXPECT_EQ(info.sha256, digest);
}

TEST_F(PackageTest, FailuresKeepTheFailedCallItsCodeAndTheStep) {
  const std::vector<PackageInput> inputs = {{Source("a", "abc"), u"System/a", kSourceReport}};
  using WriteMode = PackageFaults::WriteMode;
  struct Case {
    const char* name;
    WriteMode mode;
    bool fail_reads;
    PackageCheck check;
    std::uint32_t code;
    std::string reason;
  };
  const std::string disk_full(kDiskFull);
  // A reason is the failed step, a colon, then the call with its code in brackets and the system's
  // text. A write that makes no progress has no system error to quote, so the writer supplies
  // kErrorWriteFault and its own words. Failures while reading back carry one more prefix, which
  // tells them from a failure of the reader used by itself.
  const Case cases[] = {
      {"create refused", WriteMode::kCreateFails, false, PackageCheck::kCreate,
       platform::kErrorAccessDenied,
       "the package file cannot be created: CreateFileW failed [5] Access is denied."},
      {"write fails", WriteMode::kFailAfterHeader, false, PackageCheck::kWrite,
       platform::kErrorDiskFull,
       "the package file cannot be written: WriteFile failed [112] " + disk_full},
      {"write writes nothing", WriteMode::kNothingAfterHeader, false, PackageCheck::kWrite,
       platform::kErrorWriteFault,
       "the package file cannot be written: a write call wrote nothing"},
      {"flush fails", WriteMode::kFlushFails, false, PackageCheck::kFlush,
       platform::kErrorDiskFull,
       "the package file cannot be flushed and closed: FlushFileBuffers failed [112] " + disk_full},
      {"reading back fails", WriteMode::kNormal, true, PackageCheck::kRead, kErrorCrc,
       "the written package fails verification: the file cannot be read: "
       "ReadFile failed [23] Data error (cyclic redundancy check)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faults.write_mode = c.mode;
    faults.fail_package_reads = c.fail_reads;
    PackageInfo info;
    PackageFault fault;
    EXPECT_FALSE(write_package(services, dir / "p.tvlog", inputs, &info, &fault));
    EXPECT_EQ(fault.check, c.check);
    EXPECT_EQ(fault.error.code, c.code);
    EXPECT_EQ(fault.reason, c.reason);
  }

  // The reader alone keeps the same reason, without the writer's prefix.
  faults.write_mode = WriteMode::kNormal;
  // The switch has to be off while the good package is made, because writing reads it back as
  // well, and goes on again just for the verification below.
  faults.fail_package_reads = false;
  TwoEntryPackage(dir / "good.tvlog");
  faults.fail_package_reads = true;
  PackageInfo info;
  PackageFault fault;
  EXPECT_FALSE(verify_package(services, dir / "good.tvlog", &info, &fault));
  EXPECT_EQ(fault.check, PackageCheck::kRead);
  EXPECT_EQ(fault.error.code, kErrorCrc);
  EXPECT_EQ(fault.reason,
            "the file cannot be read: ReadFile failed [23] Data error (cyclic redundancy check).");

  // An input names its index and the call that failed for it.
  faults.fail_package_reads = false;
  EXPECT_FALSE(write_package(services, dir / "p.tvlog",
                             {inputs[0], {dir / "missing", u"System/m", kSourceReport}}, &info,
                             &fault));
  EXPECT_EQ(fault.check, PackageCheck::kSourceOpen);
  EXPECT_EQ(fault.entry_index, 1u);
  EXPECT_EQ(fault.error.code, platform::kErrorFileNotFound);
  // Only the beginning is compared, since the system's own text after the code is not the same
  // everywhere.
  EXPECT_TRUE(fault.reason.starts_with("the source file cannot be opened (entry 1): " +
                                       std::string(platform::testing::kOpenCallName) +
                                       " failed [2] "))
      << fault.reason;
}

TEST_F(PackageTest, APackageOverSixtyFourMebibytesIsWrittenButFailsVerification) {
  const std::filesystem::path big = dir / "big";
  // The source has exactly the largest size allowed for one entry, so the entry passes. The
  // headers, path and manifest around it then push the package over the limit for the whole file.
  // A sparse file saves writing out the content.
  ASSERT_TRUE(test::MakeSparseFile(big, kMaxEntrySize));
  PackageInfo info;
  info.created_unix_ms = 77;
  EXPECT_FALSE(write_package(services, dir / "p.tvlog", {{big, u"Common/TRL/big", 2}}, &info));
  EXPECT_EQ(info.created_unix_ms, 77u);
  // The file stays on disk after the failed call, so its existence says nothing about success.
  // Only the return value does.
  EXPECT_GT(std::filesystem::file_size(dir / "p.tvlog"), kMaxPackageFileSize);
  PackageFault fault;
  EXPECT_FALSE(verify_package(services, dir / "p.tvlog", &info, &fault));
  EXPECT_EQ(fault.check, PackageCheck::kFileSize);
}

// Byte offsets in TwoEntryPackage's file.
struct Layout {
  // Read from the package itself, since it depends on the manifest text. With a manifest of 400
  // bytes, entry1 is at 464 and entry2 at 464 + 64 + 13 + 3 = 544.
  std::size_t manifest_length;
  std::size_t entry1() const { return 64 + manifest_length; }  // path 13 bytes, stored 3
  std::size_t entry2() const { return entry1() + 64 + 13 + 3; }  // path 16 bytes, stored 5
};

// Overwrites width bytes from position at, lowest byte first, and drops higher bits of value that
// do not fit. 10001 is 0x2711, so a width of 4 writes 11 27 00 00. The range must lie inside the
// string, and width must not exceed 8, or the shift would go beyond the value's 64 bits.
void PutLe(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

TEST_F(PackageTest, EveryCorruptionFailsAtItsOwnCheck) {
  const std::string good = TwoEntryPackage(dir / "good.tvlog");
  ASSERT_FALSE(good.empty());
  // The manifest length is a 4-byte field at offset 12. Its two low bytes are enough for this
  // short manifest, and the size check below would catch a wrong result. The casts through
  // unsigned char keep bytes of 0x80 and above from turning negative.
  const Layout at{static_cast<std::size_t>(static_cast<unsigned char>(good[12])) +
                  static_cast<std::size_t>(static_cast<unsigned char>(good[13])) * 256};
  ASSERT_EQ(good.size(), at.entry2() + 64 + 16 + 5);

  struct Case {
    const char* name;
    std::function<void(std::string&)> corrupt;
    PackageCheck check;
    // How many entries verify_package has accepted, and left in info, when the check fails. For
    // damage inside an entry this equals that entry's index.
    std::uint32_t entries_passed;
  };
  // In the file header the version is at 4, the count at 8, the manifest length at 12 and the
  // totals at 24 and 32. In an entry, compression is at 4, the source at 5, the sizes at 8 and 16
  // and the digest at 32. Neighbouring cases separate similar checks: a manifest length of 4194305
  // is refused as a number, while 4194304 is allowed and fails only when the file runs out.
  // Likewise a stored size of 1000 is a legal number that the file cannot supply.
  const Case cases[] = {
      {"empty file", [](std::string& b) { b.clear(); }, PackageCheck::kFileSize, 0},
      {"63 bytes", [](std::string& b) { b.resize(63); }, PackageCheck::kFileSize, 0},
      {"magic", [](std::string& b) { b[3] = 'H'; }, PackageCheck::kMagic, 0},
      {"version 2", [](std::string& b) { b[4] = 2; }, PackageCheck::kVersion, 0},
      {"header size 63", [](std::string& b) { b[6] = 63; }, PackageCheck::kHeaderSize, 0},
      {"entry count 0", [](std::string& b) { PutLe(b, 8, 0, 4); }, PackageCheck::kEntryCount, 0},
      {"entry count 10001", [](std::string& b) { PutLe(b, 8, 10001, 4); },
       PackageCheck::kEntryCount, 0},
      {"manifest length 0", [](std::string& b) { PutLe(b, 12, 0, 4); },
       PackageCheck::kManifestLength, 0},
      {"manifest length 4194305", [](std::string& b) { PutLe(b, 12, 4194305, 4); },
       PackageCheck::kManifestLength, 0},
      {"manifest past end", [](std::string& b) { PutLe(b, 12, 4194304, 4); },
       PackageCheck::kManifestRead, 0},
      {"path length 0", [&](std::string& b) { PutLe(b, at.entry1(), 0, 4); },
       PackageCheck::kPathLength, 0},
      {"path length 4097", [&](std::string& b) { PutLe(b, at.entry1(), 4097, 4); },
       PackageCheck::kPathLength, 0},
      {"stored size above 64 MiB",
       [&](std::string& b) { PutLe(b, at.entry2() + 16, kMaxEntrySize + 1, 8); },
       PackageCheck::kStoredSize, 1},
      {"source 0", [&](std::string& b) { b[at.entry1() + 5] = 0; }, PackageCheck::kSource, 0},
      {"source 4", [&](std::string& b) { b[at.entry2() + 5] = 4; }, PackageCheck::kSource, 1},
      {"bad utf-8 path", [&](std::string& b) { b[at.entry1() + 64] = '\xFF'; },
       PackageCheck::kPathEncoding, 0},
      {"absolute path", [&](std::string& b) { b[at.entry2() + 64] = '/'; },
       PackageCheck::kPathUnsafe, 1},
      {"dot-dot path", [&](std::string& b) { b.replace(at.entry1() + 64, 3, "../"); },
       PackageCheck::kPathUnsafe, 0},
      {"stored size larger than the file",
       [&](std::string& b) { PutLe(b, at.entry2() + 16, 1000, 8); }, PackageCheck::kStoredRead, 1},
      {"last byte missing", [](std::string& b) { b.pop_back(); }, PackageCheck::kStoredRead, 1},
      {"entry count 3", [](std::string& b) { PutLe(b, 8, 3, 4); }, PackageCheck::kEntryHeaderRead,
       2},
      {"original size above 64 MiB",
       [&](std::string& b) { PutLe(b, at.entry1() + 8, kMaxEntrySize + 1, 8); },
       PackageCheck::kOriginalSize, 0},
      {"compression 2", [&](std::string& b) { b[at.entry1() + 4] = 2; }, PackageCheck::kCompression,
       0},
      {"stored entry with original size off", [&](std::string& b) { b[at.entry1() + 8] = 4; },
       PackageCheck::kCompression, 0},
      {"compression 1 over raw bytes", [&](std::string& b) { b[at.entry2() + 4] = 1; },
       PackageCheck::kDecompress, 1},
      {"digest flipped", [&](std::string& b) { b[at.entry2() + 32] ^= 0x01; },
       PackageCheck::kDigest, 1},
      {"stored byte flipped", [&](std::string& b) { b[at.entry1() + 64 + 13] ^= 0x20; },
       PackageCheck::kDigest, 0},
      {"total original size + 1", [](std::string& b) { PutLe(b, 24, 3 + 5 + 1, 8); },
       PackageCheck::kTotalOriginalSize, 2},
      {"total stored size + 1", [](std::string& b) { PutLe(b, 32, 3 + 5 + 1, 8); },
       PackageCheck::kTotalStoredSize, 2},
      {"total stored size - 1", [](std::string& b) { PutLe(b, 32, 3 + 5 - 1, 8); },
       PackageCheck::kTotalStoredSize, 2},
      {"one byte appended", [](std::string& b) { b.push_back('\0'); }, PackageCheck::kTrailingBytes,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.corrupt(bytes);
    WriteFile(dir / "bad.tvlog", bytes);
    PackageInfo info;
    // Leftovers that must disappear. Unlike write_package, verify_package resets info even when it
    // fails: the seven entries give way to those that passed, and the size goes back to 0.
    info.entries.resize(7);
    info.file_size = 99;
    PackageFault fault;
    EXPECT_FALSE(verify_package(services, dir / "bad.tvlog", &info, &fault));
    EXPECT_EQ(fault.check, c.check) << describe_package_check(fault.check);
    EXPECT_EQ(info.entries.size(), c.entries_passed);
    EXPECT_EQ(info.file_size, 0u);
  }

  PackageFault fault;
  PackageInfo info;
  EXPECT_FALSE(verify_package(services, dir / "missing.tvlog", &info, &fault));
  EXPECT_EQ(fault.check, PackageCheck::kOpen);
}

TEST_F(PackageTest, UncheckedBytesMayChangeWithoutFailingVerification) {
  const std::string good = TwoEntryPackage(dir / "good.tvlog");
  const Layout at{static_cast<std::size_t>(static_cast<unsigned char>(good[12])) +
                  static_cast<std::size_t>(static_cast<unsigned char>(good[13])) * 256};
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
  };
  // "[not json" has the same 9 bytes as the text it replaces, so no offset moves. Bytes 40 and 63
  // are the two ends of the reserved part of the file header, and 6 and 7 are the reserved pair in
  // an entry header. The entry digests cover content only, which is why none of these changes
  // trips a check.
  const Case cases[] = {
      {"manifest bytes, same length",
       [](std::string& b) { b.replace(64, 9, "[not json"); }},
      {"file header reserved bytes", [](std::string& b) { b[40] = 1, b[63] = '\xFF'; }},
      {"entry header reserved bytes",
       [&](std::string& b) { b[at.entry1() + 6] = 1, b[at.entry2() + 7] = '\xFF'; }},
      {"modified time", [&](std::string& b) { PutLe(b, at.entry1() + 24, ~0ULL, 8); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.change(bytes);
    // Guards against a change that happens to write what was already there, which would make the
    // case pass without testing anything.
    ASSERT_NE(bytes, good);
    WriteFile(dir / "changed.tvlog", bytes);
    PackageInfo info;
    PackageFault fault;
    files.ClearCalls();
    EXPECT_TRUE(verify_package(services, dir / "changed.tvlog", &info, &fault))
        << describe_package_check(fault.check);
    // One open: the digest is of the bytes the checks read, never of a file swapped in after.
    EXPECT_EQ(files.Count(platform::testing::FileOp::kOpenFile), 1);
    platform::Sha256Digest digest{};
    ASSERT_TRUE(sha256_buffer(platform::SystemHashProvider(),
                              reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                              &digest));
    // The checks overlook the changed bytes, but the digest of the whole file does not, so a
    // caller who compares it still notices the difference.
    EXPECT_EQ(info.sha256, digest);
    EXPECT_EQ(info.entries.size(), 2u);
  }
}

// Log-like text of `size` bytes, different for each seed; it compresses well.
std::string LogText(std::size_t size, unsigned seed) {
  // A fixed seed gives the same text each time it is asked for.
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    text += "2024-05-29 16:26:" + std::to_string(random() % 60) + " [INFO] request " +
            std::to_string(random() % 100000) + " done in " + std::to_string(random() % 1000) +
            " ms\n";
  }
  // The loop overshoots by part of a line, so the text is cut to the exact size, usually in the
  // middle of a line.
  text.resize(size);
  return text;
}

// Opens source files as staging does, through PackageInput::open, on a file system that counts
// how many are open at once. The open calls are recorded without a lock: the writer must never
// make two at once (ThreadSanitizer reports it if it does).
class CountingOpener {
 public:
  // The returned function keeps a pointer to this object and its own copy of the path. The opener
  // must therefore outlive the inputs that carry it.
  std::function<std::unique_ptr<platform::File>(platform::Error*)> For(std::filesystem::path path) {
    return [this, path](platform::Error* error) {
      opened.push_back(path);
      return files_.OpenFile(path, platform::FileAccess::kRead,
                             platform::FileDisposition::kOpenExisting,
                             {.share = platform::kShareAll}, error);
    };
  }
  int most_open() { return files_.TakeMostOpenFiles(); }
  // Grows with each open across packages, so a test that counts the opens of one run has to clear
  // it first.
  std::vector<std::filesystem::path> opened;

 private:
  // Separate from the fixture's file system, so the package file and the sources opened by path do
  // not enter the count.
  platform::testing::FaultyFileSystem files_;
};

// Several threads build the entries, yet the package is the one a single thread writes: the same
// bytes, the same inputs left out, the same description. The inputs shrink in size, so later
// ones are finished before earlier ones.
TEST_F(PackageTest, AnyNumberOfWorkersWritesTheBytesOfOne) {
  // The real compressor is used because the bytes it produces, and the choice between compressed
  // and stored, must not depend on the number of workers either.
  PackageServices compressing{files, platform::SystemHashProvider(), platform::SystemCompression(),
                              clock};
  CountingOpener opener;
  std::mt19937 random(7);
  // Random bytes do not get smaller when compressed, so this entry is expected to be stored as it
  // is, next to log text that is compressed.
  std::string noise(200'000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const auto refused = [](platform::Error* error) -> std::unique_ptr<platform::File> {
    platform::FailCall(error, "CreateFileW", platform::kErrorSharingViolation, "in use");
    return nullptr;
  };
  // Inputs with an opener have an empty source_file, so their content can only come through that
  // opener. The missing and held inputs sit between good ones, which makes the positions in the
  // input list and in the package drift apart.
  std::vector<PackageInput> inputs = {
      {{}, u"Common/TRL/big.trl", kSourceProductLog, opener.For(Source("big", LogText(1 << 20, 1))),
       true},
      {{}, u"Common/TRL/mid.trl", kSourceProductLog,
       opener.For(Source("mid", LogText(300'000, 2))), true},
      {dir / "missing", u"Common/TRL/missing.trl", kSourceProductLog, {}, true},
      {{}, u"Common/TRL/noise.bin", kSourceProductLog, opener.For(Source("noise", noise)), true},
      {{}, u"Common/TRL/empty.trl", kSourceProductLog, opener.For(Source("empty", "")), true},
      {{}, u"Common/TRL/held.trl", kSourceProductLog, refused, true},
  };
  for (unsigned i = 0; i < 12; ++i) {
    const std::string name = "small" + std::to_string(i);
    inputs.push_back({{}, u"Common/TRL/" + platform::WidenAscii(name), kSourceProductLog,
                      opener.For(Source(name, LogText(1000 + 2000 * i, 10 + i))), true});
  }
  inputs.push_back({Source("unsafe", "x"), u"Common/TRL/../unsafe", kSourceProductLog, {}, true});
  for (const char* report : {"system_info.json", "network_info.json", "network_history.json"}) {
    inputs.push_back({Source(report, R"({"report":")" + std::string(report) + "\"}"),
                      u"System/" + platform::WidenAscii(report), kSourceReport});
  }

  PackageInfo one;
  std::vector<std::size_t> left_out_by_one;
  ASSERT_TRUE(
      write_package(compressing, dir / "one.tvlog", inputs, &one, nullptr, &left_out_by_one, 1));
  // The list holds 6 inputs, then 12 small ones at 6 to 17, then the refused path at 18 and three
  // reports. Left out are the missing file at 2, the held one at 5 and that path.
  EXPECT_EQ(left_out_by_one, (std::vector<std::size_t>{2, 5, 18}));
  EXPECT_EQ(opener.most_open(), 1);
  EXPECT_EQ(one.entries[0].compression, kCompressionXpressHuff);
  // The missing file at input 2 was dropped, so input 3, the noise, has become entry 2.
  EXPECT_EQ(one.entries[2].compression, kCompressionStored);  // the noise
  const std::string bytes_by_one = ReadFile(dir / "one.tvlog");

  // Counts of 0 and 16 are accepted like the others. Whatever is asked for, the number of sources
  // open at once stays within kMaxPackageWorkers.
  for (const unsigned workers : {2u, 3u, 4u, 16u, 0u}) {
    SCOPED_TRACE(workers);
    PackageInfo info;
    std::vector<std::size_t> left_out;
    opener.opened.clear();
    ASSERT_TRUE(
        write_package(compressing, dir / "many.tvlog", inputs, &info, nullptr, &left_out, workers));
    EXPECT_EQ(ReadFile(dir / "many.tvlog"), bytes_by_one);
    EXPECT_EQ(info, one);
    EXPECT_EQ(left_out, left_out_by_one);
    // Sixteen is the four large or empty logs plus the twelve small ones. The held log has a
    // different opener, and the remaining inputs are opened by path.
    EXPECT_EQ(opener.opened.size(), 16u);  // every log opened once
    EXPECT_LE(opener.most_open(), static_cast<int>(kMaxPackageWorkers));
  }
}

// However the threads happen to finish, the first input in order that fails decides: the same
// fault, the same inputs left out before it, and the package path untouched.
TEST_F(PackageTest, TheFirstFailingInputInOrderDecidesWhateverTheWorkers) {
  const std::filesystem::path big = Source("big", LogText(4 << 20, 1));
  const std::filesystem::path small = Source("small", "data");
  // Fails only after reading 2 MiB, long after a missing file behind it has failed.
  platform::testing::FaultyFileSystem failing_disk;
  constexpr std::size_t kGoodBytes = 2 << 20;
  failing_disk.Before([](platform::testing::FileCall& call, platform::Error* error) {
    if (call.op != platform::testing::FileOp::kRead) return true;
    if (call.offset >= kGoodBytes) {
      return platform::FailCall(error, "ReadFile", kErrorCrc,
                                "Data error (cyclic redundancy check).");
    }
    // A read that would cross the 2 MiB mark is cut to end on it, so the next one starts exactly
    // there and fails. For example, 1 MiB asked for at 1.5 MiB delivers half a MiB.
    call.size = std::min<std::size_t>(call.size, kGoodBytes - call.offset);
    return true;
  });
  const auto failing_midway = [&](platform::Error* error) {
    return failing_disk.OpenFile(big, platform::FileAccess::kRead,
                                 platform::FileDisposition::kOpenExisting,
                                 {.share = platform::kShareAll}, error);
  };
  const PackageInput ok{small, u"Common/TRL/ok", kSourceProductLog};
  const PackageInput missing{dir / "missing", u"Common/TRL/missing", kSourceProductLog};
  PackageInput missing_optional = missing;
  missing_optional.optional = true;
  PackageInput big_optional{big, u"Common/TRL/big", kSourceProductLog, {}, true};

  struct Case {
    const char* name;
    std::vector<PackageInput> inputs;
    PackageCheck check;
    std::uint32_t index;
    std::vector<std::size_t> left_out;
  };
  // The expected index is the first input that is not optional and fails. In the second case
  // inputs 0 and 2 are left out and 4 decides, so the missing one at 5 is not reported. In the
  // third, the bad path at 2 can be known at once, yet the slow input at 0 has to run to its
  // failure first, because it belongs in the list of those left out.
  const Case cases[] = {
      {"a read failing midway, then a missing file",
       {{big, u"Common/TRL/big", kSourceProductLog, failing_midway}, missing, ok},
       PackageCheck::kSourceRead, 0, {}},
      {"optional inputs left out before the failure, none after it",
       {missing_optional, big_optional, missing_optional, ok, missing, missing_optional, ok},
       PackageCheck::kSourceOpen, 4, {0, 2}},
      {"an optional input failing midway, then a refused archive path",
       {{big, u"Common/TRL/big", kSourceProductLog, failing_midway, true}, ok,
        {small, u"Common/TRL/../x", kSourceProductLog}, missing},
       PackageCheck::kPathUnsafe, 2, {0}},
  };
  const std::filesystem::path package = dir / "p.tvlog";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason_by_one;
    for (const unsigned workers : {1u, 2u, 4u}) {
      SCOPED_TRACE(workers);
      WriteFile(package, "previous");
      PackageInfo info;
      info.created_unix_ms = 77;
      PackageFault fault;
      // The 99 must be gone afterwards: the list is replaced even when the package fails, and is
      // not appended to.
      std::vector<std::size_t> left_out = {99};
      EXPECT_FALSE(write_package(services, package, c.inputs, &info, &fault, &left_out, workers));
      EXPECT_EQ(fault.check, c.check) << fault.reason;
      EXPECT_EQ(fault.entry_index, c.index);
      // The single-worker run comes first in the loop and sets the text that the runs with more
      // workers must repeat. Putting 1 elsewhere in the list would compare against an empty
      // string.
      if (workers == 1) reason_by_one = fault.reason;
      EXPECT_EQ(fault.reason, reason_by_one);
      EXPECT_EQ(left_out, c.left_out);
      EXPECT_EQ(ReadFile(package), "previous");
      EXPECT_EQ(info.created_unix_ms, 77u);
    }
  }
}

// The written package is checked on several threads too, and the first entry in file order that
// fails its check decides, as when one thread checks entry after entry.
TEST_F(PackageTest, VerifyingOnSeveralThreadsReportsTheFirstFailingEntryInFileOrder) {
  // Only reads of the package are garbled, so the sources are packed correctly and the stored
  // digests are right. A mark in an archive path is broken in the manifest as well, but that does
  // no harm here, since verification does not check the manifest's bytes.
  faults.garble_package_reads = true;
  // Stored as they are (the fixture has no compressor); checking the big ones takes a while.
  const std::string big = LogText(16 << 20, 1);
  // The mark is at the very end of 16 MiB, so this entry fails only after all of its content has
  // been hashed. That leaves other threads plenty of time to find a later fault first.
  const PackageInput big_garbled{Source("big_garbled", big + "#garble#"), u"Common/TRL/a",
                                 kSourceProductLog};
  const PackageInput big_ok{Source("big_ok", big), u"Common/TRL/a", kSourceProductLog};
  const PackageInput small_garbled{Source("small_garbled", "#garble#"), u"Common/TRL/b",
                                   kSourceProductLog};
  const PackageInput small_ok{Source("small_ok", "data"), u"Common/TRL/b", kSourceProductLog};
  // The content is harmless and the mark is in the path, so this entry fails on its encoding,
  // without regard to its digest.
  const PackageInput path_garbled{small_ok.source_file, u"Common/TRL/#garble#",
                                  kSourceProductLog};
  struct Case {
    const char* name;
    std::vector<PackageInput> inputs;
    PackageCheck check;
    std::uint32_t index;
  };
  // Each list has a fault that can be found early but must not win. In the first, the bad path of
  // entry 1 can be seen long before the digest of entry 0 is known. In the other two, a second
  // fault follows the one that is expected.
  const Case cases[] = {
      {"bytes of entry 0, then the path of entry 1", {big_garbled, path_garbled, small_ok},
       PackageCheck::kDigest, 0},
      {"the path of entry 2 only", {big_ok, small_ok, path_garbled, small_garbled},
       PackageCheck::kPathEncoding, 2},
      {"bytes of entry 1, after a long entry 0", {big_ok, small_garbled, small_ok, path_garbled},
       PackageCheck::kDigest, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason_by_one;
    for (const unsigned workers : {1u, 3u}) {
      SCOPED_TRACE(workers);
      PackageInfo info;
      PackageFault fault;
      EXPECT_FALSE(
          write_package(services, dir / "p.tvlog", c.inputs, &info, &fault, nullptr, workers));
      EXPECT_EQ(fault.check, c.check) << fault.reason;
      EXPECT_EQ(fault.entry_index, c.index);
      if (workers == 1) reason_by_one = fault.reason;
      EXPECT_EQ(fault.reason, reason_by_one);
    }
  }
  // Nothing garbled: the same package verifies.
  PackageInfo info;
  EXPECT_TRUE(
      write_package(services, dir / "p.tvlog", {big_ok, small_ok}, &info, nullptr, nullptr, 3));
}

// The uploader's worker catches what a run throws (memory running out, for one); an exception on
// one of the writer's threads reaches it the same way instead of ending the process.
TEST_F(PackageTest, AnExceptionWhileBuildingAnEntryReachesTheCaller) {
  const std::filesystem::path small = Source("small", "data");
  // Eight copies of a good input, of which the sixth throws, so with three workers other entries
  // are being built around it.
  std::vector<PackageInput> inputs(8, {small, u"Common/TRL/ok", kSourceProductLog});
  inputs[5].open = [](platform::Error*) -> std::unique_ptr<platform::File> {
    throw std::bad_alloc();
  };
  // One worker and three must look the same to the caller, with the exception's type preserved.
  for (const unsigned workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    PackageInfo info;
    EXPECT_THROW(static_cast<void>(write_package(services, dir / "p.tvlog", inputs, &info, nullptr,
                                                 nullptr, workers)),
                 std::bad_alloc);
    // The package is created only after its entries are built, so an exception during building
    // leaves no partial file behind. The second round relies on this too, since it uses the same
    // path.
    EXPECT_FALSE(std::filesystem::exists(dir / "p.tvlog"));
  }
}

}  // namespace
}  // namespace logferry
