/*
 * Checks the credential handoff. ScrambleCredentials seals a plain "user|domain|password" text
 * under a fresh 32-byte key into an upper-case hex argument laid out as nonce, cipher text and
 * tag. UnscrambleCredentials returns the plain text only for that exact argument and key, and an
 * empty string otherwise. ReadHandoffKey takes the key from a pipe descriptor and closes it, and
 * SplitCredentials cuts the plain text into its three parts.
 */
#include "shared/credential_handoff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/hex.h"

namespace kavu {
namespace {

// These texts stress both the split and the sealing: bars inside the password, an empty password,
// non-ASCII UTF-8 bytes, an empty text, and one longer than a block.
const std::string_view kPlains[] = {
    "alice|FARM|s3cret",
    "alice|FARM|pa|ss|word",  // a "|" in the password
    "alice|FARM|",            // an empty password
    "j\xC3\xBCrgen|D\xC3\x96M\xC3\x84NE|\xE2\x82\xAC\xE2\x82\xAC-p\xC3\xA4ss",  // UTF-8
    "",
    "a-much-longer-user-name-than-a-block|domain|a password of forty-odd characters, too",
};

TEST(CredentialHandoffTest, RoundTripsUnderItsOwnKey) {
  for (std::string_view plain : kPlains) {
    SCOPED_TRACE(plain);
    // For example, "alice|FARM|s3cret" is 17 bytes long, so its argument must be 2 * (12 + 17 +
    // 16) = 90 hex digits.
    SealedCredentials sealed = ScrambleCredentials(plain);
    // nonce (12), cipher text as long as the plain text, tag (16), two upper-case digits each.
    EXPECT_EQ(sealed.argument.size(), 2 * (12 + plain.size() + 16));
    EXPECT_EQ(sealed.argument.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // The hex spelling of the first four plain bytes must not appear in the argument, so the plain
    // text is not carried through. Shorter texts are skipped because four bytes are not there.
    if (plain.size() >= 4) {
      EXPECT_EQ(sealed.argument.find(platform::HexFromBytes(plain.substr(0, 4))),
                std::string::npos);
    }
    EXPECT_EQ(UnscrambleCredentials(sealed.argument, sealed.key), plain);
  }
}

TEST(CredentialHandoffTest, EveryStartHasItsOwnKeyAndNonce) {
  SealedCredentials a = ScrambleCredentials(kPlains[0]);
  SealedCredentials b = ScrambleCredentials(kPlains[0]);
  EXPECT_NE(a.key, b.key);
  // The first 24 hex digits are the 12-byte nonce, so two seals of the same text must start
  // differently.
  EXPECT_NE(a.argument.substr(0, 24), b.argument.substr(0, 24));
  // One start's key cannot open another start's argument.
  EXPECT_EQ(UnscrambleCredentials(a.argument, b.key), "");
}

TEST(CredentialHandoffTest, ATamperedByteGivesNothing) {
  const std::string_view plain = kPlains[1];
  SealedCredentials sealed = ScrambleCredentials(plain);
  // One byte each in the nonce, the cipher text and the tag.
  for (size_t byte : {size_t{0}, size_t{11}, size_t{12}, 12 + plain.size() - 1, 12 + plain.size(),
                      12 + plain.size() + 15}) {
    // Offsets 0 and 11 are the first and last nonce bytes; 12 and 12 + size - 1 are the first and
    // last cipher bytes; 12 + size and 12 + size + 15 are the first and last tag bytes.
    SCOPED_TRACE(byte);
    std::string changed = sealed.argument;
    // Byte n is spelled by digits 2n and 2n+1, so changing the low digit alters that byte and
    // keeps the text valid hex. The refusal therefore comes from the check of the sealed bytes,
    // not from parsing.
    char& digit = changed[2 * byte + 1];
    digit = digit == '0' ? '1' : '0';
    EXPECT_EQ(UnscrambleCredentials(changed, sealed.key), "");
  }
  std::array<uint8_t, 32> other_key = sealed.key;
  // A single flipped bit in the last key byte is enough to get nothing back.
  other_key[31] ^= 0x01;
  EXPECT_EQ(UnscrambleCredentials(sealed.argument, other_key), "");
}

TEST(CredentialHandoffTest, TheArgumentAloneDecodesToNothing) {
  SealedCredentials sealed = ScrambleCredentials(kPlains[0]);
  const std::array<uint8_t, 32> zero_key{};
  EXPECT_EQ(UnscrambleCredentials(sealed.argument, zero_key), "");
  // Nor does anything that is not a sealed text decode, whatever the key.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("00"),
        std::string_view(sealed.argument).substr(0, 56),
        std::string_view(sealed.argument).substr(1),
        std::string_view("not hex at all, not hex at all, not hex at all!!")}) {
    // The inputs are an empty text, a single byte, the argument's first 28 bytes (as long as a
    // nonce plus a tag, but not a real seal), an odd number of digits, and text that is not hex.
    EXPECT_EQ(UnscrambleCredentials(bad, sealed.key), "") << bad;
  }
  // A lower-case spelling of the same bytes is the same argument.
  std::string lower = sealed.argument;
  // Lower-case digits must decode to the same plain text, so hex parsing accepts either case.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(UnscrambleCredentials(lower, sealed.key), kPlains[0]);
}

TEST(CredentialHandoffTest, KeyIsReadOnceFromThePipeWhichIsClosed) {
  SealedCredentials sealed = ScrambleCredentials(kPlains[0]);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The writer sends exactly the 32 key bytes and then closes its end, so the reader sees the
  // whole key followed by end of file.
  ASSERT_EQ(::write(p[1], sealed.key.data(), sealed.key.size()), 32);
  ASSERT_EQ(::close(p[1]), 0);
  std::array<uint8_t, 32> key{};
  EXPECT_TRUE(ReadHandoffKey(p[0], &key));
  EXPECT_EQ(key, sealed.key);
  errno = 0;
  // F_GETFD failing with EBADF shows that ReadHandoffKey closed the read end after using it.
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  // A writer that gives up early leaves no key.
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], sealed.key.data(), 31), 31);
  ASSERT_EQ(::close(p[1]), 0);
  // Prefilling with 0xEE shows that a short read clears the key to zeros rather than leaving old
  // or partial bytes.
  key.fill(0xEE);
  EXPECT_FALSE(ReadHandoffKey(p[0], &key));
  EXPECT_EQ(key, (std::array<uint8_t, 32>{}));
  // The read end is closed on failure as well as on success.
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);

  // No descriptor at all: nothing read.
  EXPECT_FALSE(ReadHandoffKey(-1, &key));
}

TEST(CredentialHandoffTest, SplitsAtTheFirstAndSecondBar) {
  struct Case {
    std::string_view plain;
    std::string_view user, domain, password;
  };
  // Only the first two bars split the text, so any later bars stay in the password. Missing parts
  // come back empty instead of failing the split.
  const Case cases[] = {
      {"alice|FARM|s3cret", "alice", "FARM", "s3cret"},
      {"alice|FARM|pa|ss|", "alice", "FARM", "pa|ss|"},
      {"alice|FARM|", "alice", "FARM", ""},
      {"alice||", "alice", "", ""},
      {"|FARM|pw", "", "FARM", "pw"},
      {"alice|FARM", "alice", "FARM", ""},
      {"alice", "alice", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    HandoffCredentials parts = SplitCredentials(c.plain);
    EXPECT_EQ(parts.user, c.user);
    EXPECT_EQ(parts.domain, c.domain);
    EXPECT_EQ(parts.password, c.password);
  }
  HandoffCredentials parts = SplitCredentials("u|d|p");
  HandoffCredentials moved(std::move(parts));
  // The moved-to credentials keep the password.
  EXPECT_EQ(moved.password, "p");
  EXPECT_EQ(parts.password, "");  // NOLINT(bugprone-use-after-move): the source is wiped
}

}  // namespace
}  // namespace kavu
