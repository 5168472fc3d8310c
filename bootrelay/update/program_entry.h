// Bootrelay's program entry: single instance, environment, update step, launch of the second stage.
#pragma once

#include <memory>
#include <string_view>

#include "platform/command_line.h"
#include "platform/file_system.h"
#include "platform/graphics_services.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/user_interface.h"

namespace bootrelay {

inline constexpr std::u16string_view kSecondStageLockName = u"Global\\Relaymain";
inline constexpr std::u16string_view kSingleInstanceLockName = u"Global\\Bootrelay";

// The user-visible texts: the caption of every message box and the three messages.
inline constexpr std::u16string_view kMessageCaption = u"旧Torvane";
inline constexpr std::u16string_view kMessageLogNotStarted = u"更新ログを開始できません。";
inline constexpr std::u16string_view kMessageServicesNotInitialised =
    u"更新処理を初期化できません。";
inline constexpr std::u16string_view kMessageUpdateFailed =
    u"Relaymain.exeの更新または起動に失敗しました。";

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = -1;

// The process's services; the caller owns them.
struct ProgramServices {
  platform::FileSystem& file_system;
  platform::HashProvider& hash_provider;
  platform::ProcessServices& process;
  platform::UserInterface& user_interface;
  platform::GraphicsServices& graphics;
  // Makes the HTTP client once the settings (the extra CA) are known.
  std::unique_ptr<platform::HttpClient> (*make_http_client)(const platform::HttpClientOptions&);
};

// Runs Bootrelay once and returns its exit code: 0 when Relaymain.exe is current and was started,
// -1 otherwise. Does nothing (no log, no message) while the second stage or another Bootrelay
// runs; a lock that cannot be probed or taken for another reason (access denied, for one) ends it
// the same way, with kMessageServicesNotInitialised and the reason for a terminal only
// (UserInterface::ShowTerminalOnlyFailure). The server comes from the settings (the build's
// defaults, or the settings file beside the executable); a settings file that cannot be read
// fails the update.
int RunBootrelay(ProgramServices& services);

// What the POSIX twin answers to --help and --version; the version names the sealing key ("test
// sealing key" for the test key, else its 64 hex digits).
platform::ProgramAbout BootrelayAbout();

}  // namespace bootrelay
