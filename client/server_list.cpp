/*
 * Keeps the client's comma-separated server list. It reads the machine (HKLM) and user (HKCU)
 * values under the client key, splits them into host names, and rebuilds the user's list from two
 * files a farm server returns. Lists are handled as text in which every entry ends in ','.
 * TakeEntry peels entries off the front. Refused and empty entries keep their comma, so positions
 * line up when MergeServerLists pairs primary and alternate entries by place. Rebuild_Server_List
 * drops the empty places only after that merge.
 */
#include "client/server_list.h"

#include <algorithm>
#include <cctype>

#include "platform/base/text.h"

namespace kavu::client {

namespace {

using platform::Hive;
using platform::kClientKey;

// A missing value reads as empty. A non-empty value gets a trailing ',' so lists can be joined by
// plain concatenation: "TS1,TS2" becomes "TS1,TS2,".
std::string ReadList(platform::Registry& registry, Hive hive) {
  std::string list =
      platform::ReadRegString(registry, hive, kClientKey, kServerListValue).value_or("");
  if (!list.empty() && !list.ends_with(',')) list += ',';
  return list;
}

// The text before the first ",", and what follows it.
std::string TakeEntry(std::string* list) {
  // With no comma, the whole rest is the entry and the list empties. From "A,B," it returns "A"
  // and leaves "B,"; from "C" it returns "C" and leaves "".
  size_t comma = list->find(',');
  std::string entry = list->substr(0, comma);
  list->erase(0, comma == std::string::npos ? list->size() : comma + 1);
  return entry;
}

// Farm files separate lines with farm::kFileLineSeparator; turning each one into ',' makes the
// whole file one comma list.
void EscToComma(std::string* text) {
  std::replace(text->begin(), text->end(), farm::kFileLineSeparator, ',');
}

}  // namespace

// Walks the entries between commas without copying the input. The result keeps exactly the input's
// commas, so "TS1,b d,TS3" becomes "TS1,,TS3" and the refused name's place is still there.
std::string RefuseBadServerNames(std::string_view list, std::string_view file,
                                 const ClientLog* log) {
  std::string checked;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string_view entry =
        list.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (!entry.empty() && !IsServerName(entry)) {
      if (log != nullptr) {
        // The logged name is cut to 80 characters and every control or non-ASCII byte is shown as
        // '?', so a file's content cannot put line breaks or overlong text into the log.
        std::string shown(entry.substr(0, 80));
        for (char& c : shown) {
          if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            c = '?';
        }
        log->AddToLog("Refused server name in " + std::string(file) + ": " + shown);
      }
      entry = {};
    }
    checked += entry;
    if (comma == std::string_view::npos) return checked;
    checked += ',';
    start = comma + 1;
  }
}

bool IsServerName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The user's list is appended unless it is empty, a lone ',' or the same text as the machine's.
// Entries repeated inside the two lists are not removed. Machine "TS1," and user "TS2," give
// "TS1,TS2,".
std::string ReadServerListText(platform::Registry& registry) {
  std::string machine = ReadList(registry, Hive::kLocalMachine);
  std::string user = ReadList(registry, Hive::kCurrentUser);
  if (!user.empty() && user != "," && user != machine) machine += user;
  return machine;
}

std::vector<std::string> Build_server_list(platform::Registry& registry) {
  std::string text = ReadServerListText(registry);
  std::vector<std::string> servers;
  // Stops once the text is empty, so the final ',' adds no empty entry: "TS1:3389,,TS2," gives
  // {"TS1", "", "TS2"}.
  while (!text.empty()) {
    std::string entry = TakeEntry(&text);
    servers.push_back(entry.substr(0, entry.find(':')));
  }
  return servers;
}

std::string MergeServerLists(std::string primary, std::string alternate) {
  // An empty alternate list returns the primary exactly as given, without an added ','.
  if (alternate.empty()) return primary;
  if (!primary.ends_with(',')) primary += ',';
  if (!alternate.ends_with(',')) alternate += ',';
  std::string merged;
  // The loop ends when the primary runs out, so alternates beyond the primary's length are
  // dropped.
  while (!primary.empty() && !alternate.empty()) {
    std::string p = TakeEntry(&primary);
    std::string a = TakeEntry(&alternate);
    // An alternate list that runs out goes on with the primary's own names.
    if (alternate.empty()) alternate = primary;
    // Trace with primary "A,B,C," and alternate "X,,". X replaces A. The empty alternate keeps B
    // and empties the alternate list, which then becomes the primary's rest "C,", so C pairs with
    // itself. The result is "X,B,C,".
    merged += (a.empty() ? p : a) + ",";
  }
  return merged;
}

bool Rebuild_Server_List(FarmCommandClient& client, platform::Registry& registry,
                         const ClientLog& log, std::string_view server) {
  log.AddToLog("Rebuild_Server_List from server " + std::string(server));
  // The server list file is required: an empty or failure reply stops here, before the alternates
  // are asked for or anything is written.
  const std::string servers_request = farm::GetFileRequest(kServerListFile);
  std::string servers = client.SendRequest(server, servers_request);
  log.AddToLog(servers_request + " result = " + servers);
  if (servers.empty() || farm::IsFailureReply(servers)) return false;
  const std::string alternates_request = farm::GetFileRequest(kAlternateServersFile);
  std::string alternates = client.SendRequest(server, alternates_request);
  log.AddToLog(alternates_request + " result = " + alternates);
  // An error text is no list of alternate names.
  if (farm::IsFailureReply(alternates)) alternates.clear();
  EscToComma(&servers);
  EscToComma(&alternates);
  servers = RefuseBadServerNames(servers, kServerListFile, &log);
  alternates = RefuseBadServerNames(alternates, kAlternateServersFile, &log);
  // Both lists need a trailing ',' before the merge. An empty alternate reply becomes ",", so
  // MergeServerLists goes through its pairing loop and falls back to the primary's own names.
  if (!servers.ends_with(',')) servers += ',';
  if (!alternates.ends_with(',')) alternates += ',';
  // The places of refused names are kept for the merge, then dropped.
  std::string merged;
  // Example: servers "TS1,b d,TS3," are refused to "TS1,,TS3,". With alternates "X," the merge
  // gives "X,,TS3,", and this loop keeps "X,TS3,".
  for (std::string rest = MergeServerLists(servers, alternates); !rest.empty();) {
    std::string entry = TakeEntry(&rest);
    if (!entry.empty()) merged += entry + ",";
  }
  log.AddToLog("Updated list is " + merged);
  if (merged.empty()) return false;
  // Only the user's list is written. The machine's list stays as it is and is still read first by
  // ReadServerListText.
  platform::RegResult written =
      platform::WriteRegString(registry, Hive::kCurrentUser, kClientKey, kServerListValue, merged);
  if (written != platform::kErrorSuccess) {
    log.AddToLog("Cannot write the user's server list, error " + std::to_string(written));
    return false;
  }
  return true;
}

}  // namespace kavu::client
