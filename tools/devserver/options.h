// devserver's command line: its options, their usage text and their parsing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/devserver/fault_plan.h"

namespace devserver {

// The usage text (--help), which also documents the upload record and the fault syntax.
extern const char* const kUsage;

struct Options {
  std::string cert;
  std::string key;
  int port = 0;  // 0: one the OS picks
  std::filesystem::path root;
  std::filesystem::path upload_dir;
  std::string token = "REL0001";
  std::optional<unsigned long> token_change_after;
  std::optional<std::string> next_token;
  std::vector<Fault> faults;
  std::optional<std::filesystem::path> fault_file;
};

// False, with the reason, for a command line that is not understood; `*with_usage` then says
// whether the usage should follow (not after an argument that names no option: the reason and
// --help are enough there). --help and --version print their text and exit.
bool ParseArguments(int argc, char** argv, Options* options, std::string* reason, bool* with_usage);

}  // namespace devserver
