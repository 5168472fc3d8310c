// Test helpers for the stage, upload and worker tests: a temporary program folder and every
// service the worker uses, with fakes where the test scripts the outcome.
#pragma once

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "logferry/app/worker.h"
#include "logferry/package/package.h"
#include "logferry/reports/report_test_support.h"
#include "platform/testing/fake_guids.h"
#include "platform/testing/fake_process.h"
#include "platform/testing/faulty_file_system.h"
#include "platform/testing/recording_status_window.h"
#include "platform/testing/scripted_http.h"
#include "platform/testing/temp_folder.h"
#include "platform/text.h"

#include <gtest/gtest.h>

namespace logferry::test {

using platform::testing::FakeGuids;
using platform::testing::WriteFile;

// Scripted faults of the file layer, and a hook that runs before every call that changes it (in
// a held folder as well as by path).
struct WorkerFaults {
  explicit WorkerFaults(platform::testing::FaultyFileSystem& files) {
    using platform::testing::FileCall;
    using platform::testing::FileOp;
    using platform::testing::FileVia;
    files.Before([this](FileCall& call, platform::Error* error) {
      if (call.via == FileVia::kFile) return true;
      switch (call.op) {
        case FileOp::kOpenFile:
          if (!platform::testing::Changes(call.access)) return true;
          Changing();
          return !NameEndsWith(call.path, refuse_write_of) || Refused(error);
        case FileOp::kRemoveFile:
          Changing();
          return !NameEndsWith(call.path, refuse_remove_of) || Refused(error);
        case FileOp::kMakeDirectory:
          Changing();
          return make_directory_error == 0 ||
                 platform::Fail(error, make_directory_error, "CreateDirectoryW failed");
        case FileOp::kRemoveDirectory:
          Changing();
          return true;
        case FileOp::kRename:
          Changing();
          if (busy_renames > 0) {
            --busy_renames;
            return platform::Fail(error, platform::kErrorSharingViolation, "in use (scripted)");
          }
          return !refuse_rename || Refused(error);
        case FileOp::kList:
          if (throw_on_list) throw std::bad_alloc();
          return true;
        default:
          return true;
      }
    });
    files.After([this](FileCall& call, bool ok, platform::Error*) {
      if (call.op == FileOp::kGetInfo && call.via == FileVia::kInFolder && after_entry_info) {
        after_entry_info();
      }
      return ok;
    });
  }

  std::function<void()> before_change;
  std::function<void()> after_entry_info;  // runs after each Directory::GetEntryInfo
  // Opening for writing fails (access denied) for a file whose name ends with this text.
  std::u16string refuse_write_of;
  // Removing fails (access denied) for a file whose name ends with this text.
  std::u16string refuse_remove_of;
  bool refuse_rename = false;
  int busy_renames = 0;  // so many renames fail with a sharing violation, as an open file makes
  std::uint32_t make_directory_error = 0;  // not 0: MakeDirectory fails with it
  bool throw_on_list = false;              // listing throws std::bad_alloc

 private:
  void Changing() {
    if (before_change) before_change();
  }
  static bool NameEndsWith(const std::filesystem::path& path, std::u16string_view ending) {
    return !ending.empty() &&
           platform::PathToUtf16(path.filename()).value_or(u"").ends_with(ending);
  }
  static bool Refused(platform::Error* error) {
    return platform::Fail(error, platform::kErrorAccessDenied, "access denied (scripted)");
  }
};

// A program folder with TRL and the services of one worker run. The clock stands at
// 2024-05-29 16:26:40.123 UTC, in UTC.
struct WorkerFixture {
  TempFolder folder;
  std::filesystem::path program = folder.path();
  std::filesystem::path trl = program / "TRL";
  std::filesystem::path uploads = program / "TEMP" / "LogUpload";
  platform::testing::FaultyFileSystem files;
  WorkerFaults faults{files};
  FakeReportServices reports;  // its HTTP client answers the reports' health probe
  FakeGuids guids;
  platform::testing::ScriptedHttp http;  // the uploads
  platform::testing::FakeProcessServices process;
  platform::testing::RecordingStatusWindow window;
  BusyFlag busy{true};
  WorkerStatus status{window, busy};
  WorkerServices services{
      process,
      StageServices{PackageServices{files, platform::SystemHashProvider(),
                                    platform::SystemCompression(), reports.clock},
                    ReportServices{files, reports.clock, reports.machine, reports.registry,
                                   reports.security_center, reports.network, reports.http},
                    guids, u"logs.example.invalid", 8443},
      UploadServices{files, http, u"logs.example.invalid", 8443, "from the test"}};

  WorkerFixture() {
    std::filesystem::create_directories(trl);
    // Only the path is set; no file is created there.
    process.module_path = program / "Logferry";
  }

  void PutLog(const std::filesystem::path& relative, std::string_view content) {
    // `relative` may contain subfolders, and writing the file needs them to exist.
    std::filesystem::create_directories((trl / relative).parent_path());
    WriteFile(trl / relative, content);
  }

  // A pending package as an earlier run left it (the bytes need not be a valid package: the
  // sending step does not look inside).
  std::filesystem::path PutPending(std::string_view name, std::string_view manifest,
                                   std::size_t size = 100) {
    std::filesystem::create_directories(uploads);
    const std::filesystem::path package = uploads / name;
    WriteFile(package, std::string(size, 'P'));
    WriteFile(manifest_path_of(package), manifest);
    return package;
  }

  // The upload folder held open, as the worker holds it.
  std::unique_ptr<platform::Directory> UploadFolder() {
    std::filesystem::create_directories(uploads);
    platform::Error error;
    // Opened through `files`, so the scripted faults also reach whatever is done through this
    // folder.
    std::unique_ptr<platform::Directory> opened = files.OpenDirectory(uploads, &error);
    EXPECT_NE(opened, nullptr) << error.text;
    return opened;
  }

  // The names in the upload folder, sorted.
  std::vector<std::string> UploadFolderNames() const {
    std::vector<std::string> names;
    std::error_code ignored;
    // With the error code given, a missing folder yields an empty list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(uploads, ignored)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting makes the result comparable with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The texts shown, as UTF-8.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const std::u16string& text : window.texts) {
      texts.push_back(platform::Utf16ToUtf8(text).value_or("<invalid>"));
    }
    return texts;
  }
};

// The entries of a package that verifies: archive path -> original bytes, in file order.
inline std::vector<std::pair<std::string, std::string>> PackageEntries(
    const std::filesystem::path& package) {
  std::vector<std::pair<std::string, std::string>> entries;
  platform::testing::FakeClock clock;
  PackageServices services{platform::SystemFileSystem(), platform::SystemHashProvider(),
                           platform::SystemCompression(), clock};
  PackageInfo info;
  const bool verified = read_package(
      services, package, &info,
      [&entries](const PackageEntryInfo& entry, std::span<const std::uint8_t> original) {
        entries.emplace_back(platform::Utf16ToUtf8(entry.archive_path).value_or("<invalid>"),
                             std::string(original.begin(), original.end()));
        return true;
      });
  if (!verified) entries.clear();
  return entries;
}

}  // namespace logferry::test
