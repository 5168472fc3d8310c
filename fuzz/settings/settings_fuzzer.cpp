// ParseProgramSettings on any text: a refusal names its line and changes nothing; accepted
// settings hold only what the format allows (no extra CA file inside the program folder's TRL or
// TEMP), and written back as a settings file they read as the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/settings.h"
#include "platform/text.h"

namespace {

const std::filesystem::path kProgramFolder = "/opt/Program";

bool Same(const platform::ProgramSettings& a, const platform::ProgramSettings& b) {
  return a.server_host == b.server_host && a.server_port == b.server_port &&
         a.extra_ca_file == b.extra_ca_file;
}

// True when `path` lies in one of the two folders below the program folder that every user can
// write, letter case ignored.
bool InUserWritableFolder(const std::filesystem::path& path) {
  const std::filesystem::path relative = path.lexically_normal().lexically_relative(kProgramFolder);
  if (relative.empty() || *relative.begin() == "..") return false;
  const std::optional<std::u16string> first = platform::PathToUtf16(*relative.begin());
  return !first || platform::EqualsIgnoringAsciiCase(*first, u"TRL") ||
         platform::EqualsIgnoringAsciiCase(*first, u"TEMP");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::ProgramSettings settings;
  settings.server_host = "before.example";
  settings.server_port = 8443;
  const platform::ProgramSettings before = settings;
  std::string reason;
  if (!platform::ParseProgramSettings(text, kProgramFolder, &settings, &reason)) {
    if (!reason.starts_with("line ") || !Same(settings, before)) std::abort();
    return 0;
  }

  if (settings.server_host.empty() || settings.server_host.size() > 253 ||
      settings.server_port == 0) {
    std::abort();
  }
  if (!settings.extra_ca_file.empty() &&
      (!settings.extra_ca_file.is_absolute() || InUserWritableFolder(settings.extra_ca_file))) {
    std::abort();
  }

  const std::optional<std::u16string> ca_wide = platform::PathToUtf16(settings.extra_ca_file);
  const std::optional<std::string> ca = ca_wide ? platform::Utf16ToUtf8(*ca_wide) : std::nullopt;
  if (!ca) std::abort();  // it was read from UTF-8 text
  const std::string written = "server_host = " + settings.server_host +
                              "\r\nserver_port = " + std::to_string(settings.server_port) +
                              "\r\nextra_ca_file = " + *ca + "\r\n";
  platform::ProgramSettings reread;
  if (!platform::ParseProgramSettings(written, kProgramFolder, &reread, &reason) ||
      !Same(reread, settings)) {
    std::abort();
  }
  return 0;
}
