// kavu-test-lurra-standin: stands at the seamless window handler's path in the logon tests.
// It writes what it was started with (its arguments and the key it read once from descriptor
// 3) and its DISPLAY to the file KAVU_LURRA_RECORD names, whole or not at all, and ends.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/base/hex.h"
#include "shared/credential_handoff.h"

int main(int argc, char** argv) {
  const char* record = std::getenv("KAVU_LURRA_RECORD");
  if (record == nullptr) return 2;
  std::array<uint8_t, 32> key{};
  const bool got_key = kavu::ReadHandoffKey(kavu::kHandoffKeyDescriptor, &key);
  const bool fd3_closed = ::fcntl(kavu::kHandoffKeyDescriptor, F_GETFD) == -1;
  const std::string partial = std::string(record) + ".part";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << "argc=" << argc << "\n";
    out << "arg=" << (argc > 1 ? argv[1] : "") << "\n";
    out << "key=" << (got_key ? kavu::platform::HexFromBytes(key) : "none") << "\n";
    out << "fd3=" << (fd3_closed ? "closed" : "open") << "\n";
    const char* display = std::getenv("DISPLAY");
    out << "display=" << (display != nullptr ? display : "") << "\n";
  }
  std::rename(partial.c_str(), record);
  return 0;
}
