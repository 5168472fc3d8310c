// Prints ComputeFileSha256 of the file named on the command line, as sha256sum does.
#include <cstdio>

#include "bootrelay/update/update_lists.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: compute_file_sha256 FILE\n");
    return 2;
  }
  bootrelay::FileServices services{platform::SystemFileSystem(), platform::SystemHashProvider()};
  std::string hex;
  if (!bootrelay::ComputeFileSha256(services, argv[1], &hex)) {
    std::fprintf(stderr, "cannot hash %s\n", argv[1]);
    return 1;
  }
  std::printf("%s  %s\n", hex.c_str(), argv[1]);
  return 0;
}
