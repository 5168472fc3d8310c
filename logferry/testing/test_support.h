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
#include "platform/testing/file_system_wrapper.h"
#include "platform/testing/recording_status_window.h"
#include "platform/testing/scripted_http.h"
#include "platform/testing/temp_folder.h"
#include "platform/text.h"

#include <gtest/gtest.h>

namespace logferry::test {

using platform::testing::FakeGuids;
using platform::testing::WriteFile;

// The real file system with scripted faults, and a hook that runs before every call that
// changes it; the folders it opens carry the same faults into their own calls.
class WorkerFiles : public platform::testing::FileSystemWrapper {
 public:
  WorkerFiles() : FileSystemWrapper(platform::SystemFileSystem()) {}
  std::function<void()> before_change;
  std::function<void()> after_entry_info;  // runs after each Directory::GetEntryInfo
  // Opening for writing fails (access denied) for a file whose name ends with this text.
  std::u16string refuse_write_of;
  // Removing fails (access denied) for a file whose name ends with this text.
  std::u16string refuse_remove_of;
  bool refuse_rename = false;
  int busy_renames = 0;  // so many renames fail with a sharing violation, as an open file makes
  std::uint32_t make_directory_error = 0;  // not 0: MakeDirectory fails with it
  bool throw_on_list = false;              // ListDirectory throws std::bad_alloc

  std::unique_ptr<platform::File> OpenFile(const std::filesystem::path& path,
                                           platform::FileAccess access,
                                           platform::FileDisposition disposition,
                                           const platform::FileOpenOptions& options,
                                           platform::Error* error) override {
    if (!AllowOpen(path, access, error)) return nullptr;
    return target().OpenFile(path, access, disposition, options, error);
  }
  std::unique_ptr<platform::Directory> OpenDirectory(const std::filesystem::path& path,
                                                     platform::Error* error) override {
    return Wrapped(target().OpenDirectory(path, error));
  }
  bool RemoveFile(const std::filesystem::path& path, platform::Error* error) override {
    return AllowRemove(path, error) && target().RemoveFile(path, error);
  }
  bool MakeDirectory(const std::filesystem::path& path, platform::Error* error) override {
    return AllowMakeDirectory(error) && target().MakeDirectory(path, error);
  }
  bool RemoveEmptyDirectory(const std::filesystem::path& path, platform::Error* error) override {
    Changing();
    return target().RemoveEmptyDirectory(path, error);
  }
  bool RenameFile(const std::filesystem::path& from, const std::filesystem::path& to,
                  bool replace_existing, platform::Error* error) override {
    return AllowRename(error) && target().RenameFile(from, to, replace_existing, error);
  }
  bool ListDirectory(const std::filesystem::path& folder,
                     std::vector<platform::DirectoryEntry>* entries,
                     platform::Error* error) override {
    if (throw_on_list) throw std::bad_alloc();
    return target().ListDirectory(folder, entries, error);
  }

 private:
  class Folder final : public platform::testing::DirectoryWrapper {
   public:
    Folder(std::unique_ptr<platform::Directory> folder, WorkerFiles& owner)
        : DirectoryWrapper(std::move(folder)), owner_(owner) {}

    bool List(std::vector<platform::DirectoryEntry>* entries, platform::Error* error) override {
      if (owner_.throw_on_list) throw std::bad_alloc();
      return target().List(entries, error);
    }
    bool GetEntryInfo(const std::filesystem::path& name, platform::FileInfo* info,
                      platform::Error* error) override {
      const bool ok = target().GetEntryInfo(name, info, error);
      if (owner_.after_entry_info) owner_.after_entry_info();
      return ok;
    }
    std::unique_ptr<platform::File> OpenFile(const std::filesystem::path& name,
                                             platform::FileAccess access,
                                             platform::FileDisposition disposition,
                                             const platform::FileOpenOptions& options,
                                             platform::Error* error) override {
      if (!owner_.AllowOpen(name, access, error)) return nullptr;
      return target().OpenFile(name, access, disposition, options, error);
    }
    std::unique_ptr<platform::Directory> OpenDirectory(const std::filesystem::path& name,
                                                       platform::Error* error) override {
      return owner_.Wrapped(target().OpenDirectory(name, error));
    }
    bool RemoveFile(const std::filesystem::path& name, platform::Error* error) override {
      return owner_.AllowRemove(name, error) && target().RemoveFile(name, error);
    }
    bool RemoveUnchangedFile(const std::filesystem::path& name, std::uint64_t size,
                             platform::FileTime last_write_time, platform::Error* error) override {
      return owner_.AllowRemove(name, error) &&
             target().RemoveUnchangedFile(name, size, last_write_time, error);
    }
    bool MakeDirectory(const std::filesystem::path& name, platform::Error* error) override {
      return owner_.AllowMakeDirectory(error) && target().MakeDirectory(name, error);
    }
    bool RemoveEmptyDirectory(const std::filesystem::path& name, platform::Error* error) override {
      owner_.Changing();
      return target().RemoveEmptyDirectory(name, error);
    }
    bool RenameFile(const std::filesystem::path& name, platform::Directory& to,
                    const std::filesystem::path& to_name, platform::Error* error) override {
      return owner_.AllowRename(error) && DirectoryWrapper::RenameFile(name, to, to_name, error);
    }

   private:
    WorkerFiles& owner_;
  };

  std::unique_ptr<platform::Directory> Wrapped(std::unique_ptr<platform::Directory> folder) {
    if (folder == nullptr) return folder;
    return std::make_unique<Folder>(std::move(folder), *this);
  }
  bool AllowOpen(const std::filesystem::path& path, platform::FileAccess access,
                 platform::Error* error) {
    if (access == platform::FileAccess::kRead || access == platform::FileAccess::kAttributes ||
        access == platform::FileAccess::kReadAttributes) {
      return true;
    }
    Changing();
    return !NameEndsWith(path, refuse_write_of) || Refused(error);
  }
  bool AllowRemove(const std::filesystem::path& path, platform::Error* error) {
    Changing();
    return !NameEndsWith(path, refuse_remove_of) || Refused(error);
  }
  bool AllowMakeDirectory(platform::Error* error) {
    Changing();
    return make_directory_error == 0 ||
           platform::Fail(error, make_directory_error, "CreateDirectoryW failed");
  }
  bool AllowRename(platform::Error* error) {
    Changing();
    if (busy_renames > 0) {
      --busy_renames;
      return platform::Fail(error, platform::kErrorSharingViolation, "in use (scripted)");
    }
    return !refuse_rename || Refused(error);
  }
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
  WorkerFiles files;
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
    process.module_path = program / "Logferry";
  }

  void PutLog(const std::filesystem::path& relative, std::string_view content) {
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
    std::unique_ptr<platform::Directory> opened = files.OpenDirectory(uploads, &error);
    EXPECT_NE(opened, nullptr) << error.text;
    return opened;
  }

  // The names in the upload folder, sorted.
  std::vector<std::string> UploadFolderNames() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(uploads, ignored)) {
      names.push_back(entry.path().filename().string());
    }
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
