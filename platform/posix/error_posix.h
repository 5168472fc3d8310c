// errno to the Windows code space of platform/error.h.
#pragma once

#include <string>

#include "platform/error.h"

namespace platform::internal {

std::uint32_t WindowsCodeFromErrno(int posix_errno);

// The errno behind a code of platform/error.h (WindowsCodeFromErrno's inverse; where several errno
// values share a code, the one POSIX tools report most often), or 0 for a code without one.
int ErrnoFromWindowsCode(std::uint32_t code);

// Fills `error` from errno as the named call left it: "<call> failed [<code>] <message>".
bool FailFromErrno(Error* error, const char* call, int posix_errno);

// The code NoteLastError kept last on this thread (0 before any failure): the POSIX last error.
std::uint32_t LastNotedError();

}  // namespace platform::internal
