// The program that the process contract tests start. It reads "helper.settings" beside its
// executable, one setting per line:
//   lock_name=TEXT   the named lock to use (UTF-8); without it no lock is taken
//   probe=1          only ask whether the lock is held; take nothing, record nothing
//   hold_ms=N        the longest time to stay once started (default 0)
// Otherwise it takes the lock, appends its current directory (UTF-8) and a line feed to
// "started.txt" in that directory, and stays until a file "release" appears there or hold_ms
// have passed. It then makes "leaving.txt" there and ends without releasing anything: the system
// must drop the lock.
// Exit codes: 0 done (probe: not held), 10 the lock is held by someone else (probe: held),
// 11 access denied, 12 another failure, 13 its own path is unknown.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/text.h"

namespace {

struct HelperSettings {
  std::string lock_name;
  bool probe = false;
  unsigned long hold_ms = 0;
};

HelperSettings ReadSettings(const std::filesystem::path& executable) {
  HelperSettings settings;
  std::ifstream in(executable.parent_path() / "helper.settings");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("lock_name=")) {
      settings.lock_name = line.substr(10);
    } else if (line == "probe=1") {
      settings.probe = true;
    } else if (line.starts_with("hold_ms=")) {
      settings.hold_ms = std::stoul(line.substr(8));
    }
  }
  return settings;
}

int ExitCodeFor(const platform::Error& error) {
  switch (error.code) {
    case platform::kErrorAlreadyExists: return 10;
    case platform::kErrorAccessDenied: return 11;
    default: return 12;
  }
}

}  // namespace

int main() {
  platform::ProcessServices& process = platform::SystemProcessServices();
  std::filesystem::path executable;
  platform::Error error;
  if (!process.GetModulePath(&executable, &error)) return 13;
  const HelperSettings settings = ReadSettings(executable);
  const std::u16string lock_name = platform::Utf8ToUtf16(settings.lock_name).value_or(u"");

  if (settings.probe) {
    bool held = false;
    if (!process.NamedLockExists(lock_name, &held, &error)) return ExitCodeFor(error);
    return held ? 10 : 0;
  }
  std::unique_ptr<platform::NamedLock> lock;
  if (!lock_name.empty()) {
    lock = process.CreateNamedLock(lock_name, &error);
    if (!lock) return ExitCodeFor(error);
  }
  const std::filesystem::path current = std::filesystem::current_path();
  {
    const std::u8string text = current.u8string() + u8"\n";
    std::ofstream record(current / "started.txt", std::ios::app | std::ios::binary);
    record.write(reinterpret_cast<const char*>(text.data()),
                 static_cast<std::streamsize>(text.size()));
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.hold_ms);
  while (std::chrono::steady_clock::now() < end && !std::filesystem::exists(current / "release")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ofstream(current / "leaving.txt").close();
  std::_Exit(0);  // the lock is still held: ending the process must release it
}
