// The conversions behind the POSIX MachineInfo, exposed for their tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::internal {

// uname's machine name as a Windows PROCESSOR_ARCHITECTURE code.
std::uint16_t ProcessorArchitectureFromMachine(std::string_view machine);

// "ja_JP.UTF-8@euro" -> u"ja-JP"; empty for "C", "POSIX", anything that is not letters, digits,
// '_' and '-' before the codeset, and names of 85 characters or more.
std::u16string LocaleNameFromPosix(std::string_view posix_locale);

// "/usr/share/zoneinfo/Asia/Tokyo" -> "Asia/Tokyo" (also below zoneinfo/posix/ and right/);
// empty when the path has no "zoneinfo/" element.
std::string TimeZoneNameFromPath(std::string_view path);

}  // namespace platform::internal
