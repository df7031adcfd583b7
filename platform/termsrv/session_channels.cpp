/*
 * Runs a per-session Unix seqpacket socket server on its own thread, so the session's programs can
 * open named channels and exchange messages with the remote client through whichever ChannelLink
 * is attached. Loop polls the listener, an eventfd and every accepted handle, and holds mutex_ at
 * all times except during poll. ReadFrom turns a program's datagrams into ChannelRequests pushed
 * onto the link. The connection's thread answers through OpenResult, Deliver and Detach, which
 * queue datagrams in each handle's outbox and wake the loop so it can Flush them. The client's
 * messages count toward a per-handle backlog and a session-wide backlog, which MakeRoom and
 * DropOldest trim.
 */
#include "platform/termsrv/session_channels.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/sessions/seqpacket.h"
#include "platform/sessions/session_identity.h"

namespace kavu::platform {

namespace {

// The 4 MiB receive buffer lets programs queue several large writes before they block.
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// What the kernel holds for a program beyond the session's backlog: room for the largest
// message and a little more, so that what a program does not read waits where it is counted.
constexpr int kProgramSocketBuffer = static_cast<int>(kMaxChannelMessage) + 4096;

void SetBuffers(int fd) {
  // Keeping the send buffer small leaves unread client messages in the outbox, where backlog and
  // backlog_bytes count them.
  int size = kProgramSocketBuffer;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  size = kSocketBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// The session's folder, made afresh for the server alone (mode 0700). One left by an earlier
// session of the id is taken back from its user before it goes.
bool MakeFolder(const std::filesystem::path& folder, std::string* error) {
  std::error_code ec;
  // symlink_status does not follow a symlink at the path, so the link itself is what gets removed.
  // Any non-missing type, including a plain file, is deleted.
  const std::filesystem::file_type type = std::filesystem::symlink_status(folder, ec).type();
  if (type == std::filesystem::file_type::directory &&
      lchown(folder.c_str(), geteuid(), static_cast<gid_t>(-1)) == 0)
    chmod(folder.c_str(), 0700);
  if (type != std::filesystem::file_type::not_found) std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder.parent_path(), ec);
  // mkdir fails if something reappeared at the path after remove_all. The chmod repeats 0700
  // because mkdir's mode is narrowed by the umask.
  if (mkdir(folder.c_str(), 0700) != 0 || chmod(folder.c_str(), 0700) != 0) {
    *error = "cannot make " + folder.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The inodes of a socket and its folder, which tell one session's from a later one's.
std::pair<ino_t, ino_t> Inodes(const std::filesystem::path& socket) {
  struct stat st {};
  struct stat folder {};
  if (lstat(socket.c_str(), &st) != 0 || lstat(socket.parent_path().c_str(), &folder) != 0)
    return {0, 0};
  return {st.st_ino, folder.st_ino};
}

bool IsClientMessage(const std::string& datagram) {
  // Only client data datagrams count toward the backlogs; replies never do.
  return !datagram.empty() && datagram[0] == static_cast<char>(ChannelMessageType::kData);
}

}  // namespace

bool ChannelLink::Push(ChannelRequest request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A full queue refuses the request without calling wake_.
    if (requests_.size() >= capacity_) return false;
    requests_.push_back(std::move(request));
  }
  // wake_ runs after the lock is released, so a callback that takes the link's lock again does not
  // deadlock.
  wake_();
  return true;
}

bool ChannelLink::HasRoom() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size() < capacity_;
}

void ChannelLink::Drop(const void* source) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the given source's requests are withdrawn; other sessions sharing the link keep theirs.
  std::erase_if(requests_, [source](const ChannelRequest& r) { return r.source == source; });
}

std::deque<ChannelRequest> ChannelLink::TakeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::deque<ChannelRequest> out;
  // Swapping hands over everything queued and leaves the link empty for new pushes.
  out.swap(requests_);
  return out;
}

std::unique_ptr<SessionChannels> SessionChannels::Start(const Machine& machine, uint32_t id,
                                                        Log log, std::string* error) {
  const std::filesystem::path socket_path = ChannelSocketPath(machine, id);
  // Each failure returns nullptr with error set. The listener is closed if the eventfd cannot be
  // made.
  if (!MakeFolder(socket_path.parent_path(), error)) return nullptr;
  int fd = ListenSeqPacket(socket_path, 0600, error);
  if (fd < 0) return nullptr;
  // Every Wake adds to the eventfd's counter, and Loop reads it back to zero. Being nonblocking, a
  // read with nothing pending does not stall the loop.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<SessionChannels>(
      new SessionChannels(machine, fd, wake, socket_path, std::move(log)));
}

SessionChannels::SessionChannels(const Machine& machine, int listener, int wake,
                                 std::filesystem::path path, Log log)
    : machine_(machine),
      listener_(listener),
      wake_(wake),
      path_(std::move(path)),
      log_(std::move(log)),
      owner_(geteuid()) {
  // The inodes are recorded before the thread starts, while the socket is surely this instance's
  // own.
  inodes_ = Inodes(path_);
  thread_ = std::thread([this] { Loop(); });
}

SessionChannels::~SessionChannels() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // stop_ is set under the mutex. Wake makes poll return before its one-second timeout, and join
    // ensures Loop no longer touches the descriptors closed below.
    stop_ = true;
  }
  Wake();
  thread_.join();
  for (auto& [id, h] : handles_) close(h.fd);
  close(listener_);
  close(wake_);
  // A later session of the id may serve there already: only this one's socket goes. What the
  // user left in the folder keeps it for the next start of the id to clear.
  if (Inodes(path_) == inodes_) {
    unlink(path_.c_str());
    rmdir(path_.parent_path().c_str());
  }
}

bool SessionChannels::SetOwner(uid_t uid, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The new owner_ affects only Admits for later connections; handles already accepted stay.
  owner_ = uid;
  // The socket first, while only the server may change the folder.
  for (const std::filesystem::path& p : {path_, path_.parent_path()}) {
    // On a failure the loop returns at once, so the socket may already belong to uid while the
    // folder does not.
    if (lchown(p.c_str(), uid, static_cast<gid_t>(-1)) != 0) {
      *error = "cannot give " + p.string() + " to uid " + std::to_string(uid) + ": " +
               std::strerror(errno);
      return false;
    }
  }
  return true;
}

bool SessionChannels::Admits(pid_t pid, uid_t uid) {
  // The owner and the machine's administrator are always admitted.
  if (uid == owner_ || IsMachineAdministrator(machine_, uid)) return true;
  const auto now = std::chrono::steady_clock::now();
  // last_refusal_ moves on every refusal, so the gap is measured from the previous one. Refusals
  // at 0 s, 1 s and 2.5 s give one log line, because no gap reaches 2000 ms.
  if (now - last_refusal_ >= kDropBurstGap) {
    log_("refused a channel connection of uid " + std::to_string(uid) + " (pid " +
         std::to_string(pid) + "): the session is another user's");
  }
  last_refusal_ = now;
  return false;
}

void SessionChannels::Wake() {
  uint64_t one = 1;
  // Only the counter matters to the reader, so a failed write is ignored.
  ssize_t n = write(wake_, &one, sizeof one);
  (void)n;
}

void SessionChannels::Attach(std::shared_ptr<ChannelLink> link) {
  std::lock_guard<std::mutex> lock(mutex_);
  // joined_ belongs to the current link's connection. Reattaching the same link keeps it, and a
  // new link starts empty.
  if (link != link_) joined_.clear();
  link_ = std::move(link);
  Wake();
}

void SessionChannels::Detach(const std::shared_ptr<ChannelLink>& link) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (link_ == link) {
    link_.reset();
    joined_.clear();
  }
  // Requests are withdrawn from the given link even when it is not the current one.
  if (link != nullptr) link->Drop(this);
  for (auto& [id, h] : handles_) {
    // Only opens waiting on this link are answered kDisconnected. After that the handle may ask to
    // open again.
    if (link == nullptr || h.opening != link.get()) continue;
    h.opening = nullptr;
    Reply(h, ChannelMessageType::kOpenReply, ChannelStatus::kDisconnected);
  }
  Wake();
}

void SessionChannels::Reply(Handle& h, ChannelMessageType type, ChannelStatus status) {
  // Replies are only queued here; Loop's Flush sends them, in order with the client's messages.
  h.outbox.push_back(EncodeChannelReply(type, status));
}

void SessionChannels::Flush(Handle& h) {
  while (!h.outbox.empty()) {
    const std::string& d = h.outbox.front();
    ssize_t n = send(h.fd, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // Only EAGAIN and EINTR leave the datagram at the front for the next POLLOUT. Every other
    // result removes it from the outbox.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // last_taken is what MakeRoom compares to find the program that has read least lately.
    h.last_taken = std::chrono::steady_clock::now();
    Forget(d, h);
    h.outbox.pop_front();
  }
}

void SessionChannels::Forget(const std::string& datagram, Handle& h) {
  if (!IsClientMessage(datagram)) return;
  --h.backlog;
  h.backlog_bytes -= datagram.size();
  backlog_bytes_ -= datagram.size();
}

bool SessionChannels::MakeRoom(const Handle& h, size_t size) {
  // With kSessionBacklogBytes at 4,194,304, a total of 4,190,000 plus a 10,000-byte datagram
  // exceeds the limit, so messages are dropped until the new one fits.
  while (backlog_bytes_ + size > kSessionBacklogBytes) {
    Handle* stalest = nullptr;
    for (auto& [id, other] : handles_) {
      // Only handles with queued client messages can give up bytes.
      if (other.backlog == 0) continue;
      if (stalest == nullptr || other.last_taken < stalest->last_taken) stalest = &other;
    }
    // When the stalest handle is h itself, none of its older messages are dropped; the caller
    // drops the new one instead.
    if (stalest == nullptr || stalest == &h) return false;
    DropOldest(*stalest);
  }
  return true;
}

void SessionChannels::DropOldest(Handle& h) {
  // The oldest client message is removed, and any replies queued before it stay.
  auto it = std::find_if(h.outbox.begin(), h.outbox.end(), IsClientMessage);
  Forget(*it, h);
  h.outbox.erase(it);
  NoteDrop(h.channel);
}

void SessionChannels::NoteDrop(const std::string& channel) {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_drop_ >= kDropBurstGap) {
    log_("programs of channel " + channel +
         " read too slowly or not at all: the client's messages for them are being dropped");
  }
  last_drop_ = now;
}

void SessionChannels::OpenResult(uint64_t handle, ChannelStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handles_.find(handle);
  // An open its link's Detach has answered already stays answered.
  if (it == handles_.end() || it->second.opening == nullptr) return;
  const ChannelLink* opening = it->second.opening;
  it->second.opening = nullptr;
  // Any status other than kOk leaves the handle closed, so the program may send another open.
  it->second.open = status == ChannelStatus::kOk;
  // The channel is marked joined only if the link that answered is still the current one.
  if (it->second.open && link_ != nullptr && opening == link_.get())
    joined_.insert(it->second.channel);
  Reply(it->second, ChannelMessageType::kOpenReply, status);
  Wake();
}

std::vector<std::string> SessionChannels::OpenChannels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [id, h] : handles_) {
    // A channel open on several handles is listed once, in handle id order.
    if (h.open && std::find(names.begin(), names.end(), h.channel) == names.end())
      names.push_back(h.channel);
  }
  return names;
}

void SessionChannels::Deliver(const std::string& channel, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The datagram is encoded once, and a copy goes to each open handle on the channel.
  const std::string datagram = EncodeChannelMessage(ChannelMessageType::kData, message);
  for (auto& [id, h] : handles_) {
    if (!h.open || h.channel != channel) continue;
    // The per-handle limit of kProgramBacklog is checked first. MakeRoom may drop other handles'
    // messages to make room for this one.
    if (h.backlog >= kProgramBacklog || !MakeRoom(h, datagram.size())) {
      NoteDrop(channel);
      continue;
    }
    h.outbox.push_back(datagram);
    ++h.backlog;
    h.backlog_bytes += datagram.size();
    backlog_bytes_ += datagram.size();
  }
  Wake();
}

void SessionChannels::Accept() {
  for (;;) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // Accepts until accept4 returns an error. A refused peer is closed and the loop goes on to the
    // next.
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !Admits(cred.pid, cred.uid)) {
      close(fd);
      continue;
    }
    SetBuffers(fd);
    // Ids grow from 1 and are not reused, so an OpenResult for a handle that has since closed
    // finds nothing.
    Handle& h = handles_[next_id_++];
    h.fd = fd;
    h.last_taken = std::chrono::steady_clock::now();
  }
}

bool SessionChannels::ReadFrom(uint64_t id, Handle& h) {
  // One past the largest message with its type byte: a longer datagram is cut there, and
  // refused as too large.
  if (!ReceiveDatagram(h.fd, &datagram_, kMaxChannelMessage + 2)) return errno == EAGAIN;
  std::optional<ChannelMessage> m = DecodeChannelMessage(datagram_);
  if (!m) {
    // A data datagram that does not decode is answered kTooLarge and the handle stays. Any other
    // undecodable datagram closes it.
    if (datagram_[0] == static_cast<char>(ChannelMessageType::kData)) {
      Reply(h, ChannelMessageType::kWriteReply, ChannelStatus::kTooLarge);
      return true;
    }
    return false;
  }
  if (m->type == ChannelMessageType::kOpen) {
    // Each handle holds at most one channel, so a second open on it is refused.
    if (h.open || h.opening != nullptr) {
      Reply(h, ChannelMessageType::kOpenReply, ChannelStatus::kNotOpen);
    } else if (!link_) {
      Reply(h, ChannelMessageType::kOpenReply, ChannelStatus::kDisconnected);
    } else if (joined_.contains(m->body)) {
      // The connection joined it before: it is answered here, without a turn of its thread.
      h.channel = m->body;
      h.open = true;
      Reply(h, ChannelMessageType::kOpenReply, ChannelStatus::kOk);
    } else {
      h.channel = m->body;
      // While opening is set, Loop stops polling this handle for input until OpenResult or Detach
      // answers.
      h.opening = link_.get();
      link_->Push({ChannelRequest::Kind::kOpen, id, h.channel, {}, this});
    }
  } else if (m->type == ChannelMessageType::kData) {
    if (!h.open) {
      Reply(h, ChannelMessageType::kWriteReply, ChannelStatus::kNotOpen);
    } else if (!link_) {
      Reply(h, ChannelMessageType::kWriteReply, ChannelStatus::kDisconnected);
    } else {
      link_->Push({ChannelRequest::Kind::kData, id, h.channel, std::move(m->body), this});
      // kOk means the message was queued on the link, not that the client received it.
      Reply(h, ChannelMessageType::kWriteReply, ChannelStatus::kOk);
    }
  } else {
    // An unknown message type closes the handle.
    return false;
  }
  return true;
}

void SessionChannels::Loop() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // Programs are read only while their request has somewhere to go at once: with a full
    // link they wait, blocked in their write.
    const bool room = !link_ || link_->HasRoom();
    // fds[0] is the listener and fds[1] is the eventfd. Each handle's entry follows at index i +
    // 2, matching ids[i].
    fds.assign({{listener_, POLLIN, 0}, {wake_, POLLIN, 0}});
    ids.clear();
    for (auto& [id, h] : handles_) {
      Flush(h);
      // POLLIN is withheld while the link is full or an open is pending. POLLOUT is asked for only
      // when the outbox is not empty after flushing.
      short events = (room && h.opening == nullptr ? POLLIN : 0) | (h.outbox.empty() ? 0 : POLLOUT);
      fds.push_back({h.fd, events, 0});
      ids.push_back(id);
    }
    lock.unlock();
    // Other threads may change handles_ while this thread is unlocked, so each handle is looked up
    // again by id afterwards.
    poll(fds.data(), fds.size(), 1000);
    lock.lock();
    if (stop_) break;
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t count;
      ssize_t n = read(wake_, &count, sizeof count);
      (void)n;
    }
    if ((fds[0].revents & POLLIN) != 0) Accept();
    for (size_t i = 0; i < ids.size(); ++i) {
      auto it = handles_.find(ids[i]);
      if (it == handles_.end()) continue;
      short re = fds[i + 2].revents;
      bool keep = true;
      // Room is checked again because the link may have filled while poll ran unlocked.
      if ((re & POLLIN) != 0 && (!link_ || link_->HasRoom())) keep = ReadFrom(ids[i], it->second);
      // A hang-up with input still pending is read first; the handle closes on a later turn.
      if (keep && (re & (POLLHUP | POLLERR)) != 0 && (re & POLLIN) == 0) keep = false;
      if (!keep) {
        close(it->second.fd);
        // The handle's queued client bytes leave the session total together with it.
        backlog_bytes_ -= it->second.backlog_bytes;
        handles_.erase(it);
      }
    }
  }
}

}  // namespace kavu::platform
