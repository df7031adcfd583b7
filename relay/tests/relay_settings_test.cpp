/*
 * Checks how the relay reads its settings from a registry. Each test fills a fresh FakeRegistry
 * under the local machine's parameters key, then calls ReadListenSettings, ReadRdpTarget,
 * CertificateHostName or ReadRegString and compares the result. Missing, empty, malformed or
 * too-large values fall back to defaults or are capped, and the cases show where each limit lies.
 */
#include "relay/relay_settings.h"

#include <gtest/gtest.h>

#include "tests/support/fake_registry.h"

namespace kavu::relay {
namespace {

using platform::Hive;
using platform::kLocalParamsKey;
using platform::WriteRegString;

// Nothing is written, so every field comes from its default. relaying() is on because neither RDP
// value holds the invalid marker.
TEST(RelaySettingsTest, EmptyRegistryGivesTheDefaults) {
  testing::FakeRegistry reg;
  ListenSettings listen = ReadListenSettings(reg);
  EXPECT_EQ(listen.bind_ip, "0.0.0.0");
  EXPECT_EQ(listen.port, "13389");
  EXPECT_EQ(listen.key_pool_size, 8u);
  RdpTarget target = ReadRdpTarget(reg);
  EXPECT_EQ(target.ip, "127.0.0.1");
  EXPECT_EQ(target.port, "3389");
  EXPECT_TRUE(target.relaying());
}

TEST(RelaySettingsTest, EmptyValuesMeanTheDefaultsAndSetValuesAreTaken) {
  testing::FakeRegistry reg;
  // Each value exists but is empty, which must read the same as a missing value.
  for (auto name : {kBindIpValue, kPortValue, kRdpIpValue, kRdpPortValue}) {
    WriteRegString(reg, Hive::kLocalMachine, kLocalParamsKey, name, "");
  }
  EXPECT_EQ(ReadListenSettings(reg).bind_ip, "0.0.0.0");
  EXPECT_EQ(ReadListenSettings(reg).port, "13389");
  EXPECT_EQ(ReadRdpTarget(reg).ip, "127.0.0.1");
  EXPECT_EQ(ReadRdpTarget(reg).port, "3389");

  // The bind address is written under this literal name rather than through kBindIpValue, and the
  // test still expects it to be read as bind_ip.
  WriteRegString(reg, Hive::kLocalMachine, kLocalParamsKey, "ssl_bind2ip", "127.0.0.11");
  WriteRegString(reg, Hive::kLocalMachine, kLocalParamsKey, kPortValue, "443");
  WriteRegString(reg, Hive::kLocalMachine, kLocalParamsKey, kRdpIpValue, "127.0.0.12");
  WriteRegString(reg, Hive::kLocalMachine, kLocalParamsKey, kRdpPortValue, "3390");
  EXPECT_EQ(ReadListenSettings(reg).bind_ip, "127.0.0.11");
  EXPECT_EQ(ReadListenSettings(reg).port, "443");
  EXPECT_EQ(ReadRdpTarget(reg).ip, "127.0.0.12");
  EXPECT_EQ(ReadRdpTarget(reg).port, "3390");
}

TEST(RelaySettingsTest, InvalidMarkerInEitherRdpValueSwitchesRelayingOff) {
  struct Case {
    const char* ip;
    const char* port;
    bool relaying;
  } cases[] = {
      {"127.0.0.1", "3389", true},
      {"&INVALID&", "3389", false},
      {"127.0.0.1", "&INVALID&", false},
      {"&invalid&", "3389", true},  // the marker is compared as written
  };
  // A fresh registry per case keeps one case's values from reaching the next, and the streamed
  // text names the failing pair.
  for (const Case& c : cases) {
    testing::FakeRegistry reg;
    WriteRegString(reg, Hive::kLocalMachine, kLocalParamsKey, kRdpIpValue, c.ip);
    WriteRegString(reg, Hive::kLocalMachine, kLocalParamsKey, kRdpPortValue, c.port);
    EXPECT_EQ(ReadRdpTarget(reg).relaying(), c.relaying) << c.ip << " " << c.port;
  }
}

// "0" is taken as a pool with no keys made ahead. Empty, non-numeric, partly numeric ("4x") and
// negative text all give the default 8, and 100000 is cut to the cap 256.
TEST(RelaySettingsTest, KeyPoolSizeFromItsValue) {
  struct Case {
    const char* text;
    size_t size;
  } cases[] = {{"3", 3}, {"0", 0}, {"", 8}, {"many", 8}, {"4x", 8}, {"-1", 8}, {"100000", 256}};
  for (const Case& c : cases) {
    testing::FakeRegistry reg;
    WriteRegString(reg, Hive::kLocalMachine, kLocalParamsKey, kKeyPoolValue, c.text);
    EXPECT_EQ(ReadListenSettings(reg).key_pool_size, c.size) << c.text;
  }
}

// For these limits zero also falls back to the default, unlike the key pool: a hello time-out of
// "0" gives 10 and keys at once "0" gives 2. Values that are too large are capped, e.g. "99999"
// becomes 3600 and "500" becomes 64.
TEST(RelaySettingsTest, HandshakeLimitsFromTheirValuesWithSoundDefaults) {
  struct Case {
    std::string_view value;
    const char* text;
    size_t expected;
  } cases[] = {
      {kHelloTimeoutValue, "", 10},    {kHelloTimeoutValue, "3", 3},
      {kHelloTimeoutValue, "0", 10},   {kHelloTimeoutValue, "99999", 3600},
      {kMaxHandshakesValue, "", 64},   {kMaxHandshakesValue, "8", 8},
      {kMaxHandshakesValue, "x", 64},  {kHandshakesPerIpValue, "", 16},
      {kHandshakesPerIpValue, "4", 4}, {kHandshakesPerIpValue, "1000", 64},  // not beyond the cap
      {kKeysPerIpValue, "", 4},        {kKeysPerIpValue, "20", 20},
      {kKeysPerIpValue, "-2", 4},      {kKeysAtOnceValue, "", 2},
      {kKeysAtOnceValue, "6", 6},      {kKeysAtOnceValue, "0", 2},
      {kKeysAtOnceValue, "500", 64},
  };
  for (const Case& c : cases) {
    testing::FakeRegistry reg;
    WriteRegString(reg, Hive::kLocalMachine, kLocalParamsKey, c.value, c.text);
    ListenSettings s = ReadListenSettings(reg);
    // Picks the field that the case's value name controls, and the last branch serves
    // kKeysPerIpValue. The time-out's count() and the per-second key rate are cast so every case
    // compares as size_t.
    size_t got = c.value == kHelloTimeoutValue      ? static_cast<size_t>(s.hello_timeout.count())
                 : c.value == kMaxHandshakesValue   ? s.gate.max_handshakes
                 : c.value == kHandshakesPerIpValue ? s.gate.handshakes_per_address
                 : c.value == kKeysAtOnceValue
                     ? s.keys_made_at_once
                     : static_cast<size_t>(s.gate.keys_per_address_per_second);
    EXPECT_EQ(got, c.expected) << c.value << " = \"" << c.text << "\"";
  }
}

// The certificate takes the configured name only when that value is set and not empty; otherwise
// it takes the machine name passed in.
TEST(RelaySettingsTest, CertificateNamesMyFqdnElseThisMachine) {
  testing::FakeRegistry reg;
  EXPECT_EQ(CertificateHostName(reg, "TS1"), "TS1");
  WriteRegString(reg, Hive::kLocalMachine, kLocalParamsKey, kFqdnValue, "");
  EXPECT_EQ(CertificateHostName(reg, "TS1"), "TS1");
  WriteRegString(reg, Hive::kLocalMachine, kLocalParamsKey, kFqdnValue, "ts1.farm.example");
  EXPECT_EQ(CertificateHostName(reg, "TS1"), "ts1.farm.example");
}

// The same key and value exist under three hives with different data, so the returned data shows
// which hive a root name selected.
TEST(RelaySettingsTest, ReadRegStringChoosesTheRootByName) {
  testing::FakeRegistry reg;
  WriteRegString(reg, Hive::kLocalMachine, "K", "v", "lm");
  WriteRegString(reg, Hive::kCurrentUser, "K", "v", "cu");
  WriteRegString(reg, Hive::kClassesRoot, "K", "v", "cr");
  struct Case {
    const char* root;
    const char* value;
  } cases[] = {
      {"HKLM", "lm"}, {"HKEY_LOCAL_MACHINE", "lm"}, {"HKCU", "cu"}, {"HKEY_CURRENT_USER", "cu"},
      {"HKCR", "cr"}, {"HKEY_CLASSES_ROOT", "cr"},  {"HKXX", "lm"}, {"", "lm"}};
  // Short and long root names pick the same hive, and an unknown or empty name falls back to the
  // local machine.
  for (const Case& c : cases) EXPECT_EQ(ReadRegString(reg, c.root, "K", "v"), c.value) << c.root;
  // A missing value and a missing key both give an empty string, the same as a value set to empty.
  EXPECT_EQ(ReadRegString(reg, "HKLM", "K", "missing"), "");
  EXPECT_EQ(ReadRegString(reg, "HKLM", "Missing", "v"), "");
}

}  // namespace
}  // namespace kavu::relay
