/*
 * Admits connections, caps them overall and per address, and rations keys per address. entries_
 * keeps every admitted connection in admission order and by_id_ finds one by ticket; per_address_
 * counts only those still waiting for their ClientHello, and buckets_ holds each address's key
 * tokens and how many connections it holds. A ticket goes through Admit, then HelloArrived, then
 * Leave; after HelloArrived its entry still counts against max_handshakes but can no longer be
 * chosen to make room.
 */
#include "relay/handshake_gate.h"

#include <algorithm>

namespace kavu::relay {

namespace {
// Buckets are dropped once this many addresses have one and they are full again.
constexpr size_t kBucketsKept = 1024;
}  // namespace

HandshakeGate::HandshakeGate(GateLimits limits, std::function<void(int handle)> cancel, Clock now)
    : limits_(limits), cancel_(std::move(cancel)), now_(std::move(now)) {}

size_t HandshakeGate::admitted() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool HandshakeGate::HasRoom() const {
  std::lock_guard lock(mutex_);
  if (entries_.size() < limits_.max_handshakes) return true;
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.waiting; });
}

HandshakeGate::Ticket HandshakeGate::Admit(const std::string& address, int handle, Refusal* why) {
  auto refuse = [&](Refusal r) {
    if (why != nullptr) *why = r;
    return Ticket{};
  };
  std::lock_guard lock(mutex_);
  auto count = per_address_.find(address);
  if (count != per_address_.end() && count->second >= limits_.handshakes_per_address) {
    return refuse(Refusal::kAddressFull);
  }
  // At the cap the first waiting entry in the list, the one admitted longest ago, is cancelled and
  // removed; entries past their ClientHello are never chosen, so when none is waiting the newcomer
  // is refused.
  if (entries_.size() >= limits_.max_handshakes) {
    auto oldest =
        std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.waiting; });
    if (oldest == entries_.end()) return refuse(Refusal::kFull);
    cancel_(oldest->handle);
    RemoveLocked(oldest);
  }
  uint64_t id = next_id_++;
  Bucket& b = BucketLocked(address);
  // Rank 0 only when the address holds nothing and its last connection left at least kQuietSpell
  // ago; otherwise 1 plus what it holds, so a third connection beside two held gets 3.
  const bool quiet = b.held == 0 && now_() - b.released_at >= kQuietSpell;
  entries_.push_back({id, address, handle, true, quiet ? 0 : 1 + b.held});
  ++b.held;
  by_id_[id] = std::prev(entries_.end());
  ++per_address_[address];
  if (why != nullptr) *why = Refusal::kNone;
  return Ticket{id};
}

bool HandshakeGate::HelloArrived(Ticket ticket, size_t* rank) {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(ticket.id);
  if (it == by_id_.end()) return false;  // cancelled
  Entry& e = *it->second;
  // Only a still-waiting entry is taken off per_address_, so a second call does not count it
  // twice.
  if (e.waiting) Unwait(e.address);
  e.waiting = false;
  if (rank != nullptr) *rank = e.rank;
  return TakeKeyLocked(e.address);
}

void HandshakeGate::Leave(Ticket ticket) {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(ticket.id);
  if (it != by_id_.end()) RemoveLocked(it->second);
}

size_t HandshakeGate::waiting_from(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto count = per_address_.find(address);
  return count != per_address_.end() ? count->second : 0;
}

void HandshakeGate::Unwait(const std::string& address) {
  auto count = per_address_.find(address);
  if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
}

void HandshakeGate::RemoveLocked(std::list<Entry>::iterator it) {
  if (it->waiting) Unwait(it->address);
  Bucket& b = BucketLocked(it->address);
  if (b.held > 0) --b.held;
  b.released_at = now_();
  by_id_.erase(it->id);
  entries_.erase(it);
}

HandshakeGate::Bucket& HandshakeGate::BucketLocked(const std::string& address) {
  const double rate = limits_.keys_per_address_per_second;
  // Twice the rate but at least one key: rate 4 gives 8, rate 0.3 gives 1.
  const double burst = std::max(1.0, 2 * rate);
  auto now = now_();
  if (buckets_.size() >= kBucketsKept) {
    // Those of quiet addresses with all their keys back.
    std::erase_if(buckets_, [&](const auto& item) {
      const Bucket& b = item.second;
      double seconds = std::chrono::duration<double>(now - b.at).count();
      return b.held == 0 && now - b.released_at >= kQuietSpell && b.keys + seconds * rate >= burst;
    });
  }
  // A new address counts as quiet for ever.
  return buckets_.try_emplace(address, Bucket{burst, now, 0, now - kQuietSpell}).first->second;
}

bool HandshakeGate::TakeKeyLocked(const std::string& address) {
  const double rate = limits_.keys_per_address_per_second;
  const double burst = std::max(1.0, 2 * rate);
  auto now = now_();
  Bucket& b = BucketLocked(address);
  double seconds = std::chrono::duration<double>(now - b.at).count();
  // Refills by elapsed time up to the burst: at rate 4 an empty bucket has one key again after
  // 0.25 s.
  b.keys = std::min(burst, b.keys + seconds * rate);
  b.at = now;
  if (b.keys < 1) return false;
  b.keys -= 1;
  return true;
}

}  // namespace kavu::relay
