// A throwaway CA with the server certificates devserver serves, made for one test program.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace e2e {

// A throwaway CA, server certificate and key (scripts/make-test-ca.sh) in a new folder named after
// `prefix` and this process; empty when the script failed. The caller removes the folder.
inline std::filesystem::path MakeTestCa(const std::string& prefix) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / (prefix + "-ca-" + std::to_string(getpid()));
  const std::string command =
      std::string("bash '") + MAKE_TEST_CA_SCRIPT + "' '" + folder.string() + "' > /dev/null";
  return std::system(command.c_str()) == 0 ? folder : std::filesystem::path();
}

// A test suite whose tests share one throwaway CA (MakeTestCa): made before the suite's first test
// and removed after its last. `*ca_dir_` is the CA's folder.
class TestWithThrowawayCa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_dir_ = new std::filesystem::path(MakeTestCa("e2e"));
    ASSERT_FALSE(ca_dir_->empty());
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(*ca_dir_, ignored);
    delete ca_dir_;
    ca_dir_ = nullptr;
  }

  static inline std::filesystem::path* ca_dir_ = nullptr;
};

}  // namespace e2e
