// The Windows compression interface (Cabinet.dll, Windows 8 and later) when the system has it,
// else our own XPRESS Huffman codec, which produces and accepts the same buffer-mode data.
//
// Cabinet.dll is loaded from the system folder only and its functions are taken by ordinal. An
// ordinal is trusted only when the function exported under it is also the one exported under its
// name: a Cabinet.dll without the interface (Windows 7, Wine) may use those ordinals for other
// functions, and then the codec is used instead.
#include <windows.h>

#include <string>

#include "platform/compression.h"
#include "platform/win32/error_win32.h"
#include "platform/xpress/buffer_framing.h"
#include "platform/xpress/xpress_compression.h"

namespace platform {
namespace {

using internal::FailLastError;
using internal::FailWindows;

using CompressorHandle = void*;
using CreateFn = BOOL(WINAPI*)(DWORD, void*, CompressorHandle*);
using CloseFn = BOOL(WINAPI*)(CompressorHandle);
using TransformFn = BOOL(WINAPI*)(CompressorHandle, const void*, SIZE_T, void*, SIZE_T, SIZE_T*);

struct CabinetFunctions {
  CreateFn create_compressor = nullptr;
  TransformFn compress = nullptr;
  CloseFn close_compressor = nullptr;
  CreateFn create_decompressor = nullptr;
  TransformFn decompress = nullptr;
  CloseFn close_decompressor = nullptr;
};

// The function under `ordinal`, when the export named `name` is that same function.
FARPROC Resolve(HMODULE module, WORD ordinal, const char* name) {
  const FARPROC by_ordinal = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
  const FARPROC by_name = GetProcAddress(module, name);
  return by_ordinal != nullptr && by_ordinal == by_name ? by_ordinal : nullptr;
}

template <typename Fn>
bool Take(HMODULE module, WORD ordinal, const char* name, Fn* out) {
  const FARPROC found = Resolve(module, ordinal, name);
  *out = reinterpret_cast<Fn>(reinterpret_cast<void*>(found));
  return found != nullptr;
}

// Loaded once; the module stays loaded for the process's lifetime.
const CabinetFunctions* LoadCabinet() {
  static const CabinetFunctions* const functions = []() -> const CabinetFunctions* {
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return nullptr;
    const std::wstring path = std::wstring(system, length) + L"\\cabinet.dll";
    const HMODULE module = LoadLibraryW(path.c_str());
    if (module == nullptr) return nullptr;
    static CabinetFunctions loaded;
    if (Take(module, 30, "CreateCompressor", &loaded.create_compressor) &&
        Take(module, 33, "Compress", &loaded.compress) &&
        Take(module, 35, "CloseCompressor", &loaded.close_compressor) &&
        Take(module, 40, "CreateDecompressor", &loaded.create_decompressor) &&
        Take(module, 43, "Decompress", &loaded.decompress) &&
        Take(module, 45, "CloseDecompressor", &loaded.close_decompressor)) {
      return &loaded;
    }
    FreeLibrary(module);
    return nullptr;
  }();
  return functions;
}

class CabinetCompressor final : public Compressor {
 public:
  CabinetCompressor(const CabinetFunctions& cabinet, CompressorHandle handle)
      : cabinet_(cabinet), handle_(handle) {}
  ~CabinetCompressor() override { cabinet_.close_compressor(handle_); }

  bool Compress(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                std::size_t* compressed_size, Error* error) override {
    *compressed_size = 0;
    if (input.empty() || input.size() > kMaxCompressionInput) {
      return FailWindows(error, "Compress", ERROR_INVALID_PARAMETER);
    }
    SIZE_T size = 0;
    if (!cabinet_.compress(handle_, input.data(), input.size(),
                           output.empty() ? nullptr : output.data(), output.size(), &size)) {
      const DWORD code = GetLastError();
      if (code == ERROR_INSUFFICIENT_BUFFER) *compressed_size = size;
      return FailWindows(error, "Compress", code);
    }
    *compressed_size = size;
    return true;
  }

 private:
  const CabinetFunctions& cabinet_;
  CompressorHandle handle_;
};

class CabinetDecompressor final : public Decompressor {
 public:
  CabinetDecompressor(const CabinetFunctions& cabinet, CompressorHandle handle)
      : cabinet_(cabinet), handle_(handle) {}
  ~CabinetDecompressor() override { cabinet_.close_decompressor(handle_); }

  bool Decompress(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                  std::size_t* decompressed_size, Error* error) override {
    *decompressed_size = 0;
    // The size the stream records is checked here first, so no stream makes the system allocate
    // or write more than the interface allows.
    std::uint64_t original = 0;
    if (!xpress::ReadFrameOriginalSize(input, &original)) {
      return FailWindows(error, "Decompress", kErrorBadCompressionBuffer);
    }
    if (original > output.size()) {
      *decompressed_size = static_cast<std::size_t>(original);
      return FailWindows(error, "Decompress", ERROR_INSUFFICIENT_BUFFER);
    }
    SIZE_T size = 0;
    if (!cabinet_.decompress(handle_, input.data(), input.size(),
                             output.empty() ? nullptr : output.data(), output.size(), &size)) {
      return FailLastError(error, "Decompress");
    }
    if (size != original) return FailWindows(error, "Decompress", kErrorBadCompressionBuffer);
    *decompressed_size = size;
    return true;
  }

 private:
  const CabinetFunctions& cabinet_;
  CompressorHandle handle_;
};

class CabinetCompressionService final : public CompressionService {
 public:
  explicit CabinetCompressionService(const CabinetFunctions& cabinet) : cabinet_(cabinet) {}

  std::unique_ptr<Compressor> CreateCompressor(std::uint32_t algorithm, Error* error) override {
    if (algorithm != kCompressAlgorithmXpressHuff) {
      FailWindows(error, "CreateCompressor", kErrorUnsupportedCompression);
      return nullptr;
    }
    CompressorHandle handle = nullptr;
    if (!cabinet_.create_compressor(algorithm, nullptr, &handle)) {
      FailLastError(error, "CreateCompressor");
      return nullptr;
    }
    return std::make_unique<CabinetCompressor>(cabinet_, handle);
  }

  std::unique_ptr<Decompressor> CreateDecompressor(std::uint32_t algorithm,
                                                   Error* error) override {
    if (algorithm != kCompressAlgorithmXpressHuff) {
      FailWindows(error, "CreateDecompressor", kErrorUnsupportedCompression);
      return nullptr;
    }
    CompressorHandle handle = nullptr;
    if (!cabinet_.create_decompressor(algorithm, nullptr, &handle)) {
      FailLastError(error, "CreateDecompressor");
      return nullptr;
    }
    return std::make_unique<CabinetDecompressor>(cabinet_, handle);
  }

 private:
  const CabinetFunctions& cabinet_;
};

}  // namespace

CompressionService& SystemCompression() {
  static CompressionService& service = []() -> CompressionService& {
    if (const CabinetFunctions* cabinet = LoadCabinet()) {
      static CabinetCompressionService system(*cabinet);
      return system;
    }
    return xpress::XpressCompressionService();
  }();
  return service;
}

}  // namespace platform
