#include "bootrelay/update/update_step.h"

#include "bootrelay/log/log_events.h"
#include "bootrelay/update/download.h"
#include "platform/text.h"

namespace bootrelay {
namespace {

constexpr std::string_view kHeaderRemoteName = "updHeader.dat";
constexpr std::string_view kFilesRemoteName = "updFiles.dat";
constexpr const char* kHeaderLocalName = "updHeader_Main.dat";
constexpr const char* kFilesLocalName = "updFiles_Main.dat";
constexpr std::string_view kProgramFilesPrefix = "data/";

constexpr std::uint32_t kOutcomeDownloaded = 2;
constexpr std::uint32_t kOutcomeAlreadyCurrent = 3;

bool IsSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool RunUpdateStepInSession(UpdateContext& context, UpdateClass& update_class,
                            HttpSession& session) {
  if (!OpenSession(context.http_client, context.session, &session)) return false;

  StatusReply first;
  if (!QueryStatus(&update_class, session, kStatusName, &first) || first.body.empty()) {
    return false;
  }

  const std::filesystem::path header_path = context.temp_directory / kHeaderLocalName;
  const std::filesystem::path files_path = context.temp_directory / kFilesLocalName;
  if (!DownloadFile(update_class, session, first.body, header_path, nullptr, kHeaderRemoteName) ||
      !DownloadFile(update_class, session, first.body, files_path, nullptr, kFilesRemoteName)) {
    return false;
  }

  UpdateLists lists;
  if (!ParseUpdateLists(context.files, header_path, files_path, &lists)) return false;
  const FileEntry* entry = SelectSecondStageEntry(lists);
  if (entry == nullptr) return false;

  LocalFileCheck check;
  check.local_path = context.program_directory / kSecondStageName;
  check.expected_size = entry->size;
  check.expected_time = entry->time;
  check.expected_hash = entry->hash;
  check.verify_hash = true;
  std::uint32_t outcome = kOutcomeAlreadyCurrent;
  if (NeedsUpdate(context.files, check)) {
    const std::string remote_name = std::string(kProgramFilesPrefix) + entry->path;
    if (!DownloadFile(update_class, session, first.body, check.local_path, entry, remote_name)) {
      return false;
    }
    outcome = kOutcomeDownloaded;
  }
  LogEvent(kLevelInfo, kUpdateSequenceEvents, outcome);

  StatusReply second;
  return QueryStatus(&update_class, session, kStatusName, &second) && second.body == first.body;
}

}  // namespace

const FileEntry* SelectSecondStageEntry(const UpdateLists& lists) {
  const FileEntry* found = nullptr;
  for (const FileEntry& entry : lists.entries) {
    if (!platform::EqualsIgnoringAsciiCase(entry.path, kSecondStageName)) continue;
    if (found != nullptr) return nullptr;  // the list must name the second stage exactly once
    found = &entry;
  }
  if (found == nullptr || !IsSha256Hex(found->hash)) return nullptr;
  return found;
}

bool RunUpdateStep(UpdateContext& context) {
  UpdateClass update_class(context.files);
  HttpSession session;
  const bool updated = RunUpdateStepInSession(context, update_class, session);
  CloseSession(&session);
  return updated;
}

bool LaunchRelaymain(UpdateContext& context) {
  const std::filesystem::path path = context.program_directory / kSecondStageName;
  platform::Error error;
  // Windows runs any program file; POSIX needs the execute bit, which a download does not set.
  if (!context.files.file_system.MarkExecutable(path, &error)) return false;
  return context.process.StartProcess(path, context.program_directory, nullptr, &error);
}

}  // namespace bootrelay
