#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/farm_protocol.h"
#include "shared/farm_transport.h"

namespace kavu {

// The network as the peer client sees it; the real one sits on platform/net, tests hand in
// their own.
class PeerNetwork {
 public:
  enum class ConnectResult { kConnected, kNoSocket, kFailed };

  virtual ~PeerNetwork() = default;
  // The dotted IPv4 address of a host name or address text; nullopt when unknown.
  virtual std::optional<std::string> ResolveIPv4(std::string_view name) = 0;
  // 0 when the host answered an echo within `timeout`, otherwise 1, 2 or 3.
  virtual int Echo(std::string_view host, std::chrono::milliseconds timeout) = 0;
  virtual ConnectResult Connect(const std::string& address, int port,
                                std::chrono::milliseconds timeout,
                                std::unique_ptr<FarmStream>* stream) = 0;
};

struct PeerClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  // How long a whole reply may take from the command's send; a peer measures its load before it
  // answers.
  std::chrono::milliseconds reply_timeout{30000};
  // How long a whole exchange may take from its connect, however the peer spaces its bytes.
  std::chrono::milliseconds exchange_timeout{60000};
  std::chrono::milliseconds ping_timeout{3000};
  // 0: no limit. A longer reply is cut off there and reported as incomplete.
  size_t max_reply_bytes = 0;
};

// The longest reply a load query takes: a load is a short decimal number.
inline constexpr size_t kMaxLoadReplyBytes = 32;

// A reply, or a failure text in its place. `complete` holds only when the peer ended the reply
// with its NUL byte.
struct PeerReply {
  std::string text;
  bool complete = false;
};

// The client side of the farm command protocol: resolve, ping, one command per connection and
// the two load queries. Each program hands in its own log.
class PeerCommandClient {
 public:
  using LogSink = std::function<void(std::string_view)>;

  PeerCommandClient(PeerNetwork& network, LogSink log, PeerClientOptions options = {});
  virtual ~PeerCommandClient() = default;

  // Found, with `address` the dotted IPv4 address; not found, with `address` empty.
  virtual bool ResolveAddress(std::string_view name, std::string* address);
  // 0 when the server answered the echo; callers test only for 0.
  virtual int PingServer(std::string_view server);
  // One exchange on a connection of its own. `max_reply_bytes` other than 0 bounds this reply
  // in place of the options' bound.
  virtual PeerReply SendCommand(std::string_view server, int port, std::string_view command,
                                size_t max_reply_bytes = 0);
  // The application load of a peer for `argument`; -1 when it cannot be reached or its reply is
  // not a whole number ended by its NUL.
  virtual int GetLoadFrom(std::string_view server, std::string_view argument);
  // The peer's SRVLOAD reply as received; empty when it does not answer the ping.
  virtual std::string GetRemoteServerLoad(std::string_view server);

  const PeerClientOptions& options() const { return options_; }

  // Asked while an exchange waits; when it holds, the exchange ends at once, incomplete. Set
  // before the client is shared between threads.
  void SetStopCheck(std::function<bool()> stopped) { stopped_ = std::move(stopped); }
  bool Stopped() const { return stopped_ && stopped_(); }

 protected:
  void Log(std::string_view text) const;

 private:
  PeerNetwork& network_;
  LogSink log_;
  PeerClientOptions options_;
  std::function<bool()> stopped_;
};

// A decimal integer with an optional sign and nothing else that fits 32 bits.
std::optional<int32_t> ParseDecimal(std::string_view text);

}  // namespace kavu
