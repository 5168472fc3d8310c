// BuildDownloadPath on a token, a remote path and a category separated by NUL bytes: an accepted
// result is one well-formed path below the download prefix that no part can escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "bootrelay/update/server_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (std::string_view& part : parts) {
    const std::size_t end = input.find('\0');
    part = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  const auto [token, remote, category] = parts;

  std::string path = "stale";
  if (!bootrelay::BuildDownloadPath(token, remote, category, &path)) {
    if (!path.empty()) std::abort();
    return 0;
  }
  const std::string prefix =
      "/lgdwn/fdl/" + (category.empty() ? std::string() : std::string(category) + "/") +
      std::string(token) + "/";
  if (path != prefix + std::string(remote)) std::abort();
  if (path.find_first_of("?#") != std::string::npos) std::abort();
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
  std::string slashed = path;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  const std::string normal = std::filesystem::path(slashed).lexically_normal().generic_string();
  if (normal != slashed) std::abort();  // nothing for a server to fold away
  return 0;
}
