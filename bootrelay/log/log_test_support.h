// Test support: runs the process log on a temp folder with a fake clock.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <optional>

#include <filesystem>
#include <string>
#include <vector>

#include "bootrelay/log/log_events.h"
#include "bootrelay/log/log_writer.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_folder.h"

namespace bootrelay::test {

using platform::testing::ReadFile;

// 2026-12-15 14:59:30 UTC.
inline constexpr std::uint64_t kDay15AfternoonUtc = 1797346770000;
inline constexpr std::int64_t kTokyoOffsetSeconds = 9 * 3600;

inline std::vector<std::string> SplitLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = bytes.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(bytes.substr(start, lf - start));
  }
  EXPECT_EQ(start, bytes.size()) << "the file must end with a line feed";
  return lines;
}

// The six header lines and three trailer lines a run writes around its records.
inline std::vector<std::string> HeaderLines(const std::string& version) {
  return {"# Start " + version, "# Format=1", "# Time=UnixMs", "# R,T,L,M,F,S,C",
          "# D,T,L,M,F,K,Y,V", "# --------------------------------"};
}
inline std::vector<std::string> TrailerLines() {
  return {"#", "# - Normal End -------------------", "#"};
}

// Secret half of the build's default sealing key; it exists only here, to read test logs.
constexpr char kTestSecretKeyHex[] =
    "f8c9022d0d058b56f98fd3822a76918ad41c22bdb95596da8db45aa458d287ac";

struct TestKeyPair {
  unsigned char public_key[crypto_box_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_box_SECRETKEYBYTES];
};

// The test key pair, or nothing when the build seals to another key.
inline std::optional<TestKeyPair> TestKeys() {
  TestKeyPair keys{};
  if (sodium_init() < 0) return std::nullopt;
  if (sodium_hex2bin(keys.secret_key, sizeof keys.secret_key, kTestSecretKeyHex,
                     sizeof kTestSecretKeyHex - 1, nullptr, nullptr, nullptr) != 0 ||
      crypto_scalarmult_base(keys.public_key, keys.secret_key) != 0) {
    return std::nullopt;
  }
  if (std::memcmp(keys.public_key, SealingKey().data(), sizeof keys.public_key) != 0) {
    return std::nullopt;
  }
  return keys;
}

// Opens a sealed value; nullopt when it is not valid Base64 of a box sealed to the test key.
inline std::optional<std::string> Unseal(const std::string& sealed, const TestKeyPair& keys) {
  std::vector<unsigned char> box(sealed.size());
  std::size_t box_length = 0;
  if (sodium_base642bin(box.data(), box.size(), sealed.data(), sealed.size(), nullptr, &box_length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      box_length < crypto_box_SEALBYTES) {
    return std::nullopt;
  }
  std::string message(box_length - crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(message.data()), box.data(),
                           box_length, keys.public_key, keys.secret_key) != 0) {
    return std::nullopt;
  }
  return message;
}

// A temp log folder; the process log uses `file_system()` and a fake clock while the test runs.
class ProcessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    directory_ = folder_.path();
    ProcessLog().UseServices(file_system(), clock_);
  }
  void TearDown() override {
    ProcessLog().CloseLogFile();
    ProcessLog().UseServices(platform::SystemFileSystem(), platform::SystemClock());
  }

  // Overridden by tests that inject faults.
  virtual platform::FileSystem& file_system() { return platform::SystemFileSystem(); }

  std::filesystem::path LogPath(const std::string& date) const {
    return directory_ / ("Bootrelay_" + date + ".trl");
  }

  platform::testing::TempFolder folder_;
  std::filesystem::path directory_;
  platform::testing::FakeClock clock_{kDay15AfternoonUtc, kTokyoOffsetSeconds};
};

}  // namespace bootrelay::test
