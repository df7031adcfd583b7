#pragma once

#include <filesystem>
#include <string>

namespace kavu::platform {

// A SOCK_SEQPACKET connection to the AF_UNIX socket at `path`, for the session calls that
// speak to the terminal server. Its descriptor, or -1 with `refused` true when nothing serves
// there and false when no socket could be made at all (a path too long for one).
int ConnectSeqPacket(const std::filesystem::path& path, bool* refused);

// Reads the next datagram whole into `datagram`, which is sized to it (its storage kept from
// one read to the next). False when the peer has gone or the read fails.
bool ReceiveDatagram(int fd, std::string* datagram);

}  // namespace kavu::platform
