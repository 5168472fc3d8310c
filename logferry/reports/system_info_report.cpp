/*
 * Gathers facts about the PC through the service interfaces, appends them to one JSON string and
 * hands that string to write_text_file in a single call. A failed query leaves a zero, an empty
 * string or an error code in its member instead of causing an early return, so the result reflects
 * the file write alone. The antivirus part comes last and keeps its COM start and stop within its
 * own function.
 */
#include "logferry/reports/system_info_report.h"

#include <memory>

#include "logferry/reports/report_output.h"

namespace logferry {
namespace {

using internal::append_signed;
using internal::append_unsigned;

// Counted in bytes, not characters: 511 UTF-16 units take 1022 bytes and the terminator 2, which
// fills the buffer exactly, so a value of 512 units is refused.
constexpr std::size_t kRegistryStringBufferBytes = 1024;

}  // namespace

std::u16string read_hklm_string(platform::Registry& registry, std::u16string_view key_path,
                                std::u16string_view value_name) {
  std::u16string value;
  if (!registry.ReadLocalMachineString(key_path, value_name, kRegistryStringBufferBytes, &value,
                                       nullptr)) {
    // The error code is dropped, so a caller cannot tell a missing value from an empty one.
    return {};
  }
  return value;
}

void append_antivirus_products(platform::SecurityCenter& security_center, std::string& text) {
  using platform::ComSucceeded;
  const std::uint32_t initialised = security_center.InitializeCom();
  // Kept apart from status, which later calls overwrite, because it decides whether COM must be
  // undone. S_FALSE counts as success and needs the matching undo; a failed start must not be
  // undone.
  const bool com_ready = ComSucceeded(initialised);
  std::uint32_t status = initialised;
  std::int32_t count = 0;
  std::unique_ptr<platform::SecurityProductList> list;
  if (com_ready) {
    status = security_center.CreateProductList(&list);
    if (ComSucceeded(status)) status = list->Initialize(platform::kSecurityProviderAntivirus);
    if (ComSucceeded(status)) {
      std::int32_t obtained = 0;
      status = list->GetCount(&obtained);
      if (ComSucceeded(status)) count = obtained;
    }
  }

  text += ",\"antivirus_products\":[";
  // The sign test comes before the cast because a count of -1 would turn into 4294967295.
  for (std::uint32_t index = 0;
       ComSucceeded(status) && count > 0 && index < static_cast<std::uint32_t>(count); ++index) {
    std::unique_ptr<platform::SecurityProduct> product;
    status = list->GetItem(index, &product);
    if (!ComSucceeded(status)) break;
    std::u16string name;
    std::int32_t state = 0;
    // Name and state are both read before any text is appended, so a failure in either leaves no
    // half-written object in the array.
    status = product->GetProductName(&name);
    if (ComSucceeded(status)) status = product->GetProductState(&state);
    if (ComSucceeded(status)) {
      // Products are written from index 0 without a gap, so the index decides the comma.
      if (index != 0) text += ',';
      text += "{\"name\":";
      text += quote_report_string(name);
      text += ",\"state\":";
      append_signed(text, state);
      text += '}';
    }
    product.reset();
    if (!ComSucceeded(status)) break;
  }
  // Holds whichever result ended the sequence, printed unsigned: 0x80004005 becomes 2147500037.
  text += "],\"antivirus_error\":";
  append_unsigned(text, status);

  list.reset();  // released before COM is undone on this thread
  if (com_ready) security_center.UninitializeCom();
}

bool write_system_info_report(ReportServices& services, const std::filesystem::path& file_path) {
  platform::MachineInfo& machine = services.machine;
  const platform::NativeSystemInfo native = machine.NativeSystem();
  platform::MemoryStatus memory;
  platform::Error memory_error;
  const bool memory_ok = machine.QueryMemoryStatus(&memory, &memory_error);
  platform::VolumeSpace volume;
  platform::Error volume_error;
  const bool volume_ok = machine.QuerySystemVolumeSpace(&volume, &volume_error);
  const std::u16string locale = machine.UserDefaultLocaleName();
  const platform::TimeZoneSetting zone = machine.DynamicTimeZone();

  std::string text = "{\"schema_version\":3,\"collected_unix_ms\":";
  append_unsigned(text, services.clock.UnixMs());
  text += ",\"app_version\":\"";
  // Appended without escaping, so the constant must hold no quote, backslash or control character.
  text += kAppVersion;
  text += '"';

  const std::u16string_view key = platform::kWindowsVersionKey;
  text += ",\"windows_product_name\":";
  text += quote_report_string(read_hklm_string(services.registry, key, u"ProductName"));
  text += ",\"windows_edition\":";
  text += quote_report_string(read_hklm_string(services.registry, key, u"EditionID"));
  text += ",\"windows_display_version\":";
  text += quote_report_string(read_hklm_string(services.registry, key, u"DisplayVersion"));
  text += ",\"windows_build\":";
  text += quote_report_string(read_hklm_string(services.registry, key, u"CurrentBuildNumber"));
  std::uint32_t ubr = 0;
  if (!services.registry.ReadLocalMachineDword(key, u"UBR", &ubr, nullptr)) ubr = 0;
  text += ",\"windows_ubr\":";
  append_unsigned(text, ubr);

  text += ",\"os_architecture\":";
  append_unsigned(text, native.processor_architecture);
  text += ",\"process_architecture\":\"x86\"";
  text += ",\"logical_processors\":";
  append_unsigned(text, native.logical_processors);

  text += ",\"memory_query_error\":";
  append_unsigned(text, memory_ok ? 0 : memory_error.code);
  text += ",\"physical_memory_bytes\":";
  append_unsigned(text, memory_ok ? memory.total_physical_bytes : 0);
  text += ",\"available_memory_bytes\":";
  append_unsigned(text, memory_ok ? memory.available_physical_bytes : 0);

  text += ",\"disk_query_error\":";
  append_unsigned(text, volume_ok ? 0 : volume_error.code);
  text += ",\"system_drive_bytes\":";
  append_unsigned(text, volume_ok ? volume.total_bytes : 0);
  text += ",\"system_drive_free_bytes\":";
  append_unsigned(text, volume_ok ? volume.available_bytes : 0);

  text += ",\"locale\":";
  text += quote_report_string(locale);
  text += ",\"timezone_key\":";
  text += quote_report_string(zone.key_name);
  text += ",\"timezone_bias_minutes\":";
  // Minutes to add to local time to get UTC: UTC+9 gives -540, hence the signed writer.
  append_signed(text, zone.bias_minutes);
  text += ",\"uptime_ms\":";
  append_unsigned(text, machine.TickCountMs());
  text += ",\"monitor_count\":";
  append_signed(text, machine.SystemMetric(platform::kMetricMonitorCount));
  text += ",\"screen_width\":";
  append_signed(text, machine.SystemMetric(platform::kMetricScreenWidth));
  text += ",\"screen_height\":";
  append_signed(text, machine.SystemMetric(platform::kMetricScreenHeight));

  text += ",\"display_adapters\":[";
  bool first_adapter = true;
  for (std::uint32_t index = 0;; ++index) {
    platform::DisplayDevice device;
    if (!machine.DisplayDeviceAt(index, &device)) break;
    // A skipped device still uses up an index, so the comma depends on first_adapter: with devices
    // 1 and 3 attached, a test on the index would put a comma before the first entry.
    if ((device.state_flags & platform::kDisplayDeviceAttachedToDesktop) == 0) continue;
    if (!first_adapter) text += ',';
    first_adapter = false;
    text += "{\"name\":";
    text += quote_report_string(device.description);
    text += '}';
  }
  text += ']';

  // Starts its text with a comma, so it must follow a finished member and come before the closing
  // brace.
  append_antivirus_products(services.security_center, text);
  text += "}\n";
  return write_text_file(services.files, file_path, text);
}

}  // namespace logferry
