/*
 * Tests the farm key: a fixed-size secret that signs add-server lines with HMAC-SHA256, converts
 * to and from hex, and is stored sealed in the registry so that only the machine that wrote it can
 * read it back. The signing test checks the built line against OpenSSL's HMAC directly. It then
 * parses the line back and shows that changing the name, the MAC, the key or the case of the hex
 * makes the check fail.
 */
#include "shared/farm_key.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "tests/support/fake_registry.h"
#include "tests/support/temp_machine.h"

namespace kavu {
namespace {

TEST(FarmKeyTest, TheLineCarriesNameTimeAndTheHmacOfBoth) {
  std::string key(kFarmKeyBytes, '\x42');
  // The line is the six-character command prefix followed by name|time|hex MAC, so substr(6) below
  // leaves just the argument.
  std::string line = BuildAddServerLine(key, "TS4", 1800000000);
  // The MAC as any HMAC-SHA256 tool gives it for "ADDSVR|TS4|1800000000" under the key.
  unsigned char mac[32];
  unsigned int size = 0;
  std::string message = "ADDSVR|TS4|1800000000";
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &size);
  EXPECT_EQ(line, "ADDSVRTS4|1800000000|" +
                      FarmKeyToHex(std::string(reinterpret_cast<char*>(mac), size)));

  AddServerRequest request;
  ASSERT_TRUE(ParseAddServerArgument(line.substr(6), &request));
  EXPECT_EQ(request.name, "TS4");
  EXPECT_EQ(request.time, 1800000000);
  EXPECT_TRUE(AddServerMacValid(key, request));
  // A name may hold "|": the last two split.
  ASSERT_TRUE(ParseAddServerArgument(BuildAddServerLine(key, "A|B", 5).substr(6), &request));
  EXPECT_EQ(request.name, "A|B");
  EXPECT_TRUE(AddServerMacValid(key, request));

  // Replaces the last hex digit of the MAC with a different hex digit. The second variant swaps
  // the three-character name for another of the same length and keeps the rest of the line.
  std::string other_mac = line.substr(6, line.size() - 7) + (line.back() == 'a' ? "b" : "a");
  for (std::string changed : {other_mac, "TS5" + line.substr(9)}) {
    ASSERT_TRUE(ParseAddServerArgument(changed, &request)) << changed;
    EXPECT_FALSE(AddServerMacValid(key, request)) << changed;
  }
  ASSERT_TRUE(ParseAddServerArgument(line.substr(6), &request));
  // A different key, or an empty one, must not validate the same request.
  EXPECT_FALSE(AddServerMacValid(std::string(kFarmKeyBytes, '\x43'), request));
  EXPECT_FALSE(AddServerMacValid("", request));
  std::string upper = line.substr(6);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(ParseAddServerArgument(upper, &request));
  EXPECT_FALSE(AddServerMacValid(key, request));  // lower-case hex only
}

TEST(FarmKeyTest, ParsingRefusesWhatIsNotNameTimeMac) {
  // Each argument either lacks one of the three fields or has a time that is not plain unsigned
  // decimal: a sign, a leading zero, a space, trailing letters and an out-of-range value are all
  // refused.
  for (const char* argument :
       {"TS4", "TS4|123", "|123|ab", "TS4||ab", "TS4|-5|ab", "TS4|+5|ab", "TS4|05|ab", "TS4|5x|ab",
        "TS4| 5|ab", "TS4|99999999999999999999|ab"}) {
    AddServerRequest request;
    EXPECT_FALSE(ParseAddServerArgument(argument, &request)) << argument;
  }
}

TEST(FarmKeyTest, HexOfExactlyThirtyTwoBytes) {
  std::string key;
  // 64 hex digits make 32 bytes. Upper-case input is accepted, and the output is lower case.
  std::string hex(64, 'A');
  ASSERT_TRUE(FarmKeyFromHex(hex, &key));
  EXPECT_EQ(key, std::string(kFarmKeyBytes, '\xaa'));
  EXPECT_EQ(FarmKeyToHex(key), std::string(64, 'a'));
  // Wrong length, a non-hex digit or empty input fails and also leaves the output key empty.
  for (std::string bad :
       {std::string(63, 'a'), std::string(66, 'a'), std::string(63, 'a') + "g", std::string()}) {
    EXPECT_FALSE(FarmKeyFromHex(bad, &key)) << bad;
    EXPECT_EQ(key, "");
  }
  // Two fresh keys differ, so the key is generated rather than fixed.
  EXPECT_NE(MakeFarmKey(), MakeFarmKey());
  EXPECT_EQ(MakeFarmKey().size(), kFarmKeyBytes);
}

TEST(FarmKeyTest, StoredSealedAndReadBackOnlyOnItsMachine) {
  testing::TempMachine machine;
  testing::TempMachine other;
  testing::FakeRegistry registry;
  std::string key;
  // Nothing is stored yet, which gives kMissing.
  EXPECT_EQ(ReadFarmKey(registry, machine.machine(), &key), FarmKeyResult::kMissing);
  std::string made = MakeFarmKey();
  ASSERT_EQ(WriteFarmKey(registry, machine.machine(), made), FarmKeyResult::kOk);
  auto stored = platform::ReadRegString(registry, platform::Hive::kLocalMachine,
                                        platform::kLocalParamsKey, kFarmKeyValue);
  ASSERT_TRUE(stored);
  // The stored string contains the key neither raw nor as hex, so it is kept only in sealed form.
  EXPECT_EQ(stored->find(FarmKeyToHex(made)), std::string::npos);
  EXPECT_EQ(stored->find(made), std::string::npos);
  ASSERT_EQ(ReadFarmKey(registry, machine.machine(), &key), FarmKeyResult::kOk);
  EXPECT_EQ(key, made);
  // A different machine cannot open the sealed value: the result is kUnreadable and the output is
  // cleared.
  EXPECT_EQ(ReadFarmKey(registry, other.machine(), &key), FarmKeyResult::kUnreadable);
  EXPECT_EQ(key, "");
  // A key of the wrong length is refused rather than stored.
  EXPECT_EQ(WriteFarmKey(registry, machine.machine(), "short"), FarmKeyResult::kWriteFailed);
}

}  // namespace
}  // namespace kavu
