/*
 * Runs run_program_worker against a real settings file in the fixture's program folder, with
 * scripted HTTP in place of a server. The tests write or leave out Logferry.settings, script the
 * answers in the order the requests come, and then read back the client options, the requests, the
 * status texts and the detail lines. A normal run with nothing queued makes two requests: the
 * network report's health probe, then the package's PUT.
 */
#include "logferry/app/program_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logferry/testing/test_support.h"
#include "platform/settings.h"
#include "platform/testing/forwarding_http.h"
#include "platform/text.h"

namespace logferry {
namespace {

using platform::testing::ScriptedResponse;
using test::WorkerFixture;
using test::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using platform::testing::ForwardingHttp;

// The make_http_client service is a plain function pointer and cannot capture the fixture, so
// ForwardingHttp finds the fake client through a static pointer. SetUp must set it before Run,
// which has the client made.
class ProgramEntryTest : public ::testing::Test, public WorkerFixture {
 protected:
  void SetUp() override { ForwardingHttp::target = &http; }
  // The fake client dies with the fixture; clearing the pointer keeps a later test from reaching
  // it.
  void TearDown() override { ForwardingHttp::target = nullptr; }
  void Run() {
    // Hashing and compression are the system's own, so packages are really built; the other
    // services come from the fixture.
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
                                     &ForwardingHttp::Make};
    run_program_worker(program_services, status);
  }
};

TEST_F(ProgramEntryTest, TheSettingsFileBesideTheExecutableNamesTheServerAndTheExtraCa) {
  const std::filesystem::path ca = program / "test-ca.pem";  // absolute, outside TRL and TEMP
  WriteFile(ca, "-----BEGIN CERTIFICATE-----\n");
  // The path goes through UTF-16 so that the file holds UTF-8 on Windows too, where a path's
  // narrow string would use the system code page.
  WriteFile(program / "Logferry.settings",
            "server_host = 127.0.0.1\nserver_port = 9443\nextra_ca_file = " +
                platform::Utf16ToUtf8(platform::PathToUtf16(ca).value()).value() + "\n");
  ScriptedResponse healthy;
  ScriptedResponse accepted;
  accepted.status = 201;
  // Answers are used up in order: the first goes to the health probe, the second to the PUT.
  http.responses = {healthy, accepted};
  Run();
  EXPECT_EQ(ForwardingHttp::last_options.extra_ca_file, ca);
  EXPECT_EQ(http.host, u"127.0.0.1");
  EXPECT_EQ(http.port, 9443);
  ASSERT_EQ(http.requests.size(), 2u);
  EXPECT_EQ(http.requests[0].method + " " + http.requests[0].path, "HEAD /lgLogUpload/health")
      << "the network report probes the same server";
  EXPECT_EQ(http.requests[1].method, "PUT");
  EXPECT_THAT(window.finished, ElementsAre(true));
}

TEST_F(ProgramEntryTest, AnUnreadableSettingsFileEndsTheRunBeforeAnyWork) {
  // The first line is valid, and the run is still refused as a whole: the server it names gets no
  // request, not even the probe.
  WriteFile(program / "Logferry.settings", "server_host = 127.0.0.1\nverify = off\n");
  Run();
  EXPECT_THAT(Texts(), ElementsAre("ログ送信中にエラーが発生しました。次回起動時に再送します。"));
  EXPECT_THAT(window.details,
              ElementsAre("settings file " +
                          platform::PathToDisplayText(program / "Logferry.settings") +
                          ": line 2: unknown key \"verify\"; nothing is sent until it is fixed"));
  EXPECT_THAT(window.finished, ElementsAre(false));
  EXPECT_THAT(http.requests, IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(uploads));
}

// A failed upload's text carries only codes; the detail line names the server, where its address
// came from and the reason in the client's words.
TEST_F(ProgramEntryTest, AFailedUploadSaysWhereItWentWhereThatCameFromAndWhy) {
  ScriptedResponse unavailable;
  unavailable.status = 503;
  ScriptedResponse untrusted;
  // This answer fails while sending, so the reason must come from the error code and not from an
  // HTTP status.
  untrusted.fail = platform::testing::HttpFailAt::kSend;
  untrusted.fail_code = platform::kHttpErrorSecureFailure;
  const platform::ProgramSettings defaults = platform::DefaultProgramSettings();
  // The client's words for the failure; where it has none (Wine's WinHTTP), the platform's.
  const platform::Error tls_failure{platform::kHttpErrorSecureFailure, "scripted failure"};
  const std::string tls_reason = platform::HttpErrorReason(tls_failure).empty()
                                     ? platform::ErrorReason(tls_failure)
                                     : platform::HttpErrorReason(tls_failure);
  // Made with the same function as the worker's own text, so the two match on every platform.
  const std::string settings_file = platform::PathToDisplayText(program / "Logferry.settings");
  struct Case {
    const char* name;
    std::string settings;  // empty: no settings file
    ScriptedResponse put;
    std::string server_and_reason;  // what follows the package's name
  };
  const Case cases[] = {
      {"built-in server answers 503", "", unavailable,
       " to " + defaults.server_host + ":" + std::to_string(defaults.server_port) +
           " (no Logferry.settings beside the program: the built-in default host): the server "
           "answered HTTP 503"},
      {"server from the settings file, TLS fails", "server_host = 127.0.0.1\nserver_port = 9443\n",
       untrusted,
       " to 127.0.0.1:9443 (from " + settings_file + "): " + tls_reason},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A package that failed to send stays queued and would go first in the next case, taking an
    // answer meant for another request.
    std::filesystem::remove_all(uploads);
    std::filesystem::remove(program / "Logferry.settings");
    if (!c.settings.empty()) WriteFile(program / "Logferry.settings", c.settings);
    window.details.clear();
    // The empty response answers the health probe, so the case's own answer reaches the PUT.
    http.responses = {ScriptedResponse{}, c.put};
    Run();
    ASSERT_EQ(window.details.size(), 1u);
    const std::string& detail = window.details[0];
    // The package's name between these two parts holds a time and a GUID, so only the start and
    // the end are compared.
    EXPECT_TRUE(detail.starts_with("sending ") && detail.ends_with(".tvlog" + c.server_and_reason))
        << detail;
  }
}

}  // namespace
}  // namespace logferry
