#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/seamless_channel.h"
#include "session/session_facts.h"

namespace kavu::session {

// The terminal server's answers about one session, set by the test; log-offs are counted.
class FakeSessionFacts final : public SessionFacts {
 public:
  int64_t session_id = 7;
  std::string initial_program;
  std::atomic<int> connect_state{0};
  std::atomic<int> logoffs{0};
  std::atomic<uint32_t> connection{1};
  std::optional<platform::StartedProcess> started_program;

  int64_t CurrentSessionId() override { return session_id; }
  std::string QueryInitialProgram(uint32_t) override { return initial_program; }
  std::string QueryUserName(uint32_t) override { return "alice"; }
  int QueryConnectState() override { return connect_state; }
  uint32_t QueryConnectionNumber() override { return connection; }
  std::optional<platform::StartedProcess> QueryStartedProgram() override { return started_program; }
  bool LogoffSession() override {
    ++logoffs;
    return true;
  }
};

// A reader whose reads the test scripts: each Read takes the next result, and waits out its
// limit (bounded) when none is queued.
class ScriptedReader final : public ChannelReader {
 public:
  struct Step {
    Result result;
    std::string message;
  };

  void Add(Result result, std::string message = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back({result, std::move(message)});
    added_.notify_all();
  }
  // Every read fails from now on.
  void FailAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_all_ = true;
    added_.notify_all();
  }
  int reads() const { return reads_; }

  Result Read(std::chrono::milliseconds limit, std::string* message) override {
    ++reads_;
    std::unique_lock<std::mutex> lock(mutex_);
    added_.wait_for(lock, limit, [&] { return fail_all_ || !steps_.empty(); });
    if (steps_.empty()) return fail_all_ ? Result::kFailed : Result::kTimeout;
    Step s = std::move(steps_.front());
    steps_.pop_front();
    *message = std::move(s.message);
    return s.result;
  }

 private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::deque<Step> steps_;
  bool fail_all_ = false;
  std::atomic<int> reads_{0};
};

// The channel as the handler writes it: the messages, and whether the client has it open.
class FakeChannel final : public SeamlessChannel {
 public:
  std::atomic<bool> open{true};

  bool SendSeamlessMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open) return false;
    sent_.push_back(message);
    return true;
  }
  // Each open hands out a reader the test can reach through readers().
  std::unique_ptr<ChannelReader> OpenReader() override {
    auto reader = std::make_unique<Forwarder>();
    std::lock_guard<std::mutex> lock(mutex_);
    readers_.push_back(reader->target);
    return reader;
  }

  std::vector<std::string> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
  }
  std::shared_ptr<ScriptedReader> reader(size_t i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < readers_.size() ? readers_[i] : nullptr;
  }
  size_t readers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readers_.size();
  }

 private:
  // The listener owns its reader; the test keeps the script alive beside it.
  struct Forwarder final : ChannelReader {
    std::shared_ptr<ScriptedReader> target = std::make_shared<ScriptedReader>();
    Result Read(std::chrono::milliseconds limit, std::string* message) override {
      return target->Read(limit, message);
    }
  };

  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  std::vector<std::shared_ptr<ScriptedReader>> readers_;
};

}  // namespace kavu::session
