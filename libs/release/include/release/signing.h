#pragma once
// Ed25519 key pairs and detached signatures in the file formats of the
// minisign tool, so that either side can sign and either side can verify.
//
// Public key file (two lines):
//   untrusted comment: <text>
//   base64("Ed" | key id (8) | public key (32))
// Secret key file, unencrypted (two lines):
//   untrusted comment: <text>
//   base64("Ed" | KDF algorithm 0,0 | "B2" | salt (32) | opslimit (8) |
//          memlimit (8) | key id (8) | seed (32) | public key (32) | checksum (32))
//   The salt, limits and checksum are zero, as `minisign -G -W` writes them; a
//   reader checks instead that the public key half is the one the seed makes.
// Signature file (four lines):
//   untrusted comment: <text>
//   base64("ED" | key id (8) | Ed25519 signature of BLAKE2b-512(file))
//   trusted comment: <text>
//   base64(Ed25519 signature of (the 64 signature bytes | trusted comment text))
// The older algorithm "Ed" (the file itself signed, not its hash) is accepted
// when verifying; signing always writes "ED".
//
// Ed25519 and BLAKE2b-512 come from OpenSSL's libcrypto. Pure functions apart
// from the random source of generate_key_pair; thread-safe.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "release/error.h"

namespace release {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
  bool operator==(const PublicKey&) const = default;
};

struct SecretKey {
  KeyId key_id{};
  std::array<uint8_t, 32> seed{};        // the Ed25519 private key
  std::array<uint8_t, 32> public_key{};  // the matching public key
  PublicKey public_half() const { return PublicKey{key_id, public_key}; }
};

// A fresh key pair with a random key id.
std::expected<SecretKey, ReleaseError> generate_secret_key();

// The key id as the comments print it: 16 upper-case hex digits, last byte first.
std::string key_id_text(const KeyId& id);

// File texts, each line ending in "\n".
std::string format_public_key(const PublicKey& key);
std::string format_secret_key(const SecretKey& key);

// Reads a public key file's text (comment line, then the key line), or the
// key line alone. Format error on anything else.
std::expected<PublicKey, ReleaseError> parse_public_key(std::string_view text);
// Reads an unencrypted secret key file. An encrypted key is refused with a
// message saying so; a key whose halves do not belong together is refused.
std::expected<SecretKey, ReleaseError> parse_secret_key(std::string_view text);

// A signature file's text for `data`: prehashed ("ED"), with the given
// trusted comment (one line; a line break in it is a Format error).
std::expected<std::string, ReleaseError> sign(const SecretKey& key, std::span<const uint8_t> data,
                                              std::string_view trusted_comment);

// Checks a signature file's text against `data` and `key`: the algorithm and
// key id, the signature of the file, then the global signature over the
// trusted comment. Returns the trusted comment text. Format error when the
// text does not read as a signature file, Signature error when it reads but
// does not verify (wrong key, altered file, altered comment).
std::expected<std::string, ReleaseError> verify(const PublicKey& key, std::span<const uint8_t> data,
                                                std::string_view signature_text);

}  // namespace release
