// Stand-in for the second-stage updater, for tests and demos. Installed under the name
// "Relaymain.exe". While it runs it holds the named lock "Global\Relaymain", and it records each
// start by appending its current directory as one line to "relaymain_started.txt" in that
// directory. It then waits and exits with 0 (3 when the lock was held by someone else).
//
// An optional file "relaymain_standin.settings" beside the executable sets, one per line:
//   hold_ms=N        how long to run, default 1000
//   lock_name=TEXT   the lock to hold, default Global\Relaymain
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/text.h"

namespace {

struct StandinSettings {
  unsigned long hold_ms = 1000;
  std::string lock_name = "Global\\Relaymain";
};

StandinSettings ReadSettings(const std::filesystem::path& executable) {
  StandinSettings settings;
  std::ifstream in(executable.parent_path() / "relaymain_standin.settings");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("hold_ms=")) {
      settings.hold_ms = std::stoul(line.substr(8));
    } else if (line.starts_with("lock_name=")) {
      settings.lock_name = line.substr(10);
    }
  }
  return settings;
}

}  // namespace

int main() {
  platform::ProcessServices& process = platform::SystemProcessServices();
  std::filesystem::path executable;
  platform::Error error;
  if (!process.GetModulePath(&executable, &error)) {
    std::cerr << "relaymain_standin: " << error.text << "\n";
    return 1;
  }
  const StandinSettings settings = ReadSettings(executable);
  const std::optional<std::u16string> lock_name = platform::Utf8ToUtf16(settings.lock_name);
  std::unique_ptr<platform::NamedLock> lock =
      lock_name ? process.CreateNamedLock(*lock_name, &error) : nullptr;

  const std::filesystem::path current = std::filesystem::current_path();
  {
    // UTF-8 on every platform: a narrow path would go through the ANSI code page on Windows.
    const std::u8string text = current.u8string() + u8"\n";
    std::ofstream record(current / "relaymain_started.txt", std::ios::app | std::ios::binary);
    record.write(reinterpret_cast<const char*>(text.data()),
                 static_cast<std::streamsize>(text.size()));
  }
  if (!lock) {
    std::cerr << "relaymain_standin: lock not taken: " << error.text << "\n";
    return 3;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(settings.hold_ms));
  return 0;
}
