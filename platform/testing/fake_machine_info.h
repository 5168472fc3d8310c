// Test support: a MachineInfo with scripted answers (a Windows 10 PC by default).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine_info.h"

namespace platform::testing {

// Each answer is a public field read at the moment of the call, so a test may change it between
// two queries. Time stands still: `ticks` moves only when something writes to it, as
// FakeNetworkQueries does during a lookup.
class FakeMachineInfo final : public platform::MachineInfo {
 public:
  platform::NativeSystemInfo native{platform::kProcessorArchitectureAmd64, 8};
  std::uint32_t memory_error = 0;  // not 0: the memory query fails with it
  // 16 GiB and 8 GiB, in bytes.
  platform::MemoryStatus memory{17179869184, 8589934592};
  std::uint32_t volume_error = 0;  // not 0: the volume query fails with it
  platform::VolumeSpace volume{512110190592, 123456789012};
  std::u16string locale = u"ja-JP";
  // The bias is in minutes, UTC minus local time: -540 is nine hours ahead of UTC.
  platform::TimeZoneSetting zone{u"Tokyo Standard Time", -540};
  // 24 hours in milliseconds.
  std::uint64_t ticks = 86400000;
  std::map<int, std::int32_t> metrics{{platform::kMetricMonitorCount, 2},
                                      {platform::kMetricScreenWidth, 1920},
                                      {platform::kMetricScreenHeight, 1080}};
  std::vector<platform::DisplayDevice> displays;

  platform::NativeSystemInfo NativeSystem() override { return native; }
  // On failure `status` is left as the caller had it.
  bool QueryMemoryStatus(platform::MemoryStatus* status, platform::Error* error) override {
    if (memory_error != 0) {
      return platform::Fail(error, memory_error, "GlobalMemoryStatusEx failed");
    }
    *status = memory;
    return true;
  }
  bool QuerySystemVolumeSpace(platform::VolumeSpace* space, platform::Error* error) override {
    if (volume_error != 0) {
      return platform::Fail(error, volume_error, "GetDiskFreeSpaceExW failed");
    }
    *space = volume;
    return true;
  }
  std::u16string UserDefaultLocaleName() override { return locale; }
  platform::TimeZoneSetting DynamicTimeZone() override { return zone; }
  std::uint64_t TickCountMs() override { return ticks; }
  // A metric missing from the map reads as 0, and find() keeps the query from adding it.
  std::int32_t SystemMetric(int index) override {
    const auto found = metrics.find(index);
    return found == metrics.end() ? 0 : found->second;
  }
  // Callers count up from 0 until false; with `displays` empty, as by default, index 0 already
  // ends the enumeration.
  bool DisplayDeviceAt(std::uint32_t index, platform::DisplayDevice* device) override {
    if (index >= displays.size()) return false;
    *device = displays[index];
    return true;
  }
};

}  // namespace platform::testing
