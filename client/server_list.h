#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/client_log.h"
#include "client/farm_command_client.h"
#include "platform/registry/registry.h"
#include "shared/farm_files.h"

namespace kavu::client {

// The string value of the machine's list (HKLM) and the user's list (HKCU) under the client key.
inline constexpr std::string_view kServerListValue = "dronl_servers";

// A host name (labels of letters, digits and "-", joined by ".", at most 253 characters) or a
// dotted address: what a server list may hold from a farm's files.
bool IsServerName(std::string_view name);
// The comma list with every entry that is not a server name emptied (its place kept), each
// logged as a name refused from `file` when there is a log.
std::string RefuseBadServerNames(std::string_view list, std::string_view file,
                                 const ClientLog* log);

// The machine's list followed by the user's (when it is another), each ending in ",".
std::string ReadServerListText(platform::Registry& registry);

// The joined list taken apart at each ",", every entry cut at its first ":"; empty entries kept.
std::vector<std::string> Build_server_list(platform::Registry& registry);

// The primary list with each entry replaced by the alternate list's entry in the same place
// where that one is not empty; as many entries as the primary list, each followed by ",".
std::string MergeServerLists(std::string primary, std::string alternate);

// Asks `server` for the farm's two server files and writes their merge as the user's list.
// False, with nothing written, when the server list reply is empty or an error text, or the merge
// gives nothing.
bool Rebuild_Server_List(FarmCommandClient& client, platform::Registry& registry,
                         const ClientLog& log, std::string_view server);

}  // namespace kavu::client
