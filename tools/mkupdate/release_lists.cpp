#include "tools/mkupdate/release_lists.h"

#include <algorithm>
#include <vector>

#include "platform/path_names.h"

namespace mkupdate {

std::string FormatFilesList(std::span<const ReleaseFile> files, std::string_view token) {
  std::vector<const ReleaseFile*> ordered;
  for (const ReleaseFile& file : files) ordered.push_back(&file);
  std::sort(ordered.begin(), ordered.end(),
            [](const ReleaseFile* a, const ReleaseFile* b) { return a->path < b->path; });
  std::string text;
  for (const ReleaseFile* file : ordered) {
    text += file->sha256;
    text += ',';
    text += std::to_string(file->size);
    text += ',';
    text += token;
    text += ',';
    text += std::to_string(file->time);
    text += ',';
    text += file->path;
    text += "\r\n";
  }
  return text;
}

std::string FormatHeaderList(std::string_view token, std::size_t count,
                             std::string_view files_list_sha256) {
  return std::string(token) + "," + std::to_string(count) + "," + std::string(files_list_sha256) +
         "\r\n";
}

std::string WhyPathIsRefused(std::string_view path) {
  if (path.empty()) return "is empty";
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view name = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (name.empty()) return "has an empty name";
    if (!platform::IsPortableFileName(name)) {
      for (const char c : name) {
        if (platform::IsForbiddenNameCharacter(static_cast<unsigned char>(c))) {
          return "holds a control character or one of \\ : * ? \" < > |";
        }
      }
      if (name.back() == '.' || name.back() == ' ') return "has a name that ends in '.' or ' '";
      if (platform::IsReservedDeviceName(name)) return "names a device on Windows";
      return "is not a plain file name on Windows";
    }
    if (slash == std::string_view::npos) return "";
    start = slash + 1;
  }
}

bool IsValidToken(std::string_view token) {
  if (token.empty() || token.size() > 64) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return c > 0x20 && c < 0x7F && c != ',' && c != '/' && c != '\\';
  });
}

}  // namespace mkupdate
