// The open file of the Win32 file system, and what its path calls and its held folders read and
// set through a handle. Each function's contract is stated at its definition in file_win32.cpp.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "platform/win32/error_win32.h"

namespace platform::internal {

// Opening a file by path, or wrapping a handle opened elsewhere.
std::unique_ptr<File> OpenWin32File(const std::filesystem::path& path, FileAccess access,
                                    FileDisposition disposition, const FileOpenOptions& options,
                                    Error* error);
std::unique_ptr<File> FileOfHandle(UniqueHandle handle);
DWORD AccessOf(FileAccess access);

// Attributes, links and ids.
DWORD SettableAttributes(std::uint32_t attributes);
DWORD LinkAttributes(DWORD attributes, DWORD reparse_tag);
DWORD ReparseTagOfPath(const std::wstring& path);
DWORD LinkAttributesOfPath(const std::wstring& path);
bool IsLink(HANDLE handle);
bool IsOtherReparsePoint(HANDLE handle);
std::optional<FileId> IdOfHandle(HANDLE handle);
FileInfo InfoFrom(DWORD attributes, DWORD size_high, DWORD size_low, const FILETIME& written);

// Calls on an open handle.
bool InfoOfHandle(HANDLE handle, FileInfo* info, Error* error);
bool SetAttributesOfHandle(HANDLE handle, std::uint32_t attributes, Error* error);
bool SetWriteTimeOfHandle(HANDLE handle, FileTime time, Error* error);
bool MarkForDeletion(HANDLE handle, Error* error, std::string_view call);

// The failure of a call that met a link.
bool FailStoppedOnLink(Error* error, std::string_view call);

}  // namespace platform::internal
