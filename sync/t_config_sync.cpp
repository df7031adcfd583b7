/*
 * Does the work of the configuration sync service. Timer2Timer counts timer events and runs Pass
 * on every kTicksPerPass-th one. Pass reads the local version from SL_FLAG.CNF, walks BRAX_SVR.TXT
 * without this server, asks each peer that answers a ping for its counter file, and calls
 * UpdateFrom whenever a peer's version beats the highest seen so far. UpdateFrom takes the peer's
 * GETCONF list, fetches every accepted file into memory, and only then changes the store in one
 * EditContainer call. ServiceStart must set the own name before the first pass; every log line
 * goes through Log.
 */
#include "sync/t_config_sync.h"

#include <algorithm>
#include <exception>

#include "platform/base/text.h"
#include "shared/db_file_container.h"
#include "shared/farm_files.h"

namespace kavu::sync {

namespace {

using platform::EqualsNoCase;
using platform::ToUpperAscii;

// A case-insensitive membership test. It is used both to drop duplicate names from a list and to
// decide which local files survive a pull.
bool ContainsNoCase(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return EqualsNoCase(n, name); });
}

}  // namespace

// The result keeps the order of first appearance. For example, ",SL_A.SIF,SL_A.SIF,EVIL.EXE"
// yields just SL_A.SIF: the second copy is a duplicate, and EVIL.EXE is neither APPS.VLX nor
// matched by any mask.
std::vector<std::string> AcceptedConfigNames(std::string_view upper_list) {
  std::vector<std::string> names;
  for (const std::string& name : platform::Split(upper_list, farm::kConfigListSeparator)) {
    if (!IsValidContainerFileName(name)) continue;
    bool config =
        EqualsNoCase(name, kAppsFile) ||
        std::any_of(std::begin(kConfigMasks), std::end(kConfigMasks),
                    [&](std::string_view mask) { return ContainerNameMatches(name, mask); });
    // A duplicate keeps the spelling it had when first seen; later copies compare equal without
    // case and are skipped.
    if (config && !ContainsNoCase(names, name)) names.push_back(name);
  }
  return names;
}

TConfigSync::TConfigSync(PeerCommandClient& client, std::string store_path,
                         std::string program_folder, LogSink log)
    : client_(client),
      store_path_(std::move(store_path)),
      program_folder_(std::move(program_folder)),
      log_(std::move(log)) {}

// Any exception thrown by the sink is swallowed, so a failing log can never break off a timer
// event or a pull half-way.
void TConfigSync::Log(const std::string& text) const {
  if (!log_) return;
  try {
    log_(text);
  } catch (...) {
  }
}

// The name is stored upper-cased, and it shows that way in the "REMOVE THIS SERVER" line of every
// pass.
void TConfigSync::ServiceStart(std::string_view machine_name) {
  own_name_ = ToUpperAscii(machine_name);
}

void TConfigSync::Timer2Timer() {
  Log("Enter TIMER2");
  // The counter starts at kTicksPerPass - 1, so event 1 reaches 30 and makes a pass. After that,
  // 29 events pass nothing and the next one makes a pass: passes come on events 1, 31, 61 and so
  // on.
  ++tick_counter_;
  if (tick_counter_ >= kTicksPerPass) {
    // The counter is reset before Pass runs, so an exception thrown from the pass still leaves the
    // count right for the next cycle.
    tick_counter_ = 0;
    try {
      Pass();
    } catch (const std::exception&) {
      // No failure stops the timer; the next pass comes as usual.
    }
  }
  Log("Exit TIMER2");
}

std::optional<ConfigVersion> TConfigSync::ReadOwnVersion() {
  ConfigVersion version = 0;
  std::vector<std::string> lines;
  // Three outcomes are possible: kOk, a store failure, or some other status. The code below treats
  // that last case as a missing file.
  StoreStatus exists = ReadContainerFile(store_path_, kConfigVersionFile, &lines);
  if (exists == StoreStatus::kOk) Log("Load sl_flag.cnf");
  // A store that cannot be read returns nullopt instead of 0. With 0, any peer at version 1 or
  // more would overwrite this server's configuration.
  if (IsStoreFailure(exists)) {
    Log("Cannot read sl_flag.cnf - " + std::string(StoreStatusText(exists)) + " - pass ends");
    return std::nullopt;
  }
  if (exists == StoreStatus::kOk) {
    Log("ci[0] := " + (lines.empty() ? std::string() : lines[0]));
    // An empty file gives 0, and so does a first line that does not parse as a version.
    if (!lines.empty()) version = ParseConfigVersion(lines[0]).value_or(0);
  } else {
    Log("Cannot locate " + program_folder_ + "sl_flag.cnf");
  }
  Log("MY_VER = " + FormatConfigVersion(version));
  return version;
}

void TConfigSync::Pass() {
  std::optional<ConfigVersion> own_version = ReadOwnVersion();
  if (!own_version) return;
  ConfigVersion version = *own_version;
  std::vector<std::string> peers;
  StoreStatus listed = ReadContainerFile(store_path_, kServerListFile, &peers);
  if (IsStoreFailure(listed)) {
    Log("Cannot read brax_svr.txt - " + std::string(StoreStatusText(listed)) + " - pass ends");
    return;
  }
  // If the store is readable but has no server list, the pass ends quietly, since there is nobody
  // to ask.
  if (listed != StoreStatus::kOk) return;
  Log("Load brax_svr.txt");

  // This is the index of this server in the list before removal, logged as -1 when it is absent.
  // With TS1,TS2,TS3 and own name TS1, the log shows c=0.
  std::optional<size_t> own = FindOwnServer(peers, own_name_);
  Log("REMOVE THIS SERVER FROM THE LIST (" + own_name_ +
      ") c=" + (own ? std::to_string(*own) : std::string("-1")));
  // Every entry naming this server is removed, not only the one found above.
  std::erase_if(peers, [&](const std::string& p) { return IsOwnServerName(p, own_name_); });

  for (const std::string& peer : peers) {
    // The stop is checked before each peer is asked. A stop raised while one peer is being asked
    // therefore ends the pass before the next peer.
    if (client_.Stopped()) {
      Log("Stopped - pass ends");
      return;
    }
    Log("LOOP ITERATION FOR " + peer);
    // A non-zero ping result skips the peer without sending it any command.
    if (client_.PingServer(peer) != 0) {
      Log("Failed to PING to " + peer);
    } else {
      const std::string request = farm::GetFileRequest(kConfigVersionFile);
      Log("PING OK, SEND " + request + " to " + peer);
      PeerReply reply = client_.SendCommand(peer, kFarmCommandPort, request);
      Log("RESULT = " + reply.text);
      // A reply that did not end with its NUL may be cut short: it counts as no answer.
      if (reply.complete && !reply.text.empty() && !farm::IsFailureReply(reply.text)) {
        // Only the first line counts. The reply "4", ESC, "9" is read as version 4.
        std::string first = reply.text.substr(0, reply.text.find(farm::kFileLineSeparator));
        if (auto peer_version = ParseConfigVersion(first);
            peer_version && *peer_version > version) {
          // The bar is raised before the pull, whatever UpdateFrom returns. With local 5 and peers
          // at 3, 7 and 7, only the first 7 is pulled.
          version = *peer_version;
          UpdateFrom(peer);
        }
      }
    }
    Log("END LOOP ITERATION FOR " + peer);
  }
}

// Returns false and leaves the store untouched in each of these cases: GETCONF is cut short, empty
// or a failure text; it lists too many names; a file fetch is incomplete; or a stop is seen.
bool TConfigSync::UpdateFrom(const std::string& server) {
  Log("Update_from " + server + " called.");
  PeerReply conf = client_.SendCommand(server, kFarmCommandPort, farm::GetConfRequest());
  // The list is upper-cased here, so "sl_a.sif" is fetched and stored as SL_A.SIF.
  std::string list = ToUpperAscii(conf.text);
  Log("GETCONF returned = " + list);
  if (!conf.complete || list.empty() || farm::IsFailureReply(list)) return false;

  std::vector<std::string> names = AcceptedConfigNames(list);
  // More files than a store holds can never all be stored: nothing is fetched, which also
  // bounds what a pull keeps in memory.
  if (names.size() > kMaxContainerFiles) {
    Log("GETCONF lists more files than a store holds - nothing changed");
    Log("Update_from exists");
    return false;
  }
  // The counter goes last, so that it is stored only after every other file.
  auto flag = std::find_if(names.begin(), names.end(), [](const std::string& n) {
    return EqualsNoCase(n, kConfigVersionFile);
  });
  // rotate moves the counter to the end and keeps the order of the rest: [SL_FLAG.CNF, APPS.VLX,
  // SL_A.SIF] becomes [APPS.VLX, SL_A.SIF, SL_FLAG.CNF].
  if (flag != names.end()) std::rotate(flag, flag + 1, names.end());

  // The trailing comma is added only for the log line that follows; the names were already taken.
  // list is known to be non-empty here.
  if (list.back() != ',') list += ',';
  Log("Now update the files defined in the returned filelist - " + list);

  // Everything is fetched before anything local changes.
  std::vector<std::string> replies;
  // replies[i] stays paired with names[i] for the Replace loop inside the edit.
  for (const std::string& name : names) {
    Log("GetFile " + name);
    PeerReply file = client_.SendCommand(server, kFarmCommandPort, farm::GetFileRequest(name));
    // Stopped is checked after each fetch, so a stop throws away everything fetched so far.
    if (!file.complete || client_.Stopped()) {
      Log("GetFile " + name + " failed - nothing changed");
      Log("Update_from exists");
      return false;
    }
    replies.push_back(std::move(file.text));
  }

  // The deletes and writes of one pull are one transaction.
  StoreStatus applied = EditContainer(store_path_, [&](ContainerEditor& store) {
    // Deletes run before writes. Only files matching a mask can be deleted, so APPS.VLX and files
    // like notes.dat are never removed here.
    for (std::string_view mask : kConfigMasks) {
      std::vector<std::string> local;
      // A false return from the editor ends the edit with a failure status, which is then logged
      // below.
      if (store.List(mask, &local) != StoreStatus::kOk) return false;
      for (const std::string& name : local) {
        if (!ContainsNoCase(names, name) && store.Delete(name) != StoreStatus::kOk) return false;
      }
    }
    for (size_t i = 0; i < names.size(); ++i) {
      // Files are written in names order, so SL_FLAG.CNF, when listed, is written last.
      if (store.Replace(names[i], SplitFileReply(replies[i])) != StoreStatus::kOk) return false;
    }
    return true;
  });
  if (applied != StoreStatus::kOk) {
    Log("Storing the files failed - " + std::string(StoreStatusText(applied)) +
        " - nothing changed");
  }
  Log("Update_from exists");
  return applied == StoreStatus::kOk;
}

// Failed exchanges never reach here: they come back without their NUL and end the pull, so a
// file whose first line begins with "*ERR_" is stored like any other.

}  // namespace kavu::sync
