#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/config_version.h"
#include "shared/farm_protocol.h"
#include "shared/peer_command_client.h"

namespace kavu::sync {

// The largest GETCONF or GETFILE reply a pass takes from a peer.
inline constexpr size_t kMaxSyncReplyBytes = 8 * 1024 * 1024;

// The configuration synchronisation service's work: on every 30th timer event it asks the
// other servers of BRAX_SVR.TXT for their configuration version and pulls the whole file set
// from each one whose version is above the highest seen so far.
//
// A pull takes every listed file from the peer first and changes the local store only when all
// of them came whole, then applies the deletes and writes, SL_FLAG.CNF last, in one store
// transaction: a pull that breaks off, or a crash while it is applied, leaves the old
// configuration and its version, and the next pass tries again. A local store that cannot be
// read ends the pass with nothing changed. A stop seen by the client's stop check ends a pass at
// once.
class TConfigSync {
 public:
  using LogSink = std::function<void(std::string_view)>;

  // `program_folder` is the text put before "sl_flag.cnf" when the counter file is missing.
  TConfigSync(PeerCommandClient& client, std::string store_path, std::string program_folder,
              LogSink log);

  // Sets the own server name (upper-cased) before the first timer event.
  void ServiceStart(std::string_view machine_name);

  // One timer event; every 30th (the first included) makes a pass.
  void Timer2Timer();
  void Pass();
  // Pulls the configuration of one peer; true when every listed file was stored.
  bool UpdateFrom(const std::string& server);

  static constexpr int kTicksPerPass = 30;
  int tick_counter() const { return tick_counter_; }
  const std::string& own_name() const { return own_name_; }

 private:
  void Log(const std::string& text) const;
  // The local version: line 0 of sl_flag.cnf, 0 when missing or not a number; nullopt when
  // the store cannot be read.
  std::optional<ConfigVersion> ReadOwnVersion();

  PeerCommandClient& client_;
  std::string store_path_;
  std::string program_folder_;
  LogSink log_;
  std::string own_name_;
  int tick_counter_ = kTicksPerPass - 1;
};

// The lines of a GETFILE reply: a piece before every ESC, and the text after the last ESC
// when it is not empty.
using farm::SplitFileReply;

// The names of a GETCONF reply that a pull takes: valid store names that are APPS.VLX or fit
// one of the configuration masks, each once (compared without case), in the order listed.
std::vector<std::string> AcceptedConfigNames(std::string_view upper_list);

// The masks of the configuration files that a pull deletes when the peer does not list them.
inline constexpr std::string_view kConfigMasks[] = {"*.LDI", "*.SIF", "*.CNF",
                                                    "*.TXT", "*.XTN", "*.SCD"};

}  // namespace kavu::sync
