#include "logferry/reports/report_output.h"

#include <memory>
#include <optional>

#include "platform/text.h"

namespace logferry {

std::string quote_report_string(std::u16string_view text) {
  // Unpaired surrogates are replaced first, so the strict conversion cannot refuse the text.
  std::u16string repaired;
  repaired.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    const bool low = c >= 0xDC00 && c <= 0xDFFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      repaired.push_back(c);
      repaired.push_back(text[++i]);
    } else {
      repaired.push_back(high || low ? u'\uFFFD' : c);
    }
  }
  const std::string utf8 = platform::Utf16ToUtf8(repaired).value_or(std::string());

  std::string quoted;
  quoted.reserve(utf8.size() + 2);
  quoted.push_back('"');
  for (const char c : utf8) {
    switch (c) {
      case '\t': quoted += "\\t"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      default: quoted.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
    }
  }
  quoted.push_back('"');
  return quoted;
}

bool write_text_file(platform::FileSystem& files, const std::filesystem::path& file_path,
                     std::string_view bytes) {
  // Shared as a standard output stream opens a file on Windows.
  std::unique_ptr<platform::File> file = files.OpenFile(
      file_path, platform::FileAccess::kWrite, platform::FileDisposition::kCreateAlways,
      {.share = platform::kShareAll}, nullptr);
  if (file == nullptr) return false;
  const bool ok = platform::WriteAll(*file, platform::AsBytes(bytes), nullptr);
  // A close that fails may have lost bytes the system still held; that is a failed write too.
  const bool closed = file->Close(nullptr);
  return ok && closed;
}

}  // namespace logferry
