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
#include "platform/testing/faulty_file_system.h"
#include "platform/testing/scripted_http.h"
#include "platform/testing/temp_folder.h"

namespace logferry::test {

using platform::testing::FakeMachineInfo;
using platform::testing::FakeNetworkQueries;
using platform::testing::FakeRegistry;
using platform::testing::FakeSecurityCenter;
using platform::testing::ReadFile;
using platform::testing::TempFolder;

// One scripted fault of the file layer: a file name that cannot be opened, a fault in the
// writes or the close of every file opened for writing, or a directory that cannot be made.
struct ReportFileFaults {
  enum class WriteFault { kNone, kOneByteAtATime, kFailAfterBytes, kNothingWritten, kCloseFails };

  explicit ReportFileFaults(platform::testing::FaultyFileSystem& files) {
    using platform::testing::FileCall;
    using platform::testing::FileOp;
    using platform::testing::FileVia;
    files.Before([this](FileCall& call, platform::Error* error) {
      if (call.op == FileOp::kOpenFile && !refuse_open_of.empty() &&
          call.path.filename() == refuse_open_of) {
        return platform::Fail(error, platform::kErrorAccessDenied, "CreateFileW failed");
      }
      if (call.op == FileOp::kMakeDirectory && call.via == FileVia::kPath) {
        if (make_directory_error != 0) {
          return platform::Fail(error, make_directory_error, "CreateDirectoryW failed");
        }
        directories_made.push_back(call.path);
      }
      if (call.op != FileOp::kWrite || call.access == platform::FileAccess::kRead) return true;
      switch (write_fault) {
        case WriteFault::kOneByteAtATime:
          call.size = std::min<std::size_t>(call.size, 1);
          break;
        case WriteFault::kFailAfterBytes:  // the disk is full after so many bytes
          if (call.offset >= fail_after_bytes) {
            return platform::Fail(error, platform::kErrorDiskFull, "WriteFile failed");
          }
          call.size = std::min<std::size_t>(call.size, fail_after_bytes - call.offset);
          break;
        case WriteFault::kNothingWritten:
          call.size = 0;
          break;
        default:
          break;
      }
      return true;
    });
    files.After([this](FileCall& call, bool ok, platform::Error* error) {
      if (call.op == FileOp::kClose && call.access != platform::FileAccess::kRead &&
          write_fault == WriteFault::kCloseFails) {
        return platform::Fail(error, platform::kErrorDiskFull, "CloseHandle failed");
      }
      return ok;
    });
  }

  // Compared with the last part of the path only, so it applies in whatever folder the file lies;
  // empty means that no open is refused.
  std::string refuse_open_of;  // a file name whose opening fails with access denied
  WriteFault write_fault = WriteFault::kNone;
  std::size_t fail_after_bytes = 0;
  std::uint32_t make_directory_error = 0;  // not 0: MakeDirectory fails with it
  std::vector<std::filesystem::path> directories_made;
};

// The services of one test: fakes, the real file system with `faults`, and a clock at a fixed
// time.
struct FakeReportServices {
  FakeReportServices() { http.responses.emplace_back(); }  // the health probe's 200

  platform::testing::FaultyFileSystem files;
  ReportFileFaults faults{files};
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
  // Edits build on one another: a later `from` is searched in the text the earlier ones have
  // already changed. The text was passed by value, so the caller's copy is not altered.
  for (const auto& [from, to] : edits) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) return "<" + from + " not in the expected text>";
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace logferry::test
