// The Windows programs under Wine: Wine's names for paths, the windows-x86_64 build, one Wine
// prefix per test program and starting a program in it (runner.h runs the tests' programs so).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/temp_folder.h"
#include "tests/e2e/spawn.h"

namespace e2e {

namespace fs = std::filesystem;

// `path` as Wine names it: on drive Z:, the build machine's root.
inline std::string WinePath(const fs::path& path) {
  std::string text = "Z:" + path.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// The windows-x86_64 build whose programs run: TV_WINDOWS_BUILD_DIR, else the build's default.
inline fs::path WindowsBuildDir() {
  const char* given = std::getenv("TV_WINDOWS_BUILD_DIR");
  return given != nullptr && *given != '\0' ? fs::path(given)
                                            : fs::path(TV_DEFAULT_WINDOWS_BUILD_DIR);
}

// The Windows test helper program of that build (tests/windows).
inline fs::path WineTestHelper() {
  return WindowsBuildDir() / "tests" / "windows" / "wine_test_helper.exe";
}

// A Wine prefix of its own for one test program (scripts/wine-prefix.sh), in a new folder below
// the system's temporary folder, with the two test CAs (cas() / "trusted" is in the prefix's
// machine root store, cas() / "untrusted" is not) and a virtual display. Programs started with
// StartWine run in it. Removed with everything in its folder when the object goes.
class WinePrefix {
 public:
  explicit WinePrefix(const std::string& name)
      : folder_(fs::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
    fs::create_directories(folder_);
    ready_ = Script("create '" + prefix().string() + "' '" + cas().string() + "' '" +
                    WineTestHelper().string() + "'") == 0;
    setenv("TV_WINE_PREFIX", prefix().c_str(), 1);
  }
  ~WinePrefix() {
    [[maybe_unused]] const int ignored =
        Script("remove '" + prefix().string() + "' '" + cas().string() + "'");
    std::error_code error;
    fs::remove_all(folder_, error);
  }
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  // What making it printed, to say why it is not ready.
  [[nodiscard]] std::string log() const { return platform::testing::ReadFile(folder_ / "log"); }
  [[nodiscard]] fs::path folder() const { return folder_; }
  [[nodiscard]] fs::path prefix() const { return folder_ / "prefix"; }
  [[nodiscard]] fs::path cas() const { return folder_ / "ca"; }

 private:
  int Script(const std::string& arguments) const {
    const std::string command = "bash '" + std::string(TV_SOURCE_DIR) +
                                "/scripts/wine-prefix.sh' " + arguments + " >> '" +
                                (folder_ / "log").string() + "' 2>&1";
    return std::system(command.c_str());
  }

  fs::path folder_;
  bool ready_ = false;
};

// A Windows program under Wine in the prefix of the test program (TV_WINE_PREFIX), its output
// going to `out` and `err`; Wine and the program inherit what `options` change.
inline pid_t StartWine(const std::vector<std::string>& arguments, const fs::path& out,
                       const fs::path& err, const SpawnOptions& options = {}) {
  std::vector<std::string> command = {"/bin/bash",
                                      std::string(TV_SOURCE_DIR) + "/scripts/wine-run.sh"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return Spawn(command, out, err, options);
}

}  // namespace e2e
