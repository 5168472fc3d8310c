// The publisher's side of a release's signature: minisign's public key line and signature file
// over a header list, exactly as ParseUpdateKey and VerifyListSignature read them. Bootrelay
// only verifies; mkupdate and the tests sign with this.
#pragma once

#include <string>
#include <string_view>

#include "bootrelay/update/list_signature.h"
#include "platform/signing.h"

namespace bootrelay {

// The public key line, "RW...": Base64 of "Ed", the key id and the Ed25519 public key.
[[nodiscard]] std::string FormatUpdateKey(const UpdateKey& key);

// The signature file over `header` under key id `id`: `untrusted_comment`, the prehashed ("ED")
// signature of the header, `trusted_comment` and the signature of both (minisign's global
// signature). REQUIRES: platform::InitialiseSealingLibrary() >= 0.
[[nodiscard]] std::string SignHeaderList(const UpdateKeyId& id,
                                         const platform::SigningSecretKey& secret,
                                         std::string_view header, std::string_view trusted_comment,
                                         std::string_view untrusted_comment);

}  // namespace bootrelay
