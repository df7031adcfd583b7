#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavu::loadbalancer::testing {

// A loopback address no other test of this run is likely to use, so that servers of tests
// running side by side can all listen on the farm port.
std::string UniqueLoopbackAddress();

// A client connection of the farm command protocol, closed by its destructor. Every wait is
// bounded by the limit given.
class FarmClient {
 public:
  using ms = std::chrono::milliseconds;

  FarmClient() = default;
  ~FarmClient();
  FarmClient(const FarmClient&) = delete;
  FarmClient& operator=(const FarmClient&) = delete;

  // `from` binds the client's end to that local address first (empty: the system's choice).
  bool Connect(const std::string& address, uint16_t port, ms limit = ms(3000),
               const std::string& from = "");
  bool Send(std::string_view bytes);
  // The bytes up to and including the next NUL; nullopt when the connection closes or the
  // limit passes first (the bytes read so far stay in `rest()`).
  std::optional<std::string> ReadReply(ms limit = ms(5000));
  // Waits for the server to close; true when it did within the limit. Bytes that arrive are
  // appended to `rest()`.
  bool WaitForClose(ms limit);
  void Close();
  const std::string& rest() const { return rest_; }

 private:
  int fd_ = -1;
  std::string rest_;
};

// One exchange on a new connection: the reply up to its NUL (NUL included), empty on failure.
std::string Ask(const std::string& address, uint16_t port, std::string_view request);

}  // namespace kavu::loadbalancer::testing
