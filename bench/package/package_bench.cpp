// write_package (which ends with its own verify_package) on a 48 MiB batch of log text, against
// the work it cannot avoid, measured separately in the same run: compressing and decompressing
// every file through the compression service plus three SHA-256 passes over the batch.
// Prints the ratios of the medians (real and CPU time) at the end (target: at most 1.25).
//
// Run: package_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/package/bench_batch.h"
#include "logferry/package/package.h"

namespace {

using bench::BatchFiles;

BatchFiles& Batch() {
  static BatchFiles batch(bench::kBatchSize, bench::kBatchFileCount);
  return batch;
}

void BM_WritePackageAndVerify(benchmark::State& state) {
  BatchFiles& batch = Batch();
  logferry::PackageServices services = batch.services();
  logferry::PackageInfo info;
  for (auto _ : state) {
    if (!logferry::write_package(services, batch.package_path(), batch.inputs(), info)) {
      state.SkipWithError("write_package failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench::kBatchSize));
  state.counters["package_pct"] =
      100.0 * static_cast<double>(info.file_size) / static_cast<double>(bench::kBatchSize);
}

void BM_Baseline_CompressDecompressThreeHashes(benchmark::State& state) {
  BatchFiles& batch = Batch();
  platform::CompressionService& compression = platform::SystemCompression();
  platform::HashProvider& hashes = platform::SystemHashProvider();
  const std::vector<std::vector<std::uint8_t>>& files = batch.contents();
  for (auto _ : state) {
    for (const std::vector<std::uint8_t>& original : files) {
      auto compressor = compression.CreateCompressor(platform::kCompressAlgorithmXpressHuff, nullptr);
      std::size_t needed = 0;
      static_cast<void>(compressor->Compress(original, {}, &needed, nullptr));
      std::vector<std::uint8_t> packed(needed);
      std::size_t produced = 0;
      if (!compressor->Compress(original, packed, &produced, nullptr)) std::abort();
      packed.resize(produced);
      auto decompressor =
          compression.CreateDecompressor(platform::kCompressAlgorithmXpressHuff, nullptr);
      std::vector<std::uint8_t> restored(original.size());
      if (!decompressor->Decompress(packed, restored, &produced, nullptr)) std::abort();
      for (int pass = 0; pass < 3; ++pass) {
        platform::Sha256Digest digest{};
        if (!logferry::sha256_buffer(hashes, original.data(), original.size(), &digest)) {
          std::abort();
        }
        benchmark::DoNotOptimize(digest);
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench::kBatchSize));
}

BENCHMARK(BM_WritePackageAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Baseline_CompressDecompressThreeHashes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the median real time of every benchmark so the ratio can be printed after the run.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median" || (run.run_type == Run::RT_Iteration &&
                                              medians_.count(run.run_name.function_name) == 0)) {
        medians_[run.run_name.function_name] = {run.GetAdjustedRealTime(),
                                                run.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  struct Times {
    double real = 0;
    double cpu = 0;
  };
  const std::map<std::string, Times>& medians() const { return medians_; }

 private:
  std::map<std::string, Times> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& medians = reporter.medians();
  const auto package = medians.find("BM_WritePackageAndVerify");
  const auto baseline = medians.find("BM_Baseline_CompressDecompressThreeHashes");
  if (package != medians.end() && baseline != medians.end() && baseline->second.real > 0 &&
      baseline->second.cpu > 0) {
    std::printf(
        "write_package+verify / (compress+decompress+3xSHA-256), medians: real %.3f, CPU %.3f "
        "(target <= 1.25)\n",
        package->second.real / baseline->second.real, package->second.cpu / baseline->second.cpu);
  }
  benchmark::Shutdown();
  return 0;
}
