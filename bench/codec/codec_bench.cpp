// Our XPRESS Huffman codec against wimlib's XPRESS compressor (levels 20 and 50, 64 KiB chunks
// as wimlib uses it), zlib and libdeflate, on every corpus in one run; ratios.py prints the table.
//
// Corpora: every file in the folder $TV_CODEC_CORPORA (run.sh prepares three), else 48 MiB of
// generated log text. TV_CODEC_BASELINE builds add the codec of an earlier commit as "before".
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <wimlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "bench/common/log_text.h"
#include "platform/xpress/xpress_huffman.h"

#ifdef TV_CODEC_BASELINE
// The earlier commit's codec, compiled with its namespace renamed (CMakeLists.txt).
namespace tv_baseline::xpress {
#ifdef TV_CODEC_BASELINE_LEVELS
enum class XpressLevel { kDefault, kFast };  // as that commit declares it
void EncodeXpressHuffman(std::span<const std::uint8_t> input, std::vector<std::uint8_t>* output,
                         XpressLevel level);
#else
void EncodeXpressHuffman(std::span<const std::uint8_t> input, std::vector<std::uint8_t>* output);
#endif
bool DecodeXpressHuffman(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
}  // namespace tv_baseline::xpress
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Corpus {
  std::string name;
  Bytes data;
};

Bytes ReadAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<Corpus> LoadCorpora() {
  std::vector<Corpus> corpora;
  if (const char* folder = std::getenv("TV_CODEC_CORPORA")) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.is_regular_file()) {
        corpora.push_back({entry.path().filename().string(), ReadAll(entry.path())});
      }
    }
    std::sort(corpora.begin(), corpora.end(),
              [](const Corpus& a, const Corpus& b) { return a.name < b.name; });
    return corpora;
  }
  const std::string text = bench::MakeLogText(std::size_t{48} << 20);
  corpora.push_back({"generated-logs", Bytes(text.begin(), text.end())});
  return corpora;
}

// A codec as the benchmark drives it: the compressed form of a whole corpus, and its inverse.
// `decompress` gets the original size, as every user of these formats keeps it beside the data.
struct Codec {
  std::string name;
  std::function<Bytes(const Bytes&)> compress;
  std::function<bool(const Bytes&, Bytes*)> decompress;
};

// Our codec in buffer mode: one bare stream per 64 MiB block.
constexpr std::size_t kOurBlock = std::size_t{64} << 20;

template <typename Encode, typename Decode>
Codec OurCodec(std::string name, Encode encode, Decode decode) {
  // As in the framing, each block's stream size (4 bytes) comes before it.
  auto compress = [encode](const Bytes& input) {
    Bytes out;
    for (std::size_t at = 0; at < input.size(); at += kOurBlock) {
      const std::size_t n = std::min(kOurBlock, input.size() - at);
      const std::size_t size_at = out.size();
      out.resize(size_at + 4);
      encode(std::span(input).subspan(at, n), &out);
      const auto stream_size = static_cast<std::uint32_t>(out.size() - size_at - 4);
      std::memcpy(out.data() + size_at, &stream_size, 4);
    }
    return out;
  };
  auto decompress = [decode](const Bytes& in, Bytes* out) {
    std::size_t read = 0;
    for (std::size_t at = 0; at < out->size(); at += kOurBlock) {
      std::uint32_t stream_size;
      std::memcpy(&stream_size, in.data() + read, 4);
      read += 4;
      const std::size_t n = std::min(kOurBlock, out->size() - at);
      if (!decode(std::span(in).subspan(read, stream_size), std::span(*out).subspan(at, n))) {
        return false;
      }
      read += stream_size;
    }
    return true;
  };
  return {std::move(name), compress, decompress};
}

// wimlib as it compresses a file: 64 KiB chunks, each its own stream, stored when not smaller.
// The chunk sizes are kept in front of the chunks here (4 bytes each, as a chunk table would).
constexpr std::size_t kWimChunk = 65536;

// Decodes one chunk of `in` into `out`; both spans hold exactly the chunk.
using ChunkDecoder = std::function<bool(std::span<const std::uint8_t>, std::span<std::uint8_t>)>;

// wimlib's chunks decoded by `decode_chunk`, which may be another decoder of the format.
std::function<bool(const Bytes&, Bytes*)> WimlibChunks(ChunkDecoder decode_chunk) {
  return [decode_chunk](const Bytes& in, Bytes* out) {
    std::size_t read = 0;
    for (std::size_t at = 0; at < out->size(); at += kWimChunk) {
      const std::size_t n = std::min(kWimChunk, out->size() - at);
      std::uint32_t chunk_size;
      std::memcpy(&chunk_size, in.data() + read, 4);
      read += 4;
      if (chunk_size == n) {
        std::memcpy(out->data() + at, in.data() + read, n);
      } else if (!decode_chunk(std::span(in).subspan(read, chunk_size),
                               std::span(*out).subspan(at, n))) {
        return false;
      }
      read += chunk_size;
    }
    return true;
  };
}

// With `our_decoder`, wimlib's streams are decoded by ours: the two decoders on the same bytes.
Codec WimlibCodec(unsigned level, bool our_decoder = false) {
  auto compress = [level](const Bytes& input) {
    wimlib_compressor* compressor = nullptr;
    if (wimlib_create_compressor(WIMLIB_COMPRESSION_TYPE_XPRESS, kWimChunk, level, &compressor) !=
        0) {
      std::abort();
    }
    Bytes out;
    for (std::size_t at = 0; at < input.size(); at += kWimChunk) {
      const std::size_t n = std::min(kWimChunk, input.size() - at);
      const std::size_t size_at = out.size();
      out.resize(size_at + 4 + n);
      std::size_t size =
          wimlib_compress(input.data() + at, n, out.data() + size_at + 4, n - 1, compressor);
      if (size == 0) {
        std::memcpy(out.data() + size_at + 4, input.data() + at, n);
        size = n;
      }
      const auto chunk_size = static_cast<std::uint32_t>(size);
      std::memcpy(out.data() + size_at, &chunk_size, 4);
      out.resize(size_at + 4 + size);
    }
    wimlib_free_compressor(compressor);
    return out;
  };
  const std::string name = "wimlib-" + std::to_string(level);
  if (our_decoder) {
    auto decompress = [](const Bytes& in, Bytes* out) {
      platform::xpress::XpressDecoder decoder;
      return WimlibChunks([&decoder](auto chunk, auto into) {
        return decoder.Decode(chunk, into);
      })(in, out);
    };
    return {"ours-decoding-" + name, compress, decompress};
  }
  auto decompress = [](const Bytes& in, Bytes* out) {
    wimlib_decompressor* decompressor = nullptr;
    if (wimlib_create_decompressor(WIMLIB_COMPRESSION_TYPE_XPRESS, kWimChunk, &decompressor) != 0) {
      std::abort();
    }
    const bool ok = WimlibChunks([decompressor](auto chunk, auto into) {
      return wimlib_decompress(chunk.data(), chunk.size(), into.data(), into.size(),
                               decompressor) == 0;
    })(in, out);
    wimlib_free_decompressor(decompressor);
    return ok;
  };
  return {name, compress, decompress};
}

Codec ZlibCodec(int level) {
  auto compress = [level](const Bytes& input) {
    uLongf size = compressBound(static_cast<uLong>(input.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, input.data(), static_cast<uLong>(input.size()), level) !=
        Z_OK) {
      std::abort();
    }
    out.resize(size);
    return out;
  };
  auto decompress = [](const Bytes& in, Bytes* out) {
    uLongf size = static_cast<uLongf>(out->size());
    return uncompress(out->data(), &size, in.data(), static_cast<uLong>(in.size())) == Z_OK &&
           size == out->size();
  };
  return {"zlib-" + std::to_string(level), compress, decompress};
}

Codec LibdeflateCodec(int level) {
  auto compress = [level](const Bytes& input) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    Bytes out(libdeflate_deflate_compress_bound(compressor, input.size()));
    out.resize(libdeflate_deflate_compress(compressor, input.data(), input.size(), out.data(),
                                           out.size()));
    libdeflate_free_compressor(compressor);
    return out;
  };
  auto decompress = [](const Bytes& in, Bytes* out) {
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    const bool ok = libdeflate_deflate_decompress(decompressor, in.data(), in.size(), out->data(),
                                                  out->size(), nullptr) == LIBDEFLATE_SUCCESS;
    libdeflate_free_decompressor(decompressor);
    return ok;
  };
  return {"libdeflate-" + std::to_string(level), compress, decompress};
}

std::vector<Codec> Codecs() {
  using platform::xpress::XpressLevel;
  std::vector<Codec> codecs;
  for (const auto& [name, level] : {std::pair{"ours-default", XpressLevel::kDefault},
                                    std::pair{"ours-fast", XpressLevel::kFast}}) {
    codecs.push_back(OurCodec(
        name,
        [level](std::span<const std::uint8_t> in, Bytes* out) {
          platform::xpress::EncodeXpressHuffman(in, out, level);
        },
        platform::xpress::DecodeXpressHuffman));
  }
#ifdef TV_CODEC_BASELINE
  codecs.push_back(OurCodec(
      "before",
      [](std::span<const std::uint8_t> in, Bytes* out) {
#ifdef TV_CODEC_BASELINE_LEVELS
        tv_baseline::xpress::EncodeXpressHuffman(in, out,
                                                 tv_baseline::xpress::XpressLevel::kDefault);
#else
        tv_baseline::xpress::EncodeXpressHuffman(in, out);
#endif
      },
      tv_baseline::xpress::DecodeXpressHuffman));
#endif
  codecs.push_back(WimlibCodec(20));
  codecs.push_back(WimlibCodec(50));
  codecs.push_back(WimlibCodec(50, /*our_decoder=*/true));
  codecs.push_back(ZlibCodec(1));
  codecs.push_back(ZlibCodec(6));
  codecs.push_back(LibdeflateCodec(1));
  codecs.push_back(LibdeflateCodec(6));
  return codecs;
}

void SetCounters(benchmark::State& state, std::size_t in, std::size_t out) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in));
  state.counters["ratio_pct"] = 100.0 * static_cast<double>(out) / static_cast<double>(in);
}

void Compress(benchmark::State& state, const Corpus* corpus, const Codec* codec) {
  std::size_t size = 0;
  for (auto _ : state) {
    const Bytes out = codec->compress(corpus->data);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state, corpus->data.size(), size);
}

void Decompress(benchmark::State& state, const Corpus* corpus, const Codec* codec) {
  const Bytes compressed = codec->compress(corpus->data);
  Bytes out(corpus->data.size());
  for (auto _ : state) {
    if (!codec->decompress(compressed, &out)) return state.SkipWithError("does not decompress");
    benchmark::DoNotOptimize(out.data());
  }
  if (out != corpus->data) return state.SkipWithError("decompresses to other bytes");
  SetCounters(state, corpus->data.size(), compressed.size());
}

// Every level's streams of the corpus decode to it on the decoder path that follows the format's
// reference decoder step by step (the rules Windows decodes by), untimed.
bool RoundTripsByTheReferenceRules(const Corpus& corpus) {
  Bytes decoded;
  for (std::size_t at = 0; at < corpus.data.size(); at += kOurBlock) {
    const auto block =
        std::span(corpus.data).subspan(at, std::min(kOurBlock, corpus.data.size() - at));
    decoded.resize(block.size());
    for (const auto level :
         {platform::xpress::XpressLevel::kDefault, platform::xpress::XpressLevel::kFast}) {
      Bytes stream;
      platform::xpress::EncodeXpressHuffman(block, &stream, level);
      if (!platform::xpress::internal::DecodeXpressHuffmanChecked(stream, decoded) ||
          !std::equal(decoded.begin(), decoded.end(), block.begin())) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<Corpus> corpora = LoadCorpora();
  static const std::vector<Codec> codecs = Codecs();
  for (const Corpus& corpus : corpora) {
    std::fprintf(stderr, "corpus %s: %zu bytes\n", corpus.name.c_str(), corpus.data.size());
    if (!RoundTripsByTheReferenceRules(corpus)) {
      std::fprintf(stderr, "corpus %s does not round-trip by the reference rules\n",
                   corpus.name.c_str());
      return 1;
    }
    for (const Codec& codec : codecs) {
      benchmark::RegisterBenchmark(("Compress/" + corpus.name + "/" + codec.name).c_str(), Compress,
                                   &corpus, &codec)
          ->Unit(benchmark::kMillisecond);
    }
    for (const Codec& codec : codecs) {
      benchmark::RegisterBenchmark(("Decompress/" + corpus.name + "/" + codec.name).c_str(),
                                   Decompress, &corpus, &codec)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
