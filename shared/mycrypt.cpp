/*
 * Reads two registry values and turns text into a keyed hexadecimal form and back. Scramble frames
 * the text between start and end markers, pads it with random letters to an even length, XORs each
 * byte with the cycling key and writes two hex digits per byte, grouped four digits at a time.
 * Unscramble strips the dashes, turns the digits back into bytes with HexBytes, XORs with the same
 * key cycle and keeps only the bytes between the markers, so the padding falls away.
 */
#include "shared/mycrypt.h"

#include <random>

namespace kavu {

namespace {

constexpr char kStartMarker = 31;
constexpr char kEndMarker = 30;
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// Seeded once per thread; the fill letters need only be unpredictable, not secret.
char RandomFillLetter() {
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> letter('A', 'Y');
  return static_cast<char>(letter(generator));
}

// Cycles over the key bytes; an empty key leaves the data as it is.
class KeyCycle {
 public:
  explicit KeyCycle(std::string_view key) : key_(key) {}
  unsigned char Next() {
    if (key_.empty()) return 0;
    unsigned char k = static_cast<unsigned char>(key_[index_]);
    index_ = (index_ + 1) % key_.size();
    return k;
  }

 private:
  std::string_view key_;
  size_t index_ = 0;
};

}  // namespace

std::string GetMachineName(platform::Registry& registry) {
  return platform::ReadRegString(registry, platform::Hive::kLocalMachine,
                                 platform::kComputerNameKey, "ComputerName")
      .value_or(std::string());
}

std::string FarmLogonKey(platform::Registry& registry) {
  std::optional<std::string> key = platform::ReadRegString(
      registry, platform::Hive::kLocalMachine, platform::kLocalParamsKey, "FarmLogonKey");
  if (!key || key->empty()) return std::string(kDefaultFarmLogonKey);
  return *key;
}

std::string Scramble(std::string_view key, std::string_view text) {
  std::string data(text);
  data += kEndMarker;
  // Example: "AB" plus the end marker is 3 bytes, a fill letter makes 4, the start marker 5, a
  // leading fill letter 6; the output is 12 hex digits as XXXX-XXXX-XXXX.
  if (data.size() % 2 != 0) data += RandomFillLetter();
  data.insert(data.begin(), kStartMarker);
  if (data.size() % 2 != 0) data.insert(data.begin(), RandomFillLetter());

  KeyCycle cycle(key);
  std::string out;
  out.reserve(data.size() * 5 / 2);
  for (size_t i = 0; i < data.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(data[i]) ^ cycle.Next();
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
    // A dash follows every second byte except the last.
    if (i % 2 == 1 && i + 1 < data.size()) out += '-';
  }
  return out;
}

std::string Unscramble(std::string_view key, std::string_view scrambled) {
  std::string digits;
  digits.reserve(scrambled.size());
  for (char c : scrambled) {
    if (c != '-') digits += c;
  }
  KeyCycle cycle(key);
  std::string out;
  bool inside = false;
  for (char byte : HexBytes(digits)) {
    // The value is taken as a byte, as the character it stands for.
    unsigned char value = static_cast<unsigned char>(byte) ^ cycle.Next();
    // Either marker toggles, so the leading fill byte lies outside, the text inside and the
    // trailing fill outside again.
    if (value == kEndMarker || value == kStartMarker) {
      inside = !inside;
    } else if (inside) {
      out += static_cast<char>(value);
    }
  }
  return out;
}

int32_t HexToInt(std::string_view text) {
  uint32_t value = 0;
  for (char c : text) {
    char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    size_t pos = kHexDigits.find(upper);
    uint32_t digit = pos == std::string_view::npos ? 0xFFFFFFFFu : static_cast<uint32_t>(pos);
    // Unsigned arithmetic wraps: "1F" gives 31, while "G" gives 0xFFFFFFFF, which reads back as
    // -1.
    value = value * 16u + digit;
  }
  return static_cast<int32_t>(value);
}

std::string HexBytes(std::string_view hex) {
  std::string bytes;
  bytes.reserve((hex.size() + 1) / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    bytes += static_cast<char>(static_cast<uint8_t>(HexToInt(hex.substr(i, 2)) & 0xFF));
  }
  return bytes;
}

}  // namespace kavu
