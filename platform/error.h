// Errors of platform calls, in one code space: Windows system error codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Windows system error codes that the logic tests for by value. A POSIX implementation maps its
// errno values onto these; an errno with no Windows counterpart becomes kErrorPosixBase | errno,
// which no Windows code uses.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
// ERROR_INVALID_HANDLE: as Windows reports a lock name taken by another kind of object, the name
// is taken by something that is no lock (ProcessServices).
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
// ERROR_INVALID_DATA: a file holds what its format does not allow (a bad settings line).
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorWriteProtect = 19;
inline constexpr std::uint32_t kErrorWriteFault = 29;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorHandleEof = 38;
inline constexpr std::uint32_t kErrorFileExists = 80;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorDiskFull = 112;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorDirNotEmpty = 145;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorFilenameTooLong = 206;
inline constexpr std::uint32_t kErrorFileTooLarge = 223;
// "The directory name is invalid": a directory was asked for and the path names something else.
inline constexpr std::uint32_t kErrorDirectory = 267;
// A link, junction or other reparse point where an open asked for the file itself
// (ERROR_STOPPED_ON_SYMLINK): FileOpenOptions::no_follow and the Directory calls refuse it.
inline constexpr std::uint32_t kErrorStoppedOnSymlink = 681;
inline constexpr std::uint32_t kErrorNoMoreFiles = 18;
// The file is no longer the one examined (ERROR_FILE_INVALID): Directory::RemoveUnchangedFile
// found another size or time.
inline constexpr std::uint32_t kErrorFileChanged = 1006;
inline constexpr std::uint32_t kErrorPosixBase = 0x20000000;

// The failure of one platform call: its code and its text (UTF-8, English on the machines we test
// on). The implementations write the text with FormatApiError: the name of the system call that
// failed with "failed", the code (a Windows code on every platform) in brackets and the
// platform's message ("CreateFileW failed [5] Access is denied." on Windows, "openat failed [5]
// Permission denied" on POSIX). `code` is 0 only when no error happened.
struct Error {
  std::uint32_t code = kErrorSuccess;
  std::string text;
};

// Keeps `code` as the calling thread's last platform error, as a failing Windows call leaves its
// code for GetLastError; ProcessServices::LastError reads it back. Windows keeps its own (this
// does nothing there); POSIX keeps the code of the last failure made with Fail or FailCall.
void NoteLastError(std::uint32_t code);

// Fills `error` (when not null), notes `code` as the thread's last error and returns false, so a
// failing call can end with `return Fail(error, code, text);`.
inline bool Fail(Error* error, std::uint32_t code, std::string text) {
  NoteLastError(code);
  if (error != nullptr) {
    error->code = code;
    error->text = std::move(text);
  }
  return false;
}

// The one form of a failed platform call's text in both programs: `prefix` (the call's name with
// "failed"), a space, the code in decimal in brackets, then a space and `message` when there is
// one: "MoveFileExW failed [5]", "WinHttpSendRequest failed [12002] Timeout was reached".
[[nodiscard]] std::string FormatApiError(std::string_view prefix, std::uint32_t code,
                                         std::string_view message = {});

// Fail with the text FormatApiError("<call> failed", code, message).
bool FailCall(Error* error, std::string_view call, std::uint32_t code, std::string_view message);

// Why `error` happened, in the words of the platform the program runs on, without a call's name
// or a code: for tools that name the path themselves ("tvlog: /x/y.tvlog: No such file or
// directory"). POSIX maps the code back to its errno and gives strerror's text; Windows gives the
// system's message for the code. An error whose code has no such words keeps its own text.
[[nodiscard]] std::string ErrorReason(const Error& error);

}  // namespace platform
