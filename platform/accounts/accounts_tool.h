#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/accounts/password_hash.h"
#include "platform/machine/machine.h"

namespace kavu::platform {

// The commands of kavu-accounts over one machine. `read_password` is asked only by commands
// that set a password. Returns the exit code: 0 done, 1 failed, 2 bad usage, 3 access denied (a
// list by another user).
class AccountsTool {
 public:
  using PasswordReader = std::function<std::optional<std::string>()>;

  AccountsTool(Machine machine, PasswordReader read_password, std::ostream& out, std::ostream& err,
               int kdf_iterations = kDefaultKdfIterations);
  int Run(const std::vector<std::string>& args);

  static const char* Usage();

 private:
  int Fail(const std::string& text);
  int AddUser(const std::string& name, bool new_user);
  int Domain(const std::vector<std::string>& args);
  int List();

  Machine machine_;
  PasswordReader read_password_;
  std::ostream& out_;
  std::ostream& err_;
  int kdf_iterations_;
};

}  // namespace kavu::platform
