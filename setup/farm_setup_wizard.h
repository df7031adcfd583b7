#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "shared/peer_command_client.h"

namespace kavu::setup {

enum class MessageKind { kWarning, kInformation, kError };

struct WizardParts {
  const platform::Machine* machine = nullptr;
  platform::Registry* registry = nullptr;
  PeerCommandClient* client = nullptr;
  // A message box with an OK button.
  std::function<void(MessageKind kind, const std::string& text)> show;
  // Unix seconds, for the signed join.
  std::function<int64_t()> unix_now;
  // Started as "brivel /JOIN" (the console's "Add to farm"): the join is offered on a server
  // whose store exists already.
  bool join_argument = false;
};

// The farm set-up wizard: prepares a new server and joins it to a farm or makes it a farm of
// its own, without a display.
class FarmSetupWizard {
 public:
  enum class Outcome { kStay, kFinished };

  // Whether the program shows its window at all: only on a server without a store, or when it
  // was asked to join.
  static bool ShouldRun(const platform::Machine& machine, bool join_argument);

  explicit FarmSetupWizard(WizardParts parts);

  // When the window is created: makes the store when it is missing and, on Windows XP, opens
  // the computer to remote desktop connections. False when the store could not be made.
  bool Create();

  void SetJoin(bool join) { join_ = join; }
  bool join() const { return join_; }
  // The server name field (and the farm key field) take input only in join mode.
  bool name_enabled() const { return join_; }
  void SetServerName(std::string name) { server_name_ = std::move(name); }
  void SetFarmKeyText(std::string text) { farm_key_text_ = std::move(text); }

  // "&Next". `confirm_firewall` shows the firewall dialog modally; it returns once its box was
  // ticked and "&Ok" pressed. kFinished ends the program.
  Outcome Next(const std::function<void()>& confirm_firewall);

  std::string OwnName() const;

 private:
  Outcome JoinFarm(const std::string& key);
  Outcome StandAlone();
  void EnableRemoteDesktopAccess();
  std::string StorePath() const { return parts_.machine->StorePath().string(); }

  WizardParts parts_;
  bool join_ = false;
  std::string server_name_;
  std::string farm_key_text_;
};

// The wizard's limits on the farm server's replies.
inline constexpr size_t kMaxConfigListReply = 1 << 20;
inline constexpr size_t kMaxJoinReply = 64;

}  // namespace kavu::setup
