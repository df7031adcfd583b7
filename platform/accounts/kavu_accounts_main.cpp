// kavu-accounts: the administrator's tool for a machine's users, local groups and domain.
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/accounts/accounts_tool.h"
#include "platform/base/process_secrets.h"
#include "platform/machine/machine.h"

using namespace kavu::platform;

namespace {

// One line of standard input, without echo when it is a terminal.
std::optional<std::string> ReadPassword() {
  bool tty = isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (tty && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::cerr << "Password: " << std::flush;
  }
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  // It reads the passwords it sets.
  kavu::platform::MakeProcessUndumpable();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << AccountsTool::Usage();
    return 2;
  }
  std::string error;
  std::optional<Machine> machine = Machine::FromEnvironment(&error);
  if (!machine) {
    std::cerr << "kavu-accounts: " << error << "\n";
    return 1;
  }
  AccountsTool tool(*machine, ReadPassword, std::cout, std::cerr);
  return tool.Run(args);
}
