/*
 * Compares the system provider's SHA-256 with known digests, feeding each input in large and small
 * pieces, and checks that a finished hash works again after a reset.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

std::string HashInPieces(std::string_view data, std::size_t piece) {
  Error error;
  auto hash = SystemHashProvider().NewSha256(&error);
  EXPECT_NE(hash, nullptr) << error.text;
  // EXPECT_NE records the failure but carries on, so a null hash must leave here before it is
  // used.
  if (!hash) return {};
  // `piece` must be above zero or the loop would never advance. Empty data skips Update, so that
  // case finishes a fresh hash.
  for (std::size_t at = 0; at < data.size(); at += piece) {
    const std::string_view part = data.substr(at, piece);
    EXPECT_TRUE(hash->Update({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()},
                             &error));
  }
  Sha256Digest digest{};
  EXPECT_TRUE(hash->Finish(&digest, &error)) << error.text;
  return DigestToHex(digest, false);
}

TEST(Sha256Test, KnownVectorsInAnyPieceSize) {
  const std::string million_a(1'000'000, 'a');
  struct Case {
    std::string_view data;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // The first size, 1048576, takes even the million bytes in one Update; pieces of 7 straddle
    // SHA-256's 64-byte blocks.
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.hex) + " in pieces of " + std::to_string(piece));
      EXPECT_EQ(HashInPieces(c.data, piece), c.hex);
    }
  }
}

TEST(Sha256Test, ResetStartsANewHashAndHexHasBothCases) {
  Error error;
  auto hash = SystemHashProvider().NewSha256(&error);
  ASSERT_NE(hash, nullptr);
  Sha256Digest digest{};
  // Anything of "xyz" that survived the reset would change the digest of "abc" below.
  ASSERT_TRUE(hash->Update({reinterpret_cast<const std::uint8_t*>("xyz"), 3}, &error));
  ASSERT_TRUE(hash->Finish(&digest, &error));
  ASSERT_TRUE(hash->Reset(&error));
  ASSERT_TRUE(hash->Update({reinterpret_cast<const std::uint8_t*>("abc"), 3}, &error));
  ASSERT_TRUE(hash->Finish(&digest, &error));
  EXPECT_EQ(DigestToHex(digest, true),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

}  // namespace
}  // namespace platform
