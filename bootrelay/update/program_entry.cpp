#include "bootrelay/update/program_entry.h"

#include "bootrelay/environment/environment.h"
#include "bootrelay/log/log_events.h"
#include "bootrelay/update/update_step.h"
#include "platform/settings.h"

namespace bootrelay {
namespace {

// How taking or probing a named lock went. Only kHeld means that another instance runs; kFailed
// (the lock could not be used at all, e.g. access denied) is a failure of the run.
enum class LockState { kFree, kHeld, kFailed };

// The single-instance lock: acquired before the log opens, released after it closed.
class SingleInstanceLock {
 public:
  explicit SingleInstanceLock(platform::ProcessServices& process) : process_(process) {}
  ~SingleInstanceLock() { Release(); }
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // kFree when this run now holds the lock.
  [[nodiscard]] LockState Acquire() {
    LogEvent(kLevelInfo, kSingleInstanceEvents, 1);
    Release();
    platform::Error error;
    lock_ = process_.CreateNamedLock(kSingleInstanceLockName, &error);
    if (lock_) return LockState::kFree;
    if (error.code != platform::kErrorAlreadyExists) return LockState::kFailed;
    LogEvent(kLevelError, kSingleInstanceEvents, 2, process_.LastError());
    return LockState::kHeld;
  }

  void Release() {
    LogEvent(kLevelInfo, kProgramEndEvents, 1);
    lock_.reset();
  }

 private:
  platform::ProcessServices& process_;
  std::unique_ptr<platform::NamedLock> lock_;
};

LockState ProbeSecondStage(platform::ProcessServices& process) {
  bool exists = false;
  platform::Error error;
  if (!process.NamedLockExists(kSecondStageLockName, &exists, &error)) return LockState::kFailed;
  return exists ? LockState::kHeld : LockState::kFree;
}

bool UpdateAndLaunch(ProgramServices& services) {
  platform::ProgramSettings settings;
  std::string reason;
  if (!platform::LoadProgramSettings(services.file_system, CurrentProgramPaths().executable,
                                     &settings, &reason)) {
    return false;
  }
  platform::HttpClientOptions options;
  options.extra_ca_file = settings.extra_ca_file;
  const std::unique_ptr<platform::HttpClient> http_client = services.make_http_client(options);
  if (!http_client) return false;

  FileServices files{services.file_system, services.hash_provider};
  UpdateContext context{files,
                        *http_client,
                        services.process,
                        SessionSettings{settings.server_host, settings.server_port,
                                        std::u16string(kUserAgent)},
                        ProgramDirectory(),
                        TempDirectory()};
  return RunUpdateStep(context) && LaunchRelaymain(context);
}

}  // namespace

int RunBootrelay(ProgramServices& services) {
  // Another running instance or second stage ends the run silently. A lock that cannot be probed
  // or taken for another reason is a failure that the user must see: silence would hide that
  // no update can ever run.
  switch (ProbeSecondStage(services.process)) {
    case LockState::kFree: break;
    case LockState::kHeld: return kExitFailure;
    case LockState::kFailed:
      services.user_interface.ShowErrorMessage(kMessageCaption, kMessageServicesNotInitialised);
      return kExitFailure;
  }

  // Declared first so it is released last, after the log has ended.
  SingleInstanceLock lock(services.process);
  switch (lock.Acquire()) {
    case LockState::kFree: break;
    case LockState::kHeld: return kExitFailure;
    case LockState::kFailed:
      services.user_interface.ShowErrorMessage(kMessageCaption, kMessageServicesNotInitialised);
      return kExitFailure;
  }

  EnvironmentServices environment{services.file_system, services.process};
  if (!StartEnvironment(environment)) {
    services.user_interface.ShowErrorMessage(kMessageCaption, kMessageLogNotStarted);
    return kExitFailure;
  }
  if (!InitialiseServices()) {
    services.user_interface.ShowErrorMessage(kMessageCaption, kMessageServicesNotInitialised);
    ShutdownEnvironment();
    return kExitFailure;
  }

  LogEvent(kLevelInfo, kUpdateSequenceEvents, 1);
  if (UpdateAndLaunch(services)) {
    LogEvent(kLevelInfo, kUpdateSequenceEvents, 6);
    ShutdownEnvironment();
    return kExitSuccess;
  }
  LogEvent(kLevelError, kUpdateSequenceEvents, 4, services.process.LastError());
  services.user_interface.ShowErrorMessage(kMessageCaption, kMessageUpdateFailed);
  ShutdownEnvironment();
  return kExitFailure;
}

}  // namespace bootrelay
