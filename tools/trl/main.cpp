// trl: reads diagnostic logs and makes sealing keys, with the real platform services.
#include <iostream>
#include <string>
#include <vector>

#include "tools/trl/trl.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  trl::Services services{platform::SystemFileSystem(), platform::SystemClock()};
  return trl::RunTrl(args, services, std::cout, std::cerr);
}
