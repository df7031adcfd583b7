/*
 * Gives a program inside a session a message channel to its client, over one seqpacket socket per
 * session of the machine. Open connects, sends an open request and waits for its reply. Write
 * sends one data message and waits for the write reply; data messages that arrive during either
 * wait are queued in `incoming`, so reads still get them in order. Read takes bytes from `current`
 * at `offset`, then from the queue, and only then from the socket. Every call sets a thread-local
 * status that WtsChannelError reports.
 */
#include "platform/sessions/wts_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "platform/sessions/seqpacket.h"
#include "platform/sessions/session_processes.h"

namespace kavu::platform {

struct WtsVirtualChannel {
  int fd = -1;
  std::deque<std::string> incoming;  // messages that came while a write waited for its reply
  std::string current;               // the message being read
  // Bytes of `current` already handed to reads; once it reaches current.size(), the next read
  // takes a new message. Both start at zero, so the first read also takes a new message.
  size_t offset = 0;
  std::string datagram;  // the last datagram read, its storage kept for the next
};

namespace {

// Thread-local, so one thread's failure never overwrites what another thread reports.
thread_local ChannelStatus last_error = ChannelStatus::kOk;

// One minute per awaited reply. AwaitReply starts a fresh wait after each data message, so a
// steady stream of data keeps extending the total wait.
constexpr int kReplyLimitMs = 60000;

// Returns false so that callers can fail and set the status in a single return.
bool Fail(ChannelStatus status) {
  last_error = status;
  return false;
}

// The next datagram within `timeout_ms` (-1: without end), into the channel's buffer; false on
// time-out or a closed socket.
bool Receive(WtsVirtualChannel* ch, int timeout_ms) {
  // poll is restarted on EINTR. A time-out (0) or any other poll error gives false without
  // reading; a ready socket whose read fails also gives false.
  pollfd p{ch->fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r > 0 && ReceiveDatagram(ch->fd, &ch->datagram);
}

// Waits for the reply of `type`, keeping data that comes before it for the reads.
std::optional<ChannelStatus> AwaitReply(WtsVirtualChannel* ch, ChannelMessageType type) {
  for (;;) {
    if (!Receive(ch, kReplyLimitMs)) return std::nullopt;
    std::optional<ChannelMessage> m = DecodeChannelMessage(ch->datagram);
    // An undecodable datagram ends the wait; callers turn nullopt into kDisconnected.
    if (!m) return std::nullopt;
    if (m->type == ChannelMessageType::kData) {
      ch->incoming.push_back(std::move(m->body));
    } else if (m->type == type) {
      return m->status();
    } else {
      // Any message that is neither data nor the awaited reply also ends the wait as a failure.
      return std::nullopt;
    }
  }
}

bool SendDatagram(int fd, const std::string& datagram) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // process.
    n = send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // A seqpacket send goes whole or not at all, so any count other than the full size is a failure.
  return n == static_cast<ssize_t>(datagram.size());
}

}  // namespace

ChannelStatus WtsChannelError() { return last_error; }

WtsVirtualChannel* WTSVirtualChannelOpen(void* server, uint32_t session_id, const char* name) {
  // Preset so that each early return below reports kBadRequest unless it sets something else.
  last_error = ChannelStatus::kBadRequest;
  if (server != WTS_CURRENT_SERVER_HANDLE || name == nullptr || !ValidChannelName(name))
    return nullptr;
  if (session_id == WTS_CURRENT_SESSION) {
    // A program started outside every session cannot name its own.
    const char* value = std::getenv(kSessionEnvironmentName);
    // A missing or unparsable session variable returns null with kBadRequest.
    std::optional<uint32_t> current = value != nullptr ? ParseSessionId(value) : std::nullopt;
    if (!current) return nullptr;
    session_id = *current;
  }
  // Session 0 is the console: it has no client and no channels.
  if (session_id == 0) {
    last_error = ChannelStatus::kDisconnected;
    return nullptr;
  }
  std::optional<Machine> machine = Machine::FromEnvironment();
  if (!machine) return nullptr;
  bool refused = false;
  int fd = ConnectSeqPacket(ChannelSocketPath(*machine, session_id), &refused);
  if (fd < 0) {
    // A refused connection means nothing listens on the session's socket, so kDisconnected is
    // reported; other connect failures keep kBadRequest.
    if (refused) last_error = ChannelStatus::kDisconnected;
    return nullptr;
  }
  auto* ch = new WtsVirtualChannel;
  ch->fd = fd;
  std::optional<ChannelStatus> status;
  if (SendDatagram(fd, EncodeChannelMessage(ChannelMessageType::kOpen, name)))
    status = AwaitReply(ch, ChannelMessageType::kOpenReply);
  // If the send failed, `status` is still nullopt and kDisconnected is reported. A reply that
  // carries a non-ok status is reported as it came. Close frees the channel and leaves last_error
  // alone.
  if (status != ChannelStatus::kOk) {
    last_error = status.value_or(ChannelStatus::kDisconnected);
    WTSVirtualChannelClose(ch);
    return nullptr;
  }
  last_error = ChannelStatus::kOk;
  return ch;
}

bool WTSVirtualChannelClose(WtsVirtualChannel* channel) {
  if (channel == nullptr) return Fail(ChannelStatus::kBadRequest);
  // close's result is ignored; freeing the struct also drops any queued messages.
  close(channel->fd);
  delete channel;
  return true;
}

bool WTSVirtualChannelWrite(WtsVirtualChannel* channel, const char* buffer, uint32_t length,
                            uint32_t* written) {
  // Zeroed first so every failure path reports 0 bytes written.
  if (written != nullptr) *written = 0;
  if (channel == nullptr || (buffer == nullptr && length > 0))
    return Fail(ChannelStatus::kBadRequest);
  // Checked before sending, so an oversized message never reaches the socket.
  if (length > kMaxChannelMessage) return Fail(ChannelStatus::kTooLarge);
  if (!SendDatagram(channel->fd, EncodeChannelMessage(ChannelMessageType::kData,
                                                      std::string_view(buffer, length))))
    return Fail(ChannelStatus::kDisconnected);
  std::optional<ChannelStatus> status = AwaitReply(channel, ChannelMessageType::kWriteReply);
  if (status != ChannelStatus::kOk) return Fail(status.value_or(ChannelStatus::kDisconnected));
  if (written != nullptr) *written = length;
  last_error = ChannelStatus::kOk;
  return true;
}

bool WTSVirtualChannelRead(WtsVirtualChannel* channel, uint32_t timeout_ms, char* buffer,
                           uint32_t size, uint32_t* read) {
  if (read != nullptr) *read = 0;
  if (channel == nullptr || buffer == nullptr) return Fail(ChannelStatus::kBadRequest);
  if (channel->offset >= channel->current.size()) {
    if (channel->incoming.empty()) {
      // kWtsInfinite becomes -1, poll's value for no limit; other values are clamped to INT_MAX to
      // fit poll's int. Example: 5000 waits 5000 ms.
      int wait = timeout_ms == kWtsInfinite
                     ? -1
                     : static_cast<int>(std::min<uint32_t>(timeout_ms, 0x7FFFFFFF));
      pollfd p{channel->fd, POLLIN, 0};
      int r;
      do {
        r = poll(&p, 1, wait);
      } while (r < 0 && errno == EINTR);
      // Only a real time-out gives kTimeout. A poll error falls through to Receive with timeout 0,
      // whose failure reports kDisconnected.
      if (r == 0) return Fail(ChannelStatus::kTimeout);
      if (!Receive(channel, 0)) return Fail(ChannelStatus::kDisconnected);
      std::optional<ChannelMessage> m = DecodeChannelMessage(channel->datagram);
      // Outside a write, only data messages are expected; anything else is dropped and reported as
      // kBadRequest.
      if (!m || m->type != ChannelMessageType::kData) return Fail(ChannelStatus::kBadRequest);
      channel->incoming.push_back(std::move(m->body));
    }
    channel->current = std::move(channel->incoming.front());
    channel->incoming.pop_front();
    channel->offset = 0;
  }
  // Example: a 10-byte message read with size 4 gives 4, 4, then 2 bytes, and the fourth read
  // takes the next message. A zero-length message yields one successful read of 0 bytes.
  size_t n = std::min<size_t>(size, channel->current.size() - channel->offset);
  std::memcpy(buffer, channel->current.data() + channel->offset, n);
  channel->offset += n;
  if (read != nullptr) *read = static_cast<uint32_t>(n);
  last_error = ChannelStatus::kOk;
  return true;
}

}  // namespace kavu::platform
