// The publisher's side of signed releases: minisign key pairs and the signature of a release's
// header list ("updHeader.dat.sig", prehashed Ed25519 with the trusted comment
// "tvupd1 token=T counter=N signed=S expires=E"), which Bootrelay verifies when it has keys.
// The files are minisign's own: `minisign -V` verifies what `mkupdate sign` writes, and a secret
// key made by `minisign -G` signs here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "bootrelay/update/list_signature.h"
#include "platform/file_system.h"
#include "platform/signing.h"

namespace mkupdate {

// A minisign secret key: its id and the Ed25519 secret key (seed and public key, 64 bytes).
struct SigningKey {
  bootrelay::UpdateKeyId id{};
  platform::SigningSecretKey secret{};
  ~SigningKey();
};

// The public key line, "RW..." (Base64 of "Ed", the id and the public key).
[[nodiscard]] std::string PublicKeyLine(const SigningKey& key);

// A secret key file in minisign's form; encrypted with `password` (scrypt, minisign's
// parameters) when one is given.
[[nodiscard]] std::string FormatSecretKeyFile(const SigningKey& key,
                                              std::optional<std::string_view> password);

// The key of a minisign secret key file; nullopt with `*reason` when the text is not one, the
// file is encrypted and no password was given, or the password is wrong.
[[nodiscard]] std::optional<SigningKey> ParseSecretKeyFile(std::string_view text,
                                                           std::optional<std::string_view> password,
                                                           std::string* reason);

// The trusted comment of a release.
[[nodiscard]] std::string ReleaseComment(std::string_view token, std::uint64_t counter,
                                         std::int64_t signed_at, std::int64_t expires);

// A signature file over `header` whose trusted comment is `comment`.
[[nodiscard]] std::string SignHeaderList(const SigningKey& key, std::string_view header,
                                         std::string_view comment);

struct Services;

// "mkupdate keygen ..." and "mkupdate sign ..." without the command's word; exit codes as
// RunMkupdate's.
int RunKeygen(std::span<const std::string> args, Services& services, std::ostream& out,
              std::ostream& err);
int RunSign(std::span<const std::string> args, Services& services, std::ostream& out,
            std::ostream& err);

inline constexpr std::string_view kKeygenUsage =
    "usage: mkupdate keygen SECRET_FILE (--password-file FILE | --no-password)\n"
    "\n"
    "Makes a key pair that signs releases: SECRET_FILE, the secret key (minisign's format,\n"
    "readable by its owner alone, encrypted with the password unless --no-password), and\n"
    "SECRET_FILE.pub, the public key. Prints the public key, \"RW...\", as Bootrelay's build\n"
    "(-DBOOTRELAY_UPDATE_KEYS=) and settings file (update_keys =) take it. SECRET_FILE must not\n"
    "exist. Keep the secret key offline, and a backup key apart from it.\n"
    "\n"
    "  --password-file FILE  the password is FILE's first line (\"-\": standard input)\n"
    "  --no-password         leave the secret key unencrypted (tests only)\n";

inline constexpr std::string_view kSignUsage =
    "usage: mkupdate sign --key SECRET_FILE (--counter N | --resign) [--valid-days D]\n"
    "                     [--password-file FILE] OUT_DIR\n"
    "\n"
    "Signs the release that `mkupdate RELEASE_DIR OUT_DIR` published: writes\n"
    "OUT_DIR/updHeader.dat.sig over OUT_DIR/updHeader.dat, with the trusted comment\n"
    "\"tvupd1 token=T counter=N signed=NOW expires=NOW+D days\" (T from the header list), then\n"
    "checks it as Bootrelay does. A PC refuses a counter below one it accepted, the same counter\n"
    "over another header list, and a signature past its expiry: sign each release with a higher\n"
    "counter (YYYYMMDDnn of its first signing), and sign it again (--resign) before it expires.\n"
    "\n"
    "  --key SECRET_FILE     the secret key (mkupdate keygen, or minisign -G)\n"
    "  --counter N           the release counter, 1 or more; not below the existing signature's\n"
    "  --resign              keep the existing signature's counter (the same header list only)\n"
    "  --valid-days D        days until the signature expires, 1 to 366 (default 45)\n"
    "  --password-file FILE  the secret key's password is FILE's first line (\"-\": standard\n"
    "                        input)\n";

}  // namespace mkupdate
