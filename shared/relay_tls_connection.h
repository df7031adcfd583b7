#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/tcp_stream.h"
#include "shared/farm_road.h"

namespace kavu {

// One TLS client connection to a relay endpoint, verified before anything is sent.
class RelayTlsConnection {
 public:
  enum class OpenResult { kOk, kConnectFailed, kCertRefused };

  // Connects, shakes hands with SNI for `address`, then checks the certificate: trusted by the
  // system's store, the CA file or the pin; naming `address` in its subject alternative names
  // or, failing those, its common name; and with a common name equal to `address` without
  // regard to case. `why` says what failed.
  static OpenResult Open(const std::string& address, uint16_t port,
                         const FarmClientSettings& settings, const platform::Resolver& resolver,
                         std::unique_ptr<RelayTlsConnection>* out, std::string* why);

  ~RelayTlsConnection();
  RelayTlsConnection(const RelayTlsConnection&) = delete;
  RelayTlsConnection& operator=(const RelayTlsConnection&) = delete;

  bool WriteAll(std::string_view data);
  // The reply up to LF or NUL, read by the relay rule of `settings`; a reply over the cap or not
  // whole within the reply time-out sets `over_bound`.
  std::string ReadReply(const FarmClientSettings& settings, bool* over_bound);

 private:
  RelayTlsConnection(platform::TcpStream stream, SSL_CTX* ctx, SSL* ssl)
      : stream_(std::move(stream)), ctx_(ctx), ssl_(ssl) {}
  // Bytes read into `buffer`; 0 on a failed read (time-out, close or error).
  int ReadWithin(char* buffer, int size, std::chrono::milliseconds wait);

  platform::TcpStream stream_;
  SSL_CTX* ctx_;
  SSL* ssl_;
};

// The common name of a certificate's subject; nullopt when it has none.
std::optional<std::string> CommonName(X509* cert);

}  // namespace kavu
