#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/sessions/program_match.h"

namespace kavu::platform {

// Connect states of a terminal-services session, with their system values.
enum class ConnectState : int {
  kActive = 0,
  kConnected = 1,
  kConnectQuery = 2,
  kShadow = 3,
  kDisconnected = 4,
  kIdle = 5,
  kListen = 6,
  kReset = 7,
  kDown = 8,
  kInit = 9,
};

// "Active", "Disconnected", ...; parsing also takes the number and ignores case.
std::string_view ConnectStateName(ConnectState state);
std::optional<ConnectState> ParseConnectState(std::string_view text);

struct SessionInfo {
  uint32_t id = 0;
  ConnectState state = ConnectState::kActive;
  std::string user;
  std::string domain;
  std::string client_name;
  std::string client_address;
  std::string initial_program;
  std::string working_directory;
  uint32_t desktop_width = 0;
  uint32_t desktop_height = 0;
  // DISPLAY of the session's "Winlogon" and "Default" desktops, once they run.
  std::string winlogon_display;
  std::string default_display;
  // Counts the clients the session has had: every connection that takes the session over or
  // comes back to it changes it, so its programs see a new client even when the state stays.
  uint32_t connection = 0;
  // The process the session's program was started as, recorded by its starter (pid 0 until
  // then): it is the program as long as it lives, whatever it became.
  StartedProcess program;

  bool operator==(const SessionInfo&) const = default;
};

// The sessions of one machine, kept in <root>/sessions/sessions.db so that every process of
// the machine sees the others' changes at once. Anyone may read it; only the machine's
// administrator writes it.
class SessionTable {
 public:
  explicit SessionTable(const Machine& machine);
  ~SessionTable();
  SessionTable(SessionTable&&) noexcept;
  SessionTable& operator=(SessionTable&&) noexcept;

  // Every session, by id. `ok` turns false when the table exists but cannot be read.
  std::vector<SessionInfo> List(bool* ok = nullptr) const;
  std::optional<SessionInfo> Find(uint32_t id) const;

  // Adds a session or replaces the one with its id; the started program of a session that is
  // there already stays as its starter recorded it.
  bool Put(const SessionInfo& info, std::string* error = nullptr);
  bool SetStartedProgram(uint32_t id, const StartedProcess& program, std::string* error = nullptr);
  bool SetState(uint32_t id, ConnectState state, std::string* error = nullptr);
  bool Remove(uint32_t id, std::string* error = nullptr);

  std::filesystem::path File() const { return file_; }

 private:
  struct Writer;

  bool MayWrite(std::string* error) const;
  // Runs `statement` on the writing connection, under its lock.
  template <typename F>
  bool Write(std::string* error, F&& statement);

  Machine machine_;
  std::filesystem::path file_;
  std::unique_ptr<Writer> writer_;
};

// The version of a machine's session table as one reader sees it: it changes whenever a
// writer commits a change, so that a reader learns cheaply whether there is anything new.
class SessionTableVersion {
 public:
  explicit SessionTableVersion(const Machine& machine);
  ~SessionTableVersion();
  SessionTableVersion(const SessionTableVersion&) = delete;
  SessionTableVersion& operator=(const SessionTableVersion&) = delete;

  // nullopt when the table cannot be read (nothing is known of its changes then).
  std::optional<int64_t> Read();

 private:
  struct Reader;

  std::filesystem::path file_;
  std::unique_ptr<Reader> reader_;
};

// An answer that holds while the session table is unchanged: kept with the table's version
// read before it was asked, and asked for again once that version moved or is not known.
template <typename T>
class WhileTableUnchanged {
 public:
  // The kept answer when `version` is the one it was kept under; else what `ask` gives now,
  // kept under `version` when that is known and `ask` gave an answer (no answer is asked for
  // again next time).
  template <typename Ask>
  std::optional<T> Get(std::optional<int64_t> version, Ask&& ask) {
    if (version && kept_ && kept_version_ == *version) return kept_;
    kept_ = std::forward<Ask>(ask)();
    kept_version_ = version.value_or(0);
    std::optional<T> out = kept_;
    if (!version) kept_.reset();
    return out;
  }

 private:
  int64_t kept_version_ = 0;
  std::optional<T> kept_;
};

// The session a process belongs to: the number in KAVU_SESSION of its environment, 0 when it
// names none; nullopt when the process is gone, its environment cannot be read or the
// number is not one.
std::optional<uint32_t> ProcessIdToSessionId(pid_t pid);

// Records the live process `pid` as the one session `id`'s program was started as; false when
// the process is gone already or the table refuses the change.
bool RecordSessionProgram(const Machine& machine, uint32_t id, pid_t pid,
                          std::string* error = nullptr);

// The DISPLAY of session `id`'s desktop called `name` ("Winlogon" or "Default", any case), as its
// terminal server recorded it; empty when the session or that desktop is not there.
std::string SessionDesktopDisplay(const Machine& machine, uint32_t id, std::string_view name);

}  // namespace kavu::platform
