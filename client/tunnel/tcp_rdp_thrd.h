#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>

#include "client/tunnel/tunnel_settings.h"
#include "platform/net/tcp_stream.h"
#include "shared/tls_relay_copy.h"

namespace kavu::client {

// One connection of the control through the tunnel: a TLS connection (through the HTTP proxy
// when one is set) to the server's relay service, or to the relay endpoint with the target line
// first, then the bytes both ways until either side ends.
class TTCPRDPThrd {
 public:
  TTCPRDPThrd(platform::TcpStream local, const TunnelSettings& settings, TunnelShared& shared,
              const RelayLog& log, int stop_fd);
  ~TTCPRDPThrd();
  TTCPRDPThrd(const TTCPRDPThrd&) = delete;
  TTCPRDPThrd& operator=(const TTCPRDPThrd&) = delete;

  void Execute();

 private:
  // TCP to `host`:`port` (through the proxy when set) and the TLS handshake; false after
  // Fail when either fails.
  bool Open(const std::string& host, const std::string& port_text,
            const std::string& connect_failure);
  // The whole of `data` on the TLS connection; false when it fails or takes too long.
  bool WriteWhole(const std::string& data);
  void Log(const std::string& message) const { log_.Write(message); }

  platform::TcpStream local_;
  std::optional<platform::TcpStream> remote_;
  const TunnelSettings& settings_;
  TunnelShared& shared_;
  const RelayLog& log_;
  int stop_fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// The certificate verification result and the subject's common name of the TLS peer.
std::string PeerCommonName(SSL* ssl);

}  // namespace kavu::client
