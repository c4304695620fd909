/*
 * Produces and checks detached Ed25519 signatures and the key files they use, as base64 lines
 * under "untrusted comment:" headers, through OpenSSL. sign hashes the data with BLAKE2b-512,
 * signs the 64-byte hash, then signs that signature joined to a one-line comment, writing four
 * lines. verify splits those four lines and checks the key id, then the file signature (over the
 * hash for "ED", over the raw data for "Ed"), then the comment signature; it returns the comment
 * only when both signatures hold. Key files yield a single payload line, decoded to an exact byte
 * count with its algorithm bytes checked. A secret key's stored public half must also match the
 * one derived from its seed.
 */
#include "release/signing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace release {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Algorithm "Ed" (2 bytes), key id (8) and Ed25519 public key (32): 42 bytes, or 56 base64
// characters.
constexpr size_t kPublicKeyBytes = 2 + 8 + 32;
// 158 bytes in the layout written by format_secret_key. The key id is read at offset 54, the seed
// at 62 and the public key at 94.
constexpr size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 32 + 32 + 32;
// Algorithm (2 bytes), key id (8) and the 64-byte file signature: 74 bytes, or 100 base64
// characters ending in one '='.
constexpr size_t kSignatureBytes = 2 + 8 + 64;
// 64 bytes encode to 88 characters ending in "==".
constexpr size_t kGlobalSignatureBytes = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, hence the
// extra byte. The output is then cut to the returned length, e.g. 42 bytes give 56 characters.
std::string base64(std::span<const uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// Exactly `expected` bytes from canonical padded base64, or nothing.
std::optional<std::vector<uint8_t>> unbase64(std::string_view text, size_t expected) {
  // Only one text length is accepted per expected size: 4 * ceil(expected / 3). For example, 158
  // bytes need exactly 212 characters.
  if (text.size() != 4 * ((expected + 2) / 3)) return std::nullopt;
  const bool valid = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
  if (!valid) return std::nullopt;
  // '=' must fill exactly the trailing padding positions and appear nowhere else. 158 % 3 = 2
  // gives one '=', and 64 % 3 = 1 gives two.
  const size_t padding = (3 - expected % 3) % 3;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool pad_position = i >= text.size() - padding;
    if ((text[i] == '=') != pad_position) return std::nullopt;
  }
  // EVP_DecodeBlock returns 3 bytes for every group, counting padding as zero bytes. So 212
  // characters decode to 159 bytes, and the result is cut back to the expected 158.
  std::vector<uint8_t> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
  out.resize(expected);
  return out;
}

// The text split at "\n"; a final line without its terminator counts, an
// empty remainder after the last "\n" does not. "\r\n" ends a line too.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only one trailing '\r' is removed, so "\r\n" ends a line the same way "\n" does.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Builds an Ed25519 key from the 32-byte seed; Pkey owns the result and frees it.
std::expected<Pkey, ReleaseError> private_key(const std::array<uint8_t, 32>& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::unexpected(ReleaseError::crypto("Ed25519 private key could not be loaded"));
  return key;
}

std::expected<std::array<uint8_t, 32>, ReleaseError> public_of(const Pkey& key) {
  std::array<uint8_t, 32> out{};
  size_t length = out.size();
  // Fails unless exactly 32 bytes come back.
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    return std::unexpected(ReleaseError::crypto("Ed25519 public key could not be derived"));
  }
  return out;
}

std::expected<std::array<uint8_t, 64>, ReleaseError> ed25519_sign(const std::array<uint8_t, 32>& seed,
                                                                  std::span<const uint8_t> message) {
  auto key = private_key(seed);
  if (!key) return std::unexpected(key.error());
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<uint8_t, 64> sig{};
  size_t length = sig.size();
  // The data pointer is never null, even for an empty message; the length stays 0. The same
  // pattern appears in ed25519_verify and blake2b512.
  static const uint8_t kNothing = 0;
  // Ed25519 runs in one-shot mode, so no digest is named in EVP_DigestSignInit and the whole
  // message goes to a single EVP_DigestSign. A signature length other than 64 counts as failure.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &length, message.empty() ? &kNothing : message.data(), message.size()) !=
          1 ||
      length != sig.size()) {
    return std::unexpected(ReleaseError::crypto("Ed25519 signing failed"));
  }
  return sig;
}

// True when `sig` is a valid signature of `message` by `key`.
std::expected<bool, ReleaseError> ed25519_verify(const std::array<uint8_t, 32>& key, std::span<const uint8_t> sig,
                                                 std::span<const uint8_t> message) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;  // not a point on the curve: nothing verifies against it
  MdCtx ctx(EVP_MD_CTX_new());
  // Only a context that cannot start is an error; a signature that does not match makes the result
  // false, not an error.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return std::unexpected(ReleaseError::crypto("Ed25519 verification could not start"));
  }
  static const uint8_t kNothing = 0;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.empty() ? &kNothing : message.data(),
                          message.size()) == 1;
}

std::expected<std::array<uint8_t, 64>, ReleaseError> blake2b512(std::span<const uint8_t> data) {
  std::array<uint8_t, 64> out{};
  unsigned int length = 0;
  static const uint8_t kNothing = 0;
  // Hashes the whole input in one call, and the result must be exactly 64 bytes.
  if (EVP_Digest(data.empty() ? &kNothing : data.data(), data.size(), out.data(), &length, EVP_blake2b512(),
                 nullptr) != 1 ||
      length != out.size()) {
    return std::unexpected(ReleaseError::crypto("BLAKE2b-512 computation failed"));
  }
  return out;
}

// The payload line of a two-line key file (comment first), or a lone line.
std::expected<std::string_view, ReleaseError> key_line(std::string_view text, std::string_view what) {
  const std::vector<std::string_view> lines = split_lines(text);
  // A single line is taken as the bare payload unless it is itself a comment line. Two lines must
  // begin with the comment header, and any other line count is rejected.
  if (lines.size() == 1 && !lines[0].starts_with(kUntrustedPrefix)) return lines[0];
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) return lines[1];
  return std::unexpected(ReleaseError::format(
      fmt::format("not a {} file (expected an \"untrusted comment:\" line and one line of base64)", what)));
}

}  // namespace

// The seed and key id both come from RAND_bytes. The public key is derived from the seed rather
// than drawn separately, so the three fields agree.
std::expected<SecretKey, ReleaseError> generate_secret_key() {
  SecretKey key;
  if (RAND_bytes(key.seed.data(), static_cast<int>(key.seed.size())) != 1 ||
      RAND_bytes(key.key_id.data(), static_cast<int>(key.key_id.size())) != 1) {
    return std::unexpected(ReleaseError::crypto("the random source failed"));
  }
  auto pkey = private_key(key.seed);
  if (!pkey) return std::unexpected(pkey.error());
  auto pub = public_of(*pkey);
  if (!pub) return std::unexpected(pub.error());
  key.public_key = *pub;
  return key;
}

// Bytes are printed from last to first in uppercase hex, so id bytes 01 02 … 08 read as
// "0807060504030201".
std::string key_id_text(const KeyId& id) {
  std::string out;
  for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

// Writes "Ed", the key id and then the 32-byte key, which is the 42-byte layout parse_public_key
// reads.
std::string format_public_key(const PublicKey& key) {
  std::vector<uint8_t> bytes = {'E', 'd'};
  bytes.insert(bytes.end(), key.key_id.begin(), key.key_id.end());
  bytes.insert(bytes.end(), key.key.begin(), key.key.end());
  return fmt::format("{}minisign public key {}\n{}\n", kUntrustedPrefix, key_id_text(key.key_id), base64(bytes));
}

std::string format_secret_key(const SecretKey& key) {
  // After "Ed" come the bytes 0,0, which parse_secret_key requires for an unencrypted key, then
  // 'B','2'. The total is 6 + 48 + 8 + 32 + 32 + 32 = 158 bytes.
  std::vector<uint8_t> bytes = {'E', 'd', 0, 0, 'B', '2'};
  bytes.resize(bytes.size() + 32 + 8 + 8, 0);  // salt, opslimit, memlimit: unused without a KDF
  bytes.insert(bytes.end(), key.key_id.begin(), key.key_id.end());
  bytes.insert(bytes.end(), key.seed.begin(), key.seed.end());
  bytes.insert(bytes.end(), key.public_key.begin(), key.public_key.end());
  bytes.resize(bytes.size() + 32, 0);  // checksum: zero for an unencrypted key
  return fmt::format("{}unencrypted secret key {}\n{}\n", kUntrustedPrefix, key_id_text(key.key_id), base64(bytes));
}

std::expected<PublicKey, ReleaseError> parse_public_key(std::string_view text) {
  // A GNU statement expression: on error it returns from parse_public_key itself, otherwise it
  // yields the payload line.
  const std::string_view line = ({
    auto l = key_line(text, "public key");
    if (!l) return std::unexpected(l.error());
    *l;
  });
  const auto bytes = unbase64(line, kPublicKeyBytes);
  if (!bytes) return std::unexpected(ReleaseError::format("public key is not 42 bytes of base64"));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected(ReleaseError::format("public key algorithm is not Ed25519 (\"Ed\")"));
  }
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<SecretKey, ReleaseError> parse_secret_key(std::string_view text) {
  const std::string_view line = ({
    auto l = key_line(text, "secret key");
    if (!l) return std::unexpected(l.error());
    *l;
  });
  const auto bytes = unbase64(line, kSecretKeyBytes);
  if (!bytes) return std::unexpected(ReleaseError::format("secret key is not 158 bytes of base64"));
  const std::vector<uint8_t>& b = *bytes;
  if (b[0] != 'E' || b[1] != 'd') {
    return std::unexpected(ReleaseError::format("secret key algorithm is not Ed25519 (\"Ed\")"));
  }
  // Nonzero bytes 2 and 3 are refused as an encrypted key; bytes 4 and 5 are not checked.
  if (b[2] != 0 || b[3] != 0) {
    return std::unexpected(ReleaseError::format(
        "secret key is encrypted; only unencrypted keys are read (dat-shard keygen, or minisign -G -W)"));
  }
  SecretKey key;
  // Skips the 2+2+2 header bytes, the 32-byte salt and two 8-byte fields to reach the key id at
  // offset 54.
  size_t at = 2 + 2 + 2 + 32 + 8 + 8;
  std::copy_n(b.begin() + static_cast<ptrdiff_t>(at), 8, key.key_id.begin());
  at += 8;
  std::copy_n(b.begin() + static_cast<ptrdiff_t>(at), 32, key.seed.begin());
  at += 32;
  std::copy_n(b.begin() + static_cast<ptrdiff_t>(at), 32, key.public_key.begin());
  auto pkey = private_key(key.seed);
  if (!pkey) return std::unexpected(pkey.error());
  auto derived = public_of(*pkey);
  if (!derived) return std::unexpected(derived.error());
  // The stored public half must equal the one derived from the seed, which catches a damaged file
  // before any signing.
  if (*derived != key.public_key) {
    return std::unexpected(ReleaseError::format("secret key is damaged: its public half does not match its seed"));
  }
  return key;
}

std::expected<std::string, ReleaseError> sign(const SecretKey& key, std::span<const uint8_t> data,
                                              std::string_view trusted_comment) {
  // verify splits lines on "\n" and strips a trailing "\r", so a comment containing either
  // character would not read back as the text that was signed.
  if (trusted_comment.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(ReleaseError::format("a trusted comment must be one line"));
  }
  const auto hash = blake2b512(data);
  if (!hash) return std::unexpected(hash.error());
  // The 64-byte hash is signed rather than the data, which matches the "ED" algorithm bytes
  // written below.
  const auto file_sig = ed25519_sign(key.seed, *hash);
  if (!file_sig) return std::unexpected(file_sig.error());
  // The second signature covers the file signature followed by the comment bytes, which ties the
  // comment to this one file signature.
  std::vector<uint8_t> global_message(file_sig->begin(), file_sig->end());
  global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
  const auto global_sig = ed25519_sign(key.seed, global_message);
  if (!global_sig) return std::unexpected(global_sig.error());

  std::vector<uint8_t> line = {'E', 'D'};
  line.insert(line.end(), key.key_id.begin(), key.key_id.end());
  line.insert(line.end(), file_sig->begin(), file_sig->end());
  // The output has four lines: the header with the key id, base64 of "ED" + key id + file
  // signature (74 bytes), the comment line, and base64 of the 64-byte second signature.
  return fmt::format("{}signature from dat-shard secret key {}\n{}\n{}{}\n{}\n", kUntrustedPrefix,
                     key_id_text(key.key_id), base64(line), kTrustedPrefix, trusted_comment, base64(*global_sig));
}

std::expected<std::string, ReleaseError> verify(const PublicKey& key, std::span<const uint8_t> data,
                                                std::string_view signature_text) {
  const std::vector<std::string_view> lines = split_lines(signature_text);
  // Exactly four lines are required. Any extra line fails, including a blank one left by a doubled
  // "\n".
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(ReleaseError::format(
        "not a signature file (expected four lines: untrusted comment, signature, trusted comment, signature)"));
  }
  const auto sig = unbase64(lines[1], kSignatureBytes);
  if (!sig) return std::unexpected(ReleaseError::format("signature line is not 74 bytes of base64"));
  const auto global = unbase64(lines[3], kGlobalSignatureBytes);
  if (!global) return std::unexpected(ReleaseError::format("global signature line is not 64 bytes of base64"));

  // "ED" means the signature covers the BLAKE2b-512 hash of the data, and "Ed" means it covers the
  // data itself; both are accepted.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return std::unexpected(ReleaseError::format("unknown signature algorithm"));
  // The key id is compared before any cryptography, and a mismatch names both ids.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) {
    KeyId signer{};
    std::copy_n(sig->begin() + 2, 8, signer.begin());
    return std::unexpected(ReleaseError::signature(fmt::format("signed by key {}, not by the trusted key {}",
                                                               key_id_text(signer), key_id_text(key.key_id))));
  }
  const std::span<const uint8_t> file_sig(sig->data() + 10, 64);
  std::optional<std::array<uint8_t, 64>> hash;
  if (prehashed) {
    auto h = blake2b512(data);
    if (!h) return std::unexpected(h.error());
    hash = *h;
  }
  // *hash is read only in the prehashed branch, where it was filled above.
  const auto file_ok = prehashed ? ed25519_verify(key.key, file_sig, *hash) : ed25519_verify(key.key, file_sig, data);
  if (!file_ok) return std::unexpected(file_ok.error());
  if (!*file_ok) return std::unexpected(ReleaseError::signature("signature does not match the file"));

  // The comment is taken as written after the prefix. It is what the caller receives once both
  // signatures hold.
  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  std::vector<uint8_t> global_message(file_sig.begin(), file_sig.end());
  global_message.insert(global_message.end(), comment.begin(), comment.end());
  // Checked only after the file signature, so a wrong file is reported as such even if the comment
  // signature would also fail.
  const auto global_ok = ed25519_verify(key.key, *global, global_message);
  if (!global_ok) return std::unexpected(global_ok.error());
  if (!*global_ok) return std::unexpected(ReleaseError::signature("trusted comment signature does not verify"));
  return std::string(comment);
}

}  // namespace release
