// Bootrelay: brings Relaymain.exe up to date from the update server, starts it and exits.
// The command line is ignored.
#include "bootrelay/update/program_entry.h"

int main() {
  bootrelay::ProgramServices services{
      platform::SystemFileSystem(), platform::SystemHashProvider(),
      platform::SystemProcessServices(), platform::SystemUserInterface(),
      &platform::NewSystemHttpClient};
  return bootrelay::RunBootrelay(services);
}
