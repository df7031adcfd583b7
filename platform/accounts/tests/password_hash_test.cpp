/*
 * Tests password records. A record is four '$'-separated fields: scheme, iteration count, salt and
 * key. The tests check that a record never holds the password, verifies only the exact password,
 * and differs on each call. Changing any one field must make it match nothing. WipeSecret must
 * leave the string empty with its old bytes overwritten.
 */
#include "platform/accounts/password_hash.h"

#include <gtest/gtest.h>

namespace kavu::platform {
namespace {

TEST(PasswordHashTest, VerifiesOnlyTheRightPassword) {
  std::string record = HashPassword("Secret 1!", 1000);
  ASSERT_FALSE(record.empty());
  // The record must begin with the scheme name and the iteration count that was passed in.
  EXPECT_EQ(record.rfind("pbkdf2-sha256$1000$", 0), 0u) << record;
  EXPECT_EQ(record.find("Secret"), std::string::npos);
  EXPECT_TRUE(VerifyPassword("Secret 1!", record));
  for (const char* wrong : {"secret 1!", "Secret 1", "Secret 1!!", "", "SECRET 1!"}) {
    EXPECT_FALSE(VerifyPassword(wrong, record)) << wrong;
  }
  // A random salt: the same password never gives the same record twice.
  std::string again = HashPassword("Secret 1!", 1000);
  EXPECT_NE(again, record);
  EXPECT_TRUE(VerifyPassword("Secret 1!", again));

  std::string empty = HashPassword("", 1000);
  EXPECT_TRUE(VerifyPassword("", empty));
  EXPECT_FALSE(VerifyPassword(" ", empty));
}

TEST(PasswordHashTest, MalformedRecordsMatchNothing) {
  std::string good = HashPassword("pw", 1000);
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits the record at each '$'; a well-formed one gives "pbkdf2-sha256", "1000", the salt and
  // the key, four parts in all.
  for (size_t at; (at = good.find('$', start)) != std::string::npos; start = at + 1) {
    parts.push_back(good.substr(start, at - start));
  }
  parts.push_back(good.substr(start));
  ASSERT_EQ(parts.size(), 4u);
  const std::string& salt = parts[2];
  const std::string& key = parts[3];
  // Each record changes one thing: an unknown scheme, a zero, negative, non-numeric, too large or
  // different count, an empty salt, a shortened or lengthened key, a key ending in the non-hex
  // 'g', or a trailing '$'.
  for (const std::string& record : {
           std::string(""),
           std::string("pw"),
           "sha1$1000$" + salt + "$" + key,
           "pbkdf2-sha256$0$" + salt + "$" + key,
           "pbkdf2-sha256$-5$" + salt + "$" + key,
           "pbkdf2-sha256$1000x$" + salt + "$" + key,
           "pbkdf2-sha256$99999999999$" + salt + "$" + key,
           "pbkdf2-sha256$1000$$" + key,
           "pbkdf2-sha256$1000$" + salt + "$" + key.substr(2),
           "pbkdf2-sha256$1000$" + salt + "$" + key + "00",
           "pbkdf2-sha256$1000$" + salt + "$" + key.substr(0, 63) + "g",
           "pbkdf2-sha256$1000$" + salt + "$" + key + "$",
           "pbkdf2-sha256$1001$" + salt + "$" + key,
       }) {
    EXPECT_FALSE(VerifyPassword("pw", record)) << record;
  }
  // The untouched parts rejoined still verify, so each refusal above comes from its one change
  // alone.
  EXPECT_TRUE(VerifyPassword("pw", "pbkdf2-sha256$1000$" + salt + "$" + key));
  // An iteration count of 0 gives an empty record rather than a hash.
  EXPECT_EQ(HashPassword("pw", 0), "");
}

TEST(PasswordHashTest, WipeSecretClearsTheBytes) {
  std::string secret(64, 'p');
  // The pointer is taken before wiping so that the buffer that clear() keeps can be read
  // afterwards.
  const char* data = secret.data();
  WipeSecret(secret);
  EXPECT_TRUE(secret.empty());
  // The buffer is kept by clear(); its old bytes must be gone.
  EXPECT_EQ(std::string(data, 64).find('p'), std::string::npos);
}

}  // namespace
}  // namespace kavu::platform
