/*
 * Opens an HTTP CONNECT tunnel over a socket already connected to a proxy. The request is built,
 * sent and answered against one deadline taken from connect_timeout, so sending and reading share
 * that time. The answer is read a byte at a time up to its empty line, with line length and line
 * count bounded. Only a 2xx status opens the tunnel.
 */
#include "client/tunnel/http_proxy.h"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <vector>

namespace kavu::client {

namespace {

std::string Base64(const std::string& text) {
  // EVP_EncodeBlock writes four characters for each started three bytes, plus a NUL; a 3-byte
  // user:password therefore takes 4 + 1.
  std::vector<unsigned char> out(4 * ((text.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
}

bool SendAll(int fd, const std::string& data, std::chrono::steady_clock::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    // MSG_NOSIGNAL turns a closed proxy connection into a failed send instead of a SIGPIPE.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string BuildConnectRequest(const HttpProxy& proxy, const std::string& host, int port) {
  // Any colon marks an IPv6 literal: ::1 with port 3389 gives CONNECT [::1]:3389 HTTP/1.0.
  const bool v6 = host.find(':') != std::string::npos;
  std::string request =
      "CONNECT " + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + " HTTP/1.0\r\n";
  if (!proxy.user.empty())
    request += "Proxy-Authorization: Basic " + Base64(proxy.user + ":" + proxy.password) + "\r\n";
  return request + "\r\n";
}

bool OpenProxyTunnel(int fd, const HttpProxy& proxy, const std::string& host, int port,
                     const TunnelSettings& settings, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + settings.connect_timeout;
  if (!SendAll(fd, BuildConnectRequest(proxy, host, port), deadline)) {
    *error = "the HTTP proxy did not take the request";
    return false;
  }
  std::string status;
  std::string line;
  for (int lines = 0;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
      *error = "the HTTP proxy did not answer in time";
      return false;
    }
    char c;
    if (recv(fd, &c, 1, 0) != 1) {
      *error = "the HTTP proxy closed the connection";
      return false;
    }
    if (c != '\n') {
      if (line.size() >= settings.proxy_max_line) {
        *error = "the HTTP proxy's answer has an overlong line";
        return false;
      }
      line.push_back(c);
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The empty line ends the headers; an empty line before any status line leaves status empty.
    if (line.empty()) break;
    if (++lines > settings.proxy_max_lines) {
      *error = "the HTTP proxy's answer has too many lines";
      return false;
    }
    // Only the first line starting with HTTP/ is taken as the status.
    if (status.empty() && line.rfind("HTTP/", 0) == 0) status = line;
    line.clear();
  }
  // Index 9 is the first digit of the status code: HTTP/1.1 200 OK passes, while HTTP/1.1 407
  // Proxy Authentication Required is refused.
  if (status.size() > 11 && status[9] == '2') return true;
  *error = "the HTTP proxy refused the tunnel: " + (status.empty() ? "no status" : status);
  return false;
}

}  // namespace kavu::client
