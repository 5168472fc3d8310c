// Logferry: sends the product's log files, packed with reports on this PC, to the product server,
// showing its progress in one status window. The Windows program ignores its command line; the
// POSIX twin answers --help and --version.
#include <iostream>
#include <string>
#include <vector>

#include "logferry/app/program_entry.h"
#include "platform/command_line.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int exit_code = 0;
  if (platform::AnswerCommandLine(args, logferry::LogferryAbout(), std::cout, std::cerr,
                                  &exit_code)) {
    return exit_code;
  }
  logferry::ProgramServices services{
      platform::SystemFileSystem(),     platform::SystemProcessServices(),
      platform::SystemHashProvider(),   platform::SystemCompression(),
      platform::SystemClock(),          platform::SystemGuidSource(),
      platform::SystemMachineInfo(),    platform::SystemRegistry(),
      platform::SystemSecurityCenter(), platform::SystemNetworkQueries(),
      &platform::NewSystemHttpClient};
  return logferry::RunLogferry(services);
}
