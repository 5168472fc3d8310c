// Drivers for bench/logferry/run.sh, which times them against Logferry and the standard tools.
//   logferry_bench_tool make-logs DIR TOTAL_MIB COUNT   COUNT files of log text, TOTAL_MIB in all,
//                                                       100 to a subfolder of DIR
//   logferry_bench_tool compress DIR                    every file below DIR compressed with our
//                                                       XPRESS Huffman codec, one file at a time
//   logferry_bench_tool collect PROGRAM_DIR             collect_logs of PROGRAM_DIR/TRL
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/common/log_text.h"
#include "logferry/collect/collect.h"
#include "platform/compression.h"

namespace {

namespace fs = std::filesystem;

int MakeLogs(const fs::path& folder, std::size_t total_mib, std::size_t count) {
  const std::size_t total = total_mib << 20;
  for (std::size_t i = 0; i < count; ++i) {
    // Built by appending: GCC 12 warns falsely about "literal" + std::to_string at -O3.
    std::string sub_name = "d";
    sub_name += std::to_string(i / 100);
    std::string name = "Torvane_";
    name += std::to_string(i);
    name += ".trl";
    const fs::path sub = folder / sub_name;
    fs::create_directories(sub);
    const std::size_t size = total / count + (i + 1 == count ? total % count : 0);
    const std::string text = bench::MakeLogText(size, 20251216 + i);
    std::ofstream(sub / name, std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  return 0;
}

int Compress(const fs::path& folder) {
  // The codec's working buffers are large: without these, glibc would hand them back to the
  // system after every file and fault them in again for the next, which a long-lived process
  // (Logferry holds a batch in memory) never pays. The baseline is the codec's own cost.
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  std::unique_ptr<platform::Compressor> compressor = platform::SystemCompression().CreateCompressor(
      platform::kCompressAlgorithmXpressHuff, nullptr);
  if (!compressor) return 1;
  std::uint64_t in = 0;
  std::uint64_t out = 0;
  std::vector<std::uint8_t> packed;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                          std::istreambuf_iterator<char>()};
    if (bytes.empty()) continue;
    std::size_t needed = 0;
    (void)compressor->Compress(bytes, {}, &needed, nullptr);
    packed.resize(needed);
    if (!compressor->Compress(bytes, packed, &needed, nullptr)) return 1;
    in += bytes.size();
    out += needed;
  }
  std::printf("compressed %llu bytes to %llu\n", static_cast<unsigned long long>(in),
              static_cast<unsigned long long>(out));
  return 0;
}

int Collect(const fs::path& program) {
  const logferry::CollectedLogs logs =
      logferry::collect_logs(platform::SystemFileSystem(), program);
  std::printf("%zu logs\n", logs.logs.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "make-logs" && argc == 5) {
    return MakeLogs(argv[2], std::strtoul(argv[3], nullptr, 10),
                    std::strtoul(argv[4], nullptr, 10));
  }
  if (mode == "compress" && argc == 3) return Compress(argv[2]);
  if (mode == "collect" && argc == 3) return Collect(argv[2]);
  std::fprintf(stderr,
               "usage: logferry_bench_tool make-logs DIR TOTAL_MIB COUNT | compress DIR | "
               "collect PROGRAM_DIR\n");
  return 2;
}
