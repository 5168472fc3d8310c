/*
 * Runs the keygen and sign commands through the tool's command line and judges the files they
 * leave on disk. The fixture publishes a release first, since sign needs a header list in out_.
 * Tests then make a key, sign, and pass the public line to Bootrelay's verifier, or compare the
 * signature file before and after a refusal. The last test exchanges files with the minisign
 * program and is skipped where that is not installed.
 */
#include "tools/mkupdate/release_signing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "bootrelay/update/list_signature.h"
#include "tools/mkupdate/mkupdate_test_support.h"

namespace mkupdate::test {
namespace {

using ::testing::HasSubstr;

// Each test starts with release R42 published and unsigned, so the first Sign call in a test needs
// --counter, not --resign.
class ReleaseSigningTest : public MkupdateTest {
 protected:
  void SetUp() override {
    WriteWithTime(release_ / "Relaymain.exe", "program", kTime);
    // The token is fixed because Verdict expects "R42" in the signature; ASSERT ends the set-up if
    // publishing fails.
    ASSERT_EQ(RunTool({Text(release_), Text(out_), "--token", "R42"}).exit_code, kExitOk);
  }

  // A key pair made by `mkupdate keygen`; its public key line.
  std::string Keygen(const fs::path& secret, std::vector<std::string> options = {"--no-password"}) {
    std::vector<std::string> args = {"keygen", Text(secret)};
    args.insert(args.end(), options.begin(), options.end());
    const Result result = RunTool(args);
    EXPECT_EQ(result.exit_code, kExitOk) << result.err;
    // Cuts the line end off, because the result is searched for in key.pub and handed to
    // ParseUpdateKey as a bare line.
    return result.out.substr(0, result.out.find('\n'));
  }

  Result Sign(const fs::path& secret, std::vector<std::string> options) {
    std::vector<std::string> args = {"sign", "--key", Text(secret)};
    // The options go between the key and OUT_DIR, so a case may pass none at all and still form a
    // complete command.
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(Text(out_));
    return RunTool(args);
  }

  // Bootrelay's verdict on the published signature for a PC that trusts `public_line`.
  bootrelay::SignatureVerdict Verdict(const std::string& public_line,
                                      std::optional<bootrelay::SignedReleaseState> state = {}) {
    const std::optional<bootrelay::UpdateKey> key = bootrelay::ParseUpdateKey(public_line);
    EXPECT_TRUE(key);
    // keys points at the local key, so the context must not outlive this function.
    bootrelay::SignatureContext context{.keys = {&*key, 1},
                                        .token = "R42",
                                        .minimum_counter = 1,
                                        .state = state,
                                        .now = static_cast<std::int64_t>(std::time(nullptr))};
    // Both files are read anew on each call, so the verdict is about what is on disk now and not
    // about an earlier signing.
    return bootrelay::VerifyListSignature(ReadFile(out_ / "updHeader.dat"),
                                          ReadFile(out_ / "updHeader.dat.sig"), context);
  }
};

TEST_F(ReleaseSigningTest, ASignedReleasePassesBootrelaysCheck) {
  const std::string public_line = Keygen(folder_ / "key");
  struct stat status {};
  ASSERT_EQ(::stat((folder_ / "key").c_str(), &status), 0);
  // 0600 means that group and others have no access at all; the mask removes the file type bits
  // that st_mode also carries.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // The line breaks on both sides make this match a whole line of the file, not a part of a longer
  // one.
  EXPECT_THAT(ReadFile(folder_ / "key.pub"), HasSubstr("\n" + public_line + "\n"));

  const Result signed_result = Sign(folder_ / "key", {"--counter", "2027010401"});
  ASSERT_EQ(signed_result.exit_code, kExitOk) << signed_result.err;
  bootrelay::SignatureVerdict verdict = Verdict(public_line);
  ASSERT_EQ(verdict.refusal, bootrelay::SignatureRefusal::kNone) << verdict.code;
  EXPECT_EQ(verdict.release.token, "R42");
  EXPECT_EQ(verdict.release.counter, 2027010401u);
  // No --valid-days was given, so this pins the default of 45 days, 3888000 seconds.
  EXPECT_EQ(verdict.release.expires - verdict.release.signed_at, 45 * 86400);

  // Signed again before it expires: the same counter over the same header, which a PC that
  // accepted the first one takes.
  const bootrelay::SignedReleaseState accepted{verdict.release.key_id, verdict.release.counter,
                                               verdict.release.signed_at,
                                               verdict.release.header_digest};
  // 366 is the highest value the option takes, so this covers the upper limit as well as
  // re-signing.
  ASSERT_EQ(Sign(folder_ / "key", {"--resign", "--valid-days", "366"}).exit_code, kExitOk);
  verdict = Verdict(public_line, accepted);
  ASSERT_EQ(verdict.refusal, bootrelay::SignatureRefusal::kNone) << verdict.code;
  EXPECT_EQ(verdict.release.counter, 2027010401u);
  EXPECT_EQ(verdict.release.expires - verdict.release.signed_at, 366 * 86400);
}

TEST_F(ReleaseSigningTest, AnEncryptedKeySignsOnlyWithItsPassword) {
  WriteFile(folder_ / "password", "correct horse\n");
  WriteFile(folder_ / "wrong", "battery staple\n");
  const std::string public_line =
      Keygen(folder_ / "key", {"--password-file", Text(folder_ / "password")});
  EXPECT_THAT(ReadFile(folder_ / "key"), HasSubstr("encrypted"));

  // Counter 3 can be used in all three attempts because a refused one writes no signature and so
  // sets no floor.
  Result result = Sign(folder_ / "key", {"--counter", "3"});
  EXPECT_EQ(result.exit_code, kExitFailed);
  EXPECT_THAT(result.err, HasSubstr("encrypted: give --password-file"));
  result = Sign(folder_ / "key", {"--counter", "3", "--password-file", Text(folder_ / "wrong")});
  EXPECT_EQ(result.exit_code, kExitFailed);
  EXPECT_THAT(result.err, HasSubstr("wrong password"));
  // Checked before the successful run, which creates the file and would hide a signature left by
  // the failures.
  EXPECT_FALSE(fs::exists(out_ / "updHeader.dat.sig"));

  result = Sign(folder_ / "key", {"--counter", "3", "--password-file", Text(folder_ / "password")});
  ASSERT_EQ(result.exit_code, kExitOk) << result.err;
  EXPECT_EQ(Verdict(public_line).refusal, bootrelay::SignatureRefusal::kNone);
}

// What would make PCs refuse the release, or cannot be signed, is refused and leaves the
// existing signature as it was.
TEST_F(ReleaseSigningTest, RefusesWhatPcsWouldRefuseAndKeepsTheExistingSignature) {
  Keygen(folder_ / "key");
  ASSERT_EQ(Sign(folder_ / "key", {"--counter", "20"}).exit_code, kExitOk);
  // The reference that each refused case below is compared with, byte for byte.
  const std::string existing = ReadFile(out_ / "updHeader.dat.sig");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int exit_code;
    std::string message;
  };
  // The values sit right at the limits: 20 equals the existing counter, 19 is one below, and 367
  // is one day over 366. Cases about options use counter 21, which would pass the floor, so that
  // the option is what gets refused.
  const std::vector<Case> cases = {
      {"an older counter", {"--counter", "19"}, kExitFailed, "not above the existing"},
      {"the same counter", {"--counter", "20"}, kExitFailed, "--resign keeps it"},
      {"no counter", {}, kExitUsage, "one of --counter and --resign"},
      {"both", {"--counter", "21", "--resign"}, kExitUsage, "one of --counter and --resign"},
      {"counter 0", {"--counter", "0"}, kExitUsage, "--counter takes"},
      {"a validity over a year",
       {"--counter", "21", "--valid-days", "367"},
       kExitUsage,
       "--valid-days takes"},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure message, as the loop runs the same expectations for each
    // entry.
    SCOPED_TRACE(c.name);
    const Result result = Sign(folder_ / "key", c.options);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_EQ(ReadFile(out_ / "updHeader.dat.sig"), existing);
  }
  // Without the file --resign has no counter to keep, which is the refusal tested next.
  fs::remove(out_ / "updHeader.dat.sig");
  const Result result = Sign(folder_ / "key", {"--resign"});
  EXPECT_EQ(result.exit_code, kExitFailed);
  EXPECT_THAT(result.err, HasSubstr("--resign needs the existing signature"));
  // keygen never replaces a key.
  const Result again = RunTool({"keygen", Text(folder_ / "key"), "--no-password"});
  EXPECT_EQ(again.exit_code, kExitFailed);
}

// Publishers may use Debian's minisign on either side: it verifies what mkupdate signs, and its
// secret key signs here.
TEST_F(ReleaseSigningTest, MinisignVerifiesOurSignatureAndItsKeySignsHere) {
  if (std::system("minisign -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  // Single quotes keep a folder name with spaces as one word for the shell.
  const std::string quoted = "'" + folder_.path().string() + "'";
  Keygen(folder_ / "key");
  ASSERT_EQ(Sign(folder_ / "key", {"--counter", "5"}).exit_code, kExitOk);
  // The quote is left open on purpose: the command closes it after the name for -m and after
  // ".sig" for -x, which gives both paths from one string.
  const std::string published = "'" + Text(out_) + "/updHeader.dat";
  EXPECT_EQ(std::system(("minisign -V -q -p " + quoted + "/key.pub -m " + published + "' -x " +
                         published + ".sig'")
                            .c_str()),
            0);

  // -W makes a key without a password, so Sign can use it without --password-file.
  ASSERT_EQ(
      std::system(
          ("minisign -G -W -p " + quoted + "/m.pub -s " + quoted + "/m.key >/dev/null").c_str()),
      0);
  // Signed over the signature with counter 5 made by the other key. The floor does not depend on
  // the key, so the counter has to rise to 6.
  ASSERT_EQ(Sign(folder_ / "m.key", {"--counter", "6"}).exit_code, kExitOk);
  const std::string pub = ReadFile(folder_ / "m.pub");
  // The key is the second line of minisign's public file; the substring runs from after the first
  // line break up to the next.
  const std::size_t line = pub.find('\n') + 1;
  EXPECT_EQ(Verdict(pub.substr(line, pub.find('\n', line) - line)).refusal,
            bootrelay::SignatureRefusal::kNone);
}

}  // namespace
}  // namespace mkupdate::test
