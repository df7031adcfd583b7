#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/text.h"
#include "shared/peer_command_client.h"

namespace kavu::testing {

// A scripted network for the peer client. Each address has a peer that answers the echo or not
// and, for every command it receives, a list of reply chunks; a chunk of kReset makes the
// receive fail there, kSilence makes it time out, and the end of the list closes the stream.
class FakePeerNetwork final : public PeerNetwork {
 public:
  static constexpr const char* kReset = "\x01RESET";
  static constexpr const char* kSilence = "\x01SILENCE";

  struct Peer {
    bool echo = true;
    bool accepts = true;
    // Reply chunks by command (without its CR); "*" answers any command.
    std::map<std::string, std::vector<std::string>> replies;
    long short_send = -1;                // when >= 0, Send reports this many bytes
    std::chrono::milliseconds delay{0};  // before the first bytes of a reply
  };

  void AddHost(const std::string& name, const std::string& address) {
    std::lock_guard lock(mutex_);
    hosts_[platform::ToUpperAscii(name)] = address;
  }
  Peer& At(const std::string& address) {
    std::lock_guard lock(mutex_);
    return peers_[address];
  }
  // Answers `command` with `text` and its NUL.
  void Answer(const std::string& address, const std::string& command, const std::string& text) {
    At(address).replies[command] = {text + std::string(1, '\0')};
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
  }
  // The time-outs the client passed to the last echo, connect and receive.
  struct Timeouts {
    std::chrono::milliseconds echo{-1}, connect{-1}, receive{-1};
  };
  Timeouts timeouts() const {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }
  int echo_count() const {
    std::lock_guard lock(mutex_);
    return echo_count_;
  }

  // Makes every lookup of `name` take `delay`.
  void DelayResolve(const std::string& name, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    resolve_delays_[platform::ToUpperAscii(name)] = delay;
  }

  // Makes lookups of `name` wait until ReleaseResolve: a test acts while one is under way
  // (held_lookups tells when) instead of guessing how long one takes. A test that holds one
  // releases it on every way out.
  void HoldResolve(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.insert(platform::ToUpperAscii(name));
  }
  void ReleaseResolve(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.erase(platform::ToUpperAscii(name));
    released_.notify_all();
  }
  int held_lookups() const {
    std::lock_guard lock(mutex_);
    return held_lookups_;
  }

  std::optional<std::string> ResolveIPv4(std::string_view name) override {
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mutex_);
      if (auto d = resolve_delays_.find(platform::ToUpperAscii(name)); d != resolve_delays_.end())
        delay = d->second;
    }
    std::this_thread::sleep_for(delay);
    std::unique_lock lock(mutex_);
    const std::string key = platform::ToUpperAscii(name);
    if (held_.count(key) != 0) {
      ++held_lookups_;
      released_.wait(lock, [&] { return held_.count(key) == 0; });
      --held_lookups_;
    }
    auto it = hosts_.find(key);
    if (it == hosts_.end()) return std::nullopt;
    return it->second;
  }

  int Echo(std::string_view host, std::chrono::milliseconds timeout) override {
    std::lock_guard lock(mutex_);
    ++echo_count_;
    timeouts_.echo = timeout;
    std::string address(host);
    if (auto it = hosts_.find(platform::ToUpperAscii(host)); it != hosts_.end()) {
      address = it->second;
    }
    auto it = peers_.find(address);
    return it != peers_.end() && it->second.echo ? 0 : 1;
  }

  ConnectResult Connect(const std::string& address, int port, std::chrono::milliseconds timeout,
                        std::unique_ptr<FarmStream>* stream) override {
    std::lock_guard lock(mutex_);
    timeouts_.connect = timeout;
    connected_.push_back(address + ":" + std::to_string(port));
    auto it = peers_.find(address);
    if (it == peers_.end() || !it->second.accepts) return ConnectResult::kFailed;
    *stream = std::make_unique<Stream>(this, it->second);
    return ConnectResult::kConnected;
  }

 private:
  class Stream final : public FarmStream {
   public:
    Stream(FakePeerNetwork* network, const Peer& peer) : network_(network), peer_(peer) {}
    long Send(std::string_view data) override {
      std::string command(data);
      if (!command.empty() && command.back() == '\r') command.pop_back();
      {
        std::lock_guard lock(network_->mutex_);
        network_->sent_.push_back(std::string(data));
      }
      auto it = peer_.replies.find(command);
      if (it == peer_.replies.end()) it = peer_.replies.find("*");
      if (it != peer_.replies.end()) chunks_ = it->second;
      return peer_.short_send >= 0 ? peer_.short_send : static_cast<long>(data.size());
    }
    long Receive(char* buffer, size_t size, std::chrono::milliseconds timeout) override {
      {
        std::lock_guard lock(network_->mutex_);
        network_->timeouts_.receive = timeout;
      }
      if (!waited_) {
        waited_ = true;
        std::this_thread::sleep_for(peer_.delay);
      }
      if (next_ >= chunks_.size()) return 0;
      std::string& chunk = chunks_[next_];
      if (chunk == kReset) return -1;
      if (chunk == kSilence) {
        std::this_thread::sleep_for(timeout);
        return FarmStream::kTimedOut;
      }
      size_t n = std::min(size, chunk.size() - offset_);
      std::copy_n(chunk.data() + offset_, n, buffer);
      offset_ += n;
      if (offset_ == chunk.size()) {
        ++next_;
        offset_ = 0;
      }
      return static_cast<long>(n);
    }

   private:
    FakePeerNetwork* network_;
    Peer peer_;
    std::vector<std::string> chunks_;
    size_t next_ = 0;
    size_t offset_ = 0;
    bool waited_ = false;
  };

  mutable std::mutex mutex_;
  std::map<std::string, std::string> hosts_;
  std::map<std::string, std::chrono::milliseconds> resolve_delays_;
  std::set<std::string> held_;
  int held_lookups_ = 0;
  std::condition_variable released_;
  std::map<std::string, Peer> peers_;
  std::vector<std::string> sent_;
  std::vector<std::string> connected_;
  Timeouts timeouts_;
  int echo_count_ = 0;
};

}  // namespace kavu::testing
