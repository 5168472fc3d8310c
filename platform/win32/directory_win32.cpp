// A folder held open as itself: names inside it are opened, removed and renamed through ntdll's
// calls relative to its handle.
#include "platform/win32/directory_win32.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/file_win32.h"

#include <winternl.h>

namespace platform::internal {
namespace {

// A directory entry's name must be a single path element.
bool IsSingleName(const std::filesystem::path& name) {
  const std::wstring& text = name.native();
  return !text.empty() && text != L"." && text != L".." &&
         text.find_first_of(L"\\/:") == std::wstring::npos;
}

bool FailInvalidName(Error* error, std::string_view call) {
  return FailCall(error, call, kErrorInvalidName, "not a single file name");
}

// The folder handle's own access: list it, read and set its attributes. SYNCHRONIZE and the
// synchronous option make its reads of entries ordinary blocking calls.
constexpr ACCESS_MASK kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
// Held without delete sharing, so the folder cannot be renamed or removed while it is open.
constexpr ULONG kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// What NtCreateFile is asked for when a name is opened inside a held folder.
struct EntryOpen {
  ACCESS_MASK access = FILE_READ_ATTRIBUTES;
  ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  ULONG disposition = FILE_OPEN;
  // Added to FILE_SYNCHRONOUS_IO_NONALERT. Without FILE_DIRECTORY_FILE or FILE_NON_DIRECTORY_FILE
  // a folder opens too.
  ULONG options = FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT;
  ULONG attributes = FILE_ATTRIBUTE_NORMAL;  // of a file this open creates
};

constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);

// Opens `name`, one path element, inside the folder open as `folder`: NtCreateFile with the
// folder's handle as RootDirectory, so the name is looked up in that very folder, and neither its
// path nor a link, junction or mount point at or above it takes part. SYNCHRONIZE and
// FILE_READ_ATTRIBUTES are always asked for, as CreateFileW does. On failure the handle is
// invalid and `*code` holds the Win32 code CreateFileW (or CreateDirectoryW, for a folder
// created) would have set.
UniqueHandle OpenInFolder(HANDLE folder, const std::wstring& name, const EntryOpen& open,
                          DWORD* code) {
  UNICODE_STRING object_name{};
  object_name.Buffer = const_cast<wchar_t*>(name.c_str());
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS status =
      NtCreateFile(&handle, open.access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io,
                   nullptr, open.attributes, open.share, open.disposition,
                   open.options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status >= 0) return UniqueHandle(handle);
  const bool making_folder = (open.options & FILE_DIRECTORY_FILE) != 0;
  *code = status == kStatusObjectNameCollision && !making_folder ? ERROR_FILE_EXISTS
                                                                 : RtlNtStatusToDosError(status);
  return UniqueHandle();
}

// DispositionOf in NtCreateFile's words, as CreateFileW translates it.
ULONG NtDispositionOf(FileDisposition disposition) {
  switch (disposition) {
    case FileDisposition::kOpenExisting:
      return FILE_OPEN;
    case FileDisposition::kOpenAlways:
      return FILE_OPEN_IF;
    case FileDisposition::kCreateAlways:
      return FILE_OVERWRITE_IF;
    case FileDisposition::kCreateNew:
      return FILE_CREATE;
  }
  return FILE_OPEN;
}

// The flags and attributes of CreateFileW, as NtCreateFile's options.
EntryOpen EntryOpenOf(FileAccess access, FileDisposition disposition,
                      const FileOpenOptions& options) {
  EntryOpen open;
  open.access = AccessOf(access);
  open.share = options.share & kShareAll;
  open.disposition = NtDispositionOf(disposition);
  open.attributes = options.create_attributes == kAttributeTemporary ? FILE_ATTRIBUTE_TEMPORARY
                                                                     : FILE_ATTRIBUTE_NORMAL;
  open.options = FILE_OPEN_REPARSE_POINT;
  // Attribute access opens a directory too; the others refuse one (access denied).
  if (access == FileAccess::kAttributes || access == FileAccess::kReadAttributes) {
    open.options |= FILE_OPEN_FOR_BACKUP_INTENT;
  } else {
    open.options |= FILE_NON_DIRECTORY_FILE;
  }
  if (options.delete_on_close) {
    open.options |= FILE_DELETE_ON_CLOSE;
    open.access |= DELETE;
  }
  if (options.sequential_scan) open.options |= FILE_SEQUENTIAL_ONLY;
  return open;
}

// A directory open as `handle` becomes a Directory once it is known to be a folder itself, not a
// link or junction (kErrorStoppedOnSymlink) nor anything else (kErrorDirectory).
std::unique_ptr<Directory> DirectoryOfHandle(UniqueHandle handle, std::filesystem::path path,
                                             Error* error);

// How a held Directory keeps its promise here: a handle opened with FILE_FLAG_BACKUP_SEMANTICS |
// FILE_FLAG_OPEN_REPARSE_POINT and without delete sharing, so the directory cannot be renamed,
// moved or removed while this object lives. Names are opened relative to the handle only
// (NtCreateFile with RootDirectory and FILE_OPEN_REPARSE_POINT), never by a path built from the
// folder's path, so a mount point or object-manager link above or at the folder takes no part;
// files are removed through a handle of their own and renamed to a name looked up in the target's
// handle. Once the held folder itself has become a link or mount point every call fails
// (kErrorStoppedOnSymlink).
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

  // Read through a handle reopened from the held one (not from its path), so each listing starts
  // afresh from the first entry: a handle keeps its place in the enumeration between calls.
  bool List(std::vector<DirectoryEntry>* entries, Error* error) override {
    entries->clear();
    if (!StillAFolder(error, "FindFirstFileW")) return false;
    UniqueHandle listing(ReOpenFile(handle_.get(), FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
    if (!listing.valid()) return FailLastError(error, "FindFirstFileW");
    // The listing's file IDs are left out (FileId stays unknown): only a handle's are ids.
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
          FileInfo info =
              InfoFrom(LinkAttributes(entry->FileAttributes, entry->EaSize),
                       static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), written);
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
  // record of it is read from the listing instead.
  bool GetEntryInfo(const std::filesystem::path& name, FileInfo* info, Error* error) override {
    DWORD code = 0;
    UniqueHandle entry = OpenEntry(name, {}, error, "GetFileAttributesExW", &code);
    if (entry.valid()) return InfoOfHandle(entry.get(), info, error);
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) return false;
    std::vector<DirectoryEntry> entries;
    if (!List(&entries, error)) return false;
    for (const DirectoryEntry& found : entries) {
      const std::filesystem::path found_name = found.path.filename();
      if (found.info &&
          CompareStringOrdinal(found_name.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL) {
        *info = *found.info;
        return true;
      }
    }
    return FailWindows(error, "GetFileAttributesExW", ERROR_FILE_NOT_FOUND);
  }

  std::unique_ptr<File> OpenFile(const std::filesystem::path& name, FileAccess access,
                                 FileDisposition disposition, const FileOpenOptions& options,
                                 Error* error) override {
    const EntryOpen open = EntryOpenOf(access, disposition, options);
    // An open that would truncate, or delete on close, what is found must not touch a link
    // there at all: refused before the open. The check on the handle below stays the authority.
    if (disposition != FileDisposition::kCreateNew) {
      Error ignored;
      UniqueHandle found = OpenEntry(name, {}, &ignored, "CreateFileW");
      if (found.valid() && IsLink(found.get())) {
        FailStoppedOnLink(error, "CreateFileW");
        return nullptr;
      }
    }
    UniqueHandle handle = OpenEntry(name, open, error, "CreateFileW");
    if (!handle.valid()) return nullptr;
    if (IsLink(handle.get())) {
      FailStoppedOnLink(error, "CreateFileW");
      return nullptr;
    }
    if (disposition == FileDisposition::kOpenExisting && IsOtherReparsePoint(handle.get())) {
      // Opened again the ordinary way, so its file system filter serves the real data; it must
      // still be the very file examined (no link swapped in between the two opens).
      const std::optional<FileId> examined = IdOfHandle(handle.get());
      (void)handle.Reset();  // its share mode must not refuse the second open
      EntryOpen followed = open;
      followed.options &= ~static_cast<ULONG>(FILE_OPEN_REPARSE_POINT);
      handle = OpenEntry(name, followed, error, "CreateFileW");
      if (!handle.valid()) return nullptr;
      if (!examined || IdOfHandle(handle.get()) != examined) {
        FailStoppedOnLink(error, "CreateFileW");
        return nullptr;
      }
    }
    return FileOfHandle(std::move(handle));
  }

  // Through a handle of the entry itself (a link is opened as the link), marked for deletion.
  bool RemoveFile(const std::filesystem::path& name, Error* error) override {
    UniqueHandle entry = OpenEntry(name, {.access = DELETE}, error, "DeleteFileW");
    if (!entry.valid()) return false;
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
    // With the right to change attributes where it is granted, so a read-only log can go too.
    EntryOpen open{.access = DELETE | FILE_WRITE_ATTRIBUTES, .share = 0};
    DWORD code = 0;
    UniqueHandle entry = OpenEntry(name, open, error, "DeleteFileW", &code);
    if (!entry.valid() && code == ERROR_ACCESS_DENIED) {
      open.access = DELETE;
      entry = OpenEntry(name, open, error, "DeleteFileW");
    }
    if (!entry.valid()) return false;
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
    if (read_only && !SetAttributesOfHandle(
                         entry.get(), data.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY, error)) {
      return false;
    }
    if (MarkForDeletion(entry.get(), error, "DeleteFileW")) return true;
    if (read_only) (void)SetAttributesOfHandle(entry.get(), data.dwFileAttributes, nullptr);
    return false;
  }

  std::unique_ptr<Directory> OpenDirectory(const std::filesystem::path& name,
                                           Error* error) override {
    EntryOpen open{.access = kFolderAccess, .share = kFolderShare};
    DWORD code = 0;
    UniqueHandle handle = OpenEntry(name, open, error, "CreateFileW", &code);
    if (!handle.valid() && code == ERROR_ACCESS_DENIED) {
      // A directory whose attributes we may not change can still be listed.
      open.access &= ~static_cast<ACCESS_MASK>(FILE_WRITE_ATTRIBUTES);
      handle = OpenEntry(name, open, error, "CreateFileW");
    }
    if (!handle.valid()) return nullptr;
    return DirectoryOfHandle(std::move(handle), path_ / name, error);
  }

  bool MakeDirectory(const std::filesystem::path& name, Error* error) override {
    const EntryOpen open{.access = FILE_LIST_DIRECTORY,
                         .disposition = FILE_CREATE,
                         .options = FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT};
    return OpenEntry(name, open, error, "CreateDirectoryW").valid();
  }

  // Through a handle of the entry itself: a link or junction named `name` is opened as itself and
  // refused, so what it points at is never touched.
  bool RemoveEmptyDirectory(const std::filesystem::path& name, Error* error) override {
    UniqueHandle entry = OpenEntry(name, {.access = DELETE}, error, "RemoveDirectoryW");
    if (!entry.valid()) return false;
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

  // Through a handle of the entry itself (a link is renamed as itself, never what it points at; a
  // folder moves whole), to a name looked up inside `to`'s handle (the rename's RootDirectory).
  bool RenameFile(const std::filesystem::path& name, Directory& to,
                  const std::filesystem::path& to_name, Error* error) override {
    auto* target = dynamic_cast<Win32Directory*>(&to);
    if (target == nullptr) {
      return FailCall(error, "MoveFileExW", kErrorInvalidParameter, "not a directory of ours");
    }
    if (!IsSingleName(to_name)) return FailInvalidName(error, "MoveFileExW");
    if (!target->StillAFolder(error, "MoveFileExW")) return false;
    UniqueHandle entry = OpenEntry(name, {.access = DELETE}, error, "MoveFileExW");
    if (!entry.valid()) return false;
    const std::wstring& new_name = to_name.native();
    std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + new_name.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = target->handle_.get();
    rename->FileNameLength = static_cast<DWORD>(new_name.size() * sizeof(wchar_t));
    std::copy(new_name.begin(), new_name.end(), rename->FileName);
    // NtSetInformationFile itself: kernel32 may take a short name for a path of the current
    // folder. FILE_RENAME_INFO is FILE_RENAME_INFORMATION's layout.
    constexpr auto kFileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtSetInformationFile(
        entry.get(), &io, rename, static_cast<ULONG>(buffer.size()), kFileRenameInformation);
    if (status < 0) return FailWindows(error, "MoveFileExW", RtlNtStatusToDosError(status));
    return true;
  }

 private:
  // False, with kErrorStoppedOnSymlink, once the held folder has become a link or mount point
  // (emptied and given a reparse point while held): what it leads to is not the folder opened.
  bool StillAFolder(Error* error, std::string_view call) {
    if (IsLink(handle_.get())) return FailStoppedOnLink(error, call);
    return true;
  }

  // The entry `name` opened inside this folder as `open` asks; invalid, with `error` filled in
  // as `call`'s and its code also in `*code` (when given), on failure.
  UniqueHandle OpenEntry(const std::filesystem::path& name, const EntryOpen& open, Error* error,
                         std::string_view call, DWORD* code = nullptr) {
    DWORD failure = ERROR_INVALID_NAME;
    UniqueHandle handle;
    if (!IsSingleName(name)) {
      FailInvalidName(error, call);
    } else if (!StillAFolder(error, call)) {
      failure = kErrorStoppedOnSymlink;
    } else {
      handle = OpenInFolder(handle_.get(), name.native(), open, &failure);
      if (!handle.valid()) FailWindows(error, call, failure);
    }
    if (code != nullptr) *code = handle.valid() ? ERROR_SUCCESS : failure;
    return handle;
  }

  UniqueHandle handle_;
  const std::filesystem::path path_;
};

std::unique_ptr<Directory> DirectoryOfHandle(UniqueHandle handle, std::filesystem::path path,
                                             Error* error) {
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
  return std::make_unique<Win32Directory>(std::move(handle), std::move(path));
}

}  // namespace

std::unique_ptr<Directory> OpenWin32Directory(const std::filesystem::path& path, Error* error) {
  const std::wstring name = Win32Path(path);
  // A link seen at the path is refused before anything is opened; the handle's own attributes
  // stay the authority.
  const DWORD found = LinkAttributesOfPath(name);
  if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FailStoppedOnLink(error, "CreateFileW");
    return nullptr;
  }
  constexpr DWORD kFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  UniqueHandle handle(CreateFileW(name.c_str(), kFolderAccess, kFolderShare, nullptr, OPEN_EXISTING,
                                  kFlags, nullptr));
  if (!handle.valid() && GetLastError() == ERROR_ACCESS_DENIED) {
    // A directory whose attributes we may not change can still be listed.
    handle = UniqueHandle(CreateFileW(name.c_str(), kFolderAccess & ~FILE_WRITE_ATTRIBUTES,
                                      kFolderShare, nullptr, OPEN_EXISTING, kFlags, nullptr));
  }
  if (!handle.valid()) {
    FailLastError(error, "CreateFileW");
    return nullptr;
  }
  return DirectoryOfHandle(std::move(handle), path, error);
}

}  // namespace platform::internal
