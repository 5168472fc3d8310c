#include "bootrelay/update/update_step.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "bootrelay/log/log_events.h"
#include "bootrelay/update/download.h"
#include "bootrelay/update/release_state.h"
#include "platform/text.h"

namespace bootrelay {
namespace {

constexpr std::string_view kHeaderRemoteName = "updHeader.dat";
constexpr std::string_view kFilesRemoteName = "updFiles.dat";
constexpr const char* kHeaderLocalName = "updHeader_Main.dat";
constexpr const char* kFilesLocalName = "updFiles_Main.dat";
constexpr std::string_view kSignatureRemoteName = "updHeader.dat.sig";
constexpr const char* kSignatureLocalName = "updHeader_Main.dat.sig";
constexpr std::size_t kMaxSignatureBytes = 4 * 1024;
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

// Why a signature file was refused, in English.
std::string RefusalText(const SignatureVerdict& verdict) {
  const std::string code = std::to_string(verdict.code);
  switch (verdict.refusal) {
    case SignatureRefusal::kNone:
      break;
    case SignatureRefusal::kMalformed:
      return "the signature file is not in minisign's form (check " + code + ")";
    case SignatureRefusal::kUntrustedKey:
      return "signed with a key that is not trusted (key id " + KeyIdText(verdict.code) + ")";
    case SignatureRefusal::kBadSignature:
      return verdict.code == 1 ? "the header list's signature does not verify"
                               : "the trusted comment's signature does not verify";
    case SignatureRefusal::kBadComment:
      return "the trusted comment is not a release's (field " + code + ")";
    case SignatureRefusal::kOtherToken:
      return "signed for another release token";
    case SignatureRefusal::kRollback:
      return "release counter " + code + " is older than a release accepted before";
    case SignatureRefusal::kExpired:
      return "the signature expired at " + code + " (Unix time); check the PC's clock";
  }
  return "refused";
}

// The program folder, where the state of the release accepted is kept; null with the reason in
// `error` when it could not be opened (the state's read and write then fail with it).
struct StateFolder {
  std::unique_ptr<platform::Directory> folder;
  platform::Error error;
};

// The state beside the program once the release is accepted, and whether it differs from the
// state read there.
struct AcceptedRelease {
  std::optional<SignedReleaseState> state;
  bool changed = false;
};

// The signature of the header list `header`, fetched and verified against the state read from
// `where`. False with `context.failure` and its event.
bool VerifySignedHeader(UpdateContext& context, UpdateClass& update_class, HttpSession& session,
                        std::string_view token, std::string_view header, StateFolder& where,
                        AcceptedRelease* accepted) {
  LogEvent(kLevelInfo, kVerifyListSignatureEvents, 1);
  DownloadResult download;
  std::string signature;
  if (!DownloadFile(update_class, session, token, context.temp_directory / kSignatureLocalName,
                    nullptr, kSignatureRemoteName, &download, &signature, kMaxSignatureBytes)) {
    LogEvent(kLevelError, kVerifyListSignatureEvents, 2, download.status);
    return StepFailed(context, "downloading " + std::string(kSignatureRemoteName), download.error);
  }

  // A state that cannot be read counts as none: the build's minimum is the floor.
  std::optional<SignedReleaseState> state;
  platform::Error error = where.error;
  if (where.folder == nullptr ||
      !ReadReleaseState(*where.folder, context.trust.state_name, &state, &error)) {
    LogEvent(kLevelError, kVerifyListSignatureEvents, 10, error.code);
    state.reset();
  }

  SignatureContext check{context.trust.keys, token, context.trust.minimum_counter, state,
                         static_cast<std::int64_t>(context.trust.clock->UnixMs() / 1000)};
  const SignatureVerdict verdict = VerifyListSignature(header, signature, check);
  if (verdict.refusal != SignatureRefusal::kNone) {
    LogEvent(kLevelError, kVerifyListSignatureEvents, static_cast<std::uint32_t>(verdict.refusal),
             verdict.code);
    context.failure =
        "the signature of " + std::string(kHeaderRemoteName) + ": " + RefusalText(verdict);
    return false;
  }
  LogEvent(kLevelInfo, kVerifyListSignatureEvents, 12,
           static_cast<std::int64_t>(verdict.release.counter));

  // The newest signing time seen under the key stays, so a clock set back cannot revive an
  // expired signature.
  SignedReleaseState next{verdict.release.key_id, verdict.release.counter,
                          verdict.release.signed_at, verdict.release.header_digest};
  if (state && state->key_id == next.key_id) {
    next.signed_at = std::max(next.signed_at, state->signed_at);
  }
  accepted->changed = !state || FormatReleaseState(*state) != FormatReleaseState(next);
  accepted->state = next;
  return true;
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
  const auto receive = [&](List& list) {
    DownloadResult download;
    return DownloadFile(update_class, session, first.body, list.local, nullptr, list.remote,
                        &download, &list.bytes, list.limit) ||
           StepFailed(context, "downloading " + std::string(list.remote), download.error);
  };
  const bool signed_release = !context.trust.keys.empty();
  StateFolder where;
  if (signed_release) {
    where.folder = context.files.file_system.OpenDirectory(context.program_directory, &where.error);
  }
  AcceptedRelease accepted;
  if (!receive(lists_received[0])) return false;
  // Nothing more is asked for before the header list's signature holds.
  if (signed_release && !VerifySignedHeader(context, update_class, session, first.body,
                                            lists_received[0].bytes, where, &accepted)) {
    return false;
  }
  if (!receive(lists_received[1])) return false;

  UpdateLists lists;
  if (!ParseUpdateLists(context.files, lists_received[0].bytes, lists_received[1].bytes, &lists)) {
    return StepFailed(context, "the update lists", lists.error);
  }
  const FileEntry* entry = SelectSecondStageEntry(lists);
  if (entry == nullptr) {
    return StepFailed(context, "the update lists",
                      u"no single Relaymain.exe entry with a SHA-256 hash");
  }

  // The release is accepted from here on: its state is kept before anything is replaced, so a
  // release that installs is never older than the floor the next run reads.
  if (accepted.changed) {
    platform::Error error = where.error;
    if (where.folder == nullptr ||
        !WriteReleaseState(*where.folder, context.trust.state_name, *accepted.state, &error)) {
      LogEvent(kLevelError, kVerifyListSignatureEvents, 11, error.code);
      return StepFailed(context, "keeping the release's state",
                        platform::Utf8ToUtf16(platform::ErrorReason(error)).value_or(u""));
    }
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
    DownloadResult download;
    if (!DownloadFile(update_class, session, first.body, check.local_path, entry, remote_name,
                      &download)) {
      return StepFailed(context, "downloading " + remote_name, download.error);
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
