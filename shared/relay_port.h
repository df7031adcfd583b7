#pragma once

#include <string_view>

namespace kavu {

// The LocalParams value of the port the relay service takes TLS connections on, and the port
// that every reader of it (the relay, the best-server answer, the console) takes when the value
// is missing, so that a client is sent where the relay listens.
inline constexpr std::string_view kSslPortValue = "SSL_Port";
inline constexpr std::string_view kDefaultSslPort = "13389";

}  // namespace kavu
