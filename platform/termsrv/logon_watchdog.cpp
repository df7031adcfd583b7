/*
 * Tracks each connection from accept to logon under one mutex, counting slots in all and per
 * address. Its own thread cuts any entry past its phase deadline by shutting the socket down.
 * Admit makes room by cutting a victim, or refuses; Reached advances the phase and frees the slot
 * at kLoggedOn; Forget drops the entry. A slot is freed once, by whichever of these finds the
 * entry still holding, since Holds turns false after a cut or a logon.
 */
#include "platform/termsrv/logon_watchdog.h"

#include <sys/socket.h>

#include <algorithm>
#include <tuple>

namespace kavu::platform {

namespace {

// The connection's own loop closes a connection at its logon deadline and tells the client
// why; the watchdog steps in only for a loop that is stuck.
constexpr std::chrono::milliseconds kLogonGrace{2000};

// 10000 ms gives "10 s"; 2500 ms gives "2500 ms".
std::string Span(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

// thread_ is the last member, so Run starts only after every other member is constructed.
LogonWatchdog::LogonWatchdog(LogonLimits limits, Log log)
    : limits_(limits), log_(std::move(log)), thread_([this] { Run(); }) {}

// stopping_ is set under the lock, so Run cannot miss it between its check and its wait.
LogonWatchdog::~LogonWatchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

uint64_t LogonWatchdog::Admit(int fd, const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return 0;
  const uint32_t from_address = HeldBy(address);
  // The share applies only when it is smaller than the total. With 64 slots and 8 per address, a
  // ninth connection from one address must push out one of its own even when slots are free.
  const bool share_full =
      limits_.per_address < limits_.slots && from_address >= limits_.per_address;
  std::string full;
  uint64_t room = 0;
  if (share_full) {
    full =
        std::to_string(from_address) + " connections from " + address + " are logging on already";
    room = Victim(address, true);
  } else if (waiting_ >= limits_.slots) {
    full = std::to_string(waiting_) + " connections are logging on already";
    room = Victim(address, false);
  }
  if (!full.empty()) {
    if (room == 0) {
      log_("connection from " + address + " refused: " + full);
      return 0;
    }
    // The victim gives up its slot before the newcomer takes one, so the counts stay within the
    // limits.
    CutLocked(entries_.at(room), "closed to make room: " + full);
  }
  const uint64_t id = next_id_++;
  Entry& e = entries_[id];
  e.fd = fd;
  e.address = address;
  e.accepted = e.progress = Clock::now();
  ++waiting_;
  ++per_address_[address];
  changed_.notify_all();
  return id;
}

void LogonWatchdog::Reached(uint64_t id, LogonPhase phase) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  // Phases only move forward; a repeated or earlier report changes nothing.
  if (phase <= e.phase) return;
  const bool held = Holds(e);
  e.phase = phase;
  e.progress = Clock::now();
  if (held && phase == LogonPhase::kLoggedOn) {
    --waiting_;
    if (--per_address_[e.address] == 0) per_address_.erase(e.address);
  }
  changed_.notify_all();
}

LogonWatchdog::Clock::time_point LogonWatchdog::LogonDeadline(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  // An unknown id gets the present moment as its deadline.
  return it == entries_.end() ? Clock::now() : it->second.accepted + limits_.logon;
}

bool LogonWatchdog::Cut(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.cut;
}

void LogonWatchdog::Forget(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (Holds(it->second)) {
    --waiting_;
    if (--per_address_[it->second.address] == 0) per_address_.erase(it->second.address);
  }
  entries_.erase(it);
}

void LogonWatchdog::CutAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  for (auto& [id, e] : entries_) {
    if (Holds(e)) {
      --waiting_;
      if (--per_address_[e.address] == 0) per_address_.erase(e.address);
    }
    e.cut = true;
    ::shutdown(e.fd, SHUT_RDWR);
  }
  changed_.notify_all();
}

uint32_t LogonWatchdog::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

// Each early phase ends at its own limit from when it began, or at the whole-logon limit if that
// is sooner. The logon phase has only the whole limit plus the grace. Accepted at 0 s and secured
// at 5 s, a Client Info phase ends at min(120 s, 35 s) = 35 s.
LogonWatchdog::Clock::time_point LogonWatchdog::DeadlineOf(const Entry& e) const {
  const Clock::time_point logon = e.accepted + limits_.logon;
  switch (e.phase) {
    case LogonPhase::kRequest:
      return std::min(logon, e.progress + limits_.request);
    case LogonPhase::kHandshake:
      return std::min(logon, e.progress + limits_.handshake);
    case LogonPhase::kClientInfo:
      return std::min(logon, e.progress + limits_.client_info);
    case LogonPhase::kLogon:
      return logon + kLogonGrace;
    case LogonPhase::kLoggedOn:
      break;
  }
  return Clock::time_point::max();
}

uint32_t LogonWatchdog::HeldBy(const std::string& address) const {
  auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : it->second;
}

uint64_t LogonWatchdog::Victim(const std::string& newcomer, bool own_only) const {
  // What a connection has shown of itself: a request costs nothing to send, a finished TLS
  // handshake and a Client Info do.
  const auto shown = [](LogonPhase phase) {
    return phase <= LogonPhase::kHandshake ? 0 : phase == LogonPhase::kClientInfo ? 1 : 2;
  };
  const uint32_t newcomer_holds = HeldBy(newcomer);
  uint64_t victim = 0;
  std::tuple<uint32_t, int, Clock::time_point> best;
  for (const auto& [id, e] : entries_) {
    if (!Holds(e)) continue;
    const uint32_t holds = HeldBy(e.address);
    if (e.address == newcomer) {
      // An address renews its own connections, those in their logon apart.
      if (e.phase == LogonPhase::kLogon) continue;
    } else if (own_only || holds <= newcomer_holds) {
      // Another's give room only when that address holds more than the newcomer's.
      continue;
    }
    // The most held by one address first, then the least shown, then the least recent progress.
    const std::tuple<uint32_t, int, Clock::time_point> rank{~holds, shown(e.phase), e.progress};
    if (victim == 0 || rank < best) {
      best = rank;
      victim = id;
    }
  }
  return victim;
}

void LogonWatchdog::CutLocked(Entry& e, const std::string& why) {
  // A cut entry is not cut again, so its slot is freed and its log line written only once.
  if (e.cut) return;
  if (Holds(e)) {
    --waiting_;
    if (--per_address_[e.address] == 0) per_address_.erase(e.address);
  }
  e.cut = true;
  ::shutdown(e.fd, SHUT_RDWR);
  log_("connection from " + e.address + " " + why);
}

void LogonWatchdog::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (auto& [id, e] : entries_) {
      if (!Holds(e)) continue;
      const Clock::time_point due = DeadlineOf(e);
      if (due > now) {
        next = std::min(next, due);
        continue;
      }
      // The message names the whole logon when the entry is in its logon phase or its limit from
      // the accept has run out; otherwise it names the phase that ran out.
      const bool whole_logon = e.phase == LogonPhase::kLogon || e.accepted + limits_.logon <= now;
      std::string why = "no logon within " + Span(limits_.logon);
      if (!whole_logon) {
        switch (e.phase) {
          case LogonPhase::kRequest:
            why = "no connection request within " + Span(limits_.request);
            break;
          case LogonPhase::kHandshake:
            why = "no TLS handshake within " + Span(limits_.handshake);
            break;
          default:
            why = "no Client Info within " + Span(limits_.client_info);
            break;
        }
      }
      CutLocked(e, "closed: " + why);
    }
    if (next == Clock::time_point::max()) {
      // With nothing pending it sleeps until a change; otherwise it sleeps until the earliest
      // deadline, then scans all entries again.
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, next);
    }
  }
}

}  // namespace kavu::platform
