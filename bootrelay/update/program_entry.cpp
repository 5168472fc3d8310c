#include "bootrelay/update/program_entry.h"

#include "bootrelay/environment/environment.h"
#include "bootrelay/log/log_events.h"
#include "bootrelay/update/update_step.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace bootrelay {
namespace {

// How taking or probing a lock went. Only kHeld means that another instance runs; kFailed (the
// lock could not be used at all) is a failure of the run.
enum class LockState { kFree, kHeld, kFailed };

// The single-instance lock, acquired before the log opens and released after it closed. It is
// two locks: the install lock, a file beside the executable in the program folder that only
// administrators can write, so no ordinary user can take it or put anything in its way; and the
// machine-wide named lock that Relaymain knows. When another user took the named lock's name
// first (a mutex no administrator made, another kind of object, on POSIX another user's file),
// the run goes on under the install lock alone and says so once the log is open.
class SingleInstanceLock {
 public:
  explicit SingleInstanceLock(platform::ProcessServices& process) : process_(process) {}
  ~SingleInstanceLock() { Release(); }
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // kFree when this run now holds the lock; with kFailed, `*error` says why.
  [[nodiscard]] LockState Acquire(platform::Error* error) {
    LogEvent(kLevelInfo, kSingleInstanceEvents, 1);
    Release();
    std::filesystem::path lock_file;
    if (!process_.GetModulePath(&lock_file, error)) return LockState::kFailed;
    lock_file += ".lock";
    // A program folder that the lock file cannot be made in (read-only, say) cannot be updated
    // either: the run goes on under the named lock alone and fails where it would have.
    install_lock_ = process_.CreateFileLock(lock_file, error);
    if (!install_lock_ && error->code == platform::kErrorAlreadyExists) return Held();
    named_lock_ = process_.CreateNamedLock(kSingleInstanceLockName, error);
    if (named_lock_) return LockState::kFree;
    const bool squatted =
        error->code == platform::kErrorAccessDenied || error->code == platform::kErrorInvalidHandle;
    if (squatted && install_lock_) {
      squat_code_ = error->code;
      return LockState::kFree;
    }
    install_lock_.reset();
    return error->code == platform::kErrorAlreadyExists ? Held() : LockState::kFailed;
  }

  // The error code of the named lock's failure when its name was someone else's, else 0.
  [[nodiscard]] std::uint32_t squat_code() const { return squat_code_; }

  void Release() {
    LogEvent(kLevelInfo, kProgramEndEvents, 1);
    named_lock_.reset();
    install_lock_.reset();
    squat_code_ = 0;
  }

 private:
  LockState Held() {
    LogEvent(kLevelError, kSingleInstanceEvents, 2, process_.LastError());
    return LockState::kHeld;
  }

  platform::ProcessServices& process_;
  std::unique_ptr<platform::NamedLock> install_lock_;
  std::unique_ptr<platform::NamedLock> named_lock_;
  std::uint32_t squat_code_ = 0;
};

LockState ProbeSecondStage(platform::ProcessServices& process, platform::Error* error) {
  bool exists = false;
  if (!process.NamedLockExists(kSecondStageLockName, &exists, error)) return LockState::kFailed;
  return exists ? LockState::kHeld : LockState::kFree;
}

std::string LockFailure(std::string_view what, std::u16string_view name,
                        const platform::Error& error) {
  // The platform's whole text: on POSIX it names the lock file.
  return std::string(what) + " " + platform::Utf16ToUtf8(name).value_or("") + ": " + error.text;
}

// The message box, then the English reason for a terminal (only POSIX shows the reason).
void ShowFailure(ProgramServices& services, std::u16string_view message,
                 const std::string& detail) {
  services.user_interface.ShowErrorMessage(kMessageCaption, message);
  if (!detail.empty()) services.user_interface.ShowErrorDetail(detail);
}

// The keys of BOOTRELAY_UPDATE_KEYS, the build's: minisign public keys separated by ','.
std::vector<std::string> BuildUpdateKeys() {
  std::vector<std::string> keys;
  std::string_view text = BOOTRELAY_UPDATE_KEYS;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    keys.emplace_back(text.substr(0, comma));
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
  }
  return keys;
}

// The release trust of this run: the settings file's keys, else the build's; none for a build
// and settings without keys. False with `*detail` for a key that is not one.
bool TrustOf(const platform::ProgramSettings& settings, ReleaseTrust* trust, std::string* detail) {
  const std::vector<std::string> texts =
      settings.update_keys.empty() ? BuildUpdateKeys() : settings.update_keys;
  for (const std::string& text : texts) {
    const std::optional<UpdateKey> key = ParseUpdateKey(text);
    if (!key) {
      *detail = "update key \"" + text + "\" is not a minisign public key";
      return false;
    }
    trust->keys.push_back(*key);
  }
  trust->minimum_counter = BOOTRELAY_UPDATE_MIN_COUNTER;
  trust->state_name = CurrentProgramPaths().executable.stem();
  trust->state_name += ".updstate";
  trust->clock = &platform::SystemClock();
  return true;
}

// False on failure, with the English reason in `*detail`.
bool UpdateAndLaunch(ProgramServices& services, std::string* detail) {
  platform::ProgramSettings settings;
  platform::Error settings_error;
  if (!platform::LoadProgramSettings(services.file_system, CurrentProgramPaths().executable,
                                     &settings, &settings_error)) {
    LogEvent(kLevelError, kUpdateSequenceEvents, 7, settings_error.code);  // settings refused
    *detail = "settings file " + settings_error.text;
    return false;
  }
  platform::HttpClientOptions options;
  options.extra_ca_file = settings.extra_ca_file;
  ReleaseTrust trust;
  if (!TrustOf(settings, &trust, detail)) {
    LogEvent(kLevelError, kUpdateSequenceEvents, 7, platform::kErrorInvalidData);
    return false;
  }
  const std::unique_ptr<platform::HttpClient> http_client = services.make_http_client(options);
  if (!http_client) {
    *detail = "the HTTPS client cannot be set up";
    return false;
  }

  FileServices files{services.file_system, services.hash_provider};
  UpdateContext context{
      files,
      *http_client,
      services.process,
      SessionSettings{settings.server_host, settings.server_port, std::u16string(kUserAgent)},
      ProgramDirectory(),
      TempDirectory(),
      std::move(trust),
      {}};
  if (!RunUpdateStep(context)) {
    *detail = "update server " + settings.server_host + ":" +
              std::to_string(settings.server_port) + ": " + context.failure;
    if (platform::kExtraCaFileHonoured && !settings.extra_ca_file.empty()) {
      *detail += " (extra CA file " + platform::PathToDisplayText(settings.extra_ca_file) + ")";
    }
    return false;
  }
  if (!LaunchRelaymain(context)) {
    *detail = context.failure;
    return false;
  }
  return true;
}

}  // namespace

int RunBootrelay(ProgramServices& services) {
  // Another running instance or second stage ends the run silently. So does, on Windows, a lock
  // that cannot be probed or taken for another reason; the POSIX twin tells a terminal why.
  platform::Error lock_error;
  switch (ProbeSecondStage(services.process, &lock_error)) {
    case LockState::kFree: break;
    case LockState::kHeld: return kExitFailure;
    case LockState::kFailed:
      services.user_interface.ShowTerminalOnlyFailure(
          kMessageCaption, kMessageServicesNotInitialised,
          LockFailure("cannot probe the lock", kSecondStageLockName, lock_error));
      return kExitFailure;
  }

  // Declared first so it is released last, after the log has ended.
  SingleInstanceLock lock(services.process);
  switch (lock.Acquire(&lock_error)) {
    case LockState::kFree: break;
    case LockState::kHeld: return kExitFailure;
    case LockState::kFailed:
      services.user_interface.ShowTerminalOnlyFailure(
          kMessageCaption, kMessageServicesNotInitialised,
          LockFailure("cannot take the lock", kSingleInstanceLockName, lock_error));
      return kExitFailure;
  }

  EnvironmentServices environment{services.file_system, services.process};
  std::string reason;
  if (!StartEnvironment(environment, &reason)) {
    ShowFailure(services, kMessageLogNotStarted, reason);
    return kExitFailure;
  }
  if (!InitialiseServices(services.graphics)) {
    services.user_interface.ShowErrorMessage(kMessageCaption, kMessageServicesNotInitialised);
    ShutdownEnvironment();
    return kExitFailure;
  }

  LogEvent(kLevelInfo, kUpdateSequenceEvents, 1);
  if (lock.squat_code() != 0) {
    LogEvent(kLevelError, kUpdateSequenceEvents, 8, lock.squat_code());
  }
  std::string detail;
  if (UpdateAndLaunch(services, &detail)) {
    LogEvent(kLevelInfo, kUpdateSequenceEvents, 6);
    ShutdownEnvironment();
    return kExitSuccess;
  }
  LogEvent(kLevelError, kUpdateSequenceEvents, 4, services.process.LastError());
  ShowFailure(services, kMessageUpdateFailed, detail);
  ShutdownEnvironment();
  return kExitFailure;
}

platform::ProgramAbout BootrelayAbout() {
  platform::ProgramAbout about;
  about.name = "Bootrelay";
  about.help =
      "usage: Bootrelay [--help | --version]\n"
      "\n"
      "Brings Relaymain.exe beside this program up to date from the update server, then starts\n"
      "it. Run without arguments to update; it takes no others. The server and an extra CA come\n"
      "from the build, or from the settings file beside the executable (its name with\n"
      "\".settings\": server_host, server_port, extra_ca_file, update_keys); the diagnostic log\n"
      "is written to the TRL folder beside it. With update keys, a release's header list must\n"
      "carry their signature (updHeader.dat.sig), and the newest release accepted is kept in\n"
      "Bootrelay.updstate beside this program.\n"
      "\n"
      "  -h, --help   print this text and exit\n"
      "  --version    print the version, the key that log values are sealed to and the build's\n"
      "               update keys, and exit\n"
      "\n"
      "Exit status:\n"
      "  0    Relaymain.exe is current and was started\n"
      "  2    the command line was not understood\n"
      "  255  the update failed: a line in Japanese and one in English on stderr say why; or,\n"
      "       without a word, another Bootrelay or Relaymain.exe holds its lock and runs\n";
  about.version = "Bootrelay " + PlainVersionText() + "\nsealing key: ";
  if (SealingKeyIsTestKey()) {
    about.version += "test sealing key (its secret is public; not for shipping)\n";
  } else {
    about.version += platform::DigestToHex(SealingKey(), /*upper_case=*/false) + "\n";
  }
  about.version += "update keys:";
  const std::vector<std::string> keys = BuildUpdateKeys();
  for (const std::string& text : keys) {
    const std::optional<UpdateKey> key = ParseUpdateKey(text);
    about.version += " " + (key ? KeyIdText(KeyIdCode(key->id)) : "(not a key)");
  }
  about.version += keys.empty() ? " none (lists are not signed)\n" : "\n";
  about.version +=
      "minimum release counter: " + std::to_string(BOOTRELAY_UPDATE_MIN_COUNTER) + "\n";
  return about;
}

}  // namespace bootrelay
