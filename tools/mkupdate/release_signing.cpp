/*
 * Implements the keygen and sign commands on top of a shared reader and writer for minisign secret
 * key files. RunKeygen draws a random key pair and id, writes the secret file through
 * FormatSecretKeyFile, then writes and prints the public line. RunSign takes the token from the
 * header list, settles the counter against the signature already in OUT_DIR, and only then reads
 * the password and key. It signs, verifies the result with Bootrelay's own verifier and swaps the
 * file in by rename. libsodium has to be initialised before key, salt or signature work, so both
 * commands do that right after checking their arguments.
 */
#include "tools/mkupdate/release_signing.h"

#include <sodium.h>

#include <charconv>
#include <ctime>
#include <iostream>
#include <vector>

#include "bootrelay/update/list_signing.h"
#include "platform/sealing.h"
#include "platform/signing.h"
#include "platform/text.h"
#include "tools/common/secret_file.h"
#include "tools/common/tool_command_line.h"
#include "tools/common/whole_file.h"
#include "tools/mkupdate/mkupdate.h"

namespace mkupdate {
namespace {

namespace fs = std::filesystem;

// RunSign both reads the earlier counter from this file and replaces it, so the name has to stay
// the same for the counter floor to work.
constexpr std::string_view kSignatureFileName = "updHeader.dat.sig";
// CounterOf searches for this text after a line break. The file's first line, "untrusted comment:
// ...", contains the same words but follows no line break, so it cannot match.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxKeyFileBytes = 4 * 1024;
constexpr std::int64_t kSecondsPerDay = 86400;

// minisign's secret key: "Ed", the KDF ("Sc" or none), "B2", the salt, the KDF's limits, then
// the id, the secret key and the checksum, which the password's key stream covers.
constexpr std::size_t kSaltBytes = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr std::size_t kChecksumBytes = 32;
// The id, the secret key and the checksum: 8 + 64 + 32 = 104 bytes. The scrypt stream has this
// length too.
constexpr std::size_t kCoveredBytes = 8 + 64 + kChecksumBytes;
// With libsodium's 32-byte salt this is 6 + 32 + 16 + 104 = 158 bytes. The salt starts at 6, the
// two limits at 38 and 46, and the covered part at 54.
constexpr std::size_t kSecretFileBytes = 2 + 2 + 2 + kSaltBytes + 8 + 8 + kCoveredBytes;
constexpr std::size_t kCoveredOffset = kSecretFileBytes - kCoveredBytes;

// Shifting instead of copying memory gives the same file bytes on any host byte order: 0x0102 is
// stored as 02 01 followed by six zeros.
void StoreLe64(std::uint64_t value, std::uint8_t* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t LoadLe64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  // Walks from the highest byte down, so in[0] ends up lowest and the bytes 02 01 00 ... give back
  // 0x0102, the inverse of StoreLe64.
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

// BLAKE2b-256 of "Ed", the id and the secret key: minisign's check of a decrypted key.
std::array<std::uint8_t, kChecksumBytes> Checksum(const SigningKey& key) {
  // The id lands at offset 2 and the key at 10, which fills the 74 bytes exactly. The order must
  // stay as it is, or encrypted files made elsewhere would fail the check in ParseSecretKeyFile.
  std::array<std::uint8_t, 2 + 8 + 64> input{'E', 'd'};
  std::copy(key.id.begin(), key.id.end(), input.begin() + 2);
  std::copy(key.secret.begin(), key.secret.end(), input.begin() + 10);
  std::array<std::uint8_t, kChecksumBytes> checksum{};
  crypto_generichash(checksum.data(), checksum.size(), input.data(), input.size(), nullptr, 0);
  // The buffer held a copy of the secret key. sodium_memzero is used because a compiler may drop a
  // plain memset of a variable that is about to go out of scope.
  sodium_memzero(input.data(), input.size());
  return checksum;
}

// XORs the covered bytes of a secret key file with the password's scrypt key stream.
bool ApplyPassword(std::vector<std::uint8_t>* file, std::string_view password) {
  // XOR undoes itself, so the same call encrypts for FormatSecretKeyFile and decrypts for
  // ParseSecretKeyFile. The salt and limits are read from the uncovered front of the file, so they
  // must be in place before the call, and the file must be kSecretFileBytes long. A wrong password
  // still returns true here; the caller finds it out from the checksum.
  std::array<std::uint8_t, kCoveredBytes> stream{};
  const std::uint8_t* salt = file->data() + 6;
  const std::uint64_t ops = LoadLe64(file->data() + 6 + kSaltBytes);
  const std::uint64_t memory = LoadLe64(file->data() + 6 + kSaltBytes + 8);
  if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(),
                                         password.size(), salt, ops,
                                         static_cast<std::size_t>(memory)) != 0) {
    return false;
  }
  // Starts at byte 54, leaving the markers, salt and limits readable, since decryption needs them
  // before it can derive the stream.
  for (std::size_t i = 0; i < kCoveredBytes; ++i) (*file)[kCoveredOffset + i] ^= stream[i];
  sodium_memzero(stream.data(), stream.size());
  return true;
}

std::string Display(const fs::path& path) { return platform::PathToDisplayText(path); }

// The first line of the password file ("-": standard input), without its line end.
bool ReadPassword(platform::FileSystem& files, const std::string& source, std::string* password,
                  std::string* failure) {
  std::string text;
  if (source == "-") {
    std::getline(std::cin, text);
  } else {
    const std::optional<fs::path> path = tools::PathArgument(source);
    if (!path) {
      *failure = "the password file's name must be UTF-8 text";
      return false;
    }
    if (!tools::ReadWholeFile(files, *path, 1024, &text, failure)) return false;
  }
  *password = text.substr(0, text.find('\n'));
  // Drops the carriage return of a file saved with CRLF line ends, which would otherwise become
  // part of the password and derive another key.
  if (password->ends_with('\r')) password->pop_back();
  // The whole text is wiped, including lines after the first; from here on the caller owns the one
  // copy in password and wipes it after use.
  sodium_memzero(text.data(), text.size());
  if (password->empty()) {
    *failure = "the password is empty";
    return false;
  }
  return true;
}

// The counter of an existing signature file's trusted comment; nullopt when it names none.
std::optional<std::uint64_t> CounterOf(std::string_view signature_file) {
  // For a comment "tvupd1 token=R42 counter=20 signed=...", line begins at "tvupd1", field points
  // at the space before "counter=", and digits becomes "20".
  const std::size_t comment = signature_file.find(std::string("\n") + std::string(kTrustedPrefix));
  if (comment == std::string_view::npos) return std::nullopt;
  std::string_view line = signature_file.substr(comment + 1 + kTrustedPrefix.size());
  line = line.substr(0, line.find('\n'));
  const std::size_t field = line.find(" counter=");
  if (!line.starts_with("tvupd1 ") || field == std::string_view::npos) return std::nullopt;
  // 9 is the length of " counter=". When no space follows the number, find returns npos and the
  // count becomes huge, which substr cuts to the end of the line.
  const std::string_view digits = line.substr(field + 9, line.find(' ', field + 9) - field - 9);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The number must fill the field: "20x", an empty field and a value over 64 bits all give
  // nullopt, and RunSign then refuses to go on rather than guess a floor.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

int Usage(std::string_view what, std::string_view usage, std::ostream& err) {
  err << "mkupdate: " << what << "\n" << usage;
  return kExitUsage;
}

int Failed(std::string_view what, std::ostream& err) {
  err << "mkupdate: " << what << "\n";
  return kExitFailed;
}

// The value after option `args[*i]`, or nullopt (with the usage error printed).
std::optional<std::string> OptionValue(std::span<const std::string> args, std::size_t* i,
                                       std::string_view usage, std::ostream& err) {
  // A value is missing only when the option is the last argument. Whatever follows is taken as the
  // value, even if it looks like an option.
  if (*i + 1 == args.size()) {
    Usage(args[*i] + " needs a value", usage, err);
    return std::nullopt;
  }
  // Moves the caller's loop index onto the value, so that the loop's own ++i steps past it.
  return args[++*i];
}

std::optional<std::uint64_t> PositiveNumber(const std::string& text, std::uint64_t limit) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The empty test comes first because front() needs a character. Refusing a leading zero rules
  // out "0" and "007" alike; a sign, trailing text such as "12x", or a number over the limit gives
  // nullopt as well.
  if (text.empty() || text.front() == '0' || error != std::errc() ||
      end != text.data() + text.size() || value > limit) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// Runs for each copy of a key, so early returns in the commands clear the secret without extra
// code.
SigningKey::~SigningKey() { sodium_memzero(secret.data(), secret.size()); }

std::string PublicKeyLine(const SigningKey& key) {
  bootrelay::UpdateKey public_key{key.id, {}};
  // The secret key's second half is its public key.
  std::copy(key.secret.begin() + 32, key.secret.end(), public_key.public_key.begin());
  return bootrelay::FormatUpdateKey(public_key);
}

// Without a password, bytes 2 and 3, the salt and the limits keep their zeros, and zeros in 2 and
// 3 are how ParseSecretKeyFile recognises an unencrypted key. The checksum is written in either
// case.
std::string FormatSecretKeyFile(const SigningKey& key, std::optional<std::string_view> password) {
  std::vector<std::uint8_t> file(kSecretFileBytes, 0);
  file[0] = 'E';
  file[1] = 'd';
  file[4] = 'B';
  file[5] = '2';
  if (password) {
    file[2] = 'S';
    file[3] = 'c';
    // A fresh salt for each file makes the same password yield a different key stream each time,
    // so two files never share a stream that XOR could cancel out.
    randombytes_buf(file.data() + 6, kSaltBytes);
    // The limits travel in the file, and reading uses the stored values. Changing the constants
    // here would therefore affect new files and leave old ones readable.
    StoreLe64(crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE, file.data() + 6 + kSaltBytes);
    StoreLe64(crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE,
              file.data() + 6 + kSaltBytes + 8);
  }
  std::copy(key.id.begin(), key.id.end(), file.begin() + kCoveredOffset);
  std::copy(key.secret.begin(), key.secret.end(), file.begin() + kCoveredOffset + 8);
  const auto checksum = Checksum(key);
  std::copy(checksum.begin(), checksum.end(), file.begin() + kCoveredOffset + 8 + 64);
  // Has to come after the id, key and checksum are in place, because it encrypts them where they
  // stand.
  if (password && !ApplyPassword(&file, *password)) std::abort();  // only out of memory
  std::string text = std::string("untrusted comment: minisign ") + (password ? "encrypted " : "") +
                     "secret key\n" + platform::Base64Encode(file) + "\n";
  sodium_memzero(file.data(), file.size());
  return text;
}

std::optional<SigningKey> ParseSecretKeyFile(std::string_view text,
                                             std::optional<std::string_view> password,
                                             std::string* reason) {
  const std::size_t first_end = text.find('\n');
  // Only the second line counts; later lines are ignored. Text without a line break gives an empty
  // line, which cannot pass the size check below.
  std::string_view line =
      first_end == std::string_view::npos ? std::string_view() : text.substr(first_end + 1);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::optional<std::vector<std::uint8_t>> file = platform::Base64Decode(line);
  // The size is tested before any byte is indexed, so short or undecodable input stops here and
  // the fixed offsets below stay in range.
  if (!text.starts_with("untrusted comment: ") || !file || file->size() != kSecretFileBytes ||
      (*file)[0] != 'E' || (*file)[1] != 'd' || (*file)[4] != 'B' || (*file)[5] != '2') {
    *reason = "not a minisign secret key file";
    return std::nullopt;
  }
  const bool encrypted = (*file)[2] == 'S' && (*file)[3] == 'c';
  if (!encrypted && ((*file)[2] != 0 || (*file)[3] != 0)) {
    *reason = "the secret key is encrypted in a way this tool does not know";
    return std::nullopt;
  }
  if (encrypted && !password) {
    *reason = "the secret key is encrypted: give --password-file";
    return std::nullopt;
  }
  // Decrypts in place. For an unencrypted key the call is skipped, so a password given for one is
  // simply not used.
  if (encrypted && !ApplyPassword(&*file, *password)) {
    *reason = "the key's password cannot be derived (out of memory?)";
    return std::nullopt;
  }
  SigningKey key;
  std::copy_n(file->begin() + kCoveredOffset, 8, key.id.begin());
  std::copy_n(file->begin() + kCoveredOffset + 8, 64, key.secret.begin());
  // An unencrypted key's checksum is not looked at (minisign writes zeros there).
  const auto checksum = Checksum(key);
  // scrypt produces a stream for any password, so a wrong one shows only as a checksum that does
  // not match the decrypted bytes. sodium_memcmp takes the same time wherever the difference lies.
  const bool matches =
      !encrypted ||
      sodium_memcmp(checksum.data(), file->data() + kCoveredOffset + 8 + 64, checksum.size()) == 0;
  // Wiped before the result is looked at, so that a wrong password and a right one both leave no
  // decoded key in this buffer.
  sodium_memzero(file->data(), file->size());
  if (!matches) {
    *reason = "wrong password for the secret key";
    return std::nullopt;
  }
  return key;
}

std::string ReleaseComment(std::string_view token, std::uint64_t counter, std::int64_t signed_at,
                           std::int64_t expires) {
  // CounterOf reads this text back and relies on the leading "tvupd1 " and the space before
  // "counter=". Token R42, counter 20, signed at 1000 for 45 days gives "tvupd1 token=R42
  // counter=20 signed=1000 expires=3889000".
  return "tvupd1 token=" + std::string(token) + " counter=" + std::to_string(counter) +
         " signed=" + std::to_string(signed_at) + " expires=" + std::to_string(expires);
}

std::string SignHeaderList(const SigningKey& key, std::string_view header,
                           std::string_view comment) {
  return bootrelay::SignHeaderList(key.id, key.secret, header, comment,
                                   "signature from mkupdate secret key");
}

int RunKeygen(std::span<const std::string> args, Services& services, std::ostream& out,
              std::ostream& err) {
  std::optional<fs::path> secret_path;
  std::optional<std::string> password_source;
  bool no_password = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--no-password") {
      no_password = true;
    } else if (args[i] == "--password-file") {
      password_source = OptionValue(args, &i, kKeygenUsage, err);
      // OptionValue has already printed the usage error, so only the exit code is left to return.
      if (!password_source) return kExitUsage;
    } else if (args[i].starts_with("-") && args[i].size() > 1) {
      return Usage("unknown option \"" + args[i] + "\"", kKeygenUsage, err);
    } else if (secret_path) {
      // Each test assigns or checks in turn: a second plain argument is refused here, and the
      // first is stored by the assignment in the next condition, which fails when the name is not
      // UTF-8.
      return Usage("one SECRET_FILE only (got \"" + args[i] + "\" too)", kKeygenUsage, err);
    } else if (!(secret_path = tools::PathArgument(args[i]))) {
      return Usage("SECRET_FILE must be UTF-8 text", kKeygenUsage, err);
    }
  }
  if (!secret_path) return Usage("keygen needs SECRET_FILE", kKeygenUsage, err);
  // Equal means both options were given or neither was, so an unencrypted key is made only when
  // asked for by name.
  if (no_password == password_source.has_value()) {
    return Usage("give one of --password-file and --no-password", kKeygenUsage, err);
  }
  if (platform::InitialiseSealingLibrary() < 0) return Failed("libsodium cannot start", err);
  std::string password;
  std::string failure;
  // Read before a key exists, so a missing or empty password ends the command with nothing
  // written.
  if (password_source && !ReadPassword(services.files, *password_source, &password, &failure)) {
    return Failed(failure, err);
  }

  SigningKey key;
  std::array<std::uint8_t, 32> public_key{};
  crypto_sign_keypair(public_key.data(), key.secret.data());
  randombytes_buf(key.id.data(), key.id.size());
  std::string secret_text = FormatSecretKeyFile(
      key, no_password ? std::nullopt : std::optional<std::string_view>(password));
  sodium_memzero(password.data(), password.size());
  platform::Error error;
  const bool written = tools::CreateOwnerOnlyFile(*secret_path, secret_text, &error);
  sodium_memzero(secret_text.data(), secret_text.size());
  if (!written) return Failed(Display(*secret_path) + ": " + platform::ErrorReason(error), err);

  const std::string line = PublicKeyLine(key);
  fs::path public_path = *secret_path;
  // += extends the file name itself, "key" to "key.pub", where / would have made a path below it.
  public_path += ".pub";
  const std::string public_text = "untrusted comment: minisign public key " +
                                  bootrelay::KeyIdText(bootrelay::KeyIdCode(key.id)) + "\n" + line +
                                  "\n";
  if (!tools::WriteNewFile(services.files, public_path, public_text, &error)) {
    return Failed(Display(public_path) + ": " + platform::ErrorReason(error), err);
  }
  out << line << "\n";
  return kExitOk;
}

int RunSign(std::span<const std::string> args, Services& services, std::ostream& out,
            std::ostream& err) {
  std::optional<fs::path> key_path;
  std::optional<fs::path> out_dir;
  std::optional<std::string> password_source;
  std::optional<std::uint64_t> counter;
  bool resign = false;
  std::uint64_t valid_days = 45;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--resign") {
      resign = true;
      continue;
    }
    if (arg == "--key" || arg == "--counter" || arg == "--valid-days" || arg == "--password-file") {
      // The four options that take a value share this fetch; the tests below then store it
      // according to the option's name.
      const std::optional<std::string> value = OptionValue(args, &i, kSignUsage, err);
      if (!value) return kExitUsage;
      if (arg == "--key" && !(key_path = tools::PathArgument(*value))) {
        return Usage("SECRET_FILE must be UTF-8 text", kSignUsage, err);
      }
      if (arg == "--counter" && !(counter = PositiveNumber(*value, INT64_MAX))) {
        return Usage("--counter takes a number from 1 to 2^63-1", kSignUsage, err);
      }
      if (arg == "--valid-days") {
        const std::optional<std::uint64_t> days = PositiveNumber(*value, 366);
        if (!days) return Usage("--valid-days takes a number from 1 to 366", kSignUsage, err);
        valid_days = *days;
      }
      if (arg == "--password-file") password_source = value;
      continue;
    }
    if (arg.starts_with("-") && arg.size() > 1) {
      return Usage("unknown option \"" + arg + "\"", kSignUsage, err);
    }
    if (out_dir) return Usage("one OUT_DIR only (got \"" + arg + "\" too)", kSignUsage, err);
    if (!(out_dir = tools::PathArgument(arg))) {
      return Usage("OUT_DIR must be UTF-8 text", kSignUsage, err);
    }
  }
  if (!key_path || !out_dir) return Usage("sign needs --key and OUT_DIR", kSignUsage, err);
  // Equal means both or neither: --resign takes its counter from the existing signature, so a
  // second source would be ambiguous, and without either there is no counter to sign.
  if (counter.has_value() == resign) {
    return Usage("give one of --counter and --resign", kSignUsage, err);
  }
  if (platform::InitialiseSealingLibrary() < 0) return Failed("libsodium cannot start", err);

  std::string failure;
  std::string header;
  const fs::path header_path = *out_dir / fs::path(kHeaderListName);
  if (!tools::ReadWholeFile(services.files, header_path, kMaxHeaderBytes, &header, &failure)) {
    return Failed(failure, err);
  }
  // The text before the first comma, "R42" for a list starting "R42,". Without a comma this is the
  // whole list, which is left for IsValidToken to judge.
  const std::string token = header.substr(0, header.find(','));
  if (!IsValidToken(token)) {
    return Failed(Display(header_path) + ": not a header list (its first field is no token)", err);
  }

  // An existing signature's counter is the floor: PCs that took it refuse anything older.
  const fs::path signature_path = *out_dir / fs::path(kSignatureFileName);
  std::string existing;
  std::string existing_failure;
  std::optional<std::uint64_t> existing_counter;
  if (tools::ReadWholeFile(services.files, signature_path, 4096, &existing, &existing_failure)) {
    existing_counter = CounterOf(existing);
    if (!existing_counter) {
      return Failed(Display(signature_path) + ": holds no release counter; remove it to sign anew",
                    err);
    }
  } else if (platform::FileInfo info; services.files.GetFileInfo(signature_path, &info, nullptr)) {
    // Reached when the signature could not be read although GetFileInfo finds it. Treating it as
    // absent would lose the floor and let a lower counter through; a file that is really absent
    // simply leaves existing_counter empty.
    return Failed(existing_failure, err);
  }
  if (resign && !existing_counter) {
    return Failed(Display(signature_path) + ": --resign needs the existing signature", err);
  }
  // From here on counter holds a value on both paths, which the dereferences below depend on.
  if (resign) counter = existing_counter;
  // Equal counters are refused as well: with 20 in place, 19 and 20 fail and 21 passes. Keeping
  // the number is possible through --resign alone.
  if (!resign && existing_counter && *counter <= *existing_counter) {
    return Failed("counter " + std::to_string(*counter) +
                      " is not above the existing signature's " +
                      std::to_string(*existing_counter) +
                      "; PCs that took it would refuse this one (--resign keeps it)",
                  err);
  }

  std::string password;
  if (password_source && !ReadPassword(services.files, *password_source, &password, &failure)) {
    return Failed(failure, err);
  }
  std::string key_text;
  if (!tools::ReadWholeFile(services.files, *key_path, kMaxKeyFileBytes, &key_text, &failure)) {
    return Failed(failure, err);
  }
  const std::optional<SigningKey> key = ParseSecretKeyFile(
      key_text, password_source ? std::optional<std::string_view>(password) : std::nullopt,
      &failure);
  // Both secrets are cleared before the key is tested, so a failed parse leaves neither behind.
  sodium_memzero(key_text.data(), key_text.size());
  sodium_memzero(password.data(), password.size());
  if (!key) return Failed(Display(*key_path) + ": " + failure, err);

  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // 45 days add 45 * 86400 = 3888000 seconds. The 366-day limit on valid_days keeps the product
  // far from overflow.
  const std::int64_t expires = now + static_cast<std::int64_t>(valid_days) * kSecondsPerDay;
  const std::string signature =
      SignHeaderList(*key, header, ReleaseComment(token, *counter, now, expires));

  // Checked as a PC checks it before it replaces the old one.
  const std::optional<bootrelay::UpdateKey> public_key =
      bootrelay::ParseUpdateKey(PublicKeyLine(*key));
  // The empty state stands for a PC that has accepted no release yet, so this checks the
  // signature, token and expiry, while the floor was already enforced above. Using the same now as
  // the comment keeps the clock from moving between signing and checking.
  bootrelay::SignatureContext context{
      .keys = {&*public_key, 1}, .token = token, .minimum_counter = 1, .state = {}, .now = now};
  const bootrelay::SignatureVerdict verdict =
      bootrelay::VerifyListSignature(header, signature, context);
  if (verdict.refusal != bootrelay::SignatureRefusal::kNone) {
    return Failed("the new signature does not verify (step " +
                      std::to_string(static_cast<int>(verdict.refusal)) + ")",
                  err);
  }
  // The new text is written under a side name and takes the real one by rename, so a failed write
  // leaves the old signature, and the counter in it, intact. A .part file from an interrupted run
  // is removed first, and also after a failure.
  fs::path part = signature_path;
  part += ".part";
  platform::Error error;
  (void)services.files.RemoveFile(part, nullptr);
  if (!tools::WriteNewFile(services.files, part, signature, &error) ||
      !services.files.RenameFile(part, signature_path, /*replace_existing=*/true, &error)) {
    (void)services.files.RemoveFile(part, nullptr);
    return Failed(Display(signature_path) + ": " + platform::ErrorReason(error), err);
  }
  out << "signed " << Display(header_path) << " with key "
      << bootrelay::KeyIdText(bootrelay::KeyIdCode(key->id)) << ": token " << token << ", counter "
      << *counter << ", valid " << valid_days << " days (until Unix time " << expires << ")\n";
  return kExitOk;
}

}  // namespace mkupdate
