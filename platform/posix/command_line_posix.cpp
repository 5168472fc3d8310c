/*
 * Decides whether the arguments alone end the program: true comes with an exit code set, while
 * false leaves exit_code and both streams untouched.
 */
#include "platform/command_line.h"

namespace platform {

bool AnswerCommandLine(std::span<const std::string> args, const ProgramAbout& about,
                       std::ostream& out, std::ostream& err, int* exit_code) {
  if (args.empty()) return false;
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    out << about.help;
    *exit_code = 0;
    return true;
  }
  if (args.size() == 1 && args[0] == "--version") {
    out << about.version;
    *exit_code = 0;
    return true;
  }
  // An extra argument also lands here, so "--help extra" is refused with code 2.
  err << about.name << ": takes no arguments but --help or --version (got \"" << args[0]
      << "\")\n";
  *exit_code = 2;
  return true;
}

}  // namespace platform
