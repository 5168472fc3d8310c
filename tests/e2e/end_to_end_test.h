// What the fixture of each program's end-to-end tests shares: the runner of the test program, a
// folder of the test's own (root_), and the devserver a test starts there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/e2e/devserver.h"
#include "tests/e2e/runner.h"
#include "tests/e2e/spawn.h"

namespace e2e {

class EndToEndTest : public ::testing::TestWithParam<RunnerKind> {
 protected:
  static void TearDownTestSuite() { ReleaseRunners(); }

  void TearDown() override {
    StopServer();
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  Runner& runner() const { return TheRunner(GetParam()); }
  bool OnWine() const { return runner().wine(); }
  bool OnLinux() const { return !runner().wine(); }

  // Makes the runner ready for the tests of `program` and root_ a new folder; a fatal failure
  // when either cannot be had.
  void PrepareRunnerAndFolder(std::string_view program) {
    std::string why;
    ASSERT_TRUE(runner().Prepare(program, &why)) << why;
    root_ = MakeTempFolder(runner().TestFolders(), std::string(program) + "-e2e");
    ASSERT_FALSE(root_.empty());
  }

  void StopServer() {
    if (!StopDevserver(&server_)) ADD_FAILURE() << "devserver did not stop";
  }

  // The settings lines that name the server on port_. On Linux they name `ca_file` of the CA
  // folder as the extra CA; Windows trusts what the machine's root store trusts.
  std::string ServerSettings(std::string_view ca_file) const {
    std::string settings = "server_host = 127.0.0.1\nserver_port = " + std::to_string(port_) + "\n";
    if (runner().SettingsNameTheCa()) {
      settings += "extra_ca_file = " + (runner().Ca() / ca_file).string() + "\n";
    }
    return settings;
  }

  std::filesystem::path root_;
  pid_t server_ = -1;
  int port_ = 0;
};

}  // namespace e2e
