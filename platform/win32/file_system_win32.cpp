// Files and directories through the wide kernel32 calls. Paths go through Win32Path, so long
// paths work; attributes and times are the system's own.
#include <windows.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/win32/error_win32.h"

namespace platform {
namespace {

using internal::FailLastError;
using internal::FailWindows;
using internal::FromFiletime;
using internal::ToFiletime;
using internal::UniqueHandle;
using internal::Win32Path;

// The attributes SetFileAttributesW and FileBasicInfo accept; the others (directory, reparse
// point, compressed, ...) belong to what the file is, not to what a caller may set.
constexpr DWORD kSettableAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY |
    FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// 0 means "leave unchanged" to FileBasicInfo and is refused by SetFileAttributesW: no attribute
// at all is FILE_ATTRIBUTE_NORMAL.
DWORD SettableAttributes(std::uint32_t attributes) {
  const DWORD settable = attributes & kSettableAttributes;
  if (settable == 0) return FILE_ATTRIBUTE_NORMAL;
  return settable == FILE_ATTRIBUTE_NORMAL ? settable : settable & ~FILE_ATTRIBUTE_NORMAL;
}

// The file's half of its FileId; the volume serial number is the other half.
std::uint64_t FileIndexOf(const BY_HANDLE_FILE_INFORMATION& data) {
  return (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
}

// Only a name surrogate (a symbolic link, junction or mount point) leads elsewhere. Other reparse
// points (deduplicated, tiered or cloud-placeholder files) are the files themselves, read and
// deleted as any other: their reparse attribute is dropped, so nothing takes them for links.
DWORD LinkAttributes(DWORD attributes, DWORD reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !IsReparseTagNameSurrogate(reparse_tag)) {
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
  }
  return attributes;
}

// The reparse tag of the entry `path` itself, as its folder records it; a symbolic link's tag
// when it cannot be read, so an unknown reparse point counts as a link.
DWORD ReparseTagOfPath(const std::wstring& path) {
  WIN32_FIND_DATAW data{};
  const HANDLE find =
      FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return IO_REPARSE_TAG_SYMLINK;
  FindClose(find);
  return data.dwReserved0;
}

// GetFileAttributesW of the path itself, with the reparse attribute for links only;
// INVALID_FILE_ATTRIBUTES when it cannot be read.
DWORD LinkAttributesOfPath(const std::wstring& path) {
  const DWORD found = GetFileAttributesW(path.c_str());
  if (found == INVALID_FILE_ATTRIBUTES || (found & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return found;
  return LinkAttributes(found, ReparseTagOfPath(path));
}

// True when the open handle is a link (a name surrogate); a reparse point whose tag cannot be
// read counts as one, and so does a handle whose attributes cannot be read.
bool IsLink(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return (LinkAttributes(tag.FileAttributes, tag.ReparseTag) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  }
  BY_HANDLE_FILE_INFORMATION data{};
  return !GetFileInformationByHandle(handle, &data) ||
         (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// True when the handle is a reparse point that is not a link (deduplicated, tiered, a cloud
// placeholder): opened as the reparse point, its data may be the stub the file system keeps.
bool IsOtherReparsePoint(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
         (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         !IsReparseTagNameSurrogate(tag.ReparseTag);
}

// The volume and file index of an open handle; nullopt when they cannot be read.
std::optional<FileId> IdOfHandle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(handle, &data)) return std::nullopt;
  return FileId{data.dwVolumeSerialNumber, FileIndexOf(data)};
}

// The id stays zero: a path query cannot tell which file it read.
FileInfo InfoFrom(DWORD attributes, DWORD size_high, DWORD size_low, const FILETIME& written) {
  FileInfo info;
  info.attributes = attributes;
  info.size = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                  ? 0
                  : (static_cast<std::uint64_t>(size_high) << 32) | size_low;
  info.last_write_time = FromFiletime(written);
  return info;
}

bool InfoOfHandle(HANDLE handle, FileInfo* info, Error* error) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(handle, &data)) {
    return FailLastError(error, "GetFileInformationByHandle");
  }
  DWORD attributes = data.dwFileAttributes;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !IsLink(handle)) {
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
  }
  *info = InfoFrom(attributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
  info->id = {data.dwVolumeSerialNumber, FileIndexOf(data)};
  info->link_count = data.nNumberOfLinks;
  return true;
}

bool SetAttributesOfHandle(HANDLE handle, std::uint32_t attributes, Error* error) {
  FILE_BASIC_INFO basic{};  // zero times: left as they are
  basic.FileAttributes = SettableAttributes(attributes);
  if (!SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) {
    return FailLastError(error, "SetFileInformationByHandle");
  }
  return true;
}

bool SetWriteTimeOfHandle(HANDLE handle, FileTime time, Error* error) {
  const FILETIME written = ToFiletime(time);
  if (!SetFileTime(handle, nullptr, nullptr, &written)) return FailLastError(error, "SetFileTime");
  return true;
}

bool FailStoppedOnLink(Error* error, std::string_view call) {
  return FailCall(error, call, kErrorStoppedOnSymlink,
                  "the path names a link or junction, not the file itself");
}

bool FailInvalidName(Error* error, std::string_view call) {
  return FailCall(error, call, kErrorInvalidName, "not a single file name");
}

// A directory entry's name must be a single path element.
bool IsSingleName(const std::filesystem::path& name) {
  const std::wstring& text = name.native();
  return !text.empty() && text != L"." && text != L".." &&
         text.find_first_of(L"\\/:") == std::wstring::npos;
}

// One call moves at most this much, so the count fits a DWORD.
constexpr std::size_t kMaxTransfer = 1u << 30;

class Win32File final : public File {
 public:
  explicit Win32File(UniqueHandle handle) : handle_(std::move(handle)) {}

  bool Read(std::span<std::uint8_t> buffer, std::size_t* read, Error* error) override {
    *read = 0;
    DWORD got = 0;
    const auto wanted = static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer));
    if (!ReadFile(handle_.get(), buffer.data(), wanted, &got, nullptr)) {
      return FailLastError(error, "ReadFile");
    }
    *read = got;
    return true;
  }

  bool Write(std::span<const std::uint8_t> data, std::size_t* written, Error* error) override {
    *written = 0;
    DWORD put = 0;
    const auto size = static_cast<DWORD>(std::min(data.size(), kMaxTransfer));
    if (!WriteFile(handle_.get(), data.data(), size, &put, nullptr)) {
      return FailLastError(error, "WriteFile");
    }
    *written = put;
    return true;
  }

  bool Flush(Error* error) override {
    if (!FlushFileBuffers(handle_.get())) return FailLastError(error, "FlushFileBuffers");
    return true;
  }

  bool GetSize(std::uint64_t* size, Error* error) override {
    LARGE_INTEGER value{};
    if (!GetFileSizeEx(handle_.get(), &value)) return FailLastError(error, "GetFileSizeEx");
    *size = static_cast<std::uint64_t>(value.QuadPart);
    return true;
  }

  bool GetInfo(FileInfo* info, Error* error) override {
    return InfoOfHandle(handle_.get(), info, error);
  }

  bool SetAttributes(std::uint32_t attributes, Error* error) override {
    return SetAttributesOfHandle(handle_.get(), attributes, error);
  }

  bool SetLastWriteTime(FileTime time, Error* error) override {
    return SetWriteTimeOfHandle(handle_.get(), time, error);
  }

  bool Close(Error* error) override {
    if (!handle_.valid()) return Fail(error, kErrorInvalidParameter, "CloseHandle failed: not open");
    if (!handle_.Reset()) return FailLastError(error, "CloseHandle");
    return true;
  }

 private:
  UniqueHandle handle_;
};

DWORD AccessOf(FileAccess access) {
  switch (access) {
    case FileAccess::kRead: return GENERIC_READ;
    case FileAccess::kWrite: return GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    // Without FILE_WRITE_DATA every write goes to the end of the file.
    case FileAccess::kAppend:
      return FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
    case FileAccess::kAttributes: return FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
    case FileAccess::kReadAttributes: return FILE_READ_ATTRIBUTES;
  }
  return 0;
}

DWORD DispositionOf(FileDisposition disposition) {
  switch (disposition) {
    case FileDisposition::kOpenExisting: return OPEN_EXISTING;
    case FileDisposition::kOpenAlways: return OPEN_ALWAYS;
    case FileDisposition::kCreateAlways: return CREATE_ALWAYS;
    case FileDisposition::kCreateNew: return CREATE_NEW;
  }
  return OPEN_EXISTING;
}

std::unique_ptr<File> OpenWin32File(const std::filesystem::path& path, FileAccess access,
                                    FileDisposition disposition, const FileOpenOptions& options,
                                    Error* error) {
  const std::wstring name = Win32Path(path);
  DWORD desired = AccessOf(access);
  DWORD flags = options.create_attributes == kAttributeTemporary ? FILE_ATTRIBUTE_TEMPORARY
                                                                 : FILE_ATTRIBUTE_NORMAL;
  if (options.delete_on_close) {
    flags |= FILE_FLAG_DELETE_ON_CLOSE;
    desired |= DELETE;
  }
  if (options.sequential_scan) flags |= FILE_FLAG_SEQUENTIAL_SCAN;
  // Attribute access opens a directory too; the others refuse one (access denied).
  if (access == FileAccess::kAttributes || access == FileAccess::kReadAttributes) {
    flags |= FILE_FLAG_BACKUP_SEMANTICS;
  }
  if (options.no_follow) {
    flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    // An open that would truncate, or delete on close, what is found must not touch a link
    // there at all: refused before the open. The check on the handle below stays the authority.
    if (disposition != FileDisposition::kCreateNew) {
      const DWORD found = LinkAttributesOfPath(name);
      if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        FailStoppedOnLink(error, "CreateFileW");
        return nullptr;
      }
    }
  }
  UniqueHandle handle(CreateFileW(name.c_str(), desired, options.share & kShareAll, nullptr,
                                  DispositionOf(disposition), flags, nullptr));
  if (!handle.valid()) {
    FailLastError(error, "CreateFileW");
    return nullptr;
  }
  if (options.no_follow && IsLink(handle.get())) {
    FailStoppedOnLink(error, "CreateFileW");
    return nullptr;
  }
  if (options.no_follow && disposition == FileDisposition::kOpenExisting &&
      IsOtherReparsePoint(handle.get())) {
    // Opened again the ordinary way, so its file system filter serves the real data; it must
    // still be the very file examined (no link swapped in between the two opens).
    const std::optional<FileId> examined = IdOfHandle(handle.get());
    (void)handle.Reset();  // its share mode must not refuse the second open
    handle = UniqueHandle(CreateFileW(name.c_str(), desired, options.share & kShareAll, nullptr,
                                      OPEN_EXISTING, flags & ~FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr));
    if (!handle.valid()) {
      FailLastError(error, "CreateFileW");
      return nullptr;
    }
    if (!examined || IdOfHandle(handle.get()) != examined) {
      FailStoppedOnLink(error, "CreateFileW");
      return nullptr;
    }
  }
  return std::make_unique<Win32File>(std::move(handle));
}

// Marks the file or folder open as `handle` (opened with DELETE access) for deletion; it goes
// when the last handle on it closes. Fails for a non-empty folder (ERROR_DIR_NOT_EMPTY) and a
// read-only file (ERROR_ACCESS_DENIED).
bool MarkForDeletion(HANDLE handle, Error* error, std::string_view call) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) {
    return FailLastError(error, call);
  }
  return true;
}

// FileSystem::OpenDirectory and Directory::OpenDirectory: the folder `path` itself, held without
// delete sharing so that its path keeps naming it while it is open.
std::unique_ptr<Directory> OpenWin32Directory(const std::filesystem::path& path, Error* error);

// The open flags of a handle on an entry itself: a link is opened as the link, a folder opens too.
constexpr DWORD kEntryFlags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

class Win32Directory final : public Directory {
 public:
  Win32Directory(UniqueHandle handle, std::filesystem::path path)
      : handle_(std::move(handle)), path_(std::move(path)) {}

  bool GetInfo(FileInfo* info, Error* error) override {
    return InfoOfHandle(handle_.get(), info, error);
  }

  bool SetAttributes(std::uint32_t attributes, Error* error) override {
    return SetAttributesOfHandle(handle_.get(), attributes, error);
  }

  // Read through the open handle itself, never through the path.
  bool List(std::vector<DirectoryEntry>* entries, Error* error) override {
    entries->clear();
    // The entries live on the listed directory's own volume (a mount point inside it is listed as
    // the reparse point it is, which is on this volume too).
    BY_HANDLE_FILE_INFORMATION own{};
    if (!GetFileInformationByHandle(handle_.get(), &own)) {
      return FailLastError(error, "GetFileInformationByHandle");
    }
    // A handle of its own for each listing, so every listing starts at the first entry (a
    // handle's enumeration position is kept between calls). The held handle refuses delete
    // sharing, so path_ still names this directory; the ids confirm it.
    UniqueHandle listing(CreateFileW(Win32Path(path_).c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                     kShareAll, nullptr, OPEN_EXISTING, kEntryFlags, nullptr));
    if (!listing.valid()) return FailLastError(error, "FindFirstFileW");
    if (IdOfHandle(listing.get()) != IdOfHandle(handle_.get())) {
      return FailStoppedOnLink(error, "FindFirstFileW");
    }
    std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));  // 8-byte aligned
    const auto bytes = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
    FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
    for (;;) {
      if (!GetFileInformationByHandleEx(listing.get(), request, buffer.data(), bytes)) {
        const DWORD code = GetLastError();
        if (code == ERROR_NO_MORE_FILES) return true;
        return FailWindows(error, "GetFileInformationByHandleEx", code);
      }
      request = FileIdBothDirectoryInfo;
      const auto* at = reinterpret_cast<const std::uint8_t*>(buffer.data());
      for (;;) {
        const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
        const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") {
          FILETIME written;
          written.dwLowDateTime = entry->LastWriteTime.LowPart;
          written.dwHighDateTime = static_cast<DWORD>(entry->LastWriteTime.HighPart);
          const auto size = static_cast<std::uint64_t>(entry->EndOfFile.QuadPart);
          // EaSize holds the reparse tag of a reparse point.
          FileInfo info = InfoFrom(LinkAttributes(entry->FileAttributes, entry->EaSize),
                                   static_cast<DWORD>(size >> 32), static_cast<DWORD>(size),
                                   written);
          // FileId is the file index that GetFileInformationByHandle gives, so these ids
          // compare equal to those of File::GetInfo and Directory::GetInfo.
          info.id = {own.dwVolumeSerialNumber, static_cast<std::uint64_t>(entry->FileId.QuadPart)};
          entries->push_back({path_ / name, info});
        }
        if (entry->NextEntryOffset == 0) break;
        at += entry->NextEntryOffset;
      }
    }
  }

  // Read on an attribute-only handle of the entry itself, so the id comes with the rest; such a
  // handle needs no sharing from other openers. Where the entry cannot be opened even so (no
  // right to read its attributes, a system file held open in a special way), the folder's own
  // record of it is read instead, without an id.
  bool GetEntryInfo(const std::filesystem::path& name, FileInfo* info, Error* error) override {
    if (!IsSingleName(name)) return FailInvalidName(error, "GetFileAttributesExW");
    const std::filesystem::path full = path_ / name;
    UniqueHandle entry(CreateFileW(Win32Path(full).c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                                   nullptr, OPEN_EXISTING, kEntryFlags, nullptr));
    if (entry.valid()) return InfoOfHandle(entry.get(), info, error);
    const DWORD code = GetLastError();
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) {
      return FailWindows(error, "GetFileAttributesExW", code);
    }
    return SystemFileSystem().GetFileInfo(full, info, error);
  }

  std::unique_ptr<File> OpenFile(const std::filesystem::path& name, FileAccess access,
                                 FileDisposition disposition, const FileOpenOptions& options,
                                 Error* error) override {
    if (!IsSingleName(name)) {
      FailInvalidName(error, "CreateFileW");
      return nullptr;
    }
    FileOpenOptions own = options;
    own.no_follow = true;
    return OpenWin32File(path_ / name, access, disposition, own, error);
  }

  // Through a handle of the entry itself (a link is opened as the link), marked for deletion.
  bool RemoveFile(const std::filesystem::path& name, Error* error) override {
    if (!IsSingleName(name)) return FailInvalidName(error, "DeleteFileW");
    const std::wstring full = Win32Path(path_ / name);
    UniqueHandle entry(CreateFileW(full.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                   OPEN_EXISTING, kEntryFlags, nullptr));
    if (!entry.valid()) return FailLastError(error, "DeleteFileW");
    BY_HANDLE_FILE_INFORMATION data{};
    if (!GetFileInformationByHandle(entry.get(), &data)) return FailLastError(error, "DeleteFileW");
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !IsLink(entry.get())) {
      return FailWindows(error, "DeleteFileW", ERROR_ACCESS_DENIED);
    }
    return MarkForDeletion(entry.get(), error, "DeleteFileW");
  }

  // The handle is opened without sharing: it fails while anyone else has the file open for its
  // data or for deletion, and while it is open nobody else can open the file that way, so the
  // file checked is the file deleted and no one holds it when it goes. The deletion happens when
  // this handle closes, before the call returns.
  bool RemoveUnchangedFile(const std::filesystem::path& name, std::uint64_t size,
                           FileTime last_write_time, Error* error) override {
    if (!IsSingleName(name)) return FailInvalidName(error, "DeleteFileW");
    const std::wstring full = Win32Path(path_ / name);
    // With the right to change attributes where it is granted, so a read-only log can go too.
    UniqueHandle entry(CreateFileW(full.c_str(),
                                   DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                   kShareNone, nullptr, OPEN_EXISTING, kEntryFlags, nullptr));
    if (!entry.valid() && GetLastError() == ERROR_ACCESS_DENIED) {
      entry = UniqueHandle(CreateFileW(full.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareNone,
                                       nullptr, OPEN_EXISTING, kEntryFlags, nullptr));
    }
    if (!entry.valid()) return FailLastError(error, "DeleteFileW");
    if (IsLink(entry.get())) return FailStoppedOnLink(error, "DeleteFileW");
    BY_HANDLE_FILE_INFORMATION data{};
    if (!GetFileInformationByHandle(entry.get(), &data)) return FailLastError(error, "DeleteFileW");
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
      return FailWindows(error, "DeleteFileW", ERROR_ACCESS_DENIED);
    }
    const FileInfo found = InfoFrom(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow,
                                    data.ftLastWriteTime);
    if (found.size != size || found.last_write_time != last_write_time) {
      return FailCall(error, "DeleteFileW", kErrorFileChanged, "the file has changed");
    }
    // A read-only file refuses deletion: the attribute is cleared on this handle first, and put
    // back when the deletion is refused even so.
    const bool read_only = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only &&
        !SetAttributesOfHandle(entry.get(), data.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY,
                               error)) {
      return false;
    }
    if (MarkForDeletion(entry.get(), error, "DeleteFileW")) return true;
    if (read_only) (void)SetAttributesOfHandle(entry.get(), data.dwFileAttributes, nullptr);
    return false;
  }

  std::unique_ptr<Directory> OpenDirectory(const std::filesystem::path& name,
                                           Error* error) override {
    if (!IsSingleName(name)) {
      FailInvalidName(error, "CreateFileW");
      return nullptr;
    }
    return OpenWin32Directory(path_ / name, error);
  }

  // By path: this directory's handle refuses delete sharing, so path_ keeps naming it.
  bool MakeDirectory(const std::filesystem::path& name, Error* error) override {
    if (!IsSingleName(name)) return FailInvalidName(error, "CreateDirectoryW");
    if (!CreateDirectoryW(Win32Path(path_ / name).c_str(), nullptr)) {
      return FailLastError(error, "CreateDirectoryW");
    }
    return true;
  }

  // Through a handle of the entry itself: a link or junction named `name` is opened as itself and
  // refused, so what it points at is never touched.
  bool RemoveDirectory(const std::filesystem::path& name, Error* error) override {
    if (!IsSingleName(name)) return FailInvalidName(error, "RemoveDirectoryW");
    const std::wstring full = Win32Path(path_ / name);
    UniqueHandle entry(CreateFileW(full.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                   OPEN_EXISTING, kEntryFlags, nullptr));
    if (!entry.valid()) return FailLastError(error, "RemoveDirectoryW");
    if (IsLink(entry.get())) {
      return FailWindows(error, "RemoveDirectoryW", ERROR_DIRECTORY);
    }
    BY_HANDLE_FILE_INFORMATION data{};
    if (!GetFileInformationByHandle(entry.get(), &data)) {
      return FailLastError(error, "RemoveDirectoryW");
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return FailWindows(error, "RemoveDirectoryW", ERROR_DIRECTORY);
    }
    // A folder with entries is refused here (ERROR_DIR_NOT_EMPTY).
    return MarkForDeletion(entry.get(), error, "RemoveDirectoryW");
  }

  // By path: both directories are held without delete sharing, so their paths keep naming them.
  // MoveFileExW renames a link itself, never what it points at.
  bool MoveFile(const std::filesystem::path& name, Directory& to,
                const std::filesystem::path& to_name, Error* error) override {
    if (!IsSingleName(name) || !IsSingleName(to_name)) {
      return FailInvalidName(error, "MoveFileExW");
    }
    auto* target = dynamic_cast<Win32Directory*>(&to);
    if (target == nullptr) {
      return FailCall(error, "MoveFileExW", kErrorInvalidParameter, "not a directory of ours");
    }
    const std::wstring from = Win32Path(path_ / name);
    const DWORD found = LinkAttributesOfPath(from);
    if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (found & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return FailWindows(error, "MoveFileExW", ERROR_ACCESS_DENIED);
    }
    if (!MoveFileExW(from.c_str(), Win32Path(target->path_ / to_name).c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
      return FailLastError(error, "MoveFileExW");
    }
    return true;
  }

 private:
  UniqueHandle handle_;
  const std::filesystem::path path_;
};

// Without delete sharing: while it is open the directory cannot be renamed, moved or removed,
// so its path keeps naming it.
std::unique_ptr<Directory> OpenWin32Directory(const std::filesystem::path& path, Error* error) {
  const std::wstring name = Win32Path(path);
  // A link seen at the path is refused before anything is opened; the handle's own attributes
  // below stay the authority.
  const DWORD found = LinkAttributesOfPath(name);
  if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FailStoppedOnLink(error, "CreateFileW");
    return nullptr;
  }
  constexpr DWORD kFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
  UniqueHandle handle(
      CreateFileW(name.c_str(),
                  FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                  kShare, nullptr, OPEN_EXISTING, kFlags, nullptr));
  if (!handle.valid() && GetLastError() == ERROR_ACCESS_DENIED) {
    // A directory whose attributes we may not change can still be listed.
    handle = UniqueHandle(CreateFileW(name.c_str(),
                                      FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      kShare, nullptr, OPEN_EXISTING, kFlags, nullptr));
  }
  if (!handle.valid()) {
    FailLastError(error, "CreateFileW");
    return nullptr;
  }
  FileInfo info;
  if (!InfoOfHandle(handle.get(), &info, error)) return nullptr;
  if (IsLink(handle.get())) {
    FailStoppedOnLink(error, "CreateFileW");
    return nullptr;
  }
  if ((info.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    FailWindows(error, "CreateFileW", ERROR_DIRECTORY);
    return nullptr;
  }
  return std::make_unique<Win32Directory>(std::move(handle), path);
}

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
