/*
 * Adapts a platform TCP stream to the FarmStream interface and reads one delimited reply from any
 * FarmStream under a byte bound, a time budget, an absolute deadline and an optional stop check.
 * ExchangeFarmLine sends a line and, only when every byte went out, hands the same stream to
 * ReadFarmReply. The reply loop alternates bounded receives with checks of the stop callback and
 * the deadline, so neither a silent peer nor a slow trickle of bytes can hold it past `latest`.
 */
#include "shared/farm_transport.h"

#include <algorithm>

namespace kavu {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class TcpFarmStream final : public FarmStream {
 public:
  TcpFarmStream(platform::TcpStream stream, milliseconds send_timeout)
      : stream_(std::move(stream)), send_timeout_(send_timeout) {}

  long Send(std::string_view data) override {
    platform::IoResult result = stream_.WriteAll(data, send_timeout_);
    // A write that failed after some bytes went out still reports that partial count;
    // ExchangeFarmLine then sees a count short of the line and returns the default kNotSent reply.
    if (!result.ok() && result.bytes == 0) return -1;
    return static_cast<long>(result.bytes);
  }

  long Receive(char* buffer, size_t size, milliseconds timeout) override {
    platform::IoResult result = stream_.ReadSome(buffer, size, timeout);
    switch (result.status) {
      case platform::IoStatus::kOk:
        return static_cast<long>(result.bytes);
      case platform::IoStatus::kClosed:
        return 0;
      case platform::IoStatus::kTimeout:
        return kTimedOut;
      default:
        return -1;
    }
  }

 private:
  platform::TcpStream stream_;
  milliseconds send_timeout_;
};

}  // namespace

std::unique_ptr<FarmStream> MakeTcpFarmStream(platform::TcpStream stream,
                                              milliseconds send_timeout) {
  return std::make_unique<TcpFarmStream>(std::move(stream), send_timeout);
}

FarmReply ReadFarmReply(FarmStream& stream, const ReplyRule& rule, milliseconds budget,
                        Clock::time_point latest, const std::function<bool()>& stopped) {
  // Short enough that a stop is seen at once.
  constexpr milliseconds kStopSlice{100};
  FarmReply reply;
  Clock::time_point now = Clock::now();
  // Whichever limit comes first wins: a budget of 30 s with `latest` 10 s away gives a 10 s
  // deadline.
  const Clock::time_point deadline = std::min(latest, now + budget);
  char buffer[16384];
  while (true) {
    if (stopped && stopped()) {
      reply.end = ReplyEnd::kStopped;
      return reply;
    }
    if (now >= deadline) {
      reply.end = ReplyEnd::kDeadline;
      return reply;
    }
    milliseconds wait = std::chrono::ceil<milliseconds>(deadline - now);
    // With a stop check the wait is cut to 100 ms slices; a timed-out slice loops back to the stop
    // and deadline checks.
    if (stopped) wait = std::min(wait, kStopSlice);
    size_t room = sizeof buffer;
    // One byte past the bound tells a reply of exactly the bound from a longer one.
    if (rule.max_bytes != 0) room = std::min(room, rule.max_bytes - reply.text.size() + 1);
    const long n = stream.Receive(buffer, room, wait);
    now = Clock::now();
    if (n == FarmStream::kTimedOut) continue;
    if (n <= 0) {
      reply.end = n == 0 ? ReplyEnd::kClosed : ReplyEnd::kFailed;
      return reply;
    }
    const std::string_view got(buffer, static_cast<size_t>(n));
    // Only the first end byte counts; whatever follows it in this chunk is dropped.
    const size_t end = got.find_first_of(rule.ends);
    const std::string_view body = got.substr(0, end);
    // With max_bytes 32 and 32 bytes already held, room is 1: an end byte then gives an empty body
    // and kEnded, while any other byte makes 33 and kOverBound with nothing more appended.
    if (rule.max_bytes != 0 && reply.text.size() + body.size() > rule.max_bytes) {
      reply.text.append(body.substr(0, rule.max_bytes - reply.text.size()));
      reply.end = ReplyEnd::kOverBound;
      return reply;
    }
    reply.text.append(body);
    if (end != std::string_view::npos) {
      reply.end = ReplyEnd::kEnded;
      return reply;
    }
  }
}

FarmReply ExchangeFarmLine(FarmStream& stream, std::string_view line, const ReplyRule& rule,
                           milliseconds budget, Clock::time_point latest,
                           const std::function<bool()>& stopped) {
  if (stream.Send(line) != static_cast<long>(line.size())) return FarmReply{};
  return ReadFarmReply(stream, rule, budget, latest, stopped);
}

}  // namespace kavu
