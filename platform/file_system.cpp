/*
 * Builds path and write helpers on the FileSystem and File interfaces. One repeats write calls
 * until the buffer is used up. The others share a probe that opens a path with read-attributes
 * access and treats a failed open as "not a directory", so its errors never reach the caller.
 */
#include "platform/file_system.h"

namespace platform {

bool WriteAll(File& file, std::span<const std::uint8_t> data, Error* error) {
  while (!data.empty()) {
    std::size_t written = 0;
    if (!file.Write(data, &written, error)) return false;
    // Zero progress would loop forever, and a count above the remaining size would put `subspan`
    // out of range.
    if (written == 0 || written > data.size()) {
      return Fail(error, kErrorWriteFault, "a write call wrote nothing");
    }
    data = data.subspan(written);
  }
  return true;
}

namespace {

// True when `path` is a directory, following a link at its last element.
bool IsDirectory(FileSystem& file_system, const std::filesystem::path& path) {
  std::unique_ptr<File> handle = file_system.OpenFile(
      path, FileAccess::kReadAttributes, FileDisposition::kOpenExisting, {.share = kShareAll},
      nullptr);
  FileInfo info;
  return handle != nullptr && handle->GetInfo(&info, nullptr) &&
         (info.attributes & kAttributeDirectory) != 0;
}

}  // namespace

std::string OpenFailureReason(FileSystem& file_system, const std::filesystem::path& path,
                              const Error& error) {
  return IsDirectory(file_system, path) ? "is a folder" : ErrorReason(error);
}

bool MakeDirectories(FileSystem& file_system, const std::filesystem::path& directory,
                     Error* error) {
  if (IsDirectory(file_system, directory)) return true;
  const std::filesystem::path parent = directory.parent_path();
  if (!parent.empty() && parent != directory && !MakeDirectories(file_system, parent, error)) {
    return false;
  }
  Error made;
  if (file_system.MakeDirectory(directory, &made)) return true;
  // Another process may create the folder between the probe and this call, so the second probe
  // accepts it but not a file.
  if (made.code == kErrorAlreadyExists && IsDirectory(file_system, directory)) return true;
  if (error != nullptr) *error = std::move(made);
  return false;
}

}  // namespace platform
