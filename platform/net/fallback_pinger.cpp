/*
 * Chains two pingers so that only a kCannotSend answer from the first passes the same host and
 * timeout to the second. It also builds the system pinger, which owns an ICMP pinger, a TCP
 * connector, a TCP probe over that connector, and the fallback that joins the ICMP pinger and the
 * probe. The fallback holds references to its two pingers and keeps no state of its own.
 */
#include "platform/net/fallback_pinger.h"

#include "platform/net/icmp_pinger.h"
#include "platform/net/tcp_connector.h"
#include "platform/net/tcp_probe_pinger.h"

namespace kavu::platform {

PingResult FallbackPinger::Ping(const std::string& host, std::chrono::milliseconds timeout) {
  PingResult result = first_.Ping(host, timeout);
  // kNoReply and kReply are passed back as they are, so a host that sends no echo reply is not
  // probed again over TCP.
  if (result.status != PingStatus::kCannotSend) return result;
  return second_.Ping(host, timeout);
}

namespace {

// Owns the parts of the system pinger.
class SystemPinger final : public Pinger {
 public:
  SystemPinger(const Resolver& resolver, const std::string& local_address)
      : icmp_(resolver),
        connector_(resolver, local_address),
        probe_(connector_),
        fallback_(icmp_, probe_) {}
  PingResult Ping(const std::string& host, std::chrono::milliseconds timeout) override {
    return fallback_.Ping(host, timeout);
  }

 private:
  // Members are built in declaration order, so icmp_, connector_ and probe_ already exist when
  // fallback_ takes references to icmp_ and probe_; reordering these fields would hand it objects
  // not yet built.
  IcmpPinger icmp_;
  SystemTcpConnector connector_;
  TcpProbePinger probe_;
  FallbackPinger fallback_;
};

}  // namespace

std::unique_ptr<Pinger> MakeSystemPinger(const Resolver& resolver,
                                         const std::string& local_address) {
  return std::make_unique<SystemPinger>(resolver, local_address);
}

}  // namespace kavu::platform
