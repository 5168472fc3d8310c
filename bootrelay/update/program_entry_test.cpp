#include "bootrelay/update/program_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "bootrelay/log/log_events.h"
#include "bootrelay/log/log_writer.h"
#include "bootrelay/testing/list_signer.h"
#include "bootrelay/testing/test_support.h"
#include "bootrelay/update/release_state.h"
#include "bootrelay/update/update_step.h"
#include "platform/testing/fake_hashes.h"
#include "platform/testing/fake_process.h"
#include "platform/testing/faulty_file_system.h"
#include "platform/testing/forwarding_http.h"
#include "platform/testing/recording_user_interface.h"
#include "platform/testing/scripted_http.h"

namespace bootrelay {
namespace {

using platform::testing::Sha256Of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::testing::ScriptedHttp;
using platform::testing::ScriptedResponse;

TEST(SelectSecondStageEntryTest, TheListMustNameACheckableProgramExactlyOnce) {
  const std::string hash(64, 'a');
  auto entry = [](std::string path, std::string h) {
    return FileEntry{std::move(h), 1, 2, std::move(path)};
  };
  struct Case {
    const char* name;
    std::vector<FileEntry> entries;
    int selected;  // index, or -1 for none
  };
  const std::vector<Case> cases = {
      {"one entry among others", {entry("a.dll", hash), entry("Relaymain.exe", hash)}, 1},
      {"other letter case", {entry("RELAYMAIN.EXE", hash)}, 0},
      {"missing", {entry("a.dll", hash), entry("data/Relaymain.exe", hash)}, -1},
      {"twice", {entry("Relaymain.exe", hash), entry("Relaymain.exe", hash)}, -1},
      {"twice in other letter case", {entry("Relaymain.exe", hash), entry("relaymain.EXE", hash)},
       -1},
      {"empty hash", {entry("Relaymain.exe", "")}, -1},
      {"hash not hexadecimal", {entry("Relaymain.exe", std::string(63, 'a') + "g")}, -1},
      {"hash too short", {entry("Relaymain.exe", std::string(63, 'a'))}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateLists lists;
    lists.entries = c.entries;
    const FileEntry* selected = SelectSecondStageEntry(lists);
    if (c.selected < 0) {
      EXPECT_EQ(selected, nullptr);
    } else {
      EXPECT_EQ(selected, &lists.entries[static_cast<std::size_t>(c.selected)]);
    }
  }
}

// The process lock records whether the log was still open when it was released. Its probe can
// fail as a probe of a lock this user may not open does.
class LockOrderProcess : public platform::testing::FakeProcessServices {
 public:
  bool NamedLockExists(std::u16string_view name, bool* exists, platform::Error* error) override {
    if (fail_probe) {
      *exists = false;
      // The failed return is what makes the run see kFailed instead of "not held"; the text must
      // reappear unchanged at the end of the terminal message.
      return platform::Fail(error, platform::kErrorAccessDenied,
                            "open /run/lock/x failed [5] Permission denied");
    }
    return FakeProcessServices::NamedLockExists(name, exists, error);
  }

  std::unique_ptr<platform::NamedLock> CreateNamedLock(std::u16string_view name,
                                                       platform::Error* error) override {
    auto lock = FakeProcessServices::CreateNamedLock(name, error);
    // A refused lock passes through as null with the error the fake has set, which the run needs
    // to tell a held name from a failure.
    if (!lock) return nullptr;
    struct Watched : platform::NamedLock {
      Watched(std::unique_ptr<platform::NamedLock> lock, bool* open_at_release)
          : inner(std::move(lock)), log_open(open_at_release) {}
      // A destructor's body runs before its members are destroyed, so the log is sampled while the
      // inner lock is still held.
      ~Watched() override { *log_open = ProcessLog().IsOpen(); }
      std::unique_ptr<platform::NamedLock> inner;
      bool* log_open;
    };
    return std::make_unique<Watched>(std::move(lock), &log_open_at_release);
  }
  // Starts as true, so expecting false also proves that a lock was really taken and released.
  bool log_open_at_release = true;
  bool fail_probe = false;
};

class ProgramEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::ForwardingHttp::target = &http_;
    process_.module_path = folder_ / "Bootrelay.exe";
    test::WriteFile(folder_ / "Bootrelay.settings", "server_host = updates.example\n");
  }
  void TearDown() override { platform::testing::ForwardingHttp::target = nullptr; }

  // A release whose files list names Relaymain.exe with `program`'s size, hash and time.
  void ServeRelease(const std::string& program, std::string first_token,
                    std::string second_token) {
    const std::string files = Sha256Of(program) + "," + std::to_string(program.size()) + ",x," +
                              std::to_string(kProgramTime) + ",Relaymain.exe\n";
    // The order is that of the requests: status token, header, files list, program, second status
    // token. The header carries the files list's hash, and the list carries the program's. The
    // first token ends in a line break and the second does not, yet "T1" for both counts as
    // unchanged.
    http_.responses.push_back(ScriptedResponse::Ok(first_token + "\r\n"));
    http_.responses.push_back(ScriptedResponse::Ok("h,1," + Sha256Of(files) + "\n"));
    http_.responses.push_back(ScriptedResponse::Ok(files));
    http_.responses.push_back(ScriptedResponse::Ok(program));
    http_.responses.push_back(ScriptedResponse::Ok(second_token));
  }

  std::string LogText() {
    // Returns the first file found, in no defined order, so it relies on TRL holding a single log.
    // It throws if TRL is missing or is not a folder.
    for (const auto& entry : std::filesystem::directory_iterator(folder_ / "TRL")) {
      return test::ReadFile(entry.path());
    }
    return "";
  }

  int Run() {
    ProgramServices services{
        platform::SystemFileSystem(),       platform::SystemHashProvider(),          process_, ui_,
        platform::SystemGraphicsServices(), &platform::testing::ForwardingHttp::Make};
    return RunBootrelay(services);
  }

  static constexpr platform::FileTime kProgramTime = 133'600'000'000'000'000;
  test::TempFolder folder_;
  LockOrderProcess process_;
  platform::testing::RecordingUserInterface ui_;
  ScriptedHttp http_;
};

TEST_F(ProgramEntryTest, OtherRunningInstancesEndTheRunSilently) {
  for (const char16_t* held : {u"Global\\Relaymain", u"Global\\Bootrelay"}) {
    SCOPED_TRACE(platform::Utf16ToUtf8(held).value());
    process_.held = {held};
    EXPECT_EQ(Run(), -1);
    EXPECT_TRUE(ui_.messages.empty());
    EXPECT_FALSE(std::filesystem::exists(folder_ / "TRL"));
    EXPECT_TRUE(http_.requests.empty());
    EXPECT_TRUE(process_.released.empty());  // the held name was never taken here
    EXPECT_TRUE(process_.held_files.empty());
  }
  // The install lock beside the executable, held by another run.
  process_.held.clear();
  process_.held_files = {folder_ / "Bootrelay.exe.lock"};
  EXPECT_EQ(Run(), -1);
  EXPECT_TRUE(ui_.messages.empty());
  EXPECT_FALSE(std::filesystem::exists(folder_ / "TRL"));
  EXPECT_TRUE(process_.held.empty());
}

// The named lock's name taken first by another user (a mutex no administrator made, another kind
// of object) stops nothing: the install lock keeps the run single, and the log says so.
TEST_F(ProgramEntryTest, ASquattedLockNameIsLoggedAndTheRunGoesOn) {
  for (const std::uint32_t code : {platform::kErrorAccessDenied, platform::kErrorInvalidHandle}) {
    SCOPED_TRACE(code);
    std::filesystem::remove_all(folder_ / "TRL");
    std::filesystem::remove(folder_ / "Relaymain.exe");
    ServeRelease("program v2", "T1", "T1");
    process_.create_lock_failure = code;
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(test::ReadFile(folder_ / "Relaymain.exe"), "program v2");
    EXPECT_THAT(LogText(), HasSubstr(",4,62,1,8," + std::to_string(code) + "\n"));
    EXPECT_TRUE(process_.held_files.empty());  // released at the end
  }
}

TEST_F(ProgramEntryTest, LocksThatCannotBeUsedAreAFailureToldOnlyToATerminal) {
  // For example a probe of another user's lock file that this user may not open. No message box
  // (the Windows program ends as silently as with another instance running); the message and the
  // platform's text of the failure go to a terminal.
  struct Case {
    const char* name;
    bool fail_probe;
    bool fail_create;
    std::string detail;
  };
  for (const Case& c :
       {Case{"second stage cannot be probed", true, false,
             "cannot probe the lock Global\\Relaymain: open /run/lock/x failed [5] Permission "
             "denied"},
        Case{"single-instance lock cannot be taken", false, true,
             "cannot take the lock Global\\Bootrelay: CreateMutexW failed [87] refused"}}) {
    SCOPED_TRACE(c.name);
    ui_.terminal_only.clear();
    process_.fail_probe = c.fail_probe;
    process_.create_lock_failure = c.fail_create ? platform::kErrorInvalidParameter : 0;
    EXPECT_EQ(Run(), -1);
    EXPECT_TRUE(ui_.messages.empty());
    EXPECT_TRUE(ui_.details.empty());
    EXPECT_THAT(ui_.terminal_only,
                ElementsAre(std::pair{std::u16string(kMessageCaption) + u": " +
                                          std::u16string(kMessageServicesNotInitialised),
                                      c.detail}));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "TRL"));
    EXPECT_TRUE(http_.requests.empty());
    EXPECT_TRUE(process_.started.empty());
    EXPECT_TRUE(process_.held.empty());
  }
}

TEST(BootrelayAboutTest, VersionNamesTheBuildAndItsSealingKey) {
  const platform::ProgramAbout about = BootrelayAbout();
  EXPECT_EQ(about.name, "Bootrelay");
  EXPECT_TRUE(about.help.starts_with("usage: Bootrelay [--help | --version]\n"));
  const std::string key = SealingKeyIsTestKey()
                              ? std::string("test sealing key")
                              : platform::DigestToHex(SealingKey(), /*upper_case=*/false);
  // Matches a part because the test key's text goes on after these words. The version is spelled
  // out here, so changing it means changing this line.
  EXPECT_THAT(about.version, HasSubstr("Bootrelay 1.1.9 [rev:513]\nsealing key: " + key));
}

TEST_F(ProgramEntryTest, UpdatesStartsAndReleasesTheLockAfterTheLog) {
  ServeRelease("program v2", "T1", "T1");
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(ui_.messages.empty());
  EXPECT_EQ(test::ReadFile(folder_ / "Relaymain.exe"), "program v2");
  ASSERT_EQ(process_.started.size(), 1u);
  EXPECT_EQ(process_.started[0].executable, folder_ / "Relaymain.exe");
  EXPECT_EQ(process_.started[0].current_directory, folder_.path());
  EXPECT_EQ(http_.host, u"updates.example");
  EXPECT_EQ(http_.port, 443);
  EXPECT_EQ(http_.user_agent, u"tvVantorHttp/1.0");
  // A build without update keys asks for no signature and logs none.
  std::vector<std::string> paths;
  for (const auto& request : http_.requests) paths.push_back(request.method + " " + request.path);
  EXPECT_THAT(paths,
              ElementsAre("POST /lgdwn/sts/Main", "GET /lgdwn/fdl/Main/T1/updHeader.dat",
                          "GET /lgdwn/fdl/Main/T1/updFiles.dat",
                          "GET /lgdwn/fdl/Main/T1/data/Relaymain.exe", "POST /lgdwn/sts/Main"));
  EXPECT_THAT(LogText(), ::testing::Not(HasSubstr(",42,21,")));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "Bootrelay.updstate"));
  EXPECT_THAT(process_.released, ElementsAre(u"Global\\Bootrelay"));
  EXPECT_FALSE(process_.log_open_at_release);
  EXPECT_FALSE(process_.held.contains(u"Global\\Bootrelay"));
  // The lists stay in TEMP for the next run to overwrite.
  EXPECT_TRUE(std::filesystem::exists(folder_ / "TEMP" / "updHeader_Main.dat"));
  EXPECT_TRUE(std::filesystem::exists(folder_ / "TEMP" / "updFiles_Main.dat"));
  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr(",2,62,1,1,0\n"));
  EXPECT_THAT(log, HasSubstr(",2,62,1,2,0\n"));
  EXPECT_THAT(log, HasSubstr(",2,62,1,6,0\n"));
  EXPECT_TRUE(log.ends_with("#\n# - Normal End -------------------\n#\n"));
}

// Every user can write TEMP: lists rewritten there once downloaded, consistently, to pin the
// program already installed, decide nothing; the lists that arrived do.
TEST_F(ProgramEntryTest, ListsRewrittenInTempAfterTheirDownloadChooseNothing) {
  const std::string installed = "program v1";
  test::WriteFile(folder_ / "Relaymain.exe", installed);
  platform::Error error;
  ASSERT_TRUE(platform::SystemFileSystem().SetLastWriteTime(folder_ / "Relaymain.exe", kProgramTime,
                                                            &error));
  // Rewrites both lists in TEMP as soon as the files list has been moved into place there.
  const std::filesystem::path temp = folder_ / "TEMP";
  const std::string pinned = Sha256Of(installed) + "," + std::to_string(installed.size()) + ",x," +
                             std::to_string(kProgramTime) + ",Relaymain.exe\n";
  bool rewritten = false;
  platform::testing::FaultyFileSystem files;
  files.After([&](platform::testing::FileCall& call, bool ok, platform::Error*) {
    if (ok && call.op == platform::testing::FileOp::kRename &&
        call.to == temp / "updFiles_Main.dat") {
      test::WriteFile(temp / "updFiles_Main.dat", pinned);
      test::WriteFile(temp / "updHeader_Main.dat", "h,1," + Sha256Of(pinned) + "\n");
      rewritten = true;
    }
    return ok;
  });
  ServeRelease("program v2", "T1", "T1");
  ProgramServices services{
      files, platform::SystemHashProvider(),     process_,
      ui_,   platform::SystemGraphicsServices(), &platform::testing::ForwardingHttp::Make};
  EXPECT_EQ(RunBootrelay(services), 0);
  EXPECT_TRUE(rewritten);
  EXPECT_EQ(test::ReadFile(folder_ / "Relaymain.exe"), "program v2");
  EXPECT_THAT(LogText(), HasSubstr(",2,62,1,2,0\n"));  // downloaded
}

// A release signed with the settings file's update key installs only with a valid, current
// signature of its own token that is no older than the release accepted before; any other stops
// the update before the files list is asked for, with the program untouched, the state beside it
// as it was, and the refusal's event.
class SignedReleaseTest : public ProgramEntryTest {
 protected:
  void SetUp() override {
    ProgramEntryTest::SetUp();
    test::WriteFile(folder_ / "Bootrelay.settings",
                    "server_host = updates.example\nupdate_keys = " + key_.PublicLine() + "\n");
    test::WriteFile(folder_ / "Relaymain.exe", kOldProgram);
  }

  // The trusted comment of a release of `token`, valid 45 days from `signed_at`.
  static std::string Comment(std::string_view token, std::uint64_t counter,
                             std::int64_t signed_at) {
    return "tvupd1 token=" + std::string(token) + " counter=" + std::to_string(counter) +
           " signed=" + std::to_string(signed_at) +
           " expires=" + std::to_string(signed_at + 45 * 86400);
  }

  // Serves a release of "program v2" under token T1 whose header list has `signature`.
  void ServeSigned(const std::string& signature, int signature_status = 200) {
    http_.responses.push_back(ScriptedResponse::Ok("T1\r\n"));
    http_.responses.push_back(ScriptedResponse::Ok(header_));
    ScriptedResponse sig = ScriptedResponse::Ok(signature);
    sig.status = signature_status;
    http_.responses.push_back(sig);
    http_.responses.push_back(ScriptedResponse::Ok(files_));
    http_.responses.push_back(ScriptedResponse::Ok(std::string(kNewProgram)));
    http_.responses.push_back(ScriptedResponse::Ok("T1"));
  }

  SignedReleaseState StateOf(std::uint64_t counter, std::int64_t signed_at,
                             std::string_view header) const {
    return {key_.key().id, counter, signed_at,
            platform::Blake2b512Of(
                {reinterpret_cast<const std::uint8_t*>(header.data()), header.size()})};
  }

  bool FilesListAskedFor() const {
    return std::any_of(http_.requests.begin(), http_.requests.end(),
                       [](const auto& request) { return request.path.ends_with("updFiles.dat"); });
  }

  static constexpr std::string_view kOldProgram = "program v1";
  static constexpr std::string_view kNewProgram = "program v2";
  const std::int64_t now_ = static_cast<std::int64_t>(std::time(nullptr));
  const test::ListSigner key_{0xA1};
  const std::string files_ = Sha256Of(std::string(kNewProgram)) + "," +
                             std::to_string(kNewProgram.size()) + ",x," +
                             std::to_string(kProgramTime) + ",Relaymain.exe\n";
  const std::string header_ = "h,1," + Sha256Of(files_) + "\n";
};

TEST_F(SignedReleaseTest, AValidSignatureInstallsAndKeepsTheReleasesState) {
  const std::int64_t signed_at = now_ - 60;
  for (const char* state_before : {"", "not a state\n"}) {
    SCOPED_TRACE(state_before);
    std::filesystem::remove_all(folder_ / "TRL");
    http_.responses.clear();
    http_.requests.clear();
    if (*state_before != '\0') test::WriteFile(folder_ / "Bootrelay.updstate", state_before);
    ServeSigned(key_.Sign(header_, Comment("T1", 7, signed_at)));
    EXPECT_EQ(Run(), 0) << (ui_.details.empty() ? "" : ui_.details[0]);
    EXPECT_EQ(test::ReadFile(folder_ / "Relaymain.exe"), kNewProgram);
    EXPECT_EQ(test::ReadFile(folder_ / "Bootrelay.updstate"),
              FormatReleaseState(StateOf(7, signed_at, header_)));
    EXPECT_EQ(http_.requests.at(2).path, "/lgdwn/fdl/Main/T1/updHeader.dat.sig");
    const std::string log = LogText();
    EXPECT_THAT(log, HasSubstr(",2,42,21,12,7\n"));
    // A state that cannot be read leaves the build's minimum as the floor, and is replaced.
    EXPECT_EQ(log.find(",4,42,21,10,13\n") != std::string::npos, *state_before != '\0') << log;
    std::filesystem::remove(folder_ / "Relaymain.exe");
  }
}

TEST_F(SignedReleaseTest, AnyOtherSignatureStopsTheUpdateBeforeTheFilesList) {
  const test::ListSigner other(0xB2);
  const std::int64_t signed_at = now_ - 60;
  const std::string valid = key_.Sign(header_, Comment("T1", 7, signed_at));
  const std::string newer_state =
      FormatReleaseState(StateOf(20, signed_at, "h,1,another header\n"));
  struct Case {
    const char* name;
    std::string signature;
    int status = 200;
    std::string state_before;  // "" for none
    std::string event;         // found in the log
  };
  const std::vector<Case> cases = {
      {"missing", "not found", 404, "", ",4,42,21,2,404\n"},
      {"larger than 4 KiB", valid + std::string(4096, ' '), 200, "", ",4,42,21,2,"},
      {"not minisign's form", "untrusted comment: x\n", 200, "", ",4,42,21,3,1\n"},
      {"another key", other.Sign(header_, Comment("T1", 7, signed_at)), 200, "", ",4,42,21,4,"},
      {"another header", key_.Sign("h,1,another header\n", Comment("T1", 7, signed_at)), 200, "",
       ",4,42,21,5,1\n"},
      {"another release's token", key_.Sign(header_, Comment("T0", 7, signed_at)), 200, "",
       ",4,42,21,7,0\n"},
      {"older than the release accepted before", valid, 200, newer_state, ",4,42,21,8,7\n"},
      {"expired", key_.Sign(header_, Comment("T1", 7, now_ - 50 * 86400)), 200, "",
       ",4,42,21,9," + std::to_string(now_ - 5 * 86400) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_ / "TRL");
    std::filesystem::remove(folder_ / "Bootrelay.updstate");
    if (!c.state_before.empty()) test::WriteFile(folder_ / "Bootrelay.updstate", c.state_before);
    http_.responses.clear();
    http_.requests.clear();
    ui_.messages.clear();
    ServeSigned(c.signature, c.status);
    EXPECT_EQ(Run(), -1);
    EXPECT_THAT(ui_.messages, ElementsAre(std::pair{std::u16string(kMessageCaption),
                                                    std::u16string(kMessageUpdateFailed)}));
    EXPECT_EQ(test::ReadFile(folder_ / "Relaymain.exe"), kOldProgram);
    EXPECT_FALSE(FilesListAskedFor());
    EXPECT_EQ(std::filesystem::exists(folder_ / "Bootrelay.updstate"), !c.state_before.empty());
    if (!c.state_before.empty()) {
      EXPECT_EQ(test::ReadFile(folder_ / "Bootrelay.updstate"), c.state_before);
    }
    const std::string log = LogText();
    EXPECT_THAT(log, HasSubstr(c.event));
    EXPECT_THAT(log, HasSubstr(",4,62,1,4,"));
  }
}

// The state of a release accepted that cannot be kept fails the step before anything is replaced:
// the next run would read an older floor than the program installed.
TEST_F(SignedReleaseTest, AStateThatCannotBeWrittenReplacesNothing) {
  std::filesystem::create_directories(folder_ / "Bootrelay.updstate.part" / "in the way");
  ServeSigned(key_.Sign(header_, Comment("T1", 7, now_ - 60)));
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(test::ReadFile(folder_ / "Relaymain.exe"), kOldProgram);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "Bootrelay.updstate"));
  EXPECT_THAT(LogText(), HasSubstr(",4,42,21,11,"));
  ASSERT_EQ(ui_.details.size(), 1u);
  EXPECT_THAT(ui_.details[0], HasSubstr("keeping the release's state"));
}

TEST_F(ProgramEntryTest, FailuresShowTheirMessageAndExitWithMinusOne) {
  struct Case {
    const char* name;
    // Called after the loop's reset, not while the table is built, so what it queues or writes
    // survives until the run.
    std::function<void()> arrange;
    std::u16string message;
    bool log_written;
    std::string detail;  // the English line after the message, in full
  };
  // Precedes failures of the update step only. Settings, launch and log failures are reported
  // without it.
  const std::string server = "update server updates.example:443: ";
  const std::vector<Case> cases = {
      {"TLS failure, in the client's words",
       [this] {
         ScriptedResponse failing;
         failing.fail = platform::testing::HttpFailAt::kSend;
         failing.fail_code = platform::kHttpErrorSecureFailure;
         http_.responses.push_back(failing);
       },
       std::u16string(kMessageUpdateFailed), true,
       server + "the status query: " +
           platform::FormatApiError(
               "WinHttpSendRequest failed", platform::kHttpErrorSecureFailure,
               platform::HttpErrorReason({platform::kHttpErrorSecureFailure, "scripted failure"}))},
      {"files list not found",
       [this] {
         http_.responses.push_back(ScriptedResponse::Ok("T1"));
         // The "x" is no real hash, but the 404 for the files list ends the run before that could
         // matter.
         http_.responses.push_back(ScriptedResponse::Ok("h,1,x\n"));
         ScriptedResponse missing = ScriptedResponse::Ok("missing");
         missing.status = 404;
         http_.responses.push_back(missing);
       },
       std::u16string(kMessageUpdateFailed), true,
       server + "downloading updFiles.dat: HTTP status error: 404"},
      {"token changed during the step",
       [this] { ServeRelease("program v2", "T1", "T2"); },
       std::u16string(kMessageUpdateFailed), true,
       server + "the second status query: the release changed during the update; the next "
                "start takes the new one"},
      {"empty token", [this] { ServeRelease("program v2", " \r\n", ""); },
       std::u16string(kMessageUpdateFailed), true, server + "the status query: empty status token"},
      {"launch fails",
       [this] {
         ServeRelease("program v2", "T1", "T1");
         // The update itself succeeds here, so the detail names the program that could not be
         // started, not the server.
         process_.fail_start = true;
       },
       std::u16string(kMessageUpdateFailed), true,
       "starting " + (folder_ / "Relaymain.exe").string() + ": " +
           platform::ErrorReason({platform::kErrorAccessDenied, ""})},
      {"settings file unreadable",
       [this] {
         // Port 0 lies just below the accepted range. Settings are read after the log has opened,
         // so this failure is still logged.
         test::WriteFile(folder_ / "Bootrelay.settings", "server_port = 0\n");
       },
       std::u16string(kMessageUpdateFailed), true,
       "settings file " + (folder_ / "Bootrelay.settings").string() +
           ": line 1: server_port must be a number from 1 to 65535"},
      {"log cannot start",
       [this] { test::WriteFile(folder_ / "TRL", "a file, not a folder"); },
       std::u16string(kMessageLogNotStarted), false,
       "the diagnostic log cannot be started in the TRL folder beside the program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes a plain file of that name, and leaves LogText a single log to find.
    std::filesystem::remove_all(folder_ / "TRL");
    std::filesystem::remove_all(folder_ / "Relaymain.exe");
    test::WriteFile(folder_ / "Bootrelay.settings", "server_host = updates.example\n");
    // A case may stop early: the empty token uses the first of its five responses, and the rest
    // must not reach the next case.
    http_.responses.clear();
    ui_.messages.clear();
    ui_.details.clear();
    process_.fail_start = false;
    process_.released.clear();
    c.arrange();

    EXPECT_EQ(Run(), -1);
    EXPECT_THAT(ui_.messages, ElementsAre(std::pair{std::u16string(kMessageCaption), c.message}));
    EXPECT_THAT(ui_.details, ElementsAre(c.detail));
    // Holds even when the log cannot start, because the lock is taken before that.
    EXPECT_THAT(process_.released, ElementsAre(u"Global\\Bootrelay"));
    EXPECT_FALSE(process_.log_open_at_release);
    if (c.log_written) {
      const std::string log = LogText();
      // Stops before the last field, since the error code differs between failures.
      EXPECT_THAT(log, HasSubstr(",4,62,1,4,"));
      EXPECT_THAT(log, ::testing::Not(HasSubstr(",2,62,1,6,0")));
      // A failed update still closes the log in order, so the footer reads the same as after
      // success.
      EXPECT_TRUE(log.ends_with("# - Normal End -------------------\n#\n"));
    }
  }
}

}  // namespace
}  // namespace bootrelay
