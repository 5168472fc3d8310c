// Test helpers for Bootrelay's logic only (what Logferry's tests need too lives in
// platform/testing): a temporary folder and a capture of the process log's events.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bootrelay/log/log_writer.h"
#include "platform/testing/temp_folder.h"

namespace bootrelay::test {

using platform::testing::ReadFile;
using platform::testing::TempFolder;
using platform::testing::WriteFile;

// Opens the process log in a temporary folder for the lifetime of the capture, so the events that
// the code under test writes can be read back.
class LogCapture {
 public:
  LogCapture() { opened_ = ProcessLog().OpenLogFile(folder_.path(), u"capture"); }
  ~LogCapture() { ProcessLog().CloseLogFile(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] bool opened() const { return opened_; }

  // Closes the log and returns its R lines without the time field: "L,M,F,S,C".
  std::vector<std::string> Events() {
    const std::filesystem::path file = ProcessLog().path();
    ProcessLog().CloseLogFile();
    std::vector<std::string> events;
    std::istringstream lines(ReadFile(file));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("R,")) continue;
      events.push_back(line.substr(line.find(',', 2) + 1));
    }
    return events;
  }

 private:
  TempFolder folder_;
  bool opened_ = false;
};

}  // namespace bootrelay::test
