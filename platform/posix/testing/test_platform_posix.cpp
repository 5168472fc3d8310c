/*
 * Gives the platform tests their link and rename operations through std::filesystem, with file
 * system errors returned as false instead of thrown.
 */
#include <system_error>

#include "platform/testing/test_platform.h"

namespace platform::testing {

bool MakeLink(const std::filesystem::path& target, const std::filesystem::path& link,
              bool to_directory) {
  std::error_code error;
  if (to_directory) {
    std::filesystem::create_directory_symlink(target, link, error);
  } else {
    std::filesystem::create_symlink(target, link, error);
  }
  return !error;
}

bool IsLink(const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status looks at the path itself, so a link whose target is gone still counts.
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, error));
}

bool MoveAroundShareModes(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  return !error;
}

bool RunningUnderWine() { return false; }

}  // namespace platform::testing
