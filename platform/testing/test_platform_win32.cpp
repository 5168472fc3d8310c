#include <windows.h>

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

bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace platform::testing
