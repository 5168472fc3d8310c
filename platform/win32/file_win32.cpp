// An open file, and what the Win32 back end of the file system reads and sets through any
// handle it holds.
#include "platform/win32/file_win32.h"

#include <algorithm>
#include <cstring>

namespace platform::internal {
namespace {

// The attributes SetFileAttributesW and FileBasicInfo accept; the others (directory, reparse
// point, compressed, ...) belong to what the file is, not to what a caller may set.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY |
                                      FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// FILE_ID_INFO (Windows 8 and later): the 64-bit volume serial number and the 128-bit file ID,
// which ReFS needs whole; declared here because the headers for Windows 7 leave it out.
struct FileIdInformation {
  ULONGLONG volume_serial_number;
  BYTE file_id[16];
};
constexpr auto kFileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);  // FileIdInfo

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

  bool Rewind(Error* error) override {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(handle_.get(), start, nullptr, FILE_BEGIN)) {
      return FailLastError(error, "SetFilePointerEx");
    }
    return true;
  }

  bool Close(Error* error) override {
    if (!handle_.valid())
      return Fail(error, kErrorInvalidParameter, "CloseHandle failed: not open");
    if (!handle_.Reset()) return FailLastError(error, "CloseHandle");
    return true;
  }

 private:
  UniqueHandle handle_;
};

DWORD DispositionOf(FileDisposition disposition) {
  switch (disposition) {
    case FileDisposition::kOpenExisting:
      return OPEN_EXISTING;
    case FileDisposition::kOpenAlways:
      return OPEN_ALWAYS;
    case FileDisposition::kCreateAlways:
      return CREATE_ALWAYS;
    case FileDisposition::kCreateNew:
      return CREATE_NEW;
  }
  return OPEN_EXISTING;
}

}  // namespace

// 0 means "leave unchanged" to FileBasicInfo and is refused by SetFileAttributesW: no attribute
// at all is FILE_ATTRIBUTE_NORMAL.
DWORD SettableAttributes(std::uint32_t attributes) {
  const DWORD settable = attributes & kSettableAttributes;
  if (settable == 0) return FILE_ATTRIBUTE_NORMAL;
  return settable == FILE_ATTRIBUTE_NORMAL ? settable : settable & ~FILE_ATTRIBUTE_NORMAL;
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

// What identifies the file open as `handle`: FILE_ID_INFO where the system has it, else the
// volume serial number and the 64-bit file index (Windows 7). Every id is read this way, on a
// handle, so two ids of one system always compare like with like; a listing's file ID is not
// one (ReFS and some network shares report 0 or another value there). Nullopt when neither can
// be read.
std::optional<FileId> IdOfHandle(HANDLE handle) {
  FileIdInformation id{};
  if (GetFileInformationByHandleEx(handle, kFileIdInfo, &id, sizeof id)) {
    FileId result;
    result.volume = id.volume_serial_number;
    std::memcpy(&result.file, id.file_id, 8);
    std::memcpy(&result.file_high, id.file_id + 8, 8);
    return result;
  }
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(handle, &data)) return std::nullopt;
  return FileId{data.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow};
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
  info->id = IdOfHandle(handle).value_or(FileId{});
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

DWORD AccessOf(FileAccess access) {
  switch (access) {
    case FileAccess::kRead:
      return GENERIC_READ;
    case FileAccess::kWrite:
      return GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    case FileAccess::kReadWrite:
      return GENERIC_READ | GENERIC_WRITE;
    // Without FILE_WRITE_DATA every write goes to the end of the file.
    case FileAccess::kAppend:
      return FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
    case FileAccess::kAttributes:
      return FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
    case FileAccess::kReadAttributes:
      return FILE_READ_ATTRIBUTES;
  }
  return 0;
}

std::unique_ptr<File> FileOfHandle(UniqueHandle handle) {
  return std::make_unique<Win32File>(std::move(handle));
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
    handle =
        UniqueHandle(CreateFileW(name.c_str(), desired, options.share & kShareAll, nullptr,
                                 OPEN_EXISTING, flags & ~FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) {
      FailLastError(error, "CreateFileW");
      return nullptr;
    }
    if (!examined || IdOfHandle(handle.get()) != examined) {
      FailStoppedOnLink(error, "CreateFileW");
      return nullptr;
    }
  }
  return FileOfHandle(std::move(handle));
}

// Marks the file or folder open as `handle` (opened with DELETE access) for deletion. Where the
// system has it (Windows 10 1607 and later, on NTFS), with POSIX semantics: the name goes at
// once, even while an antivirus or indexer still holds the file open, so the name is free again
// at once; elsewhere the file goes when the last handle on it closes. Fails for a non-empty
// folder (ERROR_DIR_NOT_EMPTY) and a read-only file (ERROR_ACCESS_DENIED).
bool MarkForDeletion(HANDLE handle, Error* error, std::string_view call) {
  struct DispositionEx {
    ULONG flags;
  };
  constexpr ULONG kDelete = 0x1;          // FILE_DISPOSITION_FLAG_DELETE
  constexpr ULONG kPosixSemantics = 0x2;  // FILE_DISPOSITION_FLAG_POSIX_SEMANTICS
  constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  DispositionEx posix{kDelete | kPosixSemantics};
  if (SetFileInformationByHandle(handle, kDispositionInfoEx, &posix, sizeof posix)) return true;
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) {
    return FailLastError(error, call);
  }
  return true;
}

}  // namespace platform::internal
