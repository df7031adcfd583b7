#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/machine/machine.h"

namespace kavu::platform {

// The messages between a session's programs and the terminal server on the session's channel
// socket (AF_UNIX, SOCK_SEQPACKET). Each datagram is one message: a type byte, then its body.
// One connection carries one channel handle.
//   program -> server: kOpen (the channel's name), kData (one channel message)
//   server -> program: kOpenReply and kWriteReply (a ChannelStatus byte), kData (one message
//                      from the client)
// Every kOpen and kData of a program gets its reply in order; a program has at most one
// message in flight, so a slow client makes the writers wait instead of the server's memory
// grow.
enum class ChannelMessageType : uint8_t {
  kOpen = 1,
  kOpenReply = 2,
  kData = 3,
  kWriteReply = 4,
};

enum class ChannelStatus : uint8_t {
  kOk = 0,
  kNotJoined = 1,     // the client did not join a channel of that name
  kDisconnected = 2,  // no client is connected to the session
  kNotOpen = 3,       // data before a successful open, or a second open
  kTooLarge = 4,
  kBadRequest = 5,
  kTimeout = 6,  // no message within the time allowed (reads only)
};

// The largest channel message, in bytes (the socket's datagrams must hold it whole).
inline constexpr size_t kMaxChannelMessage = 128 * 1024;
// Static channel names are at most 7 ASCII characters.
inline constexpr size_t kMaxChannelName = 7;

// One message: kOpen's body is the channel's name, kData's the channel message, a reply's the
// status byte.
struct ChannelMessage {
  ChannelMessageType type;
  std::string body;

  // The status a kOpenReply or kWriteReply carries (decoded replies hold one of the protocol's).
  ChannelStatus status() const { return static_cast<ChannelStatus>(static_cast<uint8_t>(body[0])); }
  friend bool operator==(const ChannelMessage&, const ChannelMessage&) = default;
};

std::string EncodeChannelMessage(ChannelMessageType type, std::string_view body);
// A kOpenReply or kWriteReply.
std::string EncodeChannelReply(ChannelMessageType type, ChannelStatus status);
// nullopt for a datagram that is not a message of the protocol: an unknown type, an invalid
// name, a reply whose body is not one known status, data past kMaxChannelMessage.
std::optional<ChannelMessage> DecodeChannelMessage(std::string_view datagram);

// The name is 1 to 7 printable ASCII characters, no blank.
bool ValidChannelName(std::string_view name);

// Where the terminal server serves session `id`'s channels: in a folder of the session's user
// (mode 0700), where only they and the machine's administrator reach it.
std::filesystem::path ChannelSocketPath(const Machine& machine, uint32_t id);

}  // namespace kavu::platform
