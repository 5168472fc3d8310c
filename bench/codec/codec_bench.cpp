// Our XPRESS Huffman codec against zlib, in the same run:
//   compression speed vs zlib level 1, compressed size vs zlib level 6,
//   decompression speed vs zlib inflate; plus the Windows-made vectors.
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/common/log_text.h"
#include "platform/xpress/xpress_huffman.h"

namespace {

constexpr std::size_t kLogTextSize = std::size_t{48} << 20;

const std::vector<std::uint8_t>& LogText() {
  static const std::vector<std::uint8_t> text = [] {
    const std::string s = bench::MakeLogText(kLogTextSize);
    return std::vector<std::uint8_t>(s.begin(), s.end());
  }();
  return text;
}

std::vector<std::uint8_t> XpressCompress(const std::vector<std::uint8_t>& input) {
  std::vector<std::uint8_t> out;
  out.reserve(input.size() / 4);
  platform::xpress::EncodeXpressHuffman(input, &out);
  return out;
}

std::vector<std::uint8_t> ZlibCompress(const std::vector<std::uint8_t>& input, int level) {
  uLongf size = compressBound(static_cast<uLong>(input.size()));
  std::vector<std::uint8_t> out(size);
  if (compress2(out.data(), &size, input.data(), static_cast<uLong>(input.size()), level) != Z_OK) {
    std::abort();
  }
  out.resize(size);
  return out;
}

void SetCounters(benchmark::State& state, std::size_t in, std::size_t out) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in));
  state.counters["ratio_pct"] = 100.0 * static_cast<double>(out) / static_cast<double>(in);
}

void BM_Compress_Xpress(benchmark::State& state) {
  const auto& input = LogText();
  std::size_t size = 0;
  for (auto _ : state) {
    const auto out = XpressCompress(input);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state, input.size(), size);
}

void BM_Compress_Zlib(benchmark::State& state) {
  const auto& input = LogText();
  std::size_t size = 0;
  for (auto _ : state) {
    const auto out = ZlibCompress(input, static_cast<int>(state.range(0)));
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state, input.size(), size);
}

void BM_Decompress_Xpress(benchmark::State& state) {
  const auto& input = LogText();
  const auto compressed = XpressCompress(input);
  std::vector<std::uint8_t> out(input.size());
  for (auto _ : state) {
    if (!platform::xpress::DecodeXpressHuffman(compressed, out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  if (out != input) std::abort();
  SetCounters(state, input.size(), compressed.size());
}

void BM_Decompress_Zlib(benchmark::State& state) {
  const auto& input = LogText();
  const auto compressed = ZlibCompress(input, 6);
  std::vector<std::uint8_t> out(input.size());
  for (auto _ : state) {
    uLongf size = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &size, compressed.data(), static_cast<uLong>(compressed.size())) !=
        Z_OK) {
      std::abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
  if (out != input) std::abort();
  SetCounters(state, input.size(), compressed.size());
}

struct Vector {
  std::vector<std::uint8_t> windows_stream;
  std::vector<std::uint8_t> original;
};

std::vector<std::uint8_t> ReadAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

const std::vector<Vector>& SharedVectors() {
  static const std::vector<Vector> vectors = [] {
    std::vector<Vector> result;
    const std::filesystem::path folder =
        std::filesystem::path(TV_SHARED_DIR) / "testdata" / "xpress-huffman";
    if (!std::filesystem::is_directory(folder / "compressed")) return result;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "compressed")) {
      const std::string name = entry.path().stem().string();
      result.push_back({ReadAll(entry.path()), ReadAll(folder / "decompressed" / (name + ".decomp"))});
    }
    return result;
  }();
  return vectors;
}

void BM_Vectors_Encode(benchmark::State& state) {
  const auto& vectors = SharedVectors();
  if (vectors.empty()) return state.SkipWithError("shared vectors absent");
  std::size_t in = 0, out = 0, windows = 0;
  for (auto _ : state) {
    in = out = windows = 0;
    for (const auto& v : vectors) {
      const auto stream = XpressCompress(v.original);
      in += v.original.size();
      out += stream.size();
      windows += v.windows_stream.size();
    }
  }
  SetCounters(state, in, out);
  state.counters["windows_ratio_pct"] = 100.0 * static_cast<double>(windows) / static_cast<double>(in);
}

void BM_Vectors_DecodeWindowsStreams(benchmark::State& state) {
  const auto& vectors = SharedVectors();
  if (vectors.empty()) return state.SkipWithError("shared vectors absent");
  std::size_t in = 0;
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    in = 0;
    for (const auto& v : vectors) {
      out.resize(v.original.size());
      if (!platform::xpress::DecodeXpressHuffman(v.windows_stream, out)) std::abort();
      in += v.original.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in));
}

}  // namespace

BENCHMARK(BM_Compress_Xpress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compress_Zlib)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decompress_Xpress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decompress_Zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vectors_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vectors_DecodeWindowsStreams)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
