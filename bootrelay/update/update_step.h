// The update step: bring Relaymain.exe in the program folder up to date from the update server,
// and the start of the second stage.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "bootrelay/update/list_signature.h"
#include "bootrelay/update/server_client.h"
#include "bootrelay/update/update_lists.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/process.h"

namespace bootrelay {

inline constexpr std::u16string_view kUserAgent = u"tvVantorHttp/1.0";
inline constexpr std::string_view kStatusName = "Main";
inline constexpr std::string_view kSecondStageName = "Relaymain.exe";

// Signed releases. Without keys the header list is taken unsigned and no signature is asked for.
struct ReleaseTrust {
  std::vector<UpdateKey> keys;        // at most four
  std::uint64_t minimum_counter = 1;  // the build's: no release below it is installed
  std::filesystem::path state_name;   // in the program folder: the newest release accepted
  platform::Clock* clock = nullptr;   // set when keys are
};

// What the update step works with; the caller owns all of it.
struct UpdateContext {
  FileServices& files;
  platform::HttpClient& http_client;
  platform::ProcessServices& process;
  SessionSettings session;                  // server host and port, user agent
  std::filesystem::path program_directory;  // holds Relaymain.exe
  std::filesystem::path temp_directory;     // holds the downloaded update lists
  ReleaseTrust trust;
  std::string failure;  // after RunUpdateStep or LaunchRelaymain failed: what failed and why
};

// The second stage's entry of the files list: the one entry whose path is "Relaymain.exe" (ASCII
// letter case ignored). Null when there is none or more than one, or when its hash is not 64
// hexadecimal digits: a program is started only after its SHA-256 was checked.
const FileEntry* SelectSecondStageEntry(const UpdateLists& lists);

// One session: takes the status token, downloads and checks both update lists into the temporary
// folder, downloads Relaymain.exe when the local file differs from its entry, and takes the token
// again. With keys, the header list's signature ("updHeader.dat.sig", at most 4 KiB) is fetched
// after the header and verified before the files list is asked for, against the token, the
// counter floor and the expiry (VerifyListSignature); the state of the release accepted is
// written beside the program before anything is replaced, and a state that cannot be written
// fails the step. True only when Relaymain.exe matches the files list and the token did not
// change; otherwise `context.failure` says which part failed and why, in English.
[[nodiscard]] bool RunUpdateStep(UpdateContext& context);

// Starts "<program folder>/Relaymain.exe" in the program folder without waiting for it. On
// failure `context.failure` says why.
[[nodiscard]] bool LaunchRelaymain(UpdateContext& context);

}  // namespace bootrelay
