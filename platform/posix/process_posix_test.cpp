// Contract tests of named locks and process start against the real system.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A lock name no other test run on this machine uses.
std::u16string UniqueLockName(const char* what) {
  const std::string name = std::string("Global\\tvtest-") + what + "-" + std::to_string(getpid());
  return *Utf8ToUtf16(name);
}

// Polls `done` for up to 20 s; a bounded wait for another process, not a speed check.
template <typename Done>
bool WaitFor(Done done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(kPosixLockDirectory)) GTEST_SKIP() << "no " << kPosixLockDirectory;
    dir_ = fs::temp_directory_path() / ("tv_process_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    // The lock files of this run's names (a lock file left behind means nothing, but clutters).
    const std::string suffix = "-" + std::to_string(getpid());
    for (const auto& entry : fs::directory_iterator(kPosixLockDirectory, ignored)) {
      const std::string file = entry.path().filename().string();
      if (file.find("tvtest") != std::string::npos && file.ends_with(suffix)) {
        fs::remove(entry.path(), ignored);
      }
    }
  }

  // Copies the stand-in second stage to `folder/name` with its settings file beside it.
  fs::path InstallStandin(const fs::path& folder, const std::string& name,
                          const std::string& settings) {
    fs::create_directories(folder);
    const fs::path exe = folder / name;
    fs::copy_file(TV_STANDIN_EXE, exe, fs::copy_options::overwrite_existing);
    std::ofstream(folder / "relaymain_standin.settings") << settings;
    return exe;
  }

  ProcessServices& process_ = SystemProcessServices();
  fs::path dir_;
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
  EXPECT_EQ(process_.CreateNamedLock(UniqueLockName("exclusive-other"), &error) != nullptr, true);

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

TEST_F(ProcessTest, StartedProcessRunsInItsDirectoryAndHoldsTheLockUntilItDies) {
  const std::u16string name = UniqueLockName("standin");
  // A folder name a shell would act on: it must reach the program as a plain path.
  const fs::path folder = dir_ / "with space;$(touch pwned)&`id`";
  const fs::path exe = InstallStandin(
      folder, "Relaymain.exe", "hold_ms=60000\nlock_name=" + *Utf16ToUtf8(name) + "\n");

  std::int64_t pid = 0;
  Error error;
  ASSERT_TRUE(process_.StartProcess(exe, folder, &pid, &error)) << error.text;
  ASSERT_GT(pid, 0);
  bool exists = false;
  const bool held = WaitFor([&] {
    return process_.NamedLockExists(name, &exists, &error) && exists;
  });
  EXPECT_TRUE(held);
  EXPECT_TRUE(WaitFor([&] { return fs::exists(folder / "relaymain_started.txt"); }));
  EXPECT_EQ(ReadText(folder / "relaymain_started.txt"), folder.string() + "\n");
  EXPECT_FALSE(fs::exists(folder / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

  // The holder dies without releasing anything: the lock goes with it.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
  ASSERT_TRUE(process_.NamedLockExists(name, &exists, &error)) << error.text;
  EXPECT_FALSE(exists);
  EXPECT_NE(process_.CreateNamedLock(name, &error), nullptr) << error.text;
}

TEST_F(ProcessTest, OwnLockIsNotInheritedByAStartedProcess) {
  const std::u16string name = UniqueLockName("inherit");
  Error error;
  std::unique_ptr<NamedLock> held = process_.CreateNamedLock(name, &error);
  ASSERT_NE(held, nullptr) << error.text;
  // The child would hold our lock past our release if it inherited the descriptor.
  const fs::path folder = dir_ / "child";
  const fs::path exe = InstallStandin(folder, "Relaymain.exe",
                                      "hold_ms=60000\nlock_name=" +
                                          *Utf16ToUtf8(UniqueLockName("inherit-child")) + "\n");
  std::int64_t pid = 0;
  ASSERT_TRUE(process_.StartProcess(exe, folder, &pid, &error)) << error.text;
  EXPECT_TRUE(WaitFor([&] { return fs::exists(folder / "relaymain_started.txt"); }));
  held.reset();
  bool exists = true;
  ASSERT_TRUE(process_.NamedLockExists(name, &exists, &error));
  EXPECT_FALSE(exists);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  int status = 0;
  ::waitpid(static_cast<pid_t>(pid), &status, 0);
}

TEST_F(ProcessTest, StartFailsForWhatCannotRun) {
  const fs::path folder = dir_ / "start";
  const fs::path exe = InstallStandin(folder, "Relaymain.exe", "hold_ms=0\n");
  std::ofstream(folder / "not_a_program.exe") << "plain text\n";
  fs::permissions(folder / "not_a_program.exe", fs::perms::owner_all);

  struct Case {
    const char* name;
    fs::path executable;
    fs::path directory;
  };
  const Case cases[] = {
      {"missing file", folder / "absent.exe", folder},
      {"not an executable format", folder / "not_a_program.exe", folder},
      {"relative path (no search)", fs::path("Relaymain.exe"), folder},
      {"missing directory", exe, folder / "absent"},
      {"relative directory", exe, fs::path("start")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    EXPECT_FALSE(process_.StartProcess(c.executable, c.directory, nullptr, &error));
    EXPECT_NE(error.code, kErrorSuccess);
  }
  EXPECT_FALSE(fs::exists(folder / "relaymain_started.txt"));
}

TEST(ProcessModulePathTest, IsTheRunningTestExecutable) {
  fs::path path;
  Error error;
  ASSERT_TRUE(SystemProcessServices().GetModulePath(&path, &error)) << error.text;
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path.filename(), "platform_tests");
  EXPECT_TRUE(fs::is_regular_file(path));
}

}  // namespace
}  // namespace platform
