#include "logferry/app/program_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logferry/testing/test_support.h"
#include "platform/text.h"

namespace logferry {
namespace {

using platform::testing::ScriptedResponse;
using test::WorkerFixture;
using test::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The client the entry makes, and the options it was made with.
platform::HttpClient* g_http = nullptr;
platform::HttpClientOptions g_options;

class ForwardingHttp final : public platform::HttpClient {
 public:
  std::unique_ptr<platform::HttpSession> OpenSession(std::u16string_view agent,
                                                     platform::Error* error) override {
    return g_http->OpenSession(agent, error);
  }
};

std::unique_ptr<platform::HttpClient> MakeHttp(const platform::HttpClientOptions& options) {
  g_options = options;
  return std::make_unique<ForwardingHttp>();
}

class ProgramEntryTest : public ::testing::Test, public WorkerFixture {
 protected:
  void SetUp() override { g_http = &http; }
  void TearDown() override { g_http = nullptr; }
  void Run() {
    ProgramServices program_services{files,
                                     process,
                                     platform::SystemHashProvider(),
                                     platform::SystemCompression(),
                                     reports.clock,
                                     guids,
                                     reports.machine,
                                     reports.registry,
                                     reports.security_center,
                                     reports.network,
                                     &MakeHttp};
    run_program_worker(program_services, status);
  }
};

TEST_F(ProgramEntryTest, TheSettingsFileBesideTheExecutableNamesTheServerAndTheExtraCa) {
  const std::filesystem::path ca = program / "test-ca.pem";  // absolute, outside TRL and TEMP
  WriteFile(program / "Logferry.settings",
            "server_host = 127.0.0.1\nserver_port = 9443\nextra_ca_file = " +
                platform::Utf16ToUtf8(platform::PathToUtf16(ca).value()).value() + "\n");
  ScriptedResponse healthy;
  ScriptedResponse accepted;
  accepted.status = 201;
  http.responses = {healthy, accepted};
  Run();
  EXPECT_EQ(g_options.extra_ca_file, ca);
  EXPECT_EQ(http.host, u"127.0.0.1");
  EXPECT_EQ(http.port, 9443);
  ASSERT_EQ(http.requests.size(), 2u);
  EXPECT_EQ(http.requests[0].method + " " + http.requests[0].path, "HEAD /lgLogUpload/health")
      << "the network report probes the same server";
  EXPECT_EQ(http.requests[1].method, "PUT");
  EXPECT_THAT(window.finished, ElementsAre(true));
}

TEST_F(ProgramEntryTest, AnUnreadableSettingsFileEndsTheRunBeforeAnyWork) {
  WriteFile(program / "Logferry.settings", "server_host = 127.0.0.1\nverify = off\n");
  Run();
  EXPECT_THAT(Texts(), ElementsAre("ログ送信中にエラーが発生しました。次回起動時に再送します。"));
  EXPECT_THAT(window.finished, ElementsAre(false));
  EXPECT_THAT(http.requests, IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(uploads));
}

}  // namespace
}  // namespace logferry
