#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/accounts/account_identity.h"

namespace kavu::testing {

// The user the tests drop to when they need someone who does not administer a machine.
inline constexpr unsigned kNobodyUid = 65534;

struct OtherUserResult {
  int exit_code = -1;  // -1: the child did not end normally or could not drop to the user
  std::string text;    // what `body` put into its text
};

// Runs `body` in a forked child as the user nobody, with `root`'s parent opened to everyone so
// that the child reaches the machine, and waits for it (20 s at most, then kills it). Needs root.
OtherUserResult RunAsNobody(const std::filesystem::path& root,
                            const std::function<int(std::string* text)>& body);

// The same as uid `uid` (its group the same number, no other groups), which need not be a
// user of the host.
OtherUserResult RunAsUid(unsigned uid, const std::filesystem::path& root,
                         const std::function<int(std::string* text)>& body);

// The same as an account's identity: its groups, gid and uid.
OtherUserResult RunAsIdentity(const std::filesystem::path& root,
                              const platform::AccountIdentity& identity,
                              const std::function<int(std::string* text)>& body);

// Runs the program `argv` (a full path) under the identity with exactly the environment `env`;
// its exit code and what it wrote to stdout and stderr. 20 s at most. Needs root.
OtherUserResult RunProgramAsIdentity(const std::filesystem::path& root,
                                     const platform::AccountIdentity& identity,
                                     std::vector<std::string> argv, std::vector<std::string> env);

}  // namespace kavu::testing
