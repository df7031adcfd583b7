#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/net/machine_address.h"
#include "platform/net/resolver.h"
#include "platform/net/tcp_stream.h"

namespace kavu::platform {

// Why a connection could not be made, for callers that report it (e.g. "*ERR_CONNECTING*").
enum class ConnectError { kNone, kUnknownHost, kSocket, kRefused, kTimeout, kStopped, kOther };

// Opens a TCP connection to `host` (a name for `resolver`, or a numeric address) and `port`,
// within `timeout`. With `local_address` the socket is first bound to it (port 0), so that the
// peer sees this machine's own loopback address.
std::optional<TcpStream> TcpConnect(const std::string& host, uint16_t port,
                                    std::chrono::milliseconds timeout, const Resolver& resolver,
                                    const std::string& local_address = "",
                                    ConnectError* error = nullptr);

// The same for a service of a machine: the resolved address goes through `rule` and the socket
// is first bound to the machine's own address where the rule says so. A readable `stop_fd`
// (-1: none) ends the wait with kStopped.
std::optional<TcpStream> TcpConnect(const AddressRule& rule, const std::string& host, uint16_t port,
                                    std::chrono::milliseconds timeout, const Resolver& resolver,
                                    ConnectError* error = nullptr, int stop_fd = -1);

// The same as an interface, for code that tests hand a fake connector.
class TcpConnector {
 public:
  virtual ~TcpConnector() = default;
  virtual std::optional<TcpStream> Connect(const std::string& host, uint16_t port,
                                           std::chrono::milliseconds timeout,
                                           ConnectError* error = nullptr) = 0;
};

class SystemTcpConnector final : public TcpConnector {
 public:
  // `resolver` must outlive the connector.
  explicit SystemTcpConnector(const Resolver& resolver, std::string local_address = "")
      : resolver_(resolver), local_address_(std::move(local_address)) {}
  std::optional<TcpStream> Connect(const std::string& host, uint16_t port,
                                   std::chrono::milliseconds timeout,
                                   ConnectError* error = nullptr) override;

 private:
  const Resolver& resolver_;
  std::string local_address_;
};

}  // namespace kavu::platform
