// The command line every tool shares: a command word with its own --help, the tool's --help and
// --version, and UTF-8 path operands.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace tools {

// The exit codes every tool gives for help, the version and a command line it does not take.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;

// True when one of `args` is "--help" or "-h".
[[nodiscard]] bool WantsHelp(std::span<const std::string> args);

// "TOOL VERSION, source REVISION" and a line feed: the build's version (the project's) and the
// source revision it was made from, the one Logferry's --version names.
[[nodiscard]] std::string VersionText(std::string_view tool);

// A command-line argument as a path: the text is UTF-8 on every platform. nullopt when it is not
// UTF-8 or empty.
[[nodiscard]] std::optional<std::filesystem::path> PathArgument(const std::string& text);

// One command of a tool: `run` takes the arguments after the command's name and returns the
// exit code.
struct Command {
  std::string_view name;
  std::string_view usage;  // what "TOOL NAME --help" prints
  std::function<int(std::span<const std::string> rest)> run;
};

// Runs the command that args[0] names. Prints `usage` on `out` for "--help", "-h" or "help" and
// the version for "--version" (kExitOk); a command's usage on `out` when an argument after it
// asks for help (kExitOk); on `err`, "TOOL: unknown command" and `usage` for a word that names no
// command, `usage` alone for no arguments (kExitUsage). Else returns what the command returns.
[[nodiscard]] int RunCommand(std::string_view tool, std::string_view usage,
                             std::span<const Command> commands, std::span<const std::string> args,
                             std::ostream& out, std::ostream& err);

}  // namespace tools
