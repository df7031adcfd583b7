#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/sessions/channel_protocol.h"

namespace kavu::platform {

// What a session's programs ask of the connection that shows the session.
struct ChannelRequest {
  enum class Kind { kOpen, kData } kind;
  uint64_t handle = 0;
  std::string channel;
  std::string data;
  const void* source = nullptr;  // the SessionChannels that asks
};

// The queue from a session's channel server to its connection: bounded, so that a slow client
// makes the session's writers wait. `wake` tells the connection's thread that requests came.
class ChannelLink {
 public:
  ChannelLink(size_t capacity, std::function<void()> wake)
      : capacity_(capacity), wake_(std::move(wake)) {}
  bool Push(ChannelRequest request);
  bool HasRoom() const;
  // Withdraws what `source` asked and the connection has not taken yet.
  void Drop(const void* source);
  std::deque<ChannelRequest> TakeAll();

 private:
  mutable std::mutex mutex_;
  size_t capacity_;
  std::function<void()> wake_;
  std::deque<ChannelRequest> requests_;
};

// Serves one session's channel socket (see channel_protocol.h) on a thread of its own: the
// programs' opens and writes go to the attached connection's link, or fail while the session
// has none; the client's messages come back through Deliver. Only processes of the session's
// user and of the machine's administrator connect: the socket's folder is the user's (0700),
// and a connection of any other uid is closed at once.
class SessionChannels {
 public:
  using Log = std::function<void(const std::string&)>;

  // Messages waiting for a program that does not read; past it the client's messages for it
  // are dropped.
  static constexpr size_t kProgramBacklog = 256;
  // Bytes of the client's messages all the session's programs may have waiting; past it the
  // oldest ones of the program that has read least lately are dropped, so that a program that
  // reads keeps getting its messages. Drops come with one log line per burst: drops less than
  // kDropBurstGap apart belong to one.
  static constexpr size_t kSessionBacklogBytes = 4 << 20;
  static constexpr std::chrono::milliseconds kDropBurstGap{2000};

  // Serves session `id` of `machine` at ChannelSocketPath, in a folder made afresh; the
  // session's user is the server's own account until SetOwner.
  static std::unique_ptr<SessionChannels> Start(const Machine& machine, uint32_t id, Log log,
                                                std::string* error);
  ~SessionChannels();
  SessionChannels(const SessionChannels&) = delete;
  SessionChannels& operator=(const SessionChannels&) = delete;

  // The connection that shows the session now; null while it is disconnected. Detaching with a
  // link that is not the current one leaves the current one. What the detached link holds of
  // this session is withdrawn, and the opens it did not answer fail at once.
  void Attach(std::shared_ptr<ChannelLink> link);
  // The session's user from now on: the socket and its folder become theirs. Connections made
  // before stay.
  bool SetOwner(uid_t uid, std::string* error);
  void Detach(const std::shared_ptr<ChannelLink>& link);

  // From the connection's thread: the answer to an open, a message from the client, and room
  // in the link again.
  void OpenResult(uint64_t handle, ChannelStatus status);
  // The channels the programs hold open: a connection that takes the session over opens them.
  std::vector<std::string> OpenChannels() const;
  void Deliver(const std::string& channel, const std::string& message);
  void Wake();

 private:
  struct Handle {
    int fd = -1;
    std::string channel;
    bool open = false;
    const ChannelLink* opening = nullptr;  // the link that has its open, until it answers
    std::deque<std::string> outbox;        // datagrams to send, in order
    size_t backlog = 0;                    // of the outbox: the client's messages
    size_t backlog_bytes = 0;
    std::chrono::steady_clock::time_point last_taken;  // when the program last took a datagram
  };

  SessionChannels(const Machine& machine, int listener, int wake, std::filesystem::path path,
                  Log log);
  void Loop();
  void Accept();
  // Whether a connection of `pid` and `uid` may use the session's channels; a refusal is logged,
  // once per burst.
  bool Admits(pid_t pid, uid_t uid);
  // Reads one datagram of `id`; false when the handle is gone.
  bool ReadFrom(uint64_t id, Handle& h);
  void Reply(Handle& h, ChannelMessageType type, ChannelStatus status);
  void Flush(Handle& h);
  // Makes room in the session's backlog for `size` more bytes for `h`, dropping the oldest
  // waiting messages of the program that took a datagram least lately; false when that is `h`.
  bool MakeRoom(const Handle& h, size_t size);
  void DropOldest(Handle& h);
  void Forget(const std::string& datagram, Handle& h);
  void NoteDrop(const std::string& channel);

  Machine machine_;
  int listener_;
  int wake_;
  std::filesystem::path path_;
  Log log_;
  mutable std::mutex mutex_;
  bool stop_ = false;
  std::shared_ptr<ChannelLink> link_;
  // The channels link_'s connection answered an open of with success: the client joined them,
  // and a later open of one needs no answer of the connection's.
  std::set<std::string> joined_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Handle> handles_;
  size_t backlog_bytes_ = 0;  // of every handle
  std::chrono::steady_clock::time_point last_drop_{};
  uid_t owner_;
  std::pair<ino_t, ino_t> inodes_;  // of the socket and its folder, as Start made them
  std::chrono::steady_clock::time_point last_refusal_{};
  std::string datagram_;  // the last datagram read, its storage kept for the next
  std::thread thread_;
};

}  // namespace kavu::platform
