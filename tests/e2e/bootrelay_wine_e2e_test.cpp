// Bootrelay.exe of the windows-x86_64 build under Wine: the scenarios of
// bootrelay_e2e_scenarios.cpp, and what only Wine shows. The test program makes its Wine prefix
// once for all its tests (scripts/wine-prefix.sh) and removes it after them; its machine root
// store trusts the test CA, as an administrator would install one. The second stage is the
// stand-in program of that build.
//
// Needs the windows-x86_64 build (TV_WINDOWS_BUILD_DIR, default build/windows-x86_64 of this
// source tree); without it every test skips.
#include <gtest/gtest.h>

#include <string>

#include "platform/testing/temp_folder.h"
#include "tests/e2e/bootrelay_fixture.h"
#include "tests/e2e/runner.h"

namespace e2e {
namespace {

INSTANTIATE_TEST_SUITE_P(, BootrelayEndToEnd, ::testing::Values(RunnerKind::kWine), RunnerName);

// A server whose certificate no CA of the machine root store signed (on Linux: the fault matrix's
// row "untrusted CA").
TEST_P(BootrelayEndToEnd, UntrustedCertificateIsRefused) {
  Publish(program_bytes_);
  PlaceProgram(old_program_, 1);
  StartServer({}, /*trusted=*/false);
  ExpectFailedRunKeepsOldProgram();
  EXPECT_EQ(Count("4,42,16,4,0"), 1);
  EXPECT_EQ(platform::testing::ReadFile(root_ / "server.log").find("POST"), std::string::npos);
}

}  // namespace
}  // namespace e2e
