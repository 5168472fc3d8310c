// What only the POSIX named locks have: their lock files and whom those admit.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/posix/process_posix.h"
#include "platform/testing/lock_names.h"
#include "platform/testing/temp_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

using testing::UniqueLockName;

// Removes this run's files from the lock directory when the test program ends: a lock file left
// behind means nothing, but clutters.
class LockFileCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    const std::string suffix = "-" + testing::TestRunId();
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(kPosixLockDirectory, ignored)) {
      const std::string file = entry.path().filename().string();
      if (file.starts_with("tvlock.Global%5Ctvtest") && file.ends_with(suffix)) {
        fs::remove(entry.path(), ignored);
      }
    }
  }
};
[[maybe_unused]] ::testing::Environment* const kLockFileCleanup =
    ::testing::AddGlobalTestEnvironment(new LockFileCleanup);

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(NamedLockPosixTest, EachNameIsAFileThatOnlyItsOwnerCanOpen) {
  Error error;
  auto lock = SystemProcessServices().CreateNamedLock(UniqueLockName("file"), &error);
  ASSERT_NE(lock, nullptr) << error.text;
  const fs::path file =
      fs::path(kPosixLockDirectory) / ("tvlock.Global%5Ctvtest-file-" + testing::TestRunId());
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  lock.reset();
  EXPECT_TRUE(fs::exists(file));  // left behind; it means nothing without a holder

  // A file of the caller that others could open is closed to them at its next use, a probe too.
  testing::TempFolder dir;
  auto services = internal::NewProcessServicesForLockDirectory(dir.path());
  testing::WriteFile(dir / "tvlock.old", "");
  fs::permissions(dir / "tvlock.old", static_cast<fs::perms>(0644));
  bool exists = true;
  ASSERT_TRUE(services->NamedLockExists(u"old", &exists, &error)) << error.text;
  EXPECT_FALSE(exists);
  EXPECT_EQ(ModeOf(dir / "tvlock.old"), 0600u);
}

// Only a plain file of the caller or root is ever taken; anything else under a name fails
// (never as kErrorAlreadyExists, which would pass for "held"). A probe asks any user's file, so a
// lock that another user's process holds counts, and what no holder could lock means nobody.
TEST(NamedLockPosixTest, OnlyAPlainFileOfTheCallerOrRootIsTakenAndOnlyAHeldFileCountsAsHeld) {
  testing::TempFolder dir;
  ASSERT_FALSE(dir.path().empty());
  auto services = internal::NewProcessServicesForLockDirectory(dir.path());
  fs::create_symlink(dir / "target", dir / "tvlock.link");
  ASSERT_EQ(::mkfifo((dir / "tvlock.fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "tvlock.folder");
  for (const char* name : {"tvlock.foreign", "tvlock.foreign-held"}) {
    testing::WriteFile(dir / name, "");
    fs::permissions(dir / name, static_cast<fs::perms>(0644));
  }
  const bool can_chown = ::chown((dir / "tvlock.foreign").c_str(), 4242, 4242) == 0 &&
                         ::chown((dir / "tvlock.foreign-held").c_str(), 4242, 4242) == 0;
  // Held as another user's process would hold it: an open file description's write lock.
  const int holder = ::open((dir / "tvlock.foreign-held").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lock), 0);

  struct Case {
    const char16_t* name;
    std::uint32_t create_code;
    bool held;
  };
  const Case cases[] = {
      {u"link", kErrorInvalidHandle, false},       {u"fifo", kErrorInvalidHandle, false},
      {u"folder", kErrorInvalidHandle, false},     {u"foreign", kErrorAccessDenied, false},
      {u"foreign-held", kErrorAccessDenied, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*Utf16ToUtf8(c.name));
    if (std::u16string_view(c.name).starts_with(u"foreign") && !can_chown) continue;
    Error error;
    EXPECT_EQ(services->CreateNamedLock(c.name, &error), nullptr);
    EXPECT_EQ(error.code, c.create_code) << error.text;
    // Whoever reads the failure learns which file to look at.
    const std::u16string name = c.name;
    EXPECT_NE(error.text.find((dir / ("tvlock." + std::string(name.begin(), name.end()))).string()),
              std::string::npos)
        << error.text;
    bool exists = !c.held;
    EXPECT_TRUE(services->NamedLockExists(c.name, &exists, &error)) << error.text;
    EXPECT_EQ(exists, c.held);
  }
  ::close(holder);
  EXPECT_FALSE(fs::exists(dir / "target"));  // the link was not followed
  if (can_chown) {
    EXPECT_EQ(ModeOf(dir / "tvlock.foreign"), 0644u);  // another's file is left as it was
  }

  // Without the lock directory a name cannot be taken, and nobody can hold it.
  auto homeless = internal::NewProcessServicesForLockDirectory(dir / "absent");
  Error error;
  EXPECT_EQ(homeless->CreateNamedLock(u"name", &error), nullptr);
  EXPECT_EQ(error.code, kErrorFileNotFound);
  bool exists = true;
  EXPECT_TRUE(homeless->NamedLockExists(u"name", &exists, &error)) << error.text;
  EXPECT_FALSE(exists);
}

// Runs `exe` as the user and group `id` and returns its exit code; -1 when it did not exit, 99
// when the user could not be changed.
int RunAs(uid_t id, const fs::path& exe) {
  const std::string path = exe.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(99);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    ::_exit(98);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(NamedLockPosixTest, AnotherUserCanNeitherTakeNorProbeALockThatRootMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  const std::u16string name = UniqueLockName("root");
  Error error;
  ASSERT_NE(SystemProcessServices().CreateNamedLock(name, &error), nullptr) << error.text;

  // The helper program run as "nobody": taking the lock, or only opening it to probe (which would
  // let it place a read lock that blocks every later holder), is refused as access denied.
  testing::TempFolder dir;
  ASSERT_FALSE(dir.path().empty());
  fs::permissions(dir.path(), static_cast<fs::perms>(0755));
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* folder;
    const char* settings;
  };
  for (const Case& c : {Case{"take", ""}, Case{"probe", "probe=1\n"}}) {
    SCOPED_TRACE(c.folder);
    fs::create_directory(dir / c.folder);
    fs::permissions(dir / c.folder, static_cast<fs::perms>(0755));
    fs::copy_file(TV_PROCESS_HELPER_EXE, dir / c.folder / "helper");
    testing::WriteFile(dir / c.folder / "helper.settings",
                       std::string(c.settings) + "lock_name=" + *Utf16ToUtf8(name) + "\n");
    const int code = RunAs(kNobody, dir / c.folder / "helper");
    if (code == 99) GTEST_SKIP() << "cannot run as user " << kNobody;
    EXPECT_EQ(code, 11) << "10: taken for held, 0: taken or opened, 12: another failure";
  }
  EXPECT_NE(SystemProcessServices().CreateNamedLock(name, &error), nullptr) << error.text;
}

}  // namespace
}  // namespace platform
