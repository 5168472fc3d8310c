// Fakes of the services the reports query, scripted by the tests, and the shared test fixture.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logferry/reports/report_services.h"
#include "logferry/testing/report_members.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/file_system_wrapper.h"
#include "platform/testing/scripted_http.h"
#include "platform/testing/temp_folder.h"

namespace logferry::test {

using platform::testing::ReadFile;
using platform::testing::TempFolder;

class FakeMachine final : public platform::MachineInfo {
 public:
  platform::NativeSystemInfo native{platform::kProcessorArchitectureAmd64, 8};
  std::uint32_t memory_error = 0;  // not 0: the memory query fails with it
  platform::MemoryStatus memory{17179869184, 8589934592};
  std::uint32_t volume_error = 0;  // not 0: the volume query fails with it
  platform::VolumeSpace volume{512110190592, 123456789012};
  std::u16string locale = u"ja-JP";
  platform::TimeZoneSetting zone{u"Tokyo Standard Time", -540};
  std::uint64_t ticks = 86400000;
  std::map<int, std::int32_t> metrics{{platform::kMetricMonitorCount, 2},
                                      {platform::kMetricScreenWidth, 1920},
                                      {platform::kMetricScreenHeight, 1080}};
  std::vector<platform::DisplayDevice> displays;

  platform::NativeSystemInfo NativeSystem() override { return native; }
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
  std::int32_t SystemMetric(int index) override {
    const auto found = metrics.find(index);
    return found == metrics.end() ? 0 : found->second;
  }
  bool DisplayDeviceAt(std::uint32_t index, platform::DisplayDevice* device) override {
    if (index >= displays.size()) return false;
    *device = displays[index];
    return true;
  }
};

// Holds string values and an optional UBR under one key; enforces the buffer size like the
// registry does.
class FakeRegistry final : public platform::Registry {
 public:
  std::map<std::u16string, std::u16string> strings{
      {u"ProductName", u"Windows 10 Pro"},
      {u"EditionID", u"Professional"},
      {u"DisplayVersion", u"22H2"},
      {u"CurrentBuildNumber", u"19045"}};
  std::optional<std::uint32_t> ubr = 4291;
  std::vector<std::size_t> buffer_sizes;  // of every string read

  bool ReadLocalMachineString(std::u16string_view key_path, std::u16string_view value_name,
                              std::size_t buffer_bytes, std::u16string* value,
                              platform::Error* error) override {
    buffer_sizes.push_back(buffer_bytes);
    const auto found = strings.find(std::u16string(value_name));
    if (key_path != platform::kWindowsVersionKey || found == strings.end()) {
      return platform::Fail(error, platform::kErrorFileNotFound, "RegGetValueW failed");
    }
    if ((found->second.size() + 1) * 2 > buffer_bytes) {
      return platform::Fail(error, platform::kErrorMoreData, "RegGetValueW failed");
    }
    *value = found->second;
    return true;
  }
  bool ReadLocalMachineDword(std::u16string_view key_path, std::u16string_view value_name,
                             std::uint32_t* value, platform::Error* error) override {
    if (key_path != platform::kWindowsVersionKey || value_name != u"UBR" || !ubr) {
      return platform::Fail(error, platform::kErrorFileNotFound, "RegGetValueW failed");
    }
    *value = *ubr;
    return true;
  }
};

// Security Center with scripted results. Counts live lists and products, so a test can see that
// everything was released before COM was undone.
class FakeSecurityCenter final : public platform::SecurityCenter {
 public:
  struct Product {
    std::uint32_t item_result = platform::kComOk;
    std::uint32_t name_result = platform::kComOk;
    std::u16string name;
    std::uint32_t state_result = platform::kComOk;
    std::int32_t state = 0;
  };
  std::uint32_t initialize_com_result = platform::kComOk;
  std::uint32_t create_result = platform::kComOk;
  std::uint32_t list_initialize_result = platform::kComOk;
  std::uint32_t count_result = platform::kComOk;
  std::vector<Product> products;
  std::optional<std::int32_t> count_override;  // a count other than products.size()

  int uninitialize_calls = 0;
  int objects_alive_at_uninitialize = -1;
  std::uint32_t provider_asked = 0;
  int live_objects = 0;

  std::uint32_t InitializeCom() override { return initialize_com_result; }
  void UninitializeCom() override {
    ++uninitialize_calls;
    objects_alive_at_uninitialize = live_objects;
  }
  std::uint32_t CreateProductList(std::unique_ptr<platform::SecurityProductList>* list) override {
    if (platform::ComSucceeded(create_result)) *list = std::make_unique<List>(*this);
    return create_result;
  }

 private:
  class Item final : public platform::SecurityProduct {
   public:
    Item(FakeSecurityCenter& owner, const Product& product) : owner_(owner), product_(product) {
      ++owner_.live_objects;
    }
    ~Item() override { --owner_.live_objects; }
    std::uint32_t GetProductName(std::u16string* name) override {
      if (platform::ComSucceeded(product_.name_result)) *name = product_.name;
      return product_.name_result;
    }
    std::uint32_t GetProductState(std::int32_t* state) override {
      if (platform::ComSucceeded(product_.state_result)) *state = product_.state;
      return product_.state_result;
    }

   private:
    FakeSecurityCenter& owner_;
    Product product_;
  };

  class List final : public platform::SecurityProductList {
   public:
    explicit List(FakeSecurityCenter& owner) : owner_(owner) { ++owner_.live_objects; }
    ~List() override { --owner_.live_objects; }
    std::uint32_t Initialize(std::uint32_t provider) override {
      owner_.provider_asked = provider;
      return owner_.list_initialize_result;
    }
    std::uint32_t GetCount(std::int32_t* count) override {
      if (platform::ComSucceeded(owner_.count_result)) {
        *count = owner_.count_override.value_or(static_cast<std::int32_t>(owner_.products.size()));
      }
      return owner_.count_result;
    }
    std::uint32_t GetItem(std::uint32_t index,
                          std::unique_ptr<platform::SecurityProduct>* product) override {
      const Product& scripted = owner_.products.at(index);
      if (platform::ComSucceeded(scripted.item_result)) {
        *product = std::make_unique<Item>(owner_, scripted);
      }
      return scripted.item_result;
    }

   private:
    FakeSecurityCenter& owner_;
  };
};

// Adapters, proxy and lookup with scripted results. A lookup advances the machine's tick count by
// `lookup_ms`.
class FakeNetwork final : public platform::NetworkQueries {
 public:
  explicit FakeNetwork(FakeMachine& machine) : machine_(machine) {}

  std::vector<platform::NetworkAdapter> adapters;
  std::vector<std::uint32_t> adapter_results{0};  // one per call; the last one repeats
  std::size_t required_bytes = 0;                 // reported with kErrorBufferOverflow
  std::vector<std::size_t> adapter_buffer_sizes;  // asked for, per call

  std::uint32_t proxy_error = 0;  // not 0: the proxy query fails with it
  platform::ProxyConfigFlags proxy;

  std::int32_t startup_result = 0;
  std::int32_t lookup_result = 0;
  std::vector<int> families;
  std::uint64_t lookup_ms = 0;
  std::vector<std::u16string> hosts_looked_up;
  int stop_calls = 0;

  std::uint32_t QueryAdapters(std::size_t buffer_bytes,
                              std::vector<platform::NetworkAdapter>* list,
                              std::size_t* required) override {
    const std::size_t call = adapter_buffer_sizes.size();
    adapter_buffer_sizes.push_back(buffer_bytes);
    const std::uint32_t result = adapter_results[std::min(call, adapter_results.size() - 1)];
    if (result == platform::kErrorBufferOverflow) *required = required_bytes;
    if (result == 0) *list = adapters;
    return result;
  }
  bool QueryUserProxyConfig(platform::ProxyConfigFlags* flags, platform::Error* error) override {
    *flags = proxy;  // even on failure, so the report must not trust it then
    if (proxy_error != 0) {
      return platform::Fail(error, proxy_error, "WinHttpGetIEProxyConfigForCurrentUser failed");
    }
    return true;
  }
  std::int32_t StartSockets() override { return startup_result; }
  void StopSockets() override { ++stop_calls; }
  std::int32_t ResolveHost(std::u16string_view host, std::vector<int>* out) override {
    hosts_looked_up.emplace_back(host);
    machine_.ticks += lookup_ms;
    if (lookup_result == 0) *out = families;
    return lookup_result;
  }

 private:
  FakeMachine& machine_;
};

// The real file system with one scripted fault: a file name that cannot be opened, a fault in the
// writes or the close of every file opened for writing, or a directory that cannot be made.
class FaultyFiles final : public platform::testing::FileSystemWrapper {
 public:
  enum class WriteFault { kNone, kOneByteAtATime, kFailAfterBytes, kNothingWritten, kCloseFails };
  FaultyFiles() : FileSystemWrapper(platform::SystemFileSystem()) {}

  std::string refuse_open_of;  // a file name whose opening fails with access denied
  WriteFault write_fault = WriteFault::kNone;
  std::size_t fail_after_bytes = 0;
  std::uint32_t make_directory_error = 0;  // not 0: MakeDirectory fails with it
  std::vector<std::filesystem::path> directories_made;

  std::unique_ptr<platform::File> OpenFile(const std::filesystem::path& path,
                                           platform::FileAccess access,
                                           platform::FileDisposition disposition,
                                   const platform::FileOpenOptions& options,
                                           platform::Error* error) override {
    if (!refuse_open_of.empty() && path.filename() == refuse_open_of) {
      platform::Fail(error, platform::kErrorAccessDenied, "CreateFileW failed");
      return nullptr;
    }
    auto file = target().OpenFile(path, access, disposition, options, error);
    if (file == nullptr || access == platform::FileAccess::kRead) return file;
    return std::make_unique<FaultyFile>(std::move(file), *this);
  }
  bool MakeDirectory(const std::filesystem::path& path, platform::Error* error) override {
    if (make_directory_error != 0) {
      return platform::Fail(error, make_directory_error, "CreateDirectoryW failed");
    }
    directories_made.push_back(path);
    return target().MakeDirectory(path, error);
  }

 private:
  class FaultyFile final : public platform::testing::FileWrapper {
   public:
    FaultyFile(std::unique_ptr<platform::File> file, FaultyFiles& owner)
        : FileWrapper(std::move(file)), owner_(owner) {}
    bool Write(std::span<const std::uint8_t> data, std::size_t* written,
               platform::Error* error) override {
      switch (owner_.write_fault) {
        case WriteFault::kOneByteAtATime:
          data = data.first(std::min<std::size_t>(1, data.size()));
          break;
        case WriteFault::kFailAfterBytes:
          if (total_ + data.size() > owner_.fail_after_bytes) {
            data = data.first(owner_.fail_after_bytes - total_);
            std::size_t part = 0;
            if (!data.empty() && !target().Write(data, &part, error)) return false;
            total_ += part;
            *written = 0;
            return platform::Fail(error, platform::kErrorDiskFull, "WriteFile failed");
          }
          break;
        case WriteFault::kNothingWritten:
          *written = 0;
          return true;
        default:
          break;
      }
      const bool ok = target().Write(data, written, error);
      total_ += *written;
      return ok;
    }
    bool Close(platform::Error* error) override {
      const bool closed = target().Close(error);
      if (owner_.write_fault == WriteFault::kCloseFails) {
        return platform::Fail(error, platform::kErrorDiskFull, "CloseHandle failed");
      }
      return closed;
    }

   private:
    FaultyFiles& owner_;
    std::size_t total_ = 0;
  };
};

// The services of one test: fakes, the real file system behind FaultyFiles and a clock at a fixed
// time.
struct FakeReportServices {
  FakeReportServices() { http.responses.emplace_back(); }  // the health probe's 200

  FaultyFiles files;
  platform::testing::FakeClock clock{1717000000123};
  FakeMachine machine;
  FakeRegistry registry;
  FakeSecurityCenter security_center;
  FakeNetwork network{machine};
  platform::testing::ScriptedHttp http;
  ReportServices services{files, clock, machine, registry, security_center, network, http};
};

// `text` with the first occurrence of each `from` replaced by its `to`, in order. A `from` that
// does not occur gives a text that names it, so the comparison fails and shows why.
inline std::string Replaced(std::string text,
                            const std::vector<std::pair<std::string, std::string>>& edits) {
  for (const auto& [from, to] : edits) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) return "<" + from + " not in the expected text>";
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace logferry::test
