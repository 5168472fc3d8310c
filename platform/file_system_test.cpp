// Contract of the platform's real file system, on the platform the tests are built for.
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace platform {
namespace {

class FileSystemContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("platform-fs-test-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  bool WriteAll(File& file, std::string_view text) {
    std::size_t written = 0;
    Error error;
    return file.Write(AsBytes(text), &written, &error) && written == text.size();
  }
  std::string ReadAll(const std::filesystem::path& path) {
    Error error;
    auto file = fs_.OpenFile(path, FileAccess::kRead, FileDisposition::kOpenExisting, kShareRead,
                             &error);
    EXPECT_NE(file, nullptr) << error.text;
    if (!file) return {};
    std::string text;
    std::uint8_t buffer[7];
    for (std::size_t got = 0; file->Read(buffer, &got, &error) && got > 0;) {
      text.append(reinterpret_cast<const char*>(buffer), got);
    }
    return text;
  }

  FileSystem& fs_ = SystemFileSystem();
  std::filesystem::path root_;
};

TEST_F(FileSystemContractTest, AppendCreatesThenAppendsAndCreateAlwaysTruncates) {
  const auto path = root_ / "log.trl";
  Error error;
  for (std::string_view part : {"one\n", "two\n"}) {
    auto file = fs_.OpenFile(path, FileAccess::kAppend, FileDisposition::kOpenAlways, kShareRead,
                             &error);
    ASSERT_NE(file, nullptr) << error.text;
    ASSERT_TRUE(WriteAll(*file, part));
    ASSERT_TRUE(file->Flush(&error)) << error.text;
    ASSERT_TRUE(file->Close(&error)) << error.text;
  }
  EXPECT_EQ(ReadAll(path), "one\ntwo\n");

  auto file = fs_.OpenFile(path, FileAccess::kWrite, FileDisposition::kCreateAlways, kShareNone,
                           &error);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(WriteAll(*file, "new"));
  std::uint64_t size = 0;
  ASSERT_TRUE(file->GetSize(&size, &error));
  EXPECT_EQ(size, 3u);
  file.reset();
  EXPECT_EQ(ReadAll(path), "new");
}

TEST_F(FileSystemContractTest, FailuresCarryWindowsCodes) {
  Error error;
  EXPECT_EQ(fs_.OpenFile(root_ / "absent", FileAccess::kRead, FileDisposition::kOpenExisting,
                         kShareRead, &error),
            nullptr);
  EXPECT_EQ(error.code, kErrorFileNotFound);
  EXPECT_NE(error.text.find("failed [2]"), std::string::npos) << error.text;

  std::ofstream(root_ / "present") << "x";
  EXPECT_EQ(fs_.OpenFile(root_ / "present", FileAccess::kWrite, FileDisposition::kCreateNew,
                         kShareNone, &error),
            nullptr);
  EXPECT_EQ(error.code, kErrorFileExists);

  EXPECT_FALSE(fs_.MakeDirectory(root_ / "present", &error));
  EXPECT_EQ(error.code, kErrorAlreadyExists);

  FileInfo info;
  EXPECT_FALSE(fs_.GetFileInfo(root_ / "present" / "below", &info, &error));
  EXPECT_EQ(error.code, kErrorPathNotFound);

  EXPECT_FALSE(fs_.RemoveFile(root_, &error)) << "a directory is not a file";
}

TEST_F(FileSystemContractTest, AttributesTimesAndListingDescribeEntriesThemselves) {
  std::ofstream(root_ / "plain") << "12345";
  std::filesystem::create_directory(root_ / "folder");
  std::filesystem::create_directory_symlink(root_ / "folder", root_ / "link");
  Error error;
  ASSERT_TRUE(fs_.SetAttributes(root_ / "plain", kAttributeReadOnly, &error)) << error.text;
  const FileTime time = UnixMsToFileTime(1'000'000'000'123);
  ASSERT_TRUE(fs_.SetLastWriteTime(root_ / "plain", time, &error)) << error.text;

  FileInfo info;
  ASSERT_TRUE(fs_.GetFileInfo(root_ / "plain", &info, &error));
  EXPECT_EQ(info.attributes, kAttributeReadOnly);
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.last_write_time, time);
  ASSERT_TRUE(fs_.GetFileInfo(root_ / "folder", &info, &error));
  EXPECT_EQ(info.attributes, kAttributeDirectory);
  ASSERT_TRUE(fs_.GetFileInfo(root_ / "link", &info, &error));
  EXPECT_EQ(info.attributes, kAttributeDirectory | kAttributeReparsePoint);

  std::vector<DirectoryEntry> entries;
  ASSERT_TRUE(fs_.ListDirectory(root_, &entries, &error));
  ASSERT_EQ(entries.size(), 3u);
  for (const DirectoryEntry& entry : entries) {
    ASSERT_TRUE(entry.info.has_value());
    if (entry.path.filename() == "plain") {
      EXPECT_EQ(entry.info->last_write_time, time);
    }
  }
  ASSERT_TRUE(fs_.SetAttributes(root_ / "plain", kAttributeNormal, &error));
  ASSERT_TRUE(fs_.GetFileInfo(root_ / "plain", &info, &error));
  EXPECT_EQ(info.attributes, kAttributeNormal);
}

TEST_F(FileSystemContractTest, MoveReplacesOnlyWhenAsked) {
  std::ofstream(root_ / "new") << "new";
  std::ofstream(root_ / "old") << "old";
  Error error;
  EXPECT_FALSE(fs_.RenameFile(root_ / "new", root_ / "old", false, &error));
  EXPECT_EQ(error.code, kErrorAlreadyExists);
  EXPECT_EQ(ReadAll(root_ / "old"), "old");
  ASSERT_TRUE(fs_.RenameFile(root_ / "new", root_ / "old", true, &error)) << error.text;
  EXPECT_EQ(ReadAll(root_ / "old"), "new");
  EXPECT_FALSE(std::filesystem::exists(root_ / "new"));
  ASSERT_TRUE(fs_.RenameFile(root_ / "old", root_ / "moved", false, &error)) << error.text;
  EXPECT_EQ(ReadAll(root_ / "moved"), "new");
}

TEST_F(FileSystemContractTest, FullPathIsAbsoluteAndNormalised) {
  std::filesystem::path full;
  Error error;
  ASSERT_TRUE(fs_.GetFullPath(root_ / "a" / "." / "b" / ".." / "c", &full, &error));
  EXPECT_EQ(full, (root_ / "a" / "c").lexically_normal());
  ASSERT_TRUE(fs_.GetFullPath("relative", &full, &error));
  EXPECT_TRUE(full.is_absolute());
}

}  // namespace
}  // namespace platform
