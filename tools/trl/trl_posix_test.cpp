/*
 * Runs the tool's keygen command in-process against the real file system and checks what it leaves
 * on disk: the file's mode and contents, and the outcome when the path is taken, is a link or lies
 * in a missing folder. Keygen collects the exit code and both streams; ExpectPairMatches reads the
 * written secret back and compares it with the printed public key. The steps share one temporary
 * folder and depend on their order.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <sstream>

#include "platform/sha256.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_folder.h"
#include "tools/trl/trl.h"

namespace trl {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;

struct Result {
  int exit_code;
  std::string out;
  std::string err;
};

Result Keygen(std::vector<std::string> args) {
  platform::testing::FakeClock clock{0, 0};
  Services services{platform::SystemFileSystem(), clock};
  std::ostringstream out;
  std::ostringstream err;
  args.insert(args.begin(), "keygen");
  const int exit_code = RunTrl(args, services, out, err);
  return {exit_code, out.str(), err.str()};
}

unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  // The mask keeps the permission, set-ID and sticky bits and drops the file type, so a plain
  // owner-only file compares equal to 0600. lstat reports on a link itself, not on its target.
  return st.st_mode & 07777;
}

// The public key printed is the one the written secret key belongs to.
void ExpectPairMatches(const Result& result, const fs::path& secret) {
  // 32 bytes make 64 hex digits, and the line feed makes 65.
  ASSERT_EQ(result.out.size(), 65u) << result.out;
  const std::optional<KeyPair> keys = ParseSecretKeyFile(ReadFile(secret));
  ASSERT_TRUE(keys);
  EXPECT_EQ(result.out, platform::DigestToHex(keys->public_key, false) + "\n");
  EXPECT_EQ(result.out.find(ReadFile(secret).substr(0, 64)), std::string::npos);
  EXPECT_EQ(result.err.find(ReadFile(secret).substr(0, 64)), std::string::npos);
}

TEST(TrlKeygenTest, WritesAnOwnerOnlySecretAndNeverOverwritesWithoutForce) {
  platform::testing::TempFolder folder;
  const fs::path secret = folder / "product.key";
  // Mode 0600 whatever the umask lets through.
  const mode_t saved = ::umask(0);
  // The mask belongs to the whole process, so it is put back before the first ASSERT, which could
  // leave the test early.
  const Result first = Keygen({secret.string()});
  ::umask(saved);
  ASSERT_EQ(first.exit_code, kExitOk) << first.err;
  EXPECT_EQ(ModeOf(secret), 0600u);
  ExpectPairMatches(first, secret);
  const std::string first_secret = ReadFile(secret);
  EXPECT_EQ(first_secret.size(), 65u);

  const Result refused = Keygen({secret.string()});
  EXPECT_EQ(refused.exit_code, kExitFailed);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "trl: " + secret.string() + ": File exists; --force replaces it\n");
  EXPECT_EQ(ReadFile(secret), first_secret);

  // A link in the secret's place is not followed, even to a file that does not exist yet.
  fs::create_symlink(folder / "elsewhere", folder / "link.key");
  EXPECT_EQ(Keygen({(folder / "link.key").string()}).exit_code, kExitFailed);
  EXPECT_FALSE(fs::exists(folder / "elsewhere"));

  const Result replaced = Keygen({"--force", secret.string()});
  ASSERT_EQ(replaced.exit_code, kExitOk) << replaced.err;
  EXPECT_NE(ReadFile(secret), first_secret);
  EXPECT_NE(replaced.out, first.out);
  EXPECT_EQ(ModeOf(secret), 0600u);
  ExpectPairMatches(replaced, secret);
  // Replacing must leave no ".new" neighbour behind.
  EXPECT_FALSE(fs::exists(folder / "product.key.new"));

  const fs::path no_folder = folder / "no" / "k";
  const Result failed = Keygen({no_folder.string()});
  EXPECT_EQ(failed.exit_code, kExitFailed);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "trl: " + no_folder.string() + ": No such file or directory\n");
}

}  // namespace
}  // namespace trl
