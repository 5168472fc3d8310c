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

// Sets `context.failure` to "<what>: <reason>" and returns false.
bool StepFailed(UpdateContext& context, std::string_view what, std::u16string_view reason) {
  context.failure = std::string(what);
  const std::string reason8 = platform::Utf16ToUtf8(reason).value_or("");
  if (!reason8.empty()) context.failure += ": " + reason8;
  return false;
}

bool RunUpdateStepInSession(UpdateContext& context, UpdateClass& update_class,
                            HttpSession& session) {
  if (!OpenSession(context.http_client, context.session, &session)) {
    return StepFailed(context, "opening the session", session.error);
  }

  StatusReply first;
  if (!QueryStatus(&update_class, session, kStatusName, &first)) {
    return StepFailed(context, "the status query", first.error);
  }
  if (first.body.empty()) return StepFailed(context, "the status query", u"empty status token");

  // Both lists are written to TEMP for whoever reads them there, and decided from the bytes that
  // arrived: every user can write TEMP, and a list rewritten there after its download must not
  // choose what this elevated process installs.
  struct List {
    std::filesystem::path local;
    std::string_view remote;
    std::size_t limit;
    std::string bytes;
  };
  List lists_received[] = {
      {context.temp_directory / kHeaderLocalName, kHeaderRemoteName, kMaxHeaderListBytes, {}},
      {context.temp_directory / kFilesLocalName, kFilesRemoteName, kMaxFilesListBytes, {}}};
  std::u16string error;
  for (List& list : lists_received) {
    if (!DownloadFile(update_class, session, first.body, list.local, nullptr, list.remote, &error,
                      &list.bytes, list.limit)) {
      return StepFailed(context, "downloading " + std::string(list.remote), error);
    }
  }

  UpdateLists lists;
  if (!ParseUpdateLists(context.files, lists_received[0].bytes, lists_received[1].bytes, &lists)) {
    return StepFailed(context, "the update lists", lists.error);
  }
  const FileEntry* entry = SelectSecondStageEntry(lists);
  if (entry == nullptr) {
    return StepFailed(context, "the update lists",
                      u"no single Relaymain.exe entry with a SHA-256 hash");
  }

  LocalFileCheck check;
  check.local_path = context.program_directory / kSecondStageName;
  check.expected_size = entry->size;
  check.expected_time = entry->time;
  check.expected_hash = entry->hash;
  check.verify_hash = true;
  std::uint32_t outcome = kOutcomeAlreadyCurrent;
  if (NeedsUpdate(context.files, check)) {
    const std::string remote_name = std::string(kProgramFilesPrefix) + entry->path;
    if (!DownloadFile(update_class, session, first.body, check.local_path, entry, remote_name,
                      &error)) {
      return StepFailed(context, "downloading " + remote_name, error);
    }
    outcome = kOutcomeDownloaded;
  }
  LogEvent(kLevelInfo, kUpdateSequenceEvents, outcome);

  StatusReply second;
  if (!QueryStatus(&update_class, session, kStatusName, &second)) {
    return StepFailed(context, "the second status query", second.error);
  }
  if (second.body != first.body) {
    return StepFailed(context, "the second status query",
                      u"the release changed during the update; the next start takes the new one");
  }
  return true;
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
  if (!context.files.file_system.MarkExecutable(path, &error) ||
      !context.process.StartProcess(path, context.program_directory, nullptr, &error)) {
    context.failure = "starting " + platform::PathToDisplayText(path) + ": " +
                      platform::ErrorReason(error);
    return false;
  }
  return true;
}

}  // namespace bootrelay
