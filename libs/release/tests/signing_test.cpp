// Signing and verification against the minisign tool itself, both ways: what
// we sign it accepts, what it signs we accept, and an altered file, trusted
// comment or signature is refused by both.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common_testing/files.h"
#include "common_testing/temp_dir.h"
#include "release/signing.h"

namespace release {
namespace {

namespace fs = std::filesystem;

using common_testing::bytes_of;
using common_testing::read_text;
using common_testing::TempDir;
using common_testing::write_text;

// Runs the minisign tool with `args` (no shell), output discarded; its exit status.
int minisign(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    std::string name = "minisign";
    argv.push_back(name.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::freopen("/dev/null", "r", stdin);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execvp("minisign", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string kRecord = "{\n  \"id\": \"20261212T183000Z-3fa2c1b0d4e5\"\n}";
const std::string kComment = "id:20261212T183000Z-3fa2c1b0d4e5 generated_at:2026-12-12T18:30:00Z";

// The signature text with one byte of line `line` (0-based) flipped to
// another character of the same class, so that the damage is in the
// content rather than in the framing.
std::string alter_line(const std::string& sig, int line) {
  std::string out = sig;
  size_t at = 0;
  for (int i = 0; i < line; ++i) at = out.find('\n', at) + 1;
  at += line == 2 ? std::string("trusted comment: id:2").size() : 5;
  if (line == 2) {
    out[at] = out[at] == '0' ? '1' : '0';
  } else {
    out[at] = out[at] == 'A' ? 'B' : 'A';
  }
  return out;
}

TEST(Signing, MinisignAcceptsOurSignatureAndRefusesEachAlteration) {
  TempDir tmp;
  const auto key = generate_secret_key();
  ASSERT_TRUE(key) << key.error().message();
  write_text(tmp / "pub", format_public_key(key->public_half()));
  write_text(tmp / "release.json", kRecord);
  const auto sig = sign(*key, bytes_of(kRecord), kComment);
  ASSERT_TRUE(sig) << sig.error().message();
  write_text(tmp / "release.json.minisig", *sig);

  // -H: the tool insists on a prehashed signature.
  const std::vector<std::string> check = {"-V", "-H", "-q", "-p", (tmp / "pub").string(), "-m",
                                          (tmp / "release.json").string()};
  ASSERT_EQ(minisign(check), 0);
  // Its own trusted comment is ours, byte for byte.
  EXPECT_EQ(sig->substr(sig->find("\ntrusted comment: ") + 18, kComment.size() + 1), kComment + "\n");

  write_text(tmp / "release.json", kRecord + " ");
  EXPECT_NE(minisign(check), 0) << "altered record accepted";
  write_text(tmp / "release.json", kRecord);
  for (int line : {1, 2, 3}) {
    write_text(tmp / "release.json.minisig", alter_line(*sig, line));
    EXPECT_NE(minisign(check), 0) << "signature with line " << line << " altered accepted";
    EXPECT_FALSE(verify(key->public_half(), bytes_of(kRecord), alter_line(*sig, line)))
        << "we accepted line " << line << " altered";
  }
}

TEST(Signing, WeAcceptMinisignSignaturesAndRefuseEachAlteration) {
  TempDir tmp;
  const std::string pub = (tmp / "pub").string();
  const std::string sec = (tmp / "sec").string();
  ASSERT_EQ(minisign({"-G", "-W", "-p", pub, "-s", sec}), 0);
  write_text(tmp / "release.json", kRecord);
  ASSERT_EQ(minisign({"-S", "-s", sec, "-m", (tmp / "release.json").string(), "-t", kComment}), 0);

  const auto key = parse_public_key(read_text(pub));
  ASSERT_TRUE(key) << key.error().message();
  const std::string sig = read_text(tmp / "release.json.minisig");
  const auto comment = verify(*key, bytes_of(kRecord), sig);
  ASSERT_TRUE(comment) << comment.error().message();
  EXPECT_EQ(*comment, kComment);

  struct Case {
    const char* what;
    std::string record;
    std::string signature;
    ReleaseError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"record", std::string(kRecord).replace(10, 1, "X"), sig, ReleaseError::Kind::Signature},
      {"record grown", kRecord + "\n", sig, ReleaseError::Kind::Signature},
      {"file signature", kRecord, alter_line(sig, 1), ReleaseError::Kind::Signature},
      {"trusted comment", kRecord, alter_line(sig, 2), ReleaseError::Kind::Signature},
      {"global signature", kRecord, alter_line(sig, 3), ReleaseError::Kind::Signature},
      {"truncated", kRecord, sig.substr(0, sig.rfind('\n', sig.size() - 2)), ReleaseError::Kind::Format},
      {"not base64", kRecord, std::string(sig).replace(sig.find('\n') + 3, 1, "*"), ReleaseError::Kind::Format},
  };
  for (const Case& c : cases) {
    const auto result = verify(*key, bytes_of(c.record), c.signature);
    ASSERT_FALSE(result) << c.what << " altered, yet accepted";
    EXPECT_EQ(result.error().kind(), c.kind) << c.what << ": " << result.error().message();
  }

  // A key of its own making signs nothing the trusted key vouches for.
  const auto other = generate_secret_key();
  ASSERT_TRUE(other);
  const auto wrong = verify(other->public_half(), bytes_of(kRecord), sig);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("not by the trusted key"), std::string::npos) << wrong.error().message();
}

TEST(Signing, SecretKeysTravelBothWays) {
  TempDir tmp;
  // Our secret key file, used by the tool to sign; we verify.
  const auto ours = generate_secret_key();
  ASSERT_TRUE(ours);
  write_text(tmp / "ours.key", format_secret_key(*ours));
  write_text(tmp / "a.json", kRecord);
  ASSERT_EQ(minisign({"-S", "-s", (tmp / "ours.key").string(), "-m", (tmp / "a.json").string(), "-t", kComment}), 0);
  EXPECT_TRUE(verify(ours->public_half(), bytes_of(kRecord), read_text(tmp / "a.json.minisig")));

  // The tool's unencrypted secret key, read by us to sign; the tool verifies.
  ASSERT_EQ(minisign({"-G", "-W", "-p", (tmp / "theirs.pub").string(), "-s", (tmp / "theirs.key").string()}), 0);
  const auto theirs = parse_secret_key(read_text(tmp / "theirs.key"));
  ASSERT_TRUE(theirs) << theirs.error().message();
  EXPECT_EQ(theirs->public_half(), *parse_public_key(read_text(tmp / "theirs.pub")));
  write_text(tmp / "b.json", kRecord);
  write_text(tmp / "b.json.minisig", *sign(*theirs, bytes_of(kRecord), kComment));
  EXPECT_EQ(minisign({"-V", "-p", (tmp / "theirs.pub").string(), "-m", (tmp / "b.json").string()}), 0);

  // Our files read back; a damaged secret key (seed and public half no
  // longer belonging together) is refused.
  EXPECT_EQ(parse_public_key(format_public_key(ours->public_half()))->key, ours->public_key);
  SecretKey damaged = *ours;
  damaged.public_key[0] ^= 1;
  EXPECT_FALSE(parse_secret_key(format_secret_key(damaged)));
}

}  // namespace
}  // namespace release
