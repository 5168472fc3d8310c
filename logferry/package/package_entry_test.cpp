#include "logferry/package/package_entry.h"

#include <gtest/gtest.h>

#include "logferry/package/package_test_support.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_hashes.h"
#include "platform/testing/faulty_file_system.h"

namespace logferry {
namespace {

using test::HexBytes;
using test::WriteFile;

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Copies without a length check, so the text must hold exactly 64 hex digits; more would write
// past the end of the digest.
platform::Sha256Digest DigestOf(std::string_view hex) {
  const std::string raw = HexBytes(hex);
  platform::Sha256Digest digest{};
  std::copy(raw.begin(), raw.end(), digest.begin());
  return digest;
}

// Both digests are written out as constants, so the hash code is compared with known values and
// not with its own result.
const platform::Sha256Digest kAbcDigest =
    DigestOf("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
const platform::Sha256Digest kEmptyDigest =
    DigestOf("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

using NoHashes = platform::testing::FailingHashProvider;

class PackageEntryTest : public ::testing::Test {
 protected:
  test::TempFolder dir;
  platform::testing::FaultyFileSystem files;
  test::ScriptedCompression compression;
  platform::testing::FakeClock clock{0};
  PackageServices services{files, platform::SystemHashProvider(), compression, clock};

  // Uses one fixed file name, so a second call in the same test replaces the first source. The
  // time is set after the bytes are written, because writing would change it.
  PackageInput Input(std::string_view bytes, platform::FileTime modified =
                                                 platform::UnixMsToFileTime(1700000000123)) {
    const std::filesystem::path path = dir / "source";
    WriteFile(path, bytes);
    EXPECT_TRUE(platform::SystemFileSystem().SetLastWriteTime(path, modified, nullptr));
    return {path, u"Common/TRL/x.trl", kSourceProductLog};
  }
};

TEST_F(PackageEntryTest, CompressedFormIsUsedOnlyWhenStrictlyShorter) {
  const std::string original(100, 'a');
  struct Case {
    const char* name;
    std::size_t reported;
    std::size_t produced;
    bool fails;
    std::uint8_t compression;
    int compress_calls;
  };
  // The sizing call answers with the exact size (POSIX), or, as Windows documents it, with the
  // size that guarantees success, which in buffer mode is at least the original's: then the
  // second call gets one byte less than the original.
  const Case cases[] = {
      {"shorter", 20, 10, false, kCompressionXpressHuff, 2},
      {"sizing reports 0", 0, 10, false, kCompressionXpressHuff, 2},
      {"sizing reports more than the original, as Windows", 112, 10, false, kCompressionXpressHuff,
       2},
      {"exactly the original size", 100, 100, false, kCompressionStored, 2},
      {"one byte shorter", 99, 99, false, kCompressionXpressHuff, 2},
      {"more than the size reported", 20, 30, false, kCompressionStored, 2},
      {"second call fails", 20, 10, true, kCompressionStored, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    compression.reported_size = c.reported;
    compression.produced.assign(c.produced, 0x5A);
    compression.compress_fails = c.fails;
    compression.compress_calls = 0;
    PackageEntry entry;
    ASSERT_TRUE(build_package_entry(services, Input(original), &entry));
    EXPECT_EQ(entry.compression, c.compression);
    EXPECT_EQ(compression.compress_calls, c.compress_calls);
    EXPECT_EQ(entry.original_size, 100u);
    const std::vector<std::uint8_t> expected =
        c.compression == kCompressionXpressHuff ? compression.produced : Bytes(original);
    EXPECT_EQ(entry.stored_bytes, expected);
    EXPECT_EQ(entry.stored_size, expected.size());
  }
}

TEST_F(PackageEntryTest, EmptyFileIsStoredWithTheEmptyDigestAndNoCompressor) {
  PackageEntry entry;
  ASSERT_TRUE(build_package_entry(services, Input(""), &entry));
  EXPECT_EQ(compression.compressors_created, 0);
  EXPECT_EQ(entry.compression, kCompressionStored);
  EXPECT_EQ(entry.original_size, 0u);
  EXPECT_EQ(entry.stored_size, 0u);
  EXPECT_EQ(entry.sha256, kEmptyDigest);
  EXPECT_EQ(entry.archive_path_utf8, "Common/TRL/x.trl");
  EXPECT_EQ(entry.source, kSourceProductLog);
}

TEST_F(PackageEntryTest, WithoutACompressorEveryEntryIsStored) {
  test::NoCompression none;
  PackageServices plain{files, platform::SystemHashProvider(), none, clock};
  PackageEntry entry;
  ASSERT_TRUE(build_package_entry(plain, Input("abc"), &entry));
  EXPECT_EQ(none.compressors_requested, 1);
  EXPECT_EQ(entry.compression, kCompressionStored);
  EXPECT_EQ(entry.stored_bytes, Bytes("abc"));
  EXPECT_EQ(entry.sha256, kAbcDigest);
}

// A time before 1970 has no Unix milliseconds; the file still travels, with the earliest time.
TEST_F(PackageEntryTest, ModifiedTimeIsUnixMillisecondsAndTimesBefore1970AreTheEpoch) {
  constexpr platform::FileTime kEpoch = platform::kFileTimeOfUnixEpoch;
  struct Case {
    const char* name;
    platform::FileTime modified;
    std::uint64_t unix_ms;
  };
  const Case cases[] = {
      {"1970 itself", kEpoch, 0},
      {"truncated to the millisecond", kEpoch + 19999, 1},
      {"2023", platform::UnixMsToFileTime(1700000000123), 1700000000123},
      {"100 ns before 1970", kEpoch - 1, 0},
      {"1960", kEpoch - 3'156'000'000'000'000ULL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageEntry entry;
    ASSERT_TRUE(build_package_entry(services, Input("abc", c.modified), &entry));
    EXPECT_EQ(entry.modified_unix_ms, c.unix_ms);
  }
}

TEST_F(PackageEntryTest, ReadAttributeAndHashFailuresFailTheEntryWithTheirReason) {
  const PackageInput input = Input("abcdef");
  NoHashes no_hashes;
  PackageServices unhashed{files, no_hashes, compression, clock};
  struct Case {
    const char* name;
    bool truncate_reads;
    bool fail_info;
    PackageServices& services;
    PackageCheck check;
    std::uint32_t code;
    const char* reason;
  };
  const Case cases[] = {
      {"file shorter than its size", true, false, services, PackageCheck::kSourceRead, 0,
       "the source file cannot be read (entry 0): the file ended early"},
      {"attributes refused", false, true, services, PackageCheck::kSourceInfo,
       platform::kErrorAccessDenied,
       "the source file's attributes cannot be read (entry 0): "
       "GetFileInformationByHandle failed [5] Access is denied."},
      {"no hash provider", false, false, unhashed, PackageCheck::kSourceDigest,
       platform::kErrorInvalidFunction,
       "the SHA-256 of the source file cannot be computed (entry 0): "
       "BCryptCreateHash failed [1] no provider"},
  };
  bool truncate_reads = false;  // a source serves its first 2 bytes, then ends
  bool fail_info = false;
  files.Before([&](platform::testing::FileCall& call, platform::Error* error) {
    if (call.op == platform::testing::FileOp::kRead && truncate_reads) {
      call.size = call.offset >= 2 ? 0 : std::min<std::size_t>(call.size, 2 - call.offset);
    }
    if (call.op == platform::testing::FileOp::kGetInfo &&
        call.via == platform::testing::FileVia::kFile && fail_info) {
      return platform::FailCall(error, "GetFileInformationByHandle", platform::kErrorAccessDenied,
                                "Access is denied.");
    }
    return true;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    truncate_reads = c.truncate_reads;
    fail_info = c.fail_info;
    PackageEntry entry;
    PackageFault fault;
    EXPECT_FALSE(build_package_entry(c.services, input, &entry, &fault));
    EXPECT_EQ(fault.check, c.check);
    EXPECT_EQ(fault.error.code, c.code);
    EXPECT_EQ(fault.reason, c.reason);
  }
  truncate_reads = fail_info = false;
  PackageEntry entry;
  EXPECT_TRUE(build_package_entry(services, input, &entry));
}

TEST_F(PackageEntryTest, SourceFileOfExactly64MiBIsPackedAndOneByteMoreFails) {
  test::NoCompression none;
  PackageServices plain{files, platform::SystemHashProvider(), none, clock};
  const std::filesystem::path path = dir / "big";
  ASSERT_TRUE(test::MakeSparseFile(path, kMaxEntrySize));
  PackageEntry entry;
  ASSERT_TRUE(build_package_entry(plain, {path, u"Common/TRL/big", 2}, &entry));
  EXPECT_EQ(entry.original_size, kMaxEntrySize);
  EXPECT_EQ(entry.stored_size, kMaxEntrySize);
  const std::vector<std::uint8_t> zeros(kMaxEntrySize, 0);
  platform::Sha256Digest digest{};
  ASSERT_TRUE(sha256_buffer(platform::SystemHashProvider(), zeros.data(), zeros.size(), &digest));
  EXPECT_EQ(entry.sha256, digest);

  ASSERT_TRUE(test::MakeSparseFile(path, kMaxEntrySize + 1));
  EXPECT_FALSE(build_package_entry(plain, {path, u"Common/TRL/big", 2}, &entry));
}

TEST_F(PackageEntryTest, DecodeChecksSizesCodeAndDigest) {
  PackageEntryInfo stored;
  stored.compression = kCompressionStored;
  stored.original_size = stored.stored_size = 3;
  stored.sha256 = kAbcDigest;
  PackageEntryInfo packed = stored;
  packed.compression = kCompressionXpressHuff;
  packed.stored_size = 2;

  struct Case {
    const char* name;
    PackageEntryInfo entry;
    std::vector<std::uint8_t> stored_bytes;
    std::vector<std::uint8_t> decompressed;
    PackageCheck failed;  // kPassed: decodes
    int decompressors;
  };
  auto with = [](PackageEntryInfo e, auto change) {
    change(e);
    return e;
  };
  const Case cases[] = {
      {"stored", stored, Bytes("abc"), {}, PackageCheck::kPassed, 0},
      {"compressed", packed, Bytes("zz"), Bytes("abc"), PackageCheck::kPassed, 1},
      {"compressed, too short", packed, Bytes("zz"), Bytes("ab"), PackageCheck::kDecompress, 1},
      {"compressed, too long", packed, Bytes("zz"), Bytes("abcd"), PackageCheck::kDecompress, 1},
      {"stored, sizes differ",
       with(stored, [](PackageEntryInfo& e) { e.original_size = 2; }), Bytes("abc"), {},
       PackageCheck::kCompression, 0},
      {"code 2", with(stored, [](PackageEntryInfo& e) { e.compression = 2; }), Bytes("abc"), {},
       PackageCheck::kCompression, 0},
      {"digest differs", stored, Bytes("abd"), {}, PackageCheck::kDigest, 0},
      {"compressed digest differs", packed, Bytes("zz"), Bytes("abd"), PackageCheck::kDigest, 1},
      {"fewer bytes than the stored size", packed, Bytes("z"), Bytes("abc"),
       PackageCheck::kStoredSize, 0},
      {"original size above 64 MiB",
       with(packed, [](PackageEntryInfo& e) { e.original_size = kMaxEntrySize + 1; }),
       Bytes("zz"), Bytes("abc"), PackageCheck::kOriginalSize, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    compression.decompressed = c.decompressed;
    compression.decompressors_created = 0;
    std::vector<std::uint8_t> original;
    PackageFault fault;
    EXPECT_EQ(decode_package_entry(services, c.stored_bytes, c.entry, &original, &fault),
              c.failed == PackageCheck::kPassed);
    EXPECT_EQ(fault.check, c.failed);
    EXPECT_EQ(compression.decompressors_created, c.decompressors);
    if (c.failed == PackageCheck::kPassed) {
      EXPECT_EQ(original, Bytes("abc"));
    }
  }
}

TEST_F(PackageEntryTest, RealCodecCompressesTextAndStoresNoise) {
  PackageServices real{files, platform::SystemHashProvider(), platform::SystemCompression(), clock};
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) {
    text += "2024-12-01 10:00:" + std::to_string(i % 60) + " R,2,7,3,1," + std::to_string(i) + "\n";
  }
  std::string noise(4096, '\0');
  std::uint32_t state = 12345;
  for (char& c : noise) {
    state = state * 1664525 + 1013904223;
    c = static_cast<char>(state >> 24);
  }
  struct Case {
    const char* name;
    std::string bytes;
    std::uint8_t compression;
  };
  const Case cases[] = {{"log text", text, kCompressionXpressHuff},
                        {"noise", noise, kCompressionStored}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageEntry entry;
    ASSERT_TRUE(build_package_entry(real, Input(c.bytes), &entry));
    EXPECT_EQ(entry.compression, c.compression);
    PackageEntryInfo info{entry.archive_path,  entry.source,           entry.compression,
                          entry.original_size, entry.stored_size,      entry.modified_unix_ms,
                          entry.sha256};
    std::vector<std::uint8_t> original;
    ASSERT_TRUE(decode_package_entry(real, entry.stored_bytes, info, &original));
    EXPECT_EQ(original, Bytes(c.bytes));
  }
}

TEST(PackageHashTest, Sha256BufferHandlesEmptyAndMissingArguments) {
  platform::HashProvider& hashes = platform::SystemHashProvider();
  const std::vector<std::uint8_t> abc = Bytes("abc");
  platform::Sha256Digest digest{};
  ASSERT_TRUE(sha256_buffer(hashes, abc.data(), abc.size(), &digest));
  EXPECT_EQ(digest, kAbcDigest);
  // Null data is valid for length 0 and gives the digest of no bytes; the same pointer with length
  // 1 is refused below.
  ASSERT_TRUE(sha256_buffer(hashes, nullptr, 0, &digest));
  EXPECT_EQ(digest, kEmptyDigest);
  EXPECT_FALSE(sha256_buffer(hashes, nullptr, 1, &digest));
  EXPECT_FALSE(sha256_buffer(hashes, abc.data(), abc.size(), nullptr));
  NoHashes none;
  EXPECT_FALSE(sha256_buffer(none, abc.data(), abc.size(), &digest));
}

}  // namespace
}  // namespace logferry
