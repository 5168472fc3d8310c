// The diagnostic log against spdlog's asynchronous file logger writing the same line texts:
// producer cost per call, end-to-end throughput of a 1,000,000-line run, and the writer's heap
// after a burst.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "bootrelay/log/log_events.h"
#include "bootrelay/log/log_writer.h"
#include "platform/clock.h"

namespace {

constexpr bootrelay::EventSource kSource = bootrelay::kDownloadFileEvents;
constexpr std::int64_t kBurstLines = 1'000'000;

std::filesystem::path BenchFolder(const char* name) {
  const auto folder = std::filesystem::temp_directory_path() / "log-bench" / name;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// spdlog writing "R,T,L,M,F,S,C" with the same numbers, message only.
struct SpdlogRun {
  explicit SpdlogRun(const std::filesystem::path& folder) {
    pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((folder / "spd.log").string());
    logger = std::make_shared<spdlog::async_logger>("bench", sink, pool,
                                                    spdlog::async_overflow_policy::block);
    logger->set_pattern("%v");
  }
  ~SpdlogRun() {
    logger.reset();
    pool.reset();  // joins the worker after it drained the queue
  }
  void Log(std::int64_t code) {
    logger->info("R,{},{},{},{},{},{}", platform::SystemClock().UnixMs(),
                 unsigned{bootrelay::kLevelInfo}, kSource.module, kSource.function, 4u, code);
  }
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;
};

void BM_ProducerLogEvent(benchmark::State& state) {
  if (state.thread_index() == 0) {
    if (!bootrelay::StartLog(u"bench", BenchFolder("producer"), u"Bootrelay")) {
      state.SkipWithError("log did not open");
    }
  }
  std::int64_t code = 0;
  for (auto _ : state) bootrelay::LogEvent(bootrelay::kLevelInfo, kSource, 4, ++code);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) bootrelay::EndLog();
}
BENCHMARK(BM_ProducerLogEvent)->Threads(1)->Threads(2)->UseRealTime();

SpdlogRun* g_spdlog = nullptr;

void BM_ProducerSpdlog(benchmark::State& state) {
  if (state.thread_index() == 0) g_spdlog = new SpdlogRun(BenchFolder("spdlog-producer"));
  std::int64_t code = 0;
  for (auto _ : state) g_spdlog->Log(++code);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete g_spdlog;
    g_spdlog = nullptr;
  }
}
BENCHMARK(BM_ProducerSpdlog)->Threads(1)->Threads(2)->UseRealTime();

// From the first call until every line is on disk and the file is closed.
void BM_EndToEndLog(benchmark::State& state) {
  const auto folder = BenchFolder("end-to-end");
  for (auto _ : state) {
    if (!bootrelay::StartLog(u"bench", folder, u"Bootrelay")) state.SkipWithError("no log");
    for (std::int64_t i = 0; i < kBurstLines; ++i) {
      bootrelay::LogEvent(bootrelay::kLevelInfo, kSource, 4, i);
    }
    bootrelay::EndLog();
  }
  state.SetItemsProcessed(state.iterations() * kBurstLines);
}
BENCHMARK(BM_EndToEndLog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_EndToEndSpdlog(benchmark::State& state) {
  const auto folder = BenchFolder("end-to-end-spdlog");
  for (auto _ : state) {
    SpdlogRun run(folder);
    for (std::int64_t i = 0; i < kBurstLines; ++i) run.Log(i);
  }
  state.SetItemsProcessed(state.iterations() * kBurstLines);
}
BENCHMARK(BM_EndToEndSpdlog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Heap in use with the log open and idle, at the peak of a burst, and once the writer has caught
// up again: the writer must give back what the burst made it take.
void BM_WriterMemoryAfterBurst(benchmark::State& state) {
  const auto folder = BenchFolder("memory");
  for (auto _ : state) {
    if (!bootrelay::StartLog(u"bench", folder, u"Bootrelay")) state.SkipWithError("no log");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    malloc_trim(0);
    const double idle = static_cast<double>(mallinfo2().uordblks);
    for (std::int64_t i = 0; i < kBurstLines; ++i) {
      bootrelay::LogEvent(bootrelay::kLevelInfo, kSource, 4, i);
    }
    const double peak = static_cast<double>(mallinfo2().uordblks);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // several writer passes
    const double after = static_cast<double>(mallinfo2().uordblks);
    bootrelay::EndLog();
    state.counters["heap_idle_KiB"] = idle / 1024;
    state.counters["heap_after_burst_written_KiB"] = peak / 1024;
    state.counters["heap_settled_KiB"] = after / 1024;
  }
}
BENCHMARK(BM_WriterMemoryAfterBurst)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
