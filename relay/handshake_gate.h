#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kavu::relay {

struct GateLimits {
  // Connections admitted and not yet through their handshake.
  size_t max_handshakes = 64;
  // Of those still waiting for their whole ClientHello, at most this many from one address.
  size_t handshakes_per_address = 16;
  // Fresh keys one address may cost per second (twice as many at once after a quiet spell).
  double keys_per_address_per_second = 4;
};

// Who may start a handshake with the relay. A connection is admitted when it is accepted and
// leaves when its handshake ends; until its whole ClientHello has arrived it is only waiting,
// and at the cap the one that has waited longest is cancelled to make room. Each address holds
// at most its share of the waiting connections and of the keys made per second, so that no
// single host can deny the relay to everyone else; handshakes under way do not count against
// the share, so that the users behind one address are never shut out by each other. A
// connection's turn for a key (see KeyPool) is ranked by what its address held when it came:
// first those of an address that was quiet a moment before, then by the connections their
// address held at once.
// Thread-safe.
class HandshakeGate {
 public:
  // How long an address must have had nothing admitted for its next connection to go first.
  static constexpr std::chrono::milliseconds kQuietSpell{100};

  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `cancel` is called with the lock held for a waiting connection that must make room; it
  // must make that connection's wait end soon (the relay shuts its socket down).
  HandshakeGate(GateLimits limits, std::function<void(int handle)> cancel,
                Clock now = std::chrono::steady_clock::now);

  struct Ticket {
    uint64_t id = 0;
    bool admitted() const { return id != 0; }
  };
  enum class Refusal { kNone, kAddressFull, kFull };

  // Admits a new connection from `address` whose wait `handle` names for `cancel`; a ticket
  // that is not admitted says why.
  Ticket Admit(const std::string& address, int handle, Refusal* why = nullptr);
  // True when Admit could take one more connection (from an address below its share).
  bool HasRoom() const;
  // The connection's whole ClientHello is there: true when it may now take a key, false when
  // it was cancelled or its address has used up its keys for now. `rank` is its turn for the
  // key: twice the connections its address has held at once of late, rounded down, so 0 for
  // an address that held less than half a connection.
  bool HelloArrived(Ticket ticket, size_t* rank = nullptr);
  // The connection's handshake has ended, whichever way.
  void Leave(Ticket ticket);

  size_t admitted() const;
  // Connections from `address` still waiting for their ClientHello.
  size_t waiting_from(const std::string& address) const;

 private:
  struct Entry {
    uint64_t id;
    std::string address;
    int handle;
    bool waiting;
    size_t rank;
  };
  struct Bucket {
    double keys;
    std::chrono::steady_clock::time_point at;
    // Connections admitted now, and when the last one left.
    size_t held = 0;
    std::chrono::steady_clock::time_point released_at;
  };
  void RemoveLocked(std::list<Entry>::iterator it);
  void Unwait(const std::string& address);
  bool TakeKeyLocked(const std::string& address);
  Bucket& BucketLocked(const std::string& address);

  const GateLimits limits_;
  const std::function<void(int)> cancel_;
  const Clock now_;
  mutable std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::list<Entry> entries_;  // in the order admitted
  std::unordered_map<uint64_t, std::list<Entry>::iterator> by_id_;
  std::unordered_map<std::string, size_t> per_address_;  // waiting ones
  std::map<std::string, Bucket> buckets_;
};

}  // namespace kavu::relay
