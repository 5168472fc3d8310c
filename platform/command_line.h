// The command line of the two programs. The Windows programs take none and ignore what they are
// given; their POSIX twins, run from a terminal, answer --help and --version and refuse anything
// else, so a mistyped option never starts a run.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// What a program says about itself.
struct ProgramAbout {
  std::string_view name;  // "Bootrelay"
  std::string help;       // the whole text for --help, ending with a line break
  std::string version;    // the whole text for --version, ending with a line break
};

// Looks at the arguments after the program's name. True when the program must end now with
// `*exit_code`: "--help" or "-h" printed the help to `out` (0), "--version" the version (0), and
// any other argument was refused on `err` (2). False when the program runs as usual: no
// arguments, and always on Windows, whose programs ignore their command line.
[[nodiscard]] bool AnswerCommandLine(std::span<const std::string> args, const ProgramAbout& about,
                                     std::ostream& out, std::ostream& err, int* exit_code);

}  // namespace platform
