// Logferry: sends the product's log files, packed with reports on this PC, to the product server,
// showing its progress in one status window. The command line is ignored.
#include "logferry/app/program_entry.h"

int main() {
  logferry::ProgramServices services{
      platform::SystemFileSystem(),     platform::SystemProcessServices(),
      platform::SystemHashProvider(),   platform::SystemCompression(),
      platform::SystemClock(),          platform::SystemGuidSource(),
      platform::SystemMachineInfo(),    platform::SystemRegistry(),
      platform::SystemSecurityCenter(), platform::SystemNetworkQueries(),
      &platform::NewSystemHttpClient};
  return logferry::RunLogferry(services);
}
