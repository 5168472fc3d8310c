// IsSafeRelativePath: whatever it accepts stays inside the folder it is joined to, with either
// separator, and names no device.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "bootrelay/update/update_lists.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  if (!bootrelay::IsSafeRelativePath(path)) return 0;

  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view(":*?\"<>|").find(c) != std::string_view::npos) {
      std::abort();
    }
  }
  const std::filesystem::path base = "/base";
  const std::string joined = (base / slashed).lexically_normal().generic_string();
  if (!joined.starts_with("/base/") || joined.size() <= 6) std::abort();
  // Normalisation removes nothing from an accepted path: no ".", "..", or empty segment.
  if (joined != "/base/" + slashed) std::abort();
  return 0;
}
