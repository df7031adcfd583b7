#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kavu::session {

// A client message of this size or more is refused whole.
inline constexpr size_t kMaxClientMessage = 64 * 1024;

// A long-lived handle on the channel for reading the client's messages.
class ChannelReader {
 public:
  enum class Result { kMessage, kTimeout, kTooLong, kFailed };
  virtual ~ChannelReader() = default;
  // One whole message of the client within `limit`.
  virtual Result Read(std::chrono::milliseconds limit, std::string* message) = 0;
};

// The seamless channel of the caller's session as the window handler uses it.
class SeamlessChannel {
 public:
  virtual ~SeamlessChannel() = default;
  // Opens the channel, writes `message` as one message and closes it again; true when all of
  // it was written.
  virtual bool SendSeamlessMessage(const std::string& message) = 0;
  // Null when the channel cannot be opened.
  virtual std::unique_ptr<ChannelReader> OpenReader() = 0;
};

// The channel through the session layer (KAVU_ROOT, KAVU_SESSION).
class WtsSeamlessChannel final : public SeamlessChannel {
 public:
  bool SendSeamlessMessage(const std::string& message) override;
  std::unique_ptr<ChannelReader> OpenReader() override;
};

}  // namespace kavu::session
