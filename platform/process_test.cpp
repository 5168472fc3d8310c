// Contract tests of named locks and process start against the real system, with a small helper
// program of our own as the started process.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/testing/lock_names.h"
#include "platform/testing/temp_folder.h"
#include "platform/text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

using testing::UniqueLockName;

// Polls `done` for up to 20 s; a bounded wait for another process, not a speed check.
template <typename Done>
bool WaitFor(Done done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // Copies the helper program to `folder/name` with its settings beside it.
  fs::path InstallHelper(const fs::path& folder, const fs::path& name,
                         const std::string& settings) {
    fs::create_directories(folder);
    const fs::path exe = folder / name;
    fs::copy_file(TV_PROCESS_HELPER_EXE, exe, fs::copy_options::overwrite_existing);
    testing::WriteFile(folder / "helper.settings", settings);
    return exe;
  }

  ProcessServices& process_ = SystemProcessServices();
  testing::TempFolder dir_;
};

TEST_F(ProcessTest, LockIsExclusiveAndProbingItTakesNothing) {
  const std::u16string name = UniqueLockName("exclusive");
  bool exists = true;
  Error error;
  ASSERT_TRUE(process_.NamedLockExists(name, &exists, &error)) << error.text;
  EXPECT_FALSE(exists);

  std::unique_ptr<NamedLock> first = process_.CreateNamedLock(name, &error);
  ASSERT_NE(first, nullptr) << error.text;
  ASSERT_TRUE(process_.NamedLockExists(name, &exists, &error));
  EXPECT_TRUE(exists);
  EXPECT_EQ(process_.CreateNamedLock(name, &error), nullptr);
  EXPECT_EQ(error.code, kErrorAlreadyExists);
  EXPECT_NE(process_.CreateNamedLock(UniqueLockName("exclusive-other"), &error), nullptr);

  first.reset();
  ASSERT_TRUE(process_.NamedLockExists(name, &exists, &error));
  EXPECT_FALSE(exists);
  // The probe left nothing behind that would refuse the next holder.
  EXPECT_NE(process_.CreateNamedLock(name, &error), nullptr) << error.text;

  // Names differing only in characters outside [A-Za-z0-9._-] are different locks.
  auto slash = process_.CreateNamedLock(u"Global\\tvtest/a" + name.substr(7), &error);
  auto underscore = process_.CreateNamedLock(u"Global\\tvtest_a" + name.substr(7), &error);
  EXPECT_NE(slash, nullptr);
  EXPECT_NE(underscore, nullptr);

  for (const std::u16string& bad : {std::u16string(), std::u16string(300, u'a'),
                                    std::u16string(1, static_cast<char16_t>(0xD800))}) {
    EXPECT_EQ(process_.CreateNamedLock(bad, &error), nullptr);
    EXPECT_EQ(error.code, kErrorInvalidParameter);
  }
}

// A file lock is held by one holder at a time, a second open of the same file included, and is
// free again once released; a folder in the file's place is refused.
TEST_F(ProcessTest, AFileLockHasOneHolderAtATime) {
  Error error;
  std::unique_ptr<NamedLock> first = process_.CreateFileLock(dir_ / "program.lock", &error);
  ASSERT_NE(first, nullptr) << error.text;
  EXPECT_EQ(process_.CreateFileLock(dir_ / "program.lock", &error), nullptr);
  EXPECT_EQ(error.code, kErrorAlreadyExists) << error.text;
  first.reset();
  EXPECT_NE(process_.CreateFileLock(dir_ / "program.lock", &error), nullptr) << error.text;
  fs::create_directory(dir_ / "folder.lock");
  EXPECT_EQ(process_.CreateFileLock(dir_ / "folder.lock", &error), nullptr);
  EXPECT_NE(error.code, kErrorAlreadyExists);
}

TEST_F(ProcessTest, StartedProcessRunsInItsDirectoryAndHoldsTheLockUntilItEnds) {
  const std::u16string name = UniqueLockName("helper");
  // A folder name a shell would act on: it must reach the program as a plain path.
  const fs::path folder = dir_ / "with space;$(touch pwned)&`id`";
  const fs::path exe =
      InstallHelper(folder, "lock holder.exe", "hold_ms=60000\nlock_name=" + *Utf16ToUtf8(name));

  std::int64_t pid = 0;
  Error error;
  ASSERT_TRUE(process_.StartProcess(exe, folder, &pid, &error)) << error.text;
  EXPECT_GT(pid, 0);
  bool exists = false;
  EXPECT_TRUE(WaitFor([&] { return process_.NamedLockExists(name, &exists, &error) && exists; }));
  // The helper makes the file, then writes its line: wait for the whole line.
  EXPECT_TRUE(WaitFor([&] { return testing::ReadFile(folder / "started.txt").ends_with('\n'); }));
  EXPECT_EQ(testing::ReadFile(folder / "started.txt"), Utf8(folder) + "\n");
  EXPECT_FALSE(fs::exists(folder / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

  // The helper ends without releasing its lock: the lock goes with the process.
  testing::WriteFile(folder / "release", "");
  EXPECT_TRUE(WaitFor([&] { return process_.NamedLockExists(name, &exists, &error) && !exists; }))
      << error.text;
  EXPECT_NE(process_.CreateNamedLock(name, &error), nullptr) << error.text;
}

TEST_F(ProcessTest, OwnLockIsNotInheritedByAStartedProcess) {
  const std::u16string name = UniqueLockName("inherit");
  Error error;
  std::unique_ptr<NamedLock> held = process_.CreateNamedLock(name, &error);
  ASSERT_NE(held, nullptr) << error.text;
  // The child would hold our lock past our release if it inherited it.
  const fs::path folder = dir_ / "child";
  const fs::path exe = InstallHelper(folder, "lock holder.exe", "hold_ms=60000\n");
  ASSERT_TRUE(process_.StartProcess(exe, folder, nullptr, &error)) << error.text;
  EXPECT_TRUE(WaitFor([&] { return fs::exists(folder / "started.txt"); }));
  held.reset();
  bool exists = true;
  ASSERT_TRUE(process_.NamedLockExists(name, &exists, &error));
  EXPECT_FALSE(exists);
  // Gone before the folder is: a helper left waiting would hold the test's output open.
  testing::WriteFile(folder / "release", "");
  EXPECT_TRUE(WaitFor([&] { return fs::exists(folder / "leaving.txt"); }));
}

TEST_F(ProcessTest, StartFailsForWhatCannotRun) {
  const fs::path folder = dir_ / "start";
  const fs::path exe = InstallHelper(folder, "lock holder.exe", "");
  testing::WriteFile(folder / "not_a_program.exe", "plain text\n");
  fs::permissions(folder / "not_a_program.exe", fs::perms::owner_all);

  struct Case {
    const char* name;
    fs::path executable;
    fs::path directory;
  };
  const Case cases[] = {
      {"missing file", folder / "absent.exe", folder},
      {"not an executable format", folder / "not_a_program.exe", folder},
      {"relative path (no search)", fs::path("lock holder.exe"), folder},
      {"missing directory", exe, folder / "absent"},
      {"relative directory", exe, fs::path("start")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    EXPECT_FALSE(process_.StartProcess(c.executable, c.directory, nullptr, &error));
    EXPECT_NE(error.code, kErrorSuccess);
  }
  EXPECT_FALSE(fs::exists(folder / "started.txt"));
}

TEST(ProcessModulePathTest, IsTheRunningTestExecutable) {
  fs::path path;
  Error error;
  ASSERT_TRUE(SystemProcessServices().GetModulePath(&path, &error)) << error.text;
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path.stem(), "platform_tests");
  EXPECT_TRUE(fs::is_regular_file(path));
}

}  // namespace
}  // namespace platform
