/*
 * Checks the log reader and the key commands through their visible results: exit code, output and
 * error text. RunTool runs one command line on the real file system with a given clock. The read
 * tests start from a log made by the logging code itself, so writer and reader are checked against
 * each other, with the key, without it and with damaged values. Other tests feed single lines to
 * FormatLogLine, check the event table's numbering, and go through command-line errors and a
 * keygen and pubkey round trip. Expected texts include names from the event table, so rewording an
 * entry there can need a change here.
 */
#include "tools/trl/trl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <set>
#include <sstream>

#include "bootrelay/log/event_ids.h"
#include "bootrelay/log/log_test_support.h"
#include "platform/text.h"

namespace trl {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Result {
  int exit_code;
  std::string out;
  std::string err;
};

// Output and diagnostics go to separate streams, so a test can show that an error left nothing in
// the normal output and the other way round.
Result RunTool(const std::vector<std::string>& args, platform::Clock& clock) {
  Services services{platform::SystemFileSystem(), clock};
  std::ostringstream out;
  std::ostringstream err;
  const int exit_code = RunTrl(args, services, out, err);
  return {exit_code, out.str(), err.str()};
}

// getline drops the line feeds and gives no empty string after the last one, so the size is the
// number of lines printed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Logs written by Bootrelay's own writer at 2026-12-15 14:59:30 UTC, read in Tokyo time.
class TrlReadTest : public bootrelay::test::ProcessLogTest {
 protected:
  // The base class runs first, since the folder used below is its own. Where the build seals to a
  // key other than the test key, these tests cannot open what the writer seals and are skipped.
  void SetUp() override {
    ProcessLogTest::SetUp();
    if (!bootrelay::test::TestKeys()) GTEST_SKIP() << "the build seals to another key";
    // The tests also call libsodium directly to make keys and boxes, before or without a run of
    // RunTrl that would initialise it.
    ASSERT_EQ(sodium_init() >= 0, true);
    key_file_ = folder_ / "test.key";
    // The same layout as FormatSecretKeyFile writes: 64 digits and a line feed.
    WriteFile(key_file_, std::string(bootrelay::test::kTestSecretKeyHex) + "\n");
  }

  // A log of one run: events of three operations and the purge's sealed file names.
  fs::path WriteLog() {
    using namespace bootrelay;
    // Tests rely on the number and order of these records. The log reads back as 16 lines: six of
    // header, four events, three data records and three of trailer, so the first sealed value is
    // at index 10.
    EXPECT_TRUE(StartLog(u"Version  1. 1. 9 [rev:513]", directory_, u"Bootrelay"));
    LogEvent(kLevelInfo, kParseUpdateListsEvents, 1);
    LogEvent(kLevelError, kParseUpdateListsEvents, 7);
    LogEvent(kLevelError, kDownloadFileEvents, 8, 404);
    LogEvent(kLevelError, kUpdateSequenceEvents, 4, -1);
    LogData(kLevelError, kPurgeDiagnosticFilesEvents, 2, u'E', true,
            platform::WidenAscii(SealText(u"\u30ed\u30b0_1.patdiag")));
    // Holds a tab, quotes and a backslash, the characters that EscapeForTerminal must rewrite
    // after the value is opened.
    LogData(kLevelError, kPurgeDiagnosticFilesEvents, 2, u'E', true,
            platform::WidenAscii(SealText(u"tab\there \"q\" \\")));
    // An empty value is not sealed. It must be shown as "(empty)" and must not count as a value
    // that failed to open.
    LogData(kLevelError, kPurgeDiagnosticFilesEvents, 2, u'E', true, u"");
    EndLog();
    return LogPath("20261215");
  }

  platform::testing::FakeClock& clock() { return clock_; }
  fs::path key_file_;
};

// The start of each record line: 14:59:30 UTC plus nine hours, still on the same date, with the
// two spaces that stand before the level.
constexpr const char* kAt = "2026-12-15 23:59:30.000 +09:00  ";

TEST_F(TrlReadTest, WithTheKeyEveryLineIsNamedAndEverySealedValueOpened) {
  const fs::path log = WriteLog();
  const Result result = RunTool({"read", log.string(), "--key", key_file_.string()}, clock());
  EXPECT_EQ(result.exit_code, kExitOk) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string at = kAt;
  // Compares the complete list in order, so a missing, extra or moved line fails as well. The
  // doubled backslashes are C++ escapes: the reader prints \x09 for the tab, then \" and \\.
  EXPECT_THAT(
      Lines(result.out),
      ElementsAre(
          "# Start Version  1. 1. 9 [rev:513]", "# Format=1", "# Time=UnixMs", "# R,T,L,M,F,S,C",
          "# D,T,L,M,F,K,Y,V", "# --------------------------------",
          at + "info   update server / ParseUpdateLists (42/20) step 1: entry",
          at + "error  update server / ParseUpdateLists (42/20) step 7: header and files hash "
               "mismatch",
          at + "error  http / DownloadVerified (26/28) step 8: status outside 200-299, code 404",
          at + "error  update / update sequence (62/1) step 4: the update or the launch failed, "
               "code -1",
          at + "error  diagnostic files / PurgeDiagnosticFiles (35/17) data 2 (file name): "
               "\"\xE3\x83\xAD\xE3\x82\xB0_1.patdiag\"",
          at + "error  diagnostic files / PurgeDiagnosticFiles (35/17) data 2 (file name): "
               "\"tab\\x09here \\\"q\\\" \\\\\"",
          at + "error  diagnostic files / PurgeDiagnosticFiles (35/17) data 2 (file name): "
               "(empty)",
          "#", "# - Normal End -------------------", "#"));
  // Reading with a key must not let the key itself reach the output.
  EXPECT_THAT(result.out, ::testing::Not(HasSubstr(bootrelay::test::kTestSecretKeyHex)));
}

TEST_F(TrlReadTest, WithoutAKeySealedValuesStaySealed) {
  const std::string log_text = ReadFile(WriteLog());
  const Result result = RunTool({"read", LogPath("20261215").string()}, clock());
  EXPECT_EQ(result.exit_code, kExitOk) << result.err;
  // The first sealed value as written, Base64 and all.
  const std::size_t at = log_text.find(",35,17,2,E,") + 11;
  // `at` lies just past the 11 characters of the marker ",35,17,2,E,", so this takes the value up
  // to its line feed. Base64 has nothing to escape, and the reader must show it unchanged.
  const std::string sealed = log_text.substr(at, log_text.find('\n', at) - at);
  EXPECT_THAT(result.out, HasSubstr("(file name): sealed " + sealed + "\n"));
  // "patdiag" is part of the plain file name, so finding it would mean that the name was readable
  // without the key.
  EXPECT_THAT(result.out, ::testing::Not(HasSubstr("patdiag")));
}

TEST_F(TrlReadTest, ValuesThatDoNotOpenAreShownAsSuchAndFailTheRead) {
  std::string log_text = ReadFile(WriteLog());
  // Flip one Base64 character of the first sealed value: the box no longer authenticates.
  const std::size_t at = log_text.find(",35,17,2,E,") + 11 + 10;
  // The new character is still valid Base64, so decoding succeeds and it is the opening of the box
  // that has to fail.
  log_text[at] = log_text[at] == 'A' ? 'B' : 'A';
  // And a value sealed to another key.
  KeyPair other;
  crypto_box_keypair(other.public_key.data(), other.secret_key.data());
  // A sealed box is longer than its message by crypto_box_SEALBYTES; the 5 is the length of
  // "hello".
  std::vector<unsigned char> box(5 + crypto_box_SEALBYTES);
  crypto_box_seal(box.data(), reinterpret_cast<const unsigned char*>("hello"), 5,
                  other.public_key.data());
  std::string base64(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(base64.data(), base64.size(), box.data(), box.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating zero, which must not get into the log line. The 53
  // bytes of the box need 72 characters, so 73 are cut to 72.
  base64.resize(base64.size() - 1);
  // Uses the time and numbers of the log's own records. It comes after the trailer, so it is the
  // last line read.
  log_text += "D,1797346770000,4,35,17,2,E," + base64 + "\n";
  const fs::path log = folder_ / "tampered.trl";
  WriteFile(log, log_text);

  const Result result = RunTool({"read", log.string(), "--key", key_file_.string()}, clock());
  EXPECT_EQ(result.exit_code, kExitFailed);
  const std::vector<std::string> lines = Lines(result.out);
  // The 16 lines of WriteLog and the one added above. Both bad values are still printed as lines;
  // reading goes on past the first.
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[10], std::string(kAt) + "error  diagnostic files / PurgeDiagnosticFiles "
                                          "(35/17) data 2 (file name): <sealed value does not "
                                          "open with this key>");
  EXPECT_THAT(lines[11], HasSubstr("(file name): \"tab\\x09here"));  // the others still open
  EXPECT_THAT(lines[16], HasSubstr("<sealed value does not open with this key>"));
  // The two failures are counted together and reported once, in the plural form.
  EXPECT_EQ(result.err, "trl: " + log.string() + ": 2 sealed values do not open with the key in " +
                            key_file_.string() + "\n");
}

TEST(TrlFormatTest, LinesNamedFromTheEventTableOrShownAsTheyAre) {
  // Negative and not a whole hour, so that LocalTime has to step back a day and print sign, hours
  // and minutes separately. In the first case 86,400,123 ms is midnight of 2 January 1970 UTC,
  // shown as 20:30 on the day before.
  platform::testing::FakeClock clock{0, -(3 * 3600 + 30 * 60)};  // UTC-03:30
  struct Case {
    std::string line;
    std::string readable;  // empty: not a record
  };
  // Besides fully named lines, these cover an unknown level, an unknown operation and a step
  // without a name, which remain records. The type X value mixes a control character, a C1
  // control, valid UTF-8 and a stray byte, and just the valid character comes through unescaped.
  const Case cases[] = {
      {"R,86400123,2,38,8,2,183",
       "1970-01-01 20:30:00.123 -03:30  info   single instance / AcquireSingleInstance (38/8) "
       "step 2: another instance holds the lock, code 183"},
      {"R,0,4,6,2,10,0",
       "1969-12-31 20:30:00.000 -03:30  error  environment / ResolveProgramPaths (6/2) step 10: "
       "the temporary directory could not be prepared"},
      {"R,0,3,99,7,3,-5",
       "1969-12-31 20:30:00.000 -03:30  level 3  unknown operation (99/7) step 3, code -5"},
      {"R,0,2,42,16,9,0",
       "1969-12-31 20:30:00.000 -03:30  info   update server / QueryStatus (42/16) step 9"},
      {"D,0,4,35,17,2,X,a\x1b[31m\xC2\x85\xE6\x97\xA5\xFF",
       "1969-12-31 20:30:00.000 -03:30  error  diagnostic files / PurgeDiagnosticFiles (35/17) "
       "data 2 (file name): type X \"a\\x1b[31m\\xc2\\x85\xE6\x97\xA5\\xff\""},
      {"D,0,4,35,17,2,E,ERROR(1)",
       "1969-12-31 20:30:00.000 -03:30  error  diagnostic files / PurgeDiagnosticFiles (35/17) "
       "data 2 (file name): ERROR(1) (sealing failed when the log was written)"},
      {"R,0,2,42,16,1", ""},       // six fields
      {"R,0,2,42,16,1,0,9", ""},   // eight
      {"R,0,256,42,16,1,0", ""},   // level beyond 255
      {"R,+1,2,42,16,1,0", ""},
      {"D,0,2,35,17,2,EE,v", ""},  // the type is one character
      {"X,1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // No key is given and none is needed: the one type E line holds a failure marker, which is
    // recognised before the key is looked at.
    const ReadableLine readable = FormatLogLine(c.line, clock, nullptr);
    // An empty expected text stands for "not a record", so the flag and the text are checked
    // against each other.
    EXPECT_EQ(readable.is_record, !c.readable.empty());
    EXPECT_EQ(readable.text, c.readable);
  }
}

TEST(TrlEventTableTest, EveryOperationIsNamedOnceWithOrderedSteps) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  for (const bootrelay::EventOperation& operation : bootrelay::kEventOperations) {
    SCOPED_TRACE(operation.operation);
    // emplace reports false for a pair that is already there. Lookups go by module and function
    // number, so a second entry with the same pair would make the name ambiguous.
    EXPECT_TRUE(seen.emplace(operation.source.module, operation.source.function).second);
    EXPECT_STRNE(operation.module, "");
    EXPECT_STRNE(operation.operation, "");
    for (std::size_t i = 1; i < operation.steps.size(); ++i) {
      // Strictly less, so a repeated step number fails as well as one out of order.
      EXPECT_LT(operation.steps[i - 1].number, operation.steps[i].number);
    }
  }
}

TEST(TrlToolTest, ExitCodesAndErrorTexts) {
  platform::testing::TempFolder folder;
  platform::testing::FakeClock clock{0, 0};
  const std::string missing = (folder / "missing.trl").string();
  const std::string bad_key = (folder / "bad.key").string();
  const std::string log = (folder / "x.trl").string();
  WriteFile(bad_key, "not hex at all");
  // One header, one record and one line that is neither, with a bell character in it. The read
  // therefore fails with a count of 1 and the singular wording.
  WriteFile(log, "# Start v\nR,1,2,42,16,1,0\nnot a record \x07\n");
  // Taken from the platform layer, so the test does not depend on the wording of the system's
  // message.
  const std::string not_found = platform::ErrorReason({platform::kErrorFileNotFound, ""});
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out_start;
    std::string err;  // exact, or the start of the usage text
  };
  // The cases with a missing or bad key name a log that exists, and expect the key's error alone,
  // without the complaint about the log's third line: the key is loaded first.
  const std::vector<Case> cases = {
      {{"--help"}, kExitOk, "usage: trl <command>", ""},
      {{"-h"}, kExitOk, "usage: trl <command>", ""},
      {{"--version"}, kExitOk, "trl " TV_PROJECT_VERSION ", source ", ""},
      {{"read", "--help"}, kExitOk, "usage: trl read LOG_FILE [--key SECRET_FILE]", ""},
      {{"keygen", "-h"}, kExitOk, "usage: trl keygen SECRET_FILE [--force]", ""},
      {{}, kExitUsage, "", "usage: trl <command>"},
      {{"open"}, kExitUsage, "", "trl: unknown command \"open\"\nusage: trl"},
      {{"read"}, kExitUsage, "", "trl: read needs LOG_FILE\nusage: trl read"},
      {{"read", log, "--key"}, kExitUsage, "", "trl: --key needs SECRET_FILE\nusage: trl read"},
      {{"read", log, "extra"},
       kExitUsage,
       "",
       "trl: one LOG_FILE only (got \"extra\" too)\nusage: trl read"},
      {{"read", log, "--bogus"},
       kExitUsage,
       "",
       "trl: unknown option \"--bogus\"\nusage: trl read"},
      {{"keygen"}, kExitUsage, "", "trl: keygen needs SECRET_FILE\nusage: trl keygen"},
      {{"keygen", "a", "b"},
       kExitUsage,
       "",
       "trl: one SECRET_FILE only (got \"b\" too)\nusage: trl keygen"},
      {{"pubkey"}, kExitUsage, "", "trl: pubkey needs SECRET_FILE\nusage: trl pubkey"},
      {{"pubkey", bad_key},
       kExitFailed,
       "",
       "trl: " + bad_key + ": not a secret key file (64 hex digits expected)\n"},
      {{"read", folder.path().string()},
       kExitFailed,
       "",
       "trl: " + folder.path().string() + ": is a folder\n"},
      {{"read", missing}, kExitFailed, "", "trl: " + missing + ": " + not_found + "\n"},
      {{"read", log, "--key", missing},
       kExitFailed,
       "",
       "trl: " + missing + ": " + not_found + "\n"},
      {{"read", log, "--key", bad_key},
       kExitFailed,
       "",
       "trl: " + bad_key + ": not a secret key file (64 hex digits expected)\n"},
      {{"read", log},
       kExitFailed,
       "# Start v\n",
       "trl: " + log + ": 1 line is not a record of the log format\n"},
  };
  for (const Case& c : cases) {
    // Guards the run without arguments, where args[0] and back() would not exist.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back());
    const Result result = RunTool(c.args, clock);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_TRUE(result.out.starts_with(c.out_start)) << result.out;
    // After a usage error the full usage text follows, so just its start is compared. Other cases
    // must match exactly, which for an empty `err` also proves that nothing was written there.
    if (c.err.find("usage: ") != std::string::npos) {
      EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
    } else {
      EXPECT_EQ(result.err, c.err);
    }
  }
  // The header line is counted too, so the number matches what an editor shows. The bell appears
  // as the four characters \x07.
  EXPECT_THAT(RunTool({"read", log}, clock).out,
              HasSubstr("line 3 is not a record: not a record \\x07\n"));

  // pubkey prints what keygen printed, from the secret key file alone.
  const std::string key = (folder / "made.key").string();
  const Result made = RunTool({"keygen", key}, clock);
  ASSERT_EQ(made.exit_code, kExitOk) << made.err;
  const Result shown = RunTool({"pubkey", key}, clock);
  EXPECT_EQ(shown.exit_code, kExitOk) << shown.err;
  // keygen got the public key from crypto_box_keypair, pubkey computes it from the stored secret.
  // Equal output shows that the file alone is enough to recover it.
  EXPECT_EQ(shown.out, made.out);
  // 64 hex digits and a line feed, with nothing else on the output that a build setting would pick
  // up.
  EXPECT_EQ(shown.out.size(), 65u);
}

}  // namespace
}  // namespace trl
