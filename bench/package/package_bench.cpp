// write_package (which ends with its own verify_package) on a 48 MiB batch of log text, against
// the work it cannot avoid, measured separately in the same run: compressing and decompressing
// every file through the compression service plus three SHA-256 passes over the batch.
// write_package runs on one thread (workers:1) and as Logferry runs it, one thread per core
// (workers:0). Prints the ratios of the medians at the end: one thread against the unavoidable
// work (real and CPU time; target at most 1.25), and every core against one thread (real time;
// target at most 0.6 on 2 cores).
//
// Run: package_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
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
  const auto workers = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    if (!logferry::write_package(services, batch.package_path(), batch.inputs(), &info, nullptr,
                                 nullptr, workers)) {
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
      auto compressor =
          compression.CreateCompressor(platform::kCompressAlgorithmXpressHuff, nullptr);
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

BENCHMARK(BM_WritePackageAndVerify)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Baseline_CompressDecompressThreeHashes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the median times of every benchmark (by name and arguments, "BM_X/workers:1") so the
// ratios can be printed after the run.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      if (run.aggregate_name == "median" ||
          (run.run_type == Run::RT_Iteration && medians_.count(name) == 0)) {
        medians_[name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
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
  const auto package = medians.find("BM_WritePackageAndVerify/workers:1");
  const auto every_core = medians.find("BM_WritePackageAndVerify/workers:0");
  const auto baseline = medians.find("BM_Baseline_CompressDecompressThreeHashes");
  if (package != medians.end() && baseline != medians.end() && baseline->second.real > 0 &&
      baseline->second.cpu > 0) {
    std::printf(
        "write_package+verify on one thread / (compress+decompress+3xSHA-256), medians: "
        "real %.3f, CPU %.3f (target <= 1.25)\n",
        package->second.real / baseline->second.real, package->second.cpu / baseline->second.cpu);
  }
  if (package != medians.end() && every_core != medians.end() && package->second.real > 0) {
    std::printf(
        "write_package+verify on %u cores / on one thread, medians: real %.3f (%.0f / %.0f ms; "
        "target <= 0.6 on 2 cores)\n",
        std::max(1u, std::min(std::thread::hardware_concurrency(), logferry::kMaxPackageWorkers)),
        every_core->second.real / package->second.real, every_core->second.real,
        package->second.real);
  }
  benchmark::Shutdown();
  return 0;
}
