/*
 * Provides WTS-style session calls by sending control-protocol requests to the machine's terminal
 * server. Each call builds a ControlRequest and passes it to Ask, which connects to the control
 * socket, sends one datagram and waits for one reply against a deadline. Ask records the reply's
 * status, or why there was none, in a thread-local that WtsControlError returns. Enumerate and
 * query results are copied into blocks from the C allocator that WTSFreeMemory releases.
 * ConnectStateReader pairs per-session state queries with the session table's version.
 */
#include "platform/sessions/wts_api.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/byte_reader.h"
#include "platform/sessions/seqpacket.h"
#include "platform/sessions/session_processes.h"

namespace kavu::platform {

namespace {

// Thread-local, so each thread sees the status of its own last call.
thread_local ControlStatus last_error = ControlStatus::kOk;
// The whole exchange, connect to reply: a log-off that waits for the session's end the
// longest; every other answer comes at once.
constexpr auto kWaitingReplyLimit = std::chrono::seconds(30);
constexpr auto kReplyLimit = std::chrono::seconds(10);

// WTS_CURRENT_SESSION stands for the caller's own session, or 0 when none can be found.
uint32_t Resolve(uint32_t session) {
  if (session != WTS_CURRENT_SESSION) return session;
  return CurrentSessionId().value_or(0);
}

// One request and its reply; the reply's body after the status byte, or nullopt with
// last_error set.
std::optional<std::string> Ask(void* server, const ControlRequest& request) {
  // Preset so that each early return (wrong server handle, no machine from the environment, a
  // failed connect other than a refusal) reports kBadRequest.
  last_error = ControlStatus::kBadRequest;
  if (server != WTS_CURRENT_SERVER_HANDLE) return std::nullopt;
  std::optional<Machine> machine = Machine::FromEnvironment();
  if (!machine) return std::nullopt;
  const bool waits = request.type == ControlRequestType::kLogoff && request.wait;
  const auto until = std::chrono::steady_clock::now() + (waits ? kWaitingReplyLimit : kReplyLimit);
  bool refused = false;
  // A refused connect means nothing is listening; the code skips sending and reports kNoSession.
  int fd = ConnectSeqPacket(ControlSocketPath(*machine), &refused, until);
  if (fd < 0 && !refused) return std::nullopt;
  last_error = ControlStatus::kNoSession;  // no terminal server: no session to speak of
  std::optional<std::string> body;
  std::string datagram = EncodeControlRequest(request);
  // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE; a partial send
  // counts as failure and leaves kNoSession.
  if (fd >= 0 && send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(datagram.size())) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
      // The time left is recomputed on each EINTR retry, so retries never extend the deadline. It
      // is rounded up, so 2.3 ms left waits 3 ms rather than 2, and clamped at 0, because a
      // negative timeout would make poll wait forever.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      r = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    } while (r < 0 && errno == EINTR);
    std::string reply;
    // On a timeout or a failed receive, last_error stays kNoSession.
    if (r > 0 && ReceiveDatagram(fd, &reply)) {
      std::optional<ControlReply> decoded = DecodeControlReply(reply);
      last_error = decoded ? decoded->status : ControlStatus::kBadRequest;
      // Only kOk yields a body; an empty body is still a value, which tells success without data
      // apart from failure.
      if (last_error == ControlStatus::kOk) body = std::move(decoded->body);
    }
  }
  if (fd >= 0) close(fd);
  return body;
}

}  // namespace

ControlStatus WtsControlError() { return last_error; }

bool WTSEnumerateSessionsA(void* server, uint32_t reserved, uint32_t version,
                           WTS_SESSION_INFOA** sessions, uint32_t* count) {
  // Only reserved 0 and version 1 are accepted.
  if (sessions == nullptr || count == nullptr || reserved != 0 || version != 1) {
    last_error = ControlStatus::kBadRequest;
    return false;
  }
  std::optional<std::string> body = Ask(server, {ControlRequestType::kEnumerate, 0, 0});
  if (!body) return false;
  std::optional<std::vector<EnumeratedSession>> listed = DecodeEnumerateReply(*body);
  if (!listed) {
    last_error = ControlStatus::kBadRequest;
    return false;
  }
  // One block: the records, then their names, so that one WTSFreeMemory releases all.
  const size_t n = listed->size();
  const size_t records = sizeof(WTS_SESSION_INFOA) * n;
  char* block = static_cast<char*>(std::calloc(1, records + body->size() + n + 1));
  auto* out = reinterpret_cast<WTS_SESSION_INFOA*>(block);
  char* names = block + records;
  for (size_t i = 0; i < n; ++i) {
    const EnumeratedSession& s = (*listed)[i];
    std::memcpy(names, s.name.data(), s.name.size());
    out[i] = {s.id, names, static_cast<ConnectState>(s.state)};
    // The byte skipped here is the terminator, already zero from calloc.
    names += s.name.size() + 1;
  }
  *sessions = out;
  *count = static_cast<uint32_t>(n);
  return true;
}

bool WTSQuerySessionInformationA(void* server, uint32_t session_id, WtsInfoClass info_class,
                                 char** buffer, uint32_t* bytes) {
  if (buffer == nullptr || bytes == nullptr) {
    last_error = ControlStatus::kBadRequest;
    return false;
  }
  std::optional<std::string> body = Ask(
      server, {ControlRequestType::kQuery, Resolve(session_id), static_cast<uint32_t>(info_class)});
  if (!body) return false;
  // One extra byte terminates the copy so it can be used as a C string; `bytes` does not count it.
  char* out = static_cast<char*>(std::malloc(body->size() + 1));
  std::memcpy(out, body->data(), body->size());
  out[body->size()] = '\0';
  *buffer = out;
  *bytes = static_cast<uint32_t>(body->size());
  return true;
}

bool WTSLogoffSession(void* server, uint32_t session_id, bool wait) {
  return Ask(server, {ControlRequestType::kLogoff, Resolve(session_id), 0, wait}).has_value();
}

bool WTSDisconnectSession(void* server, uint32_t session_id, bool wait) {
  return Ask(server, {ControlRequestType::kDisconnect, Resolve(session_id), 0, wait}).has_value();
}

std::optional<SessionLogonOutcome> NotifySessionLogon(uint32_t session_id, const std::string& user,
                                                      const std::string& domain,
                                                      std::string* default_display) {
  ControlRequest request{ControlRequestType::kLogon, Resolve(session_id), 0};
  request.user = user;
  request.domain = domain;
  std::optional<std::string> body = Ask(WTS_CURRENT_SERVER_HANDLE, request);
  std::optional<LogonReply> reply = body ? DecodeLogonReply(*body) : std::nullopt;
  // A body that fails to decode also gives nullopt, while last_error still holds kOk from Ask.
  if (!reply) return std::nullopt;
  *default_display = std::move(reply->default_display);
  return reply->outcome;
}

void WTSFreeMemory(void* memory) { std::free(memory); }

ConnectStateReader::ConnectStateReader(const Machine* machine) {
  // Without a machine there is no table version, and Read passes nullopt to the cache.
  if (machine != nullptr) version_ = std::make_unique<SessionTableVersion>(*machine);
}

ConnectStateReader::~ConnectStateReader() = default;

std::optional<uint32_t> ConnectStateReader::Read(uint32_t session_id) {
  const std::optional<int64_t> version = version_ ? version_->Read() : std::nullopt;
  // The lambda queries the server for the state; it is handed, with the table version, to the Get
  // of this session's entry in states_.
  return states_[session_id].Get(version, [&]() -> std::optional<uint32_t> {
    char* buffer = nullptr;
    uint32_t bytes = 0;
    if (!WTSQuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, session_id,
                                     WtsInfoClass::WTSConnectState, &buffer, &bytes))
      return std::nullopt;
    // The state is the body's first four bytes read as a u32; the buffer is freed only after the
    // read, because the view points into it.
    std::optional<uint32_t> state = ByteReader(std::string_view(buffer, bytes)).U32(0);
    WTSFreeMemory(buffer);
    return state;
  });
}

}  // namespace kavu::platform
