/*
 * Asks one host for the farm's server list file and alternate servers file, filters and merges
 * them, and writes the result as the machine's server list under the local-machine client key.
 * InitialHost reads that same value back to prefill the host box.
 */
#include "client/find_host.h"

#include <algorithm>

#include "client/server_list.h"
#include "platform/base/text.h"

namespace kavu::client {

namespace {

using platform::Hive;

// ESC to ",", upper case, one trailing "," removed.
std::string Normalize(std::string text) {
  // With the separator between and after two names, "srv1" and "Srv2" become "SRV1,SRV2".
  std::replace(text.begin(), text.end(), farm::kFileLineSeparator, ',');
  text = platform::ToUpperAscii(text);
  if (text.ends_with(',')) text.pop_back();
  return text;
}

// An empty reply counts as a failure, as does one the farm marks as failing.
bool IsFailure(const std::string& reply) { return reply.empty() || farm::IsFailureReply(reply); }

}  // namespace

std::string FindHost::InitialHost() const {
  std::string list = platform::ReadRegString(registry_, Hive::kLocalMachine, platform::kClientKey,
                                             kServerListValue)
                         .value_or("");
  // "srv1:8080,srv2" gives "srv1"; a missing value gives an empty host.
  list = list.substr(0, list.find(','));
  return list.substr(0, list.find(':'));
}

FindHost::Result FindHost::Check(std::string_view entered) {
  Result result{Outcome::kEmpty, std::string(entered), "", ""};
  if (entered.empty()) {
    result.message = kEmptyWarning;
    return result;
  }
  // Only the text before the first comma is asked. It is what the box shows if the host turns out
  // not to be a server.
  std::string host(entered.substr(0, entered.find(',')));
  result.shown = host;
  std::string servers = client_.SendRequest(host, farm::GetFileRequest(kServerListFile));
  if (IsFailure(servers)) {
    result.outcome = Outcome::kNotAServer;
    result.message = kNotAServerWarning;
    return result;
  }
  std::string alternates = client_.SendRequest(host, farm::GetFileRequest(kAlternateServersFile));
  // Without an alternates file, the main list is merged with itself.
  if (IsFailure(alternates)) alternates = servers;
  // The box shows the host's raw reply, before it is normalized or filtered.
  result.shown = servers;
  // What the farm's files hold goes into the machine's list: only server names.
  servers = RefuseBadServerNames(Normalize(servers), kServerListFile, nullptr);
  alternates = RefuseBadServerNames(Normalize(alternates), kAlternateServersFile, nullptr);
  // Both lists get a trailing comma for merging. If the merge is empty, the filtered main list is
  // written, even when that is empty too.
  std::string merged =
      alternates.empty() ? servers : MergeServerLists(servers + ",", alternates + ",");
  result.list = merged.empty() ? servers : merged;
  platform::RegResult written = platform::WriteRegString(
      registry_, Hive::kLocalMachine, platform::kClientKey, kServerListValue, result.list);
  if (written != platform::kErrorSuccess) {
    result.outcome = Outcome::kSaveFailed;
    result.message =
        "The server list could not be saved (registry error " + std::to_string(written) + ").";
    return result;
  }
  result.outcome = Outcome::kSaved;
  result.message = kDone;
  return result;
}

}  // namespace kavu::client
