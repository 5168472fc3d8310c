/*
 * Builds an owner-only security descriptor first and hands it to the call that creates the file,
 * so no moment with wider access exists. After that, ok tracks the writing, flushing and closing,
 * and a failure in any of them deletes the file.
 */
#include <windows.h>
// <sddl.h> needs the types <windows.h> declares.
#include <sddl.h>

#include <algorithm>

#include "tools/common/secret_file.h"

namespace tools {
namespace {

// Must directly follow the failing call, since another API call can replace the last error.
bool FailLast(platform::Error* error, const char* call) {
  return platform::FailCall(error, call, ::GetLastError(), "");
}

}  // namespace

bool CreateOwnerOnlyFile(const std::filesystem::path& path, std::string_view bytes,
                         platform::Error* error) {
  // A protected DACL with one entry: full access for the file's owner (the Owner Rights SID).
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return FailLast(error, "ConvertStringSecurityDescriptorToSecurityDescriptorW");
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // Saved before LocalFree, which may overwrite it.
  const DWORD create_error = ::GetLastError();
  ::LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) {
    return platform::FailCall(error, "CreateFileW", create_error, "");
  }
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    DWORD written = 0;
    // WriteFile counts in a DWORD, so large input goes in pieces of at most 1048576 bytes: 2500000
    // bytes take 1048576, 1048576 and 402848.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    if (!::WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      ok = FailLast(error, "WriteFile");
      break;
    }
    done += written;
  }
  if (ok && !::FlushFileBuffers(file)) ok = FailLast(error, "FlushFileBuffers");
  if (!::CloseHandle(file) && ok) ok = FailLast(error, "CloseHandle");
  // Deletion comes after CloseHandle because the file was opened with share mode 0, which refuses
  // a delete while the handle is open.
  if (!ok) ::DeleteFileW(path.c_str());
  return ok;
}

}  // namespace tools
