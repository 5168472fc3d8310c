// BuildDownloadPath on a token, a remote path and a category separated by NUL bytes: it accepts
// exactly the tokens that cannot reshape the path, and an accepted result is one well-formed path
// below the download prefix whose decoded segments give back the token and the remote path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bootrelay/update/server_client.h"
#include "bootrelay/update/update_lists.h"

namespace {

bool TokenKeepsTheShape(std::string_view token) {
  if (token.empty() || token == "." || token == "..") return false;
  for (char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#') return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // "%XX" is written with upper-case digits only
}

// Decodes "%XX" the way a server does; aborts on a '%' not followed by two hex digits.
std::string Decode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size()) std::abort();
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) std::abort();
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (std::string_view& part : parts) {
    const std::size_t end = input.find('\0');
    part = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  const auto [token, remote, category] = parts;

  const bool category_ok =
      category.empty() || category == "Main" || category == "External" || category == "MyApp";
  const bool remote_ok = bootrelay::IsSafeRelativePath(remote) &&
                         remote.find('#') == std::string_view::npos;
  std::string path = "stale";
  const bool accepted = bootrelay::BuildDownloadPath(token, remote, category, &path);
  if (accepted != (TokenKeepsTheShape(token) && remote_ok && category_ok)) std::abort();
  if (!accepted) {
    if (!path.empty()) std::abort();
    return 0;
  }

  // Only bytes a request line carries literally, and nothing that ends the path.
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '?' || c == '#') std::abort();
  }
  const std::string prefix =
      "/lgdwn/fdl/" + (category.empty() ? std::string() : std::string(category) + "/");
  if (!path.starts_with(prefix)) std::abort();
  const std::string rest = path.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string::npos) std::abort();
  // The token is exactly one segment, and the server decodes it and the remote path back.
  if (Decode(rest.substr(0, slash)) != token) std::abort();
  if (Decode(rest.substr(slash + 1)) != remote) std::abort();

  std::string slashed = path;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  const std::string normal = std::filesystem::path(slashed).lexically_normal().generic_string();
  if (normal != slashed) std::abort();  // nothing for a server to fold away
  return 0;
}
