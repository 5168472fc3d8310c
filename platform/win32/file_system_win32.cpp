// The path calls of the file system through the wide kernel32 calls. Paths go through Win32Path,
// so long paths work; attributes and times are the system's own. Files are opened in
// file_win32.cpp, held folders in directory_win32.cpp.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/win32/directory_win32.h"
#include "platform/win32/error_win32.h"
#include "platform/win32/file_win32.h"

namespace platform {
namespace {

using internal::FailLastError;
using internal::FailWindows;
using internal::InfoFrom;
using internal::LinkAttributes;
using internal::OpenWin32Directory;
using internal::OpenWin32File;
using internal::ReparseTagOfPath;
using internal::SettableAttributes;
using internal::SetWriteTimeOfHandle;
using internal::UniqueHandle;
using internal::Win32Path;

class Win32FileSystem final : public FileSystem {
 public:
  std::unique_ptr<File> OpenFile(const std::filesystem::path& path, FileAccess access,
                                 FileDisposition disposition, const FileOpenOptions& options,
                                 Error* error) override {
    return OpenWin32File(path, access, disposition, options, error);
  }

  std::unique_ptr<Directory> OpenDirectory(const std::filesystem::path& path,
                                           Error* error) override {
    return OpenWin32Directory(path, error);
  }

  // The path's own attributes: GetFileAttributesExW does not follow a link at the last element.
  bool GetFileInfo(const std::filesystem::path& path, FileInfo* info, Error* error) override {
    const std::wstring name = Win32Path(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
      return FailLastError(error, "GetFileAttributesExW");
    }
    DWORD attributes = data.dwFileAttributes;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      attributes = LinkAttributes(attributes, ReparseTagOfPath(name));
    }
    *info = InfoFrom(attributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
    return true;
  }

  bool SetAttributes(const std::filesystem::path& path, std::uint32_t attributes,
                     Error* error) override {
    if (!SetFileAttributesW(Win32Path(path).c_str(), SettableAttributes(attributes))) {
      return FailLastError(error, "SetFileAttributesW");
    }
    return true;
  }

  bool SetLastWriteTime(const std::filesystem::path& path, FileTime time, Error* error) override {
    UniqueHandle handle(CreateFileW(Win32Path(path).c_str(), FILE_WRITE_ATTRIBUTES, kShareAll,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) return FailLastError(error, "SetFileTime");
    return SetWriteTimeOfHandle(handle.get(), time, error);
  }

  bool RemoveFile(const std::filesystem::path& path, Error* error) override {
    if (!DeleteFileW(Win32Path(path).c_str())) return FailLastError(error, "DeleteFileW");
    return true;
  }

  bool MakeDirectory(const std::filesystem::path& path, Error* error) override {
    if (!CreateDirectoryW(Win32Path(path).c_str(), nullptr)) {
      return FailLastError(error, "CreateDirectoryW");
    }
    return true;
  }

  bool RemoveEmptyDirectory(const std::filesystem::path& path, Error* error) override {
    if (!RemoveDirectoryW(Win32Path(path).c_str())) {
      return FailLastError(error, "RemoveDirectoryW");
    }
    return true;
  }

  bool RenameFile(const std::filesystem::path& from, const std::filesystem::path& to,
                  bool replace_existing, Error* error) override {
    if (!MoveFileExW(Win32Path(from).c_str(), Win32Path(to).c_str(),
                     replace_existing ? MOVEFILE_REPLACE_EXISTING : 0)) {
      return FailLastError(error, "MoveFileExW");
    }
    return true;
  }

  bool ListDirectory(const std::filesystem::path& folder, std::vector<DirectoryEntry>* entries,
                     Error* error) override {
    entries->clear();
    const std::wstring pattern = Win32Path(folder / L"*");
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) return FailLastError(error, "FindFirstFileExW");
    bool ok = true;
    do {
      const std::wstring_view name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      // dwReserved0 holds the reparse tag of a reparse point.
      entries->push_back({folder / name,
                          InfoFrom(LinkAttributes(data.dwFileAttributes, data.dwReserved0),
                                   data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime)});
    } while (FindNextFileW(find, &data));
    const DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_FILES) ok = FailWindows(error, "FindNextFileW", code);
    FindClose(find);
    return ok;
  }

  bool GetFullPath(const std::filesystem::path& path, std::filesystem::path* full,
                   Error* error) override {
    const std::wstring& name = path.native();
    const DWORD needed = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return FailLastError(error, "GetFullPathNameW");
    std::wstring result(needed, L'\0');
    const DWORD written = GetFullPathNameW(name.c_str(), needed, result.data(), nullptr);
    if (written == 0 || written >= needed) return FailLastError(error, "GetFullPathNameW");
    result.resize(written);
    *full = std::filesystem::path(result);
    return true;
  }
};

}  // namespace

FileSystem& SystemFileSystem() {
  static Win32FileSystem file_system;
  return file_system;
}

}  // namespace platform
