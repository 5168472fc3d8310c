/*
 * Writes minisign's text forms from raw bytes: the public key line, and a four-line signature file
 * whose second signature ties the trusted comment to the header's signature.
 */
#include "bootrelay/update/list_signing.h"

#include <vector>

#include "platform/file_system.h"
#include "platform/sealing.h"

namespace bootrelay {

std::string FormatUpdateKey(const UpdateKey& key) {
  std::vector<std::uint8_t> bytes = {'E', 'd'};
  bytes.insert(bytes.end(), key.id.begin(), key.id.end());
  bytes.insert(bytes.end(), key.public_key.begin(), key.public_key.end());
  return platform::Base64Encode(bytes);
}

std::string SignHeaderList(const UpdateKeyId& id, const platform::SigningSecretKey& secret,
                           std::string_view header, std::string_view trusted_comment,
                           std::string_view untrusted_comment) {
  const platform::Blake2b512Digest digest = platform::Blake2b512Of(platform::AsBytes(header));
  const platform::Signature signature = platform::SignDetached(digest, secret);
  // "ED" marks the prehashed form: the signature is over the 64-byte digest, not the header
  // itself. The line holds 2 + 8 + 64 = 74 bytes.
  std::vector<std::uint8_t> line = {'E', 'D'};
  line.insert(line.end(), id.begin(), id.end());
  line.insert(line.end(), signature.begin(), signature.end());
  // The signature's bytes come first, then the comment without prefix or line end; the verifier
  // must join them the same way.
  std::vector<std::uint8_t> signed_comment(signature.begin(), signature.end());
  signed_comment.insert(signed_comment.end(), trusted_comment.begin(), trusted_comment.end());
  const platform::Signature global = platform::SignDetached(signed_comment, secret);
  return "untrusted comment: " + std::string(untrusted_comment) + "\n" +
         platform::Base64Encode(line) + "\ntrusted comment: " + std::string(trusted_comment) +
         "\n" + platform::Base64Encode(global) + "\n";
}

}  // namespace bootrelay
