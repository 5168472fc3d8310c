// Signed releases made with the real mkupdate (MKUPDATE_BINARY), for the end-to-end tests: key
// pairs and releases published and signed as a publisher makes them.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"
#include "tests/e2e/spawn.h"

namespace e2e {

class ReleaseSigner {
 public:
  // Works in `folder`: keys, the release's source and mkupdate's output go there.
  explicit ReleaseSigner(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Makes the key pair `name` (unencrypted); its public key line, "" when mkupdate failed.
  std::string MakeKey(const std::string& name) {
    if (!Mkupdate({"keygen", (folder_ / name).string(), "--no-password"})) return "";
    const std::string printed = platform::testing::ReadFile(folder_ / "mkupdate.out");
    return printed.substr(0, printed.find('\n'));
  }

  // Publishes `program` as Relaymain.exe into `release` (made anew, under the token REL0001) and
  // signs it with the key pair `key` and `counter`. False when mkupdate failed (Failure() says
  // why).
  bool PublishSigned(std::string_view program, const std::filesystem::path& release,
                     const std::string& key, std::uint64_t counter) {
    const std::filesystem::path source = folder_ / "source";
    std::filesystem::create_directories(source);
    platform::testing::WriteFile(source / "Relaymain.exe", program);
    // The same program publishes the same header list, whose signature a PC compares.
    if (!platform::SystemFileSystem().SetLastWriteTime(source / "Relaymain.exe", kSourceTime,
                                                       nullptr)) {
      return false;
    }
    std::filesystem::remove_all(release);
    return Mkupdate({source.string(), release.string()}) &&
           Mkupdate({"sign", "--key", (folder_ / key).string(), "--counter",
                     std::to_string(counter), release.string()});
  }

  // What the last mkupdate run printed on stderr.
  [[nodiscard]] std::string Failure() const {
    return platform::testing::ReadFile(folder_ / "mkupdate.err");
  }

 private:
  bool Mkupdate(std::vector<std::string> args) {
    args.insert(args.begin(), MKUPDATE_BINARY);
    const pid_t pid = Spawn(args, folder_ / "mkupdate.out", folder_ / "mkupdate.err");
    return pid > 0 && WaitFor(pid, std::chrono::seconds(60)) == 0;
  }

  static constexpr platform::FileTime kSourceTime = 133'600'000'000'000'000;
  std::filesystem::path folder_;
};

}  // namespace e2e
