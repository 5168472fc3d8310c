#include <windows.h>

#include <string>

#include "platform/testing/test_platform.h"

namespace platform::testing {

bool MakeLink(const std::filesystem::path& target, const std::filesystem::path& link,
              bool to_directory) {
  // Allowed without the privilege where developer mode is on (Windows 10 1703 and later).
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  const DWORD kind = to_directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), kind | kUnprivileged) &&
      !CreateSymbolicLinkW(link.c_str(), target.c_str(), kind)) {
    return false;
  }
  // Success is not enough: Wine reports it and makes nothing.
  return IsLink(link);
}

bool IsLink(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

namespace {

// The Linux name of a Windows path, from Wine's kernel32 export; empty outside Wine.
std::string UnixName(const std::filesystem::path& path) {
  using UnixFileName = char*(CDECL*)(const wchar_t*);
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const auto convert = reinterpret_cast<UnixFileName>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "wine_get_unix_file_name")));
  if (convert == nullptr) return {};
  char* name = convert(path.c_str());
  if (name == nullptr) return {};
  std::string result = name;
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

}  // namespace

bool MoveAroundShareModes(const std::filesystem::path& from, const std::filesystem::path& to) {
#if defined(__x86_64__)
  if (!RunningUnderWine()) return false;
  const std::string unix_from = UnixName(from);
  const std::string unix_to = UnixName(to);
  if (unix_from.empty() || unix_to.empty()) return false;
  // rename(2) made straight to the kernel: a Wine process is a Linux process.
  constexpr long kLinuxRename = 82;
  long result = 0;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(kLinuxRename), "D"(unix_from.c_str()), "S"(unix_to.c_str())
               : "rcx", "r11", "memory");
  return result == 0;
#else
  (void)from;
  (void)to;
  return false;
#endif
}

bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace platform::testing
