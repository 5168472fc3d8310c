// The shared fixture of the reports' tests: the fakes of the services they query
// (platform/testing), a file system with one scripted fault, and helpers for the expected texts.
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
#include "platform/testing/fake_machine_info.h"
#include "platform/testing/fake_network_info.h"
#include "platform/testing/fake_registry.h"
#include "platform/testing/fake_security_center.h"
#include "platform/testing/file_system_wrapper.h"
#include "platform/testing/scripted_http.h"
#include "platform/testing/temp_folder.h"

namespace logferry::test {

using platform::testing::FakeMachineInfo;
using platform::testing::FakeNetworkQueries;
using platform::testing::FakeRegistry;
using platform::testing::FakeSecurityCenter;
using platform::testing::ReadFile;
using platform::testing::TempFolder;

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
  FakeMachineInfo machine;
  FakeRegistry registry;
  FakeSecurityCenter security_center;
  FakeNetworkQueries network{machine};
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
