/*
 * Checks what a caller learns from a failure: the reason text, the last error of the thread, and
 * the mapping between errno and codes. Some tests provoke real failures in a temporary folder
 * through SystemFileSystem, others feed codes straight to the conversion functions.
 */
#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/posix/error_posix.h"
#include "platform/process.h"
#include "platform/testing/temp_folder.h"

namespace platform {
namespace {

TEST(ErrorReasonTest, AFailedOpenIsToldInStrerrorsWords) {
  testing::TempFolder folder;
  Error error;
  EXPECT_EQ(SystemFileSystem().OpenFile(folder / "missing", FileAccess::kRead,
                                        FileDisposition::kOpenExisting, {}, &error),
            nullptr);
  EXPECT_EQ(ErrorReason(error), "No such file or directory");
}

// The last error is the code of the thread's last failed call, whatever errno says since, as
// GetLastError keeps it; each thread has its own.
TEST(LastErrorTest, IsTheCodeOfTheThreadsLastFailedCall) {
  testing::TempFolder folder;
  ProcessServices& process = SystemProcessServices();
  // The null error pointer is deliberate: the code has to be noted even when the caller asks for
  // no details.
  EXPECT_EQ(SystemFileSystem().OpenFile(folder / "missing", FileAccess::kRead,
                                        FileDisposition::kOpenExisting, {}, nullptr),
            nullptr);
  // An unrelated errno shows that LastError returns the stored code and does not convert errno
  // when asked.
  errno = ECONNREFUSED;
  EXPECT_EQ(process.LastError(), kErrorFileNotFound);
  EXPECT_FALSE(SystemFileSystem().MakeDirectory(folder.path(), nullptr));
  EXPECT_EQ(process.LastError(), kErrorAlreadyExists);
  // Starts at a value other than kErrorSuccess, so the check passes only if the new thread really
  // stored its own.
  std::uint32_t other_thread = 1;
  std::thread([&] { other_thread = process.LastError(); }).join();
  EXPECT_EQ(other_thread, kErrorSuccess);
}

TEST(ErrorReasonTest, CodesMapBackToErrnoTextOrKeepTheirOwnText) {
  struct Case {
    std::uint32_t code;
    std::string expected;
  };
  const Case cases[] = {
      {kErrorAccessDenied, std::strerror(EACCES)},
      {kErrorAlreadyExists, std::strerror(EEXIST)},
      {kErrorFileExists, std::strerror(EEXIST)},
      {kErrorPathNotFound, std::strerror(ENOTDIR)},
      {kErrorDiskFull, std::strerror(ENOSPC)},
      {kErrorStoppedOnSymlink, std::strerror(ELOOP)},
      {kErrorPosixBase | EXDEV, std::strerror(EXDEV)},
      {kErrorHandleEof, "the call's own text"},  // no errno says this
      {kErrorSuccess, "the call's own text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ErrorReason(Error{c.code, "the call's own text"}), c.expected);
  }
}

TEST(ErrorReasonTest, EveryMappedErrnoComesBackAsItself) {
  // Only values that survive the round trip belong here; ENFILE, for one, would return as EMFILE.
  // ELOOP and EXDEV have no case of their own and pass through kErrorPosixBase.
  for (const int posix_errno : {ENOENT, ENOTDIR, EACCES, EMFILE, ENOMEM, EROFS, EBUSY, EEXIST,
                                EINVAL, ENOSPC, ENOTEMPTY, ENAMETOOLONG, ELOOP, EXDEV}) {
    SCOPED_TRACE(posix_errno);
    EXPECT_EQ(internal::ErrnoFromWindowsCode(internal::WindowsCodeFromErrno(posix_errno)),
              posix_errno);
  }
}

}  // namespace
}  // namespace platform
