// Named mutexes, process creation, the executable's path and the last error, from kernel32.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/text.h"
#include "platform/win32/error_win32.h"

namespace platform {
namespace {

using internal::FailLastError;
using internal::FailWindows;
using internal::UniqueHandle;
using internal::Wide;

// Kernel object names are limited to MAX_PATH characters.
constexpr std::size_t kMaxLockNameLength = MAX_PATH;

// The name as the wide call takes it; false for a name no platform could use the same way (empty,
// too long, or not valid UTF-16).
bool ValidLockName(std::u16string_view name, Error* error) {
  if (name.empty() || name.size() > kMaxLockNameLength || !Utf16ToUtf8(name)) {
    return Fail(error, kErrorInvalidParameter,
                "CreateMutexW failed [87] the lock name is empty, too long or not valid UTF-16");
  }
  return true;
}

// The owner this process gives the objects it makes (TokenOwner): the Administrators group for an
// elevated administrator, the user otherwise; empty when it cannot be read.
std::vector<std::uint8_t> DefaultOwnerOfProcess() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  const UniqueHandle held(token);
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenOwner, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenOwner, buffer.data(), size, &size)) return {};
  const PSID owner = reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
  const DWORD length = GetLengthSid(owner);
  const auto* bytes = static_cast<const std::uint8_t*>(owner);
  return {bytes, bytes + length};
}

// Whether the kernel object open as `handle` (with READ_CONTROL) was made by a holder this process
// may trust: its owner is the Administrators group, SYSTEM, or what this process itself makes
// objects as. An ordinary user's object, an unelevated process of the same account's included,
// is owned by that user instead.
bool OwnedByTrustedMaker(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  std::vector<std::uint8_t> own = DefaultOwnerOfProcess();
  const bool trusted =
      owner != nullptr && (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                           IsWellKnownSid(owner, WinLocalSystemSid) ||
                           (!own.empty() && EqualSid(owner, reinterpret_cast<PSID>(own.data()))));
  LocalFree(descriptor);
  return trusted;
}

// A security descriptor whose DACL grants all access to Administrators and SYSTEM and nothing to
// anyone else; freed on destruction.
class AdministratorsOnly {
 public:
  AdministratorsOnly() {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(A;;GA;;;BA)(A;;GA;;;SY)", SDDL_REVISION_1, &descriptor_, nullptr)) {
      descriptor_ = nullptr;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~AdministratorsOnly() { LocalFree(descriptor_); }
  AdministratorsOnly(const AdministratorsOnly&) = delete;
  AdministratorsOnly& operator=(const AdministratorsOnly&) = delete;

  [[nodiscard]] bool valid() const { return descriptor_ != nullptr; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// A lock held through a handle: a mutex's name lives while a handle to it is open, a lock file
// opened without sharing is held until its handle closes.
class HandleLock final : public NamedLock {
 public:
  explicit HandleLock(UniqueHandle handle) : handle_(std::move(handle)) {}

 private:
  UniqueHandle handle_;
};

class Win32ProcessServices final : public ProcessServices {
 public:
  // Taken means created by this call: a mutex of that name that already existed, opened now by
  // CreateMutexW, belongs to its first holder, and is a lawful one only when an administrator,
  // SYSTEM or this process's own kind made it. Anything else under the name is someone's squat.
  std::unique_ptr<NamedLock> CreateNamedLock(std::u16string_view name, Error* error) override {
    if (!ValidLockName(name, error)) return nullptr;
    AdministratorsOnly security;
    if (!security.valid()) {
      FailLastError(error, "ConvertStringSecurityDescriptorToSecurityDescriptorW");
      return nullptr;
    }
    UniqueHandle handle(CreateMutexW(security.attributes(), FALSE, Wide(name).c_str()));
    if (!handle.valid()) {
      // Another user's mutex that denies us (access denied), or another kind of object under the
      // name (ERROR_INVALID_HANDLE).
      FailLastError(error, "CreateMutexW");
      return nullptr;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      const bool lawful = OwnedByTrustedMaker(handle.get());
      handle.Reset();
      if (!lawful) {
        FailCall(error, "CreateMutexW", kErrorAccessDenied,
                 "the name is held by a mutex that another user made");
        return nullptr;
      }
      FailWindows(error, "CreateMutexW", ERROR_ALREADY_EXISTS);
      // The caller may read the last error after closing, as the call left it.
      SetLastError(ERROR_ALREADY_EXISTS);
      return nullptr;
    }
    return std::make_unique<HandleLock>(std::move(handle));
  }

  // A mutex that exists but may not be opened by this caller still exists: access denied counts
  // as held. Another kind of object under the name can hold nothing: nobody holds it.
  bool NamedLockExists(std::u16string_view name, bool* exists, Error* error) override {
    *exists = false;
    if (!ValidLockName(name, error)) return false;
    UniqueHandle handle(OpenMutexW(SYNCHRONIZE, FALSE, Wide(name).c_str()));
    if (handle.valid()) {
      *exists = true;
      return true;
    }
    const DWORD code = GetLastError();
    switch (code) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_INVALID_HANDLE:
        return true;
      case ERROR_ACCESS_DENIED: *exists = true; return true;
      default: return FailWindows(error, "OpenMutexW", code);
    }
  }

  // Opened without sharing: while it is open nobody else can open the file at all.
  std::unique_ptr<NamedLock> CreateFileLock(const std::filesystem::path& path,
                                            Error* error) override {
    UniqueHandle handle(CreateFileW(internal::Win32Path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) {
      const DWORD code = GetLastError();
      FailWindows(error, "CreateFileW",
                  code == ERROR_SHARING_VIOLATION ? ERROR_ALREADY_EXISTS : code);
      return nullptr;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
      FailCall(error, "CreateFileW", kErrorStoppedOnSymlink, "the lock file is a link or folder");
      return nullptr;
    }
    return std::make_unique<HandleLock>(std::move(handle));
  }

  bool StartProcess(const std::filesystem::path& executable,
                    const std::filesystem::path& current_directory, std::int64_t* process_id,
                    Error* error) override {
    // An absolute path only: CreateProcessW would search relative names in several places.
    if (!executable.is_absolute() || !current_directory.is_absolute()) {
      return FailWindows(error, "CreateProcessW", ERROR_INVALID_PARAMETER);
    }
    const std::wstring application = executable.native();
    // The quoted path and nothing else, in a buffer the call may write to. A Windows path holds
    // no quote, so the quotes cannot be closed early.
    std::wstring command = L"\"" + application + L"\"";
    std::vector<wchar_t> command_line(command.begin(), command.end());
    command_line.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                        /*bInheritHandles=*/FALSE, 0, nullptr, current_directory.c_str(), &startup,
                        &created)) {
      return FailLastError(error, "CreateProcessW");
    }
    CloseHandle(created.hThread);
    CloseHandle(created.hProcess);
    if (process_id != nullptr) *process_id = created.dwProcessId;
    return true;
  }

  // The image name in Win32 form, in a buffer that grows by 512 characters up to 32,768.
  bool GetModulePath(std::filesystem::path* path, Error* error) override {
    constexpr DWORD kStep = 512;
    constexpr DWORD kMost = 32768;
    for (DWORD room = kStep; room <= kMost; room += kStep) {
      std::wstring buffer(room, L'\0');
      DWORD size = room;
      if (QueryFullProcessImageNameW(GetCurrentProcess(), 0, buffer.data(), &size)) {
        buffer.resize(size);
        *path = std::filesystem::path(buffer);
        return true;
      }
      const DWORD code = GetLastError();
      if (code != ERROR_INSUFFICIENT_BUFFER) {
        return FailWindows(error, "QueryFullProcessImageNameW", code);
      }
    }
    return FailWindows(error, "QueryFullProcessImageNameW", ERROR_INSUFFICIENT_BUFFER);
  }

  std::uint32_t LastError() override { return GetLastError(); }
};

}  // namespace

ProcessServices& SystemProcessServices() {
  static Win32ProcessServices services;
  return services;
}

void HardenElevatedProcess() {
  // Both are looked up, not imported: the programs must still start where they are missing.
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return;
  using SetDefaultDllDirectoriesCall = BOOL(WINAPI*)(DWORD);
  if (const auto set_directories = reinterpret_cast<SetDefaultDllDirectoriesCall>(
          reinterpret_cast<void*>(GetProcAddress(kernel32, "SetDefaultDllDirectories")))) {
    (void)set_directories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  using SetProcessMitigationPolicyCall = BOOL(WINAPI*)(PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);
  if (const auto set_policy = reinterpret_cast<SetProcessMitigationPolicyCall>(
          reinterpret_cast<void*>(GetProcAddress(kernel32, "SetProcessMitigationPolicy")))) {
    // A Windows without this policy refuses the call (ERROR_INVALID_PARAMETER): nothing changes.
    PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY policy{};
    policy.EnforceRedirectionTrust = 1;
    (void)set_policy(ProcessRedirectionTrustPolicy, &policy, sizeof(policy));
  }
}

}  // namespace platform
