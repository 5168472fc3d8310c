#include "platform/command_line.h"

namespace platform {

// The Windows programs take no command line: whatever they are given, they run as usual.
bool AnswerCommandLine(std::span<const std::string> args, const ProgramAbout& about,
                       std::ostream& out, std::ostream& err, int* exit_code) {
  (void)args;
  (void)about;
  (void)out;
  (void)err;
  (void)exit_code;
  return false;
}

}  // namespace platform
