// The pieces every environment report is made of: its JSON writer with the reports' string
// quoting, and the routine that writes a finished report file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "logferry/package/json_writer.h"
#include "platform/file_system.h"

namespace logferry {

// `text` as a quoted JSON string literal in UTF-8. An unpaired surrogate becomes U+FFFD; tab, line
// feed and carriage return become \t, \n and \r; '"' and '\' are escaped with a backslash; every
// other byte below 0x20 becomes '?'; all other bytes are copied.
std::string quote_report_string(std::u16string_view text);

// Writes `bytes` to `file_path` exactly as given (created or truncated, no newline translation).
// True only when the file was opened, every byte was written and the file was closed without an
// error. A failed write may leave a partial file behind.
[[nodiscard]] bool write_text_file(platform::FileSystem& files,
                                   const std::filesystem::path& file_path, std::string_view bytes);

// The reports' JSON: strings quoted with quote_report_string.
using ReportJson = JsonWriter<std::u16string_view, quote_report_string>;

}  // namespace logferry
