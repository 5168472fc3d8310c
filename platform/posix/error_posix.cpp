/*
 * Translates between errno values and the Windows-style codes that callers see, and keeps the last
 * noted code of each thread. A failed call goes through FailFromErrno, which pairs the mapped code
 * with strerror's text, and ErrorReason goes the other way, from a code back to errno wording. The
 * two switches have to be kept in step: a code returned by the first but absent from the second
 * makes ErrorReason fall back to the error's own text.
 */
#include "platform/posix/error_posix.h"

#include <cerrno>
#include <cstring>

namespace platform::internal {

std::uint32_t WindowsCodeFromErrno(int posix_errno) {
  switch (posix_errno) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR: return kErrorAccessDenied;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EROFS: return kErrorWriteProtect;
    case EBUSY:
    case ETXTBSY: return kErrorSharingViolation;
    case EEXIST: return kErrorAlreadyExists;
    case EINVAL: return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case ENAMETOOLONG: return kErrorFilenameTooLong;
    // An errno without a counterpart travels whole under kErrorPosixBase, so EXDEV comes back from
    // ErrnoFromWindowsCode as EXDEV.
    default: return kErrorPosixBase | static_cast<std::uint32_t>(posix_errno);
  }
}

bool FailFromErrno(Error* error, const char* call, int posix_errno) {
  return FailCall(error, call, WindowsCodeFromErrno(posix_errno), std::strerror(posix_errno));
}

int ErrnoFromWindowsCode(std::uint32_t code) {
  if ((code & kErrorPosixBase) != 0) return static_cast<int>(code & ~kErrorPosixBase);
  // Codes shared by several errno values come back as one of them: EPERM leaves as
  // kErrorAccessDenied and returns as EACCES.
  switch (code) {
    case kErrorFileNotFound: return ENOENT;
    case kErrorPathNotFound:
    case kErrorDirectory: return ENOTDIR;
    case kErrorTooManyOpenFiles: return EMFILE;
    case kErrorAccessDenied: return EACCES;
    case kErrorNotEnoughMemory: return ENOMEM;
    case kErrorWriteProtect: return EROFS;
    case kErrorWriteFault: return EIO;
    case kErrorSharingViolation: return EBUSY;
    case kErrorFileExists:
    case kErrorAlreadyExists: return EEXIST;
    case kErrorInvalidParameter:
    case kErrorInvalidName: return EINVAL;
    case kErrorDiskFull: return ENOSPC;
    case kErrorDirNotEmpty: return ENOTEMPTY;
    case kErrorFilenameTooLong: return ENAMETOOLONG;
    case kErrorFileTooLarge: return EFBIG;
    // What open(O_NOFOLLOW) reports for a link, as POSIX tools say it.
    case kErrorStoppedOnSymlink: return ELOOP;
    default: return 0;
  }
}

}  // namespace platform::internal

namespace platform {

namespace {
thread_local std::uint32_t last_error = kErrorSuccess;
}  // namespace

void NoteLastError(std::uint32_t code) { last_error = code; }

std::uint32_t internal::LastNotedError() { return last_error; }

std::string ErrorReason(const Error& error) {
  const int posix_errno = internal::ErrnoFromWindowsCode(error.code);
  // Zero stands for both success and a code with no errno, such as kErrorHandleEof.
  return posix_errno == 0 ? error.text : std::string(std::strerror(posix_errno));
}

}  // namespace platform
