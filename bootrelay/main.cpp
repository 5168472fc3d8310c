// Bootrelay: brings Relaymain.exe up to date from the update server, starts it and exits.
// The Windows program ignores its command line; the POSIX twin answers --help and --version.
#include <iostream>
#include <string>
#include <vector>

#include "bootrelay/update/program_entry.h"
#include "platform/command_line.h"
#include "platform/graphics_services.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  platform::HardenElevatedProcess();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int exit_code = 0;
  if (platform::AnswerCommandLine(args, bootrelay::BootrelayAbout(), std::cout, std::cerr,
                                  &exit_code)) {
    return exit_code;
  }
  bootrelay::ProgramServices services{
      platform::SystemFileSystem(),       platform::SystemHashProvider(),
      platform::SystemProcessServices(),  platform::SystemUserInterface(),
      platform::SystemGraphicsServices(), &platform::NewSystemHttpClient};
  return bootrelay::RunBootrelay(services);
}
