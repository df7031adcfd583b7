#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace kavu::platform {

// How far a connection has come on its way to a logged-on session.
enum class LogonPhase {
  kRequest,     // accepted, its X.224 connection request not yet whole
  kHandshake,   // the request is in; the TLS handshake runs
  kClientInfo,  // secured; the client's connect data up to its Client Info
  kLogon,       // Client Info is in: the logon, at the dialog perhaps
  kLoggedOn,    // holds no slot and has no deadline any more
};

struct LogonLimits {
  // Connections that have not logged on yet, in all and from one client address.
  uint32_t slots = 64;
  uint32_t per_address = 8;
  // Each phase from its start, and the whole way to the logon from the accept.
  std::chrono::milliseconds request{10000};
  std::chrono::milliseconds handshake{10000};
  std::chrono::milliseconds client_info{30000};
  std::chrono::milliseconds logon{120000};
};

// The slots of the connections before their logon and the deadline of every phase. A
// connection thread may block inside the RDP library (in a TLS accept that a client never
// completes): the watchdog enforces the deadlines from its own thread by shutting the socket
// down, which ends any wait on it. The socket descriptor stays the connection's; it must stay
// open until Forget has returned.
class LogonWatchdog {
 public:
  using Log = std::function<void(const std::string&)>;
  using Clock = std::chrono::steady_clock;

  LogonWatchdog(LogonLimits limits, Log log);
  ~LogonWatchdog();
  LogonWatchdog(const LogonWatchdog&) = delete;
  LogonWatchdog& operator=(const LogonWatchdog&) = delete;

  // Takes a new connection from `address` on socket `fd` into a slot and returns its id, or 0
  // when it is refused. When the address has its share, its own connection that has shown the
  // least (a request, a TLS handshake, a Client Info) and made no progress the longest makes
  // room. When all the slots are full, room comes in the same order from the address that holds
  // the most, if it holds more than the newcomer's, or else from the newcomer's own: floods
  // from many addresses that send a request and wait push out one another, never a client of
  // another address that moves on through TLS to its logon. Connections in their logon are
  // pushed out only for an address that holds fewer. When none may go, the newcomer is refused.
  uint64_t Admit(int fd, const std::string& address);
  // The connection has reached `phase` (later phases only): the deadline of that phase runs.
  void Reached(uint64_t id, LogonPhase phase);
  // The deadline of the connection's logon; its own loop closes it there, telling the client,
  // while the watchdog shuts the socket down only a little later.
  Clock::time_point LogonDeadline(uint64_t id) const;
  // Whether the watchdog has shut the connection's socket down (and said why in the log).
  bool Cut(uint64_t id) const;
  // The connection is ending; its socket may be closed once this returns.
  void Forget(uint64_t id);
  // Shuts the socket of every connection down, logged on or not: the server is stopping.
  void CutAll();

  // Connections that hold a slot.
  uint32_t waiting() const;

 private:
  struct Entry {
    int fd = -1;
    std::string address;
    LogonPhase phase = LogonPhase::kRequest;
    Clock::time_point accepted;
    Clock::time_point progress;  // when the phase began
    Clock::time_point deadline;  // of the phase; none once logged on
    bool cut = false;
  };

  bool Holds(const Entry& e) const { return !e.cut && e.phase != LogonPhase::kLoggedOn; }
  Clock::time_point DeadlineOf(const Entry& e) const;
  uint32_t HeldBy(const std::string& address) const;
  // The slot holder that makes room for a newcomer from `newcomer`: of that address only when
  // it has its share (`own_only`), else of any; 0 when none may go.
  uint64_t Victim(const std::string& newcomer, bool own_only) const;
  void CutLocked(Entry& e, const std::string& why);
  void Run();

  const LogonLimits limits_;
  Log log_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Entry> entries_;
  uint32_t waiting_ = 0;
  std::unordered_map<std::string, uint32_t> per_address_;
  std::thread thread_;
};

}  // namespace kavu::platform
