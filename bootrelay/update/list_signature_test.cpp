/*
 * Checks VerifyListSignature by signing headers and comments with test signers, then damaging or
 * mismatching the result and comparing the refusal and its code. The fixture holds the trusted
 * keys and the context that Verify passes on. A test changes these between calls, and a change
 * stays in force for the rest of that test, so the order of its steps matters. GoogleTest builds a
 * new fixture for each test, so nothing carries over. Where the minisign program is installed, one
 * test also trades files with it.
 */
#include "bootrelay/update/list_signature.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bootrelay/testing/list_signer.h"
#include "platform/testing/temp_folder.h"

namespace bootrelay {
namespace {

using test::ListSigner;

constexpr std::string_view kHeader = "REL0001,2,ABCDEF\n";
constexpr std::int64_t kSigned = 1'800'000'000;
// 45 days are 3,888,000 seconds, which puts the expiry at 1,803,888,000.
constexpr std::int64_t kExpires = kSigned + 45 * 24 * 3600;

// The fields stand in the order the verifier demands: with expires before signed, the comment is
// refused at field 4.
std::string Comment(std::string_view token = "REL0001", std::uint64_t counter = 2027010401) {
  return "tvupd1 token=" + std::string(token) + " counter=" + std::to_string(counter) +
         " signed=" + std::to_string(kSigned) + " expires=" + std::to_string(kExpires);
}

class ListSignatureTest : public ::testing::Test {
 protected:
  SignatureVerdict Verify(std::string_view file, std::string_view header = kHeader) {
    // The context holds only a span, and assigning to `keys` can move or resize its storage, so
    // the span is taken anew on each call.
    context.keys = keys;
    return VerifyListSignature(header, file, context);
  }
  // The values are positional and must follow SignedReleaseState's member order. Pass only an
  // accepted verdict, since `release` is set for no other.
  SignedReleaseState StateOf(const SignatureVerdict& verdict) {
    return {verdict.release.key_id, verdict.release.counter, verdict.release.signed_at,
            verdict.release.header_digest};
  }

  ListSigner a{0xA1};
  ListSigner b{0xB2};
  std::vector<UpdateKey> keys = {a.key()};
  // One minute after signing, so expiry plays no part until a test moves the clock. Verify fills
  // in the keys.
  SignatureContext context{.keys = {}, .token = "REL0001", .minimum_counter = 1, .state = {},
                           .now = kSigned + 60};
};

TEST_F(ListSignatureTest, AValidSignatureGivesItsRelease) {
  const SignatureVerdict verdict = Verify(a.Sign(kHeader, Comment()));
  ASSERT_EQ(verdict.refusal, SignatureRefusal::kNone) << verdict.code;
  EXPECT_EQ(verdict.release.token, "REL0001");
  EXPECT_EQ(verdict.release.counter, 2027010401u);
  EXPECT_EQ(verdict.release.signed_at, kSigned);
  EXPECT_EQ(verdict.release.expires, kExpires);
  EXPECT_EQ(verdict.release.key_id, a.key().id);
  // CR LF line ends are taken too.
  std::string crlf;
  // The signature covers the trusted comment without its line end, so a '\r' left on the text
  // would make it fail.
  for (const char c : a.Sign(kHeader, Comment()))
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(Verify(crlf).refusal, SignatureRefusal::kNone);
}

// Keys that are not trusted, or signatures that are not the trusted key's, are refused before
// anything of the comment counts.
TEST_F(ListSignatureTest, OnlyTheTrustedKeyOfTheFilesIdSigns) {
  struct Case {
    const char* name;
    std::string file;
    SignatureRefusal refusal;
    std::int64_t code;
  };
  const std::string valid = a.Sign(kHeader, Comment());
  // Same key and header as `valid`; only the counter in the comment differs.
  const std::string other = a.Sign(kHeader, Comment("REL0001", 7));
  // Another release's trusted comment between this one's signatures.
  const auto line_ends = [](const std::string& file) {
    std::vector<std::size_t> ends;
    for (std::size_t at = file.find('\n'); at != std::string::npos; at = file.find('\n', at + 1)) {
      ends.push_back(at);
    }
    return ends;
  };
  const std::vector<std::size_t> v = line_ends(valid);
  const std::vector<std::size_t> o = line_ends(other);
  // Lines one, two and four are from `valid`, line three from `other`. The length o[2] - o[1]
  // includes the line end: with ends at 10 and 15, it copies offsets 11 to 15. The header's
  // signature still holds, but line four was made over another comment, hence code 2.
  const std::string spliced = valid.substr(0, v[1] + 1) + other.substr(o[1] + 1, o[2] - o[1]) +
                              valid.substr(v[2] + 1);
  // In the second case the file's id finds the trusted key, which then fails to verify a signature
  // made with a different secret: code 1, not an unknown key.
  const Case cases[] = {
      {"an unknown key", b.Sign(kHeader, Comment()), SignatureRefusal::kUntrustedKey,
       KeyIdCode(b.key().id)},
      {"another key under the trusted id", b.Sign(kHeader, Comment(), a.key().id),
       SignatureRefusal::kBadSignature, 1},
      {"a spliced trusted comment", spliced, SignatureRefusal::kBadSignature, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SignatureVerdict verdict = Verify(c.file);
    EXPECT_EQ(verdict.refusal, c.refusal);
    EXPECT_EQ(verdict.code, c.code);
  }
  // The file is genuine, but the header has one more byte than was signed, so its digest differs.
  EXPECT_EQ(Verify(valid, "REL0001,2,ABCDEF0\n").refusal, SignatureRefusal::kBadSignature);
}

// Old releases, another release's token and expired signatures are refused, however genuine.
TEST_F(ListSignatureTest, RollbackFreezeAndMixAndMatchAreRefused) {
  const SignatureVerdict accepted = Verify(a.Sign(kHeader, Comment()));
  // Stops here on a refusal, because the state below is built from the release.
  ASSERT_EQ(accepted.refusal, SignatureRefusal::kNone);
  const SignedReleaseState seen = StateOf(accepted);

  EXPECT_EQ(Verify(a.Sign(kHeader, Comment("REL0002"))).refusal, SignatureRefusal::kOtherToken);

  // One above the signed counter, so the build's minimum alone refuses it. It goes back to 1 below
  // so that later refusals come from the stored state.
  context.minimum_counter = 2027010402;
  EXPECT_EQ(Verify(a.Sign(kHeader, Comment())).refusal, SignatureRefusal::kRollback);
  context.minimum_counter = 1;

  context.state = seen;
  EXPECT_EQ(Verify(a.Sign(kHeader, Comment("REL0001", 2027010400))).refusal,
            SignatureRefusal::kRollback);
  // The counter equals the stored one and the signature is genuine, but the header is new. A
  // counter may be used again only over the same header.
  const SignatureVerdict other_header =
      Verify(a.Sign("REL0001,2,FEDCBA\n", Comment()), "REL0001,2,FEDCBA\n");
  EXPECT_EQ(other_header.refusal, SignatureRefusal::kRollback);
  EXPECT_EQ(other_header.code, 2027010401);
  EXPECT_EQ(Verify(a.Sign(kHeader, Comment())).refusal, SignatureRefusal::kNone);  // re-signed

  // The expiry second itself is already too late: the time must be strictly before it.
  context.now = kExpires;
  const SignatureVerdict expired = Verify(a.Sign(kHeader, Comment()));
  EXPECT_EQ(expired.refusal, SignatureRefusal::kExpired);
  EXPECT_EQ(expired.code, kExpires);
  // A clock set back to 2001 does not bring back what a newer release's signing time outlived.
  context.now = 1'000'000'000;
  // The later of the clock and the stored signing time counts: max(1,000,000,000, kExpires + 1) is
  // past the expiry. Counter and header still match the state, so rollback does not refuse first.
  context.state->signed_at = kExpires + 1;
  EXPECT_EQ(Verify(a.Sign(kHeader, Comment())).refusal, SignatureRefusal::kExpired);
}

// Keys are told apart by id; state kept under a key that is no longer trusted counts no more.
TEST_F(ListSignatureTest, RotationTrustsKeysByIdAndDropsARevokedKeysFloor) {
  keys = {a.key(), b.key()};
  EXPECT_EQ(Verify(a.Sign(kHeader, Comment())).refusal, SignatureRefusal::kNone);
  EXPECT_EQ(Verify(b.Sign(kHeader, Comment())).refusal, SignatureRefusal::kNone);
  keys = {b.key()};
  EXPECT_EQ(Verify(a.Sign(kHeader, Comment())).refusal, SignatureRefusal::kUntrustedKey);
  // A stolen key A signed an inflated counter; once only B is trusted, B's lower counter goes.
  context.state = SignedReleaseState{a.key().id, 9'000'000'000, kSigned, {}};
  // 2027010401 is below the stored 9,000,000,000 and would be a rollback if that state still
  // counted.
  EXPECT_EQ(Verify(b.Sign(kHeader, Comment())).refusal, SignatureRefusal::kNone);
}

// Each comment is properly signed, so both signatures pass and the refusal comes from reading the
// fields; the code is the number of the first bad one.
TEST_F(ListSignatureTest, EveryFieldOfTheCommentIsChecked) {
  const std::string s = std::to_string(kSigned);
  const std::string e = std::to_string(kExpires);
  struct Case {
    std::string comment;
    std::int64_t field;
  };
  // The edges: a token of 65 characters, a counter with a leading zero or of 2^63 (one more than a
  // signed 64-bit code can hold), an expiry equal to the signing time or 366 days and a second
  // after it. Text after the last field counts against field 5.
  const Case cases[] = {
      {"tvupd2 token=REL0001 counter=1 signed=" + s + " expires=" + e, 1},
      {"tvupd1 token= counter=1 signed=" + s + " expires=" + e, 2},
      {"tvupd1 token=REL/0001 counter=1 signed=" + s + " expires=" + e, 2},
      {"tvupd1 token=" + std::string(65, 'T') + " counter=1 signed=" + s + " expires=" + e, 2},
      {"tvupd1 token=REL0001 counter=0 signed=" + s + " expires=" + e, 3},
      {"tvupd1 token=REL0001 counter=01 signed=" + s + " expires=" + e, 3},
      {"tvupd1 token=REL0001 counter=9223372036854775808 signed=" + s + " expires=" + e, 3},
      {"tvupd1 token=REL0001 counter=1 signed=-1 expires=" + e, 4},
      {"tvupd1 token=REL0001 counter=1 expires=" + e + " signed=" + s, 4},
      {"tvupd1 token=REL0001 counter=1 signed=" + s + " expires=" + s, 5},
      {"tvupd1 token=REL0001 counter=1 signed=" + s + " expires=" +
           std::to_string(kSigned + 366LL * 24 * 3600 + 1), 5},
      {"tvupd1 token=REL0001 counter=1 signed=" + s + " expires=" + e + " more=1", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    const SignatureVerdict verdict = Verify(a.Sign(kHeader, c.comment));
    EXPECT_EQ(verdict.refusal, SignatureRefusal::kBadComment);
    EXPECT_EQ(verdict.code, c.field);
  }
}

// No damage to the file passes: every truncation and every bit flip is refused, and the file's
// form is checked line by line.
TEST_F(ListSignatureTest, EveryTruncationAndBitFlipIsRefused) {
  const std::string valid = a.Sign(kHeader, Comment());
  // Runs from the empty file to the one lacking just its last line end, which is refused too.
  for (std::size_t size = 0; size < valid.size(); ++size) {
    EXPECT_NE(Verify(valid.substr(0, size)).refusal, SignatureRefusal::kNone) << size;
  }
  for (std::size_t at = 0; at < valid.size(); ++at) {
    // The prefix "untrusted comment: " fills offsets 0 to 18, so the free text starts at 19. Flips
    // in the Base64 lines include ones that touch only the unused bits before the padding, so
    // decoding must be strict to refuse them.
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped = valid;
      flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
      // The untrusted comment's text is signed by nothing: only its prefix and line end count.
      if (at >= 19 && at < valid.find('\n')) continue;
      EXPECT_NE(Verify(flipped).refusal, SignatureRefusal::kNone) << at << " bit " << bit;
    }
  }
  std::string legacy = valid;  // "Ed" is minisign's legacy, not prehashed, form
  const std::size_t second = legacy.find('\n') + 1;
  std::vector<std::uint8_t> line =
      *platform::Base64Decode(legacy.substr(second, legacy.find('\n', second) - second));
  // Byte 1 is the 'D' of "ED". The line keeps its length and encoding, so only the algorithm mark
  // is wrong.
  line[1] = 'd';
  legacy.replace(second, legacy.find('\n', second) - second, platform::Base64Encode(line));
  EXPECT_EQ(Verify(legacy).code, 4);
  EXPECT_EQ(Verify(valid + "fifth line\n").code, 1);
  EXPECT_EQ(
      Verify("untrusted comment: x\nnot base64!\n" + valid.substr(valid.find("trusted"))).code, 1);
}

// The format is minisign's own: a signature made by minisign passes, and one made here passes
// minisign's check.
TEST_F(ListSignatureTest, MinisignAndThisVerifierReadEachOthersSignatures) {
#ifdef _WIN32
  GTEST_SKIP() << "minisign runs on the Linux side only";
#else
  if (std::system("minisign -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  platform::testing::TempFolder folder;
  const std::filesystem::path dir = folder.path();
  platform::testing::WriteFile(dir / "updHeader.dat", kHeader);
  const std::string quoted = "'" + dir.string() + "'";
  // -W leaves the secret key without a password, so neither this command nor the signing below
  // waits for a prompt.
  ASSERT_EQ(std::system(("minisign -G -W -p " + quoted + "/pub -s " + quoted +
                         "/sec >/dev/null 2>&1").c_str()),
            0);
  ASSERT_EQ(std::system(("minisign -S -s " + quoted + "/sec -m " + quoted + "/updHeader.dat -t '" +
                         Comment() + "' >/dev/null 2>&1").c_str()),
            0);
  // The key file has a comment line before the key; ParseUpdateKey takes the bare key line, so
  // both the comment and the line end are cut off.
  const std::string public_file = platform::testing::ReadFile(dir / "pub");
  const std::string public_line = public_file.substr(public_file.find('\n') + 1);
  const std::optional<UpdateKey> key =
      ParseUpdateKey(public_line.substr(0, public_line.find('\n')));
  ASSERT_TRUE(key);
  keys = {*key};
  EXPECT_EQ(Verify(platform::testing::ReadFile(dir / "updHeader.dat.minisig")).refusal,
            SignatureRefusal::kNone);

  platform::testing::WriteFile(dir / "ours.pub", "untrusted comment: test key\n" + a.PublicLine() +
                                                     "\n");
  platform::testing::WriteFile(dir / "ours.minisig", a.Sign(kHeader, Comment()));
  // -x names the signature file, which would otherwise be looked for as updHeader.dat.minisig, the
  // one minisign wrote above.
  EXPECT_EQ(std::system(("minisign -V -q -p " + quoted + "/ours.pub -m " + quoted +
                         "/updHeader.dat -x " + quoted + "/ours.minisig >/dev/null 2>&1").c_str()),
            0);
#endif
}

TEST(UpdateKeyTest, ReadsMinisignPublicKeyLinesOnly) {
  const ListSigner key(0x42);
  const std::optional<UpdateKey> parsed = ParseUpdateKey(key.PublicLine());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id, key.key().id);
  EXPECT_EQ(parsed->public_key, key.key().public_key);
  // A key is 2 + 8 + 32 = 42 bytes, exactly 56 Base64 characters without padding, so an added "="
  // is wrong. Dropping four characters removes three bytes: "Ed" and the first of the id.
  for (const std::string& bad :
       {std::string(), std::string("RW"), key.PublicLine() + "=", key.PublicLine().substr(4),
        " " + key.PublicLine()}) {
    EXPECT_FALSE(ParseUpdateKey(bad)) << bad;
  }
}

}  // namespace
}  // namespace bootrelay
