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
    default: return kErrorPosixBase | static_cast<std::uint32_t>(posix_errno);
  }
}

bool FailFromErrno(Error* error, const char* call, int posix_errno) {
  return FailCall(error, call, WindowsCodeFromErrno(posix_errno), std::strerror(posix_errno));
}

}  // namespace platform::internal
