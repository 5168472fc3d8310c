#include "logferry/reports/system_info_report.h"

#include <memory>

#include "logferry/reports/report_output.h"

namespace logferry {
namespace {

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

void append_antivirus_products(platform::SecurityCenter& security_center, ReportJson* json) {
  using platform::ComSucceeded;
  const std::uint32_t initialised = security_center.InitializeCom();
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

  json->BeginArray("antivirus_products");
  for (std::uint32_t index = 0;
       ComSucceeded(status) && count > 0 && index < static_cast<std::uint32_t>(count); ++index) {
    std::unique_ptr<platform::SecurityProduct> product;
    status = list->GetItem(index, &product);
    if (!ComSucceeded(status)) break;
    std::u16string name;
    std::int32_t state = 0;
    status = product->GetProductName(&name);
    if (ComSucceeded(status)) status = product->GetProductState(&state);
    if (ComSucceeded(status)) {
      json->BeginObject();
      json->String("name", name);
      json->Signed("state", state);
      json->EndObject();
    }
    product.reset();
    if (!ComSucceeded(status)) break;
  }
  json->EndArray();
  json->Unsigned("antivirus_error", status);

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

  std::string text;
  ReportJson json(&text);
  json.BeginObject();
  json.Unsigned("schema_version", 3);
  json.Unsigned("collected_unix_ms", services.clock.UnixMs());
  json.Literal("app_version", "\"" + std::string(kAppVersion) + "\"");

  const std::u16string_view key = platform::kWindowsVersionKey;
  json.String("windows_product_name", read_hklm_string(services.registry, key, u"ProductName"));
  json.String("windows_edition", read_hklm_string(services.registry, key, u"EditionID"));
  json.String("windows_display_version",
              read_hklm_string(services.registry, key, u"DisplayVersion"));
  json.String("windows_build", read_hklm_string(services.registry, key, u"CurrentBuildNumber"));
  std::uint32_t ubr = 0;
  if (!services.registry.ReadLocalMachineDword(key, u"UBR", &ubr, nullptr)) ubr = 0;
  json.Unsigned("windows_ubr", ubr);

  json.Unsigned("os_architecture", native.processor_architecture);
  json.Literal("process_architecture", "\"x86\"");
  json.Unsigned("logical_processors", native.logical_processors);

  json.Unsigned("memory_query_error", memory_ok ? 0 : memory_error.code);
  json.Unsigned("physical_memory_bytes", memory_ok ? memory.total_physical_bytes : 0);
  json.Unsigned("available_memory_bytes", memory_ok ? memory.available_physical_bytes : 0);

  json.Unsigned("disk_query_error", volume_ok ? 0 : volume_error.code);
  json.Unsigned("system_drive_bytes", volume_ok ? volume.total_bytes : 0);
  json.Unsigned("system_drive_free_bytes", volume_ok ? volume.available_bytes : 0);

  json.String("locale", locale);
  json.String("timezone_key", zone.key_name);
  json.Signed("timezone_bias_minutes", zone.bias_minutes);
  json.Unsigned("uptime_ms", machine.TickCountMs());
  json.Signed("monitor_count", machine.SystemMetric(platform::kMetricMonitorCount));
  json.Signed("screen_width", machine.SystemMetric(platform::kMetricScreenWidth));
  json.Signed("screen_height", machine.SystemMetric(platform::kMetricScreenHeight));

  json.BeginArray("display_adapters");
  for (std::uint32_t index = 0;; ++index) {
    platform::DisplayDevice device;
    if (!machine.DisplayDeviceAt(index, &device)) break;
    if ((device.state_flags & platform::kDisplayDeviceAttachedToDesktop) == 0) continue;
    json.BeginObject();
    json.String("name", device.description);
    json.EndObject();
  }
  json.EndArray();

  append_antivirus_products(services.security_center, &json);
  json.EndObject();
  text += '\n';
  return write_text_file(services.files, file_path, text);
}

}  // namespace logferry
