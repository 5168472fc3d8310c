/*
 * Dispatches on the first argument: the tool's own help and version words are tested first, then
 * the command table is searched in order, and the chosen command gets the arguments after its
 * name.
 */
#include "tools/common/tool_command_line.h"

#include "platform/text.h"

namespace tools {

bool WantsHelp(std::span<const std::string> args) {
  // Position and meaning don't matter: a "-h" meant as an option's value counts too.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

std::string VersionText(std::string_view tool) {
  return std::string(tool) + " " TV_PROJECT_VERSION ", source " TV_SOURCE_REVISION "\n";
}

std::optional<std::filesystem::path> PathArgument(const std::string& text) {
  const std::optional<std::u16string> wide = platform::Utf8ToUtf16(text);
  return wide && !wide->empty() ? platform::PathFromUtf16(*wide) : std::nullopt;
}

int RunCommand(std::string_view tool, std::string_view usage, std::span<const Command> commands,
               std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << usage;
    return kExitUsage;
  }
  const std::string& word = args[0];
  if (word == "--help" || word == "-h" || word == "help") {
    out << usage;
    return kExitOk;
  }
  if (word == "--version") {
    out << VersionText(tool);
    return kExitOk;
  }
  const std::span<const std::string> rest = args.subspan(1);
  // The first entry with a matching name wins; one named "help" would never be reached.
  for (const Command& command : commands) {
    if (word != command.name) continue;
    // Tested before run, so a help request has none of the command's effects, whatever else is on
    // the line.
    if (WantsHelp(rest)) {
      out << command.usage;
      return kExitOk;
    }
    return command.run(rest);
  }
  err << tool << ": unknown command \"" << word << "\"\n" << usage;
  return kExitUsage;
}

}  // namespace tools
