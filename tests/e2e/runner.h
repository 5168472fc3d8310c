// How an end-to-end test runs the program under test: the Linux build natively, or the
// windows-x86_64 build under Wine. A test program picks one runner for all its tests; the tests
// that both runners pass are written once over RunnerKind (TEST_P).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/spawn.h"
#include "tests/e2e/throwaway_ca.h"
#include "tests/e2e/wine_prefix.h"

namespace e2e {

enum class RunnerKind { kLinux, kWine };

inline std::string_view NameOf(RunnerKind kind) {
  return kind == RunnerKind::kLinux ? "Linux" : "Wine";
}
inline void PrintTo(RunnerKind kind, std::ostream* out) { *out << NameOf(kind); }
// The name a test takes after its runner: "Test/Linux", "Test/Wine".
inline std::string RunnerName(const ::testing::TestParamInfo<RunnerKind>& info) {
  return std::string(NameOf(info.param));
}

class Runner {
 public:
  virtual ~Runner() = default;

  [[nodiscard]] virtual RunnerKind kind() const = 0;
  [[nodiscard]] bool wine() const { return kind() == RunnerKind::kWine; }

  // Whether this machine has what the runner needs; the tests skip, with `*why`, where it has not.
  [[nodiscard]] virtual bool Available(std::string* why) const = 0;
  // Makes on its first call what all tests of the test program share: the throwaway CA (Linux),
  // or the Wine prefix named after `program` whose machine root store trusts its CA. False, with
  // `*why`, when that failed.
  [[nodiscard]] virtual bool Prepare(std::string_view program, std::string* why) = 0;
  // Removes what Prepare made; the next Prepare makes it anew.
  virtual void Release() = 0;

  // The folder below which each test makes its own.
  [[nodiscard]] virtual std::filesystem::path TestFolders() const = 0;
  // A CA folder as scripts/make-test-ca.sh makes it (ca.pem, server.pem and server.key,
  // other-ca.pem, wrong-host.pem, expired.pem, not-yet-valid.pem). Linux programs trust its ca.pem
  // when their settings name it (SettingsNameTheCa); Windows programs trust it through the
  // machine root store.
  [[nodiscard]] virtual std::filesystem::path Ca() const = 0;
  [[nodiscard]] bool SettingsNameTheCa() const { return !wine(); }

  // Starts the program at `arguments[0]` (a path on this machine) with the others, its output in
  // `out` and `err`; -1 when it could not start.
  [[nodiscard]] virtual pid_t Start(const std::vector<std::string>& arguments,
                                    const std::filesystem::path& out,
                                    const std::filesystem::path& err,
                                    const SpawnOptions& options = {}) const = 0;
  // `path` as the program names it.
  [[nodiscard]] virtual std::string ProgramPath(const std::filesystem::path& path) const = 0;
};

class LinuxRunner final : public Runner {
 public:
  RunnerKind kind() const override { return RunnerKind::kLinux; }
  bool Available(std::string*) const override { return true; }
  bool Prepare(std::string_view, std::string* why) override {
    if (ca_.empty()) ca_ = MakeTestCa("e2e");
    if (ca_.empty()) *why = "scripts/make-test-ca.sh failed";
    return !ca_.empty();
  }
  void Release() override {
    std::error_code ignored;
    if (!ca_.empty()) std::filesystem::remove_all(ca_, ignored);
    ca_.clear();
  }
  std::filesystem::path TestFolders() const override {
    return std::filesystem::temp_directory_path();
  }
  std::filesystem::path Ca() const override { return ca_; }
  pid_t Start(const std::vector<std::string>& arguments, const std::filesystem::path& out,
              const std::filesystem::path& err, const SpawnOptions& options) const override {
    return Spawn(arguments, out, err, options);
  }
  std::string ProgramPath(const std::filesystem::path& path) const override {
    return path.string();
  }

 private:
  std::filesystem::path ca_;
};

// Programs run in one Wine prefix per test program (WinePrefix), with a virtual display; Ca() is
// the CA its machine root store trusts, UntrustedCa() one in the same layout that nothing trusts.
class WineRunner final : public Runner {
 public:
  RunnerKind kind() const override { return RunnerKind::kWine; }
  bool Available(std::string* why) const override {
    if (std::filesystem::is_regular_file(WineTestHelper())) return true;
    *why = "no windows-x86_64 build (set TV_WINDOWS_BUILD_DIR)";
    return false;
  }
  bool Prepare(std::string_view program, std::string* why) override {
    if (prefix_ == nullptr) prefix_ = std::make_unique<WinePrefix>(std::string(program) + "-wine");
    if (!prefix_->ready()) *why = prefix_->log();
    return prefix_->ready();
  }
  void Release() override { prefix_.reset(); }
  std::filesystem::path TestFolders() const override { return prefix_->folder(); }
  std::filesystem::path Ca() const override { return prefix_->cas() / "trusted"; }
  std::filesystem::path UntrustedCa() const { return prefix_->cas() / "untrusted"; }
  pid_t Start(const std::vector<std::string>& arguments, const std::filesystem::path& out,
              const std::filesystem::path& err, const SpawnOptions& options) const override {
    return StartWine(arguments, out, err, options);
  }
  std::string ProgramPath(const std::filesystem::path& path) const override {
    return WinePath(path);
  }

 private:
  std::unique_ptr<WinePrefix> prefix_;
};

// The test program's runner of `kind`.
inline Runner& TheRunner(RunnerKind kind) {
  static LinuxRunner linux_runner;
  static WineRunner wine_runner;
  return kind == RunnerKind::kLinux ? static_cast<Runner&>(linux_runner) : wine_runner;
}

// Releases both runners (Runner::Release).
inline void ReleaseRunners() {
  TheRunner(RunnerKind::kLinux).Release();
  TheRunner(RunnerKind::kWine).Release();
}

}  // namespace e2e
