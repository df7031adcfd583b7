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
  if (entries_.size() >= limits_.max_handshakes) {
    auto oldest =
        std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.waiting; });
    if (oldest == entries_.end()) return refuse(Refusal::kFull);
    cancel_(oldest->handle);
    RemoveLocked(oldest);
  }
  uint64_t id = next_id_++;
  entries_.push_back({id, address, handle, true});
  by_id_[id] = std::prev(entries_.end());
  ++per_address_[address];
  if (why != nullptr) *why = Refusal::kNone;
  return Ticket{id};
}

bool HandshakeGate::HelloArrived(Ticket ticket) {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(ticket.id);
  if (it == by_id_.end()) return false;  // cancelled
  Entry& e = *it->second;
  if (e.waiting) Unwait(e.address);
  e.waiting = false;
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
  by_id_.erase(it->id);
  entries_.erase(it);
}

bool HandshakeGate::TakeKeyLocked(const std::string& address) {
  const double rate = limits_.keys_per_address_per_second;
  const double burst = std::max(1.0, 2 * rate);
  auto now = now_();
  auto refilled = [&](const Bucket& b) {
    double seconds = std::chrono::duration<double>(now - b.at).count();
    return std::min(burst, b.keys + seconds * rate);
  };
  auto refill = [&](Bucket& b) {
    b.keys = refilled(b);
    b.at = now;
  };
  if (buckets_.size() >= kBucketsKept) {
    std::erase_if(buckets_, [&](const auto& item) { return refilled(item.second) >= burst; });
  }
  auto [it, fresh] = buckets_.try_emplace(address, Bucket{burst, now});
  if (!fresh) refill(it->second);
  if (it->second.keys < 1) return false;
  it->second.keys -= 1;
  return true;
}

}  // namespace kavu::relay
