#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kavu::platform {

// A SOCK_SEQPACKET connection to the AF_UNIX socket at `path`, for the session calls that
// speak to the terminal server. Its descriptor, or -1 with `refused` true when nothing serves
// there (or its queue stays full until `until`, when given) and false when no socket could be
// made at all (a path too long for one).
int ConnectSeqPacket(const std::filesystem::path& path, bool* refused,
                     std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

// A non-blocking SOCK_SEQPACKET listener at `path`, for the terminal server's sockets: its
// folder is made and a socket left there by an earlier run replaced; `mode`, when given, is set
// before anyone can connect. -1 with `error` said when it cannot serve there.
int ListenSeqPacket(const std::filesystem::path& path, std::optional<mode_t> mode,
                    std::string* error);

// Reads the next datagram whole into `datagram`, which is sized to it (its storage kept from
// one read to the next). A datagram longer than `limit` is cut to `limit` bytes, the rest
// thrown away. False when the peer has gone or the read fails (errno says which, 0 for gone).
bool ReceiveDatagram(int fd, std::string* datagram, size_t limit = SIZE_MAX);

}  // namespace kavu::platform
