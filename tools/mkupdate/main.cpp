// mkupdate: publishes a release for the update server with the real platform services.
#include <iostream>
#include <string>
#include <vector>

#include "tools/mkupdate/mkupdate.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  mkupdate::Services services{platform::SystemFileSystem(), platform::SystemHashProvider()};
  return mkupdate::RunMkupdate(args, services, std::cout, std::cerr);
}
