// tvlog: inspects ".tvlog" packages with the real platform services.
#include <iostream>
#include <string>
#include <vector>

#include "platform/compression.h"
#include "tools/tvlog/tvlog.h"

int main(int argc, char** argv) {
  // argv[0] is left out because RunTvlog takes the arguments without the program name: `tvlog list
  // a` reaches it as {"list", "a"}.
  const std::vector<std::string> args(argv + 1, argv + argc);
  logferry::PackageServices services{platform::SystemFileSystem(), platform::SystemHashProvider(),
                                     platform::SystemCompression(), platform::SystemClock()};
  return tvlog::RunTvlog(args, services, std::cout, std::cerr);
}
