/*
 * Times a TCP connect to the configured port: kReply with the elapsed microseconds when the
 * connector gives a stream, otherwise kNoReply.
 */
#include "platform/net/tcp_probe_pinger.h"

namespace kavu::platform {

PingResult TcpProbePinger::Ping(const std::string& host, std::chrono::milliseconds timeout) {
  auto start = std::chrono::steady_clock::now();
  std::optional<TcpStream> stream = connector_.Connect(host, port_, timeout);
  if (!stream) return {PingStatus::kNoReply, {}};
  return {PingStatus::kReply, std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - start)};
}

}  // namespace kavu::platform
