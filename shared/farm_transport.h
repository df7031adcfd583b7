#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net/tcp_stream.h"

namespace kavu {

// One connected stream of a farm exchange.
class FarmStream {
 public:
  virtual ~FarmStream() = default;
  // Bytes sent, or -1 on failure.
  virtual long Send(std::string_view data) = 0;
  // Bytes received (at most `size`), 0 when the other end closed, -1 on an error, kTimedOut when
  // nothing arrived within `timeout`.
  static constexpr long kTimedOut = -2;
  virtual long Receive(char* buffer, size_t size, std::chrono::milliseconds timeout) = 0;
};

// A farm stream over a TCP connection; a send may take `send_timeout`.
std::unique_ptr<FarmStream> MakeTcpFarmStream(platform::TcpStream stream,
                                              std::chrono::milliseconds send_timeout);

// What ends a reply: any byte of `ends`, and no more than `max_bytes` before it (0: no bound).
struct ReplyRule {
  std::string_view ends;
  size_t max_bytes = 0;
};

// How a reply read ended; only kEnded makes it whole.
enum class ReplyEnd { kEnded, kClosed, kFailed, kDeadline, kOverBound, kStopped, kNotSent };

struct FarmReply {
  std::string text;  // the bytes before the end, at most the rule's bound
  ReplyEnd end = ReplyEnd::kNotSent;
};

// Reads one reply under `rule`. It may take `budget` from the call and must end by `latest`,
// however the other end spaces its bytes; bytes that came after the end are dropped. `stopped`,
// when given, is asked between short waits and ends the read at once when it holds.
FarmReply ReadFarmReply(FarmStream& stream, const ReplyRule& rule, std::chrono::milliseconds budget,
                        std::chrono::steady_clock::time_point latest,
                        const std::function<bool()>& stopped = {});

// One exchange on a connected stream: `line` sent whole, then its reply as ReadFarmReply reads
// it; kNotSent when the line did not go out whole.
FarmReply ExchangeFarmLine(FarmStream& stream, std::string_view line, const ReplyRule& rule,
                           std::chrono::milliseconds budget,
                           std::chrono::steady_clock::time_point latest,
                           const std::function<bool()>& stopped = {});

}  // namespace kavu
