#include "console/icon_source.h"

#include <cstdint>
#include <fstream>
#include <vector>

#include "shared/farm_files.h"

namespace kavu::pellow {

std::string IconHexOfFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes;
  char c;
  while (bytes.size() <= kMaxIconFile && in.get(c)) bytes.push_back(static_cast<uint8_t>(c));
  if (bytes.size() > kMaxIconFile || bytes.size() < 6 || bytes[0] || bytes[1] || bytes[2] != 1) {
    return "";
  }
  return IconHexFromBytes(bytes);
}

}  // namespace kavu::pellow
