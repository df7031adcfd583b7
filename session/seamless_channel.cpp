#include "session/seamless_channel.h"

#include <string_view>

#include "platform/sessions/wts_channel.h"
#include "shared/seamless_protocol.h"

namespace kavu::session {

namespace {

using platform::WtsVirtualChannel;

class WtsReader final : public ChannelReader {
 public:
  explicit WtsReader(WtsVirtualChannel* channel)
      : channel_(channel), buffer_(platform::kMaxChannelMessage, '\0') {}
  ~WtsReader() override { platform::WTSVirtualChannelClose(channel_); }

  Result Read(std::chrono::milliseconds limit, std::string* message) override {
    // The buffer holds the largest message of the session layer, so one read is one whole
    // message and a long one can be refused without leaving a tail for the next read.
    uint32_t read = 0;
    if (!platform::WTSVirtualChannelRead(channel_, static_cast<uint32_t>(limit.count()),
                                         buffer_.data(), static_cast<uint32_t>(buffer_.size()),
                                         &read)) {
      return platform::WtsChannelError() == platform::ChannelStatus::kTimeout ? Result::kTimeout
                                                                              : Result::kFailed;
    }
    if (read == 0) return Result::kFailed;
    if (read >= kMaxClientMessage) {
      DropTail(read);
      return Result::kTooLong;
    }
    message->assign(buffer_.data(), read);
    return Result::kMessage;
  }

 private:
  // The terminal server hands a long message on in pieces of 64 KiB: the pieces that follow a
  // full one belong to it, up to the first shorter piece.
  void DropTail(uint32_t read) {
    auto end = std::chrono::steady_clock::now() + kTailLimit;
    while (read == kMaxClientMessage && std::chrono::steady_clock::now() < end) {
      read = 0;
      if (!platform::WTSVirtualChannelRead(channel_, static_cast<uint32_t>(kTailLimit.count()),
                                           buffer_.data(), static_cast<uint32_t>(buffer_.size()),
                                           &read))
        return;
    }
  }

  static constexpr std::chrono::milliseconds kTailLimit{1000};
  WtsVirtualChannel* channel_;
  std::string buffer_;
};

WtsVirtualChannel* Open() {
  return platform::WTSVirtualChannelOpen(platform::WTS_CURRENT_SERVER_HANDLE,
                                         platform::WTS_CURRENT_SESSION,
                                         std::string(seamless::kChannelName).c_str());
}

}  // namespace

bool WtsSeamlessChannel::SendSeamlessMessage(const std::string& message) {
  WtsVirtualChannel* channel = Open();
  if (channel == nullptr) return false;
  uint32_t written = 0;
  bool ok = platform::WTSVirtualChannelWrite(channel, message.data(),
                                             static_cast<uint32_t>(message.size()), &written);
  platform::WTSVirtualChannelClose(channel);
  return ok && written == message.size();
}

std::unique_ptr<ChannelReader> WtsSeamlessChannel::OpenReader() {
  WtsVirtualChannel* channel = Open();
  if (channel == nullptr) return nullptr;
  return std::make_unique<WtsReader>(channel);
}

}  // namespace kavu::session
