#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"

namespace kavu::platform {

// What a session's first program is started with.
struct SessionLaunch {
  uint32_t session_id = 0;
  std::string display;  // ":N" of the session's desktop
  std::string user;
  std::string domain;
  std::vector<std::string> argv;  // argv[0] is a full path
  std::filesystem::path working_directory;
};

// Logs a connection's user on and starts the session's program: the seam that the session's
// logon host takes over once it exists. Calls come from the connections' threads.
class SessionLogon {
 public:
  virtual ~SessionLogon() = default;
  // The password is taken by value and wiped before returning.
  virtual bool LogOn(const std::string& user, const std::string& domain, std::string password) = 0;
  // The program's pid (it leads a process group of its own), or -1 with `error` set.
  virtual pid_t StartProgram(const SessionLaunch& launch, std::string* error) = 0;
};

// Logs on through the machine's accounts and starts the program itself, with no shell in
// between, in the session's environment.
class DirectLogon final : public SessionLogon {
 public:
  explicit DirectLogon(const Machine& machine) : machine_(machine) {}
  bool LogOn(const std::string& user, const std::string& domain, std::string password) override;
  pid_t StartProgram(const SessionLaunch& launch, std::string* error) override;

 private:
  Machine machine_;
};

// The argument vector of a command line as a client gives it: the program is a path of the
// machine (Windows or Unix form, see Machine::MapPath) or a bare name found in the standard
// program folders, never in the current directory. nullopt with `error` set otherwise.
std::optional<std::vector<std::string>> ResolveCommandLine(const Machine& machine,
                                                           const std::string& command_line,
                                                           std::string* error);

// The folder a session's program starts in: the client's working directory when it names one
// that exists, else the user's profile folder (made when missing).
std::filesystem::path SessionWorkingDirectory(const Machine& machine, const std::string& user,
                                              const std::string& requested);

}  // namespace kavu::platform
