// What the end-to-end tests share: starting programs with their output in files, bounded waits,
// update lists for a release, and the events of a diagnostic log.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/testing/fake_hashes.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr platform::FileTime kProgramTime = 133'700'000'000'000'000;
inline constexpr std::string_view kTrailer = "#\n# - Normal End -------------------\n#\n";

// One line of the files list for `content` under `path`.
inline std::string FilesLine(std::string_view content, std::string_view path,
                             platform::FileTime time = kProgramTime) {
  return platform::testing::Sha256Of(content) + "," + std::to_string(content.size()) + ",1.1.0," +
         std::to_string(time) + "," + std::string(path) + "\n";
}

// The header list for `files` naming `count` entries.
inline std::string HeaderFor(std::string_view files, int count) {
  return "Main," + std::to_string(count) + "," + platform::testing::Sha256Of(files) + "\r\n";
}

// Starts a program with its output in files; the child has no other descriptors.
inline pid_t Spawn(const std::vector<std::string>& arguments, const fs::path& out,
                   const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status (0-255; 128 + n for signal n), or nullopt when the process had to be killed
// after `limit`.
inline std::optional<int> WaitFor(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Waits (bounded) until `path` exists; the second stage runs on its own after Bootrelay exits.
inline bool AppearsWithin(const fs::path& path, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// "L,M,F,S,C" of every R line of a diagnostic log.
inline std::vector<std::string> EventsOf(const std::string& log) {
  std::vector<std::string> events;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("R,")) events.push_back(line.substr(line.find(',', 2) + 1));
  }
  return events;
}

// Whether a ".part" file is left anywhere below `folder`.
inline bool PartFilesLeft(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().extension() == ".part") return true;
  }
  return false;
}

}  // namespace e2e
