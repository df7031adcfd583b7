#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net/tcp_listener.h"
#include "tests/support/temp_machine.h"

namespace kavu::testing {

// The relay endpoint the client's relay roads speak to: a TLS server on a loopback address that
// answers the relay check ("^" secret LF), the farm command line ("+" secret "|" command LF) and
// the tunnel's target line (server ":3389" NUL, then bytes both ways). Its certificate is issued
// by a CA of its own (ca_file()) unless it is self-signed.
class TlsEndpoint {
 public:
  enum class Mode {
    kNormal,
    kRefuseSecret,  // every secret is wrong
    kRefuseTarget,  // every tunnel target is refused (the connection is closed)
    kSilent,        // reads the line and never answers
    kCutShort,      // sends the first half of a farm reply and closes
  };

  struct Options {
    std::string address;                 // numeric loopback address to listen on
    std::string common_name;             // the certificate's subject CN
    std::vector<std::string> alt_names;  // DNS subject alternative names
    bool self_signed = false;
    std::string secret;
    Mode mode = Mode::kNormal;
    // The farm's reply to a command, bytes as the farm sends them (its NUL included).
    std::function<std::string(std::string_view command)> farm;
    // Tunnel targets: server name to "address:port".
    std::map<std::string, std::string> targets;
  };

  explicit TlsEndpoint(Options options);
  ~TlsEndpoint();
  TlsEndpoint(const TlsEndpoint&) = delete;
  TlsEndpoint& operator=(const TlsEndpoint&) = delete;

  bool ok() const { return listener_.has_value(); }
  uint16_t port() const { return listener_ ? listener_->port() : 0; }
  std::string port_text() const { return std::to_string(port()); }
  // PEM of the issuing CA (for a self-signed endpoint: of the certificate itself).
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  // SHA-256 of the endpoint's certificate, lower-case hex.
  const std::string& cert_sha256() const { return cert_sha256_; }

  // The bytes each connection sent before its answer, in order; empty for one that sent
  // nothing after the handshake.
  std::vector<std::string> received() const;
  int handshakes() const { return handshakes_; }

 private:
  void Serve();
  void Handle(platform::TcpStream stream);

  Options options_;
  TempDir dir_;
  std::optional<platform::TcpListener> listener_;
  void* ctx_ = nullptr;  // SSL_CTX
  std::string cert_sha256_;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace kavu::testing
