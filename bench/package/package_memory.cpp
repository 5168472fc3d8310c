// Peak resident memory of write_package (with its verification) on a batch already on disk.
//   package_memory prepare DIR [FILES]   writes 48 MiB of log text as FILES files (default 12)
//   package_memory run DIR [WORKERS]     packs DIR's "*.trl" files on WORKERS threads (default 0:
//                                        one per core, as Logferry does), prints the peak RSS
// Measure "run" alone (a separate process), e.g. under /usr/bin/time -v.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/package/bench_batch.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: package_memory prepare DIR [FILES] | run DIR [WORKERS]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path folder = argv[2];
  if (mode == "prepare") {
    const std::size_t count =
        argc > 3 ? std::strtoul(argv[3], nullptr, 10) : bench::kBatchFileCount;
    std::filesystem::create_directories(folder);
    bench::WriteLogFiles(folder, bench::kBatchSize, count == 0 ? 1 : count);
    return 0;
  }
  if (mode != "run") return 2;
  const std::vector<logferry::PackageInput> inputs = bench::LogInputs(folder);
  logferry::PackageServices services{platform::SystemFileSystem(), platform::SystemHashProvider(),
                                     platform::SystemCompression(), platform::SystemClock()};
  logferry::PackageInfo info;
  const auto workers =
      static_cast<unsigned>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0);
  const bool ok = logferry::write_package(services, folder / "batch.tvlog", inputs, &info, nullptr,
                                          nullptr, workers);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  std::printf(
      "%s: %zu files, workers %u, package %llu bytes, peak RSS %.1f MiB = %.2fx the 48 MiB batch\n",
      ok ? "ok" : "FAILED", inputs.size(), workers, static_cast<unsigned long long>(info.file_size),
      peak_mib, peak_mib / 48.0);
  return ok ? 0 : 1;
}
