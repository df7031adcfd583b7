#include "tests/support/http_connect_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net/tcp_connector.h"

namespace kavu::testing {

using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxRequest = 8192;

std::string Base64(const std::string& text) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(text[i]) << 16;
    if (i + 1 < text.size()) n |= static_cast<uint8_t>(text[i + 1]) << 8;
    if (i + 2 < text.size()) n |= static_cast<uint8_t>(text[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < text.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < text.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

}  // namespace

HttpConnectProxy::HttpConnectProxy(const std::string& address, std::string user,
                                   std::string password)
    : listener_(platform::TcpListener::Bind(address, 0)),
      authorization_(user.empty() ? std::string()
                                  : "\r\nProxy-Authorization: Basic " +
                                        Base64(user + ":" + password) + "\r\n") {
  if (listener_) acceptor_ = std::thread([this] { Accept(); });
}

HttpConnectProxy::~HttpConnectProxy() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
}

std::vector<std::string> HttpConnectProxy::tunnels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tunnels_;
}

void HttpConnectProxy::Accept() {
  while (!stop_) {
    std::optional<platform::TcpStream> client = listener_->Accept(100ms);
    if (!client) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, c = std::move(*client)]() mutable { Serve(std::move(c)); });
  }
}

void HttpConnectProxy::Serve(platform::TcpStream client) {
  // The header, a line at a time, up to its empty line.
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (!client.ReadUntil(request, "\n", kMaxRequest - request.size(), 10s).ok()) return;
  }
  if (request.rfind("CONNECT ", 0) != 0) return;
  if (!authorization_.empty() && request.find(authorization_) == std::string::npos) {
    ++refused_;
    client.WriteAll("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", 5s);
    return;
  }
  const std::string target = request.substr(8, request.find(' ', 8) - 8);
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return;
  std::optional<platform::TcpStream> out =
      platform::TcpConnect(target.substr(0, colon),
                           static_cast<uint16_t>(std::stoi(target.substr(colon + 1))), 10s, hosts_);
  if (!out || client.buffered() != 0) {
    client.WriteAll("HTTP/1.0 502 Bad Gateway\r\n\r\n", 5s);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tunnels_.push_back(target);
  }
  client.WriteAll("HTTP/1.0 200 Connection established\r\n\r\n", 5s);
  char buffer[16384];
  while (!stop_) {
    pollfd p[2] = {{client.fd(), POLLIN, 0}, {out->fd(), POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t n = read(p[i].fd, buffer, sizeof buffer);
      if (n <= 0 || send(p[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

}  // namespace kavu::testing
