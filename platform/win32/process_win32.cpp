// Named mutexes, process creation, the executable's path and the last error, from kernel32.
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

class MutexLock final : public NamedLock {
 public:
  explicit MutexLock(UniqueHandle handle) : handle_(std::move(handle)) {}

 private:
  UniqueHandle handle_;  // the name lives while a handle to it is open
};

class Win32ProcessServices final : public ProcessServices {
 public:
  // Taken means created by this call: a mutex of that name that already existed, opened now by
  // CreateMutexW, belongs to its first holder.
  std::unique_ptr<NamedLock> CreateNamedLock(std::u16string_view name, Error* error) override {
    if (!ValidLockName(name, error)) return nullptr;
    UniqueHandle handle(CreateMutexW(nullptr, FALSE, Wide(name).c_str()));
    if (!handle.valid()) {
      FailLastError(error, "CreateMutexW");
      return nullptr;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      handle.Reset();
      FailWindows(error, "CreateMutexW", ERROR_ALREADY_EXISTS);
      // The caller may read the last error after closing, as the call left it.
      SetLastError(ERROR_ALREADY_EXISTS);
      return nullptr;
    }
    return std::make_unique<MutexLock>(std::move(handle));
  }

  // A mutex that exists but may not be opened by this caller still exists: access denied counts
  // as held. Only an unexpected failure (for example the name taken by another kind of object)
  // leaves the question open.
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
      case ERROR_FILE_NOT_FOUND: return true;
      case ERROR_ACCESS_DENIED: *exists = true; return true;
      default: return FailWindows(error, "OpenMutexW", code);
    }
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
