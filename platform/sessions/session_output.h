#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/accounts/account_identity.h"
#include "platform/machine/machine.h"

namespace kavu::platform {

// The most a session's output file holds; what its programs print past it is dropped.
inline constexpr uint64_t kSessionOutputLimit = 1 << 20;
// The line that ends a file past its limit.
inline constexpr char kSessionOutputCut[] = "\n[the rest of the output was dropped]\n";

// The file with the standard output and error of session `id`'s programs, in a folder of the
// session's user alone (0700) under the machine's sessions folder.
std::filesystem::path SessionOutputFile(const Machine& machine, uint32_t id);

// Appends what `in` gives to `file` (made 0600, never through a link) while the file stays
// within `limit` bytes; past it kSessionOutputCut is written once (within the limit) and the
// rest is read and dropped. Returns at the end of `in`.
void CopyBoundedOutput(int in, const std::filesystem::path& file, uint64_t limit);

// The write end of a pipe whose reader, kavu-session-output (beside the calling program),
// runs as `identity` in `process_group` and copies into SessionOutputFile within
// kSessionOutputLimit; its folder is made the user's first. The programs of the session get it
// as their output; closed when this goes.
class SessionOutput {
 public:
  static std::optional<SessionOutput> Start(const Machine& machine, uint32_t id,
                                            const AccountIdentity& identity, pid_t process_group,
                                            std::string* error);
  SessionOutput(SessionOutput&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SessionOutput& operator=(SessionOutput&&) = delete;
  SessionOutput(const SessionOutput&) = delete;
  ~SessionOutput();
  int fd() const { return fd_; }

 private:
  explicit SessionOutput(int fd) : fd_(fd) {}
  int fd_;
};

// Removes the session's output and its folder: at the end of the session, and before a logon
// starts programs in it, when an earlier one left them.
void RemoveSessionOutput(const Machine& machine, uint32_t id);

}  // namespace kavu::platform
