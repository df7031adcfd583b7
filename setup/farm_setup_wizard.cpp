/*
 * Sets up a server without a display. Create prepares the store, and on Windows XP it also opens
 * the server to remote desktop. Each Next either joins an existing farm or makes this server a
 * farm of its own. kStay leaves the wizard open for another try, and kFinished ends it. A join
 * writes the farm key, configuration version and server list here only after the remote farm
 * server answers OK. Stand-alone keeps any readable key, makes a key only when none exists, and
 * lists this server alone. Key material is wiped from memory once used, and all messages go
 * through `parts_.show`.
 */
#include "setup/farm_setup_wizard.h"

#include <filesystem>

#include "platform/accounts/account_store.h"
#include "platform/protect/data_protection.h"
#include "shared/db_file_container.h"
#include "shared/farm_files.h"
#include "shared/farm_key.h"
#include "shared/farm_protocol.h"
#include "shared/mycrypt.h"

namespace kavu::setup {
namespace {

constexpr std::string_view kTerminalServerKey =
    "SYSTEM\\CurrentControlSet\\Control\\Terminal Server";
constexpr std::string_view kRemoteDesktopUsers = "Remote Desktop Users";

// Empty or all-whitespace input gives an empty string. For example, " ab\n" has begin 1 and end 2,
// giving length 2, "ab".
std::string Trimmed(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

// exists() with an error code returns false on error, so an unreadable store path counts as
// missing and the wizard runs.
bool FarmSetupWizard::ShouldRun(const platform::Machine& machine, bool join_argument) {
  std::error_code ec;
  return join_argument || !std::filesystem::exists(machine.StorePath(), ec);
}

FarmSetupWizard::FarmSetupWizard(WizardParts parts) : parts_(std::move(parts)) {
  // Join mode starts from the command-line argument; SetJoin can change it afterwards.
  join_ = parts_.join_argument;
}

// The registry's machine name wins; the machine's own name is used only when that is empty.
std::string FarmSetupWizard::OwnName() const {
  std::string name = GetMachineName(*parts_.registry);
  return name.empty() ? parts_.machine->name() : name;
}

// The store is made only when missing, and kExists still counts as success. A failed
// create_directories surfaces only through CreateContainer's status. The remote desktop step runs
// whatever the store's outcome.
bool FarmSetupWizard::Create() {
  std::error_code ec;
  bool ok = true;
  if (!std::filesystem::exists(parts_.machine->StorePath(), ec)) {
    std::filesystem::create_directories(parts_.machine->VelmgateDirectory(), ec);
    StoreStatus created = CreateContainer(StorePath());
    ok = created == StoreStatus::kOk || created == StoreStatus::kExists;
  }
  if (parts_.machine->IsWindowsXp()) EnableRemoteDesktopAccess();
  return ok;
}

// Failures here are not reported: a server whose remote desktop stays closed is still set up.
// The group gets the users who have logged on, not everyone (guests included).
void FarmSetupWizard::EnableRemoteDesktopAccess() {
  platform::WriteRegDword(*parts_.registry, platform::Hive::kLocalMachine, kTerminalServerKey,
                          "fDenyTSConnections", 0);
  platform::AccountStore accounts(*parts_.machine);
  // The group gets authenticated users, not every account.
  accounts.AddWellKnownMember(kRemoteDesktopUsers, platform::kAuthenticatedUsers);
}

// In join mode the name and key are validated before the firewall prompt, so bad input never shows
// it. In stand-alone mode `key` stays empty and unused.
FarmSetupWizard::Outcome FarmSetupWizard::Next(const std::function<void()>& confirm_firewall) {
  std::string key;
  if (join_) {
    if (server_name_.empty()) {
      parts_.show(MessageKind::kWarning, "Please enter a valid remote Kavu server name");
      return Outcome::kStay;
    }
    // The typed key is trimmed first, so pasted text with surrounding spaces or line breaks still
    // parses.
    if (!FarmKeyFromHex(Trimmed(farm_key_text_), &key)) {
      parts_.show(MessageKind::kWarning,
                  "Please enter the farm key of the existing Kavu farm (64 hexadecimal digits, "
                  "shown in the Server Configuration window of any of its servers)");
      return Outcome::kStay;
    }
  }
  confirm_firewall();
  Outcome outcome = join_ ? JoinFarm(key) : StandAlone();
  platform::WipeString(key);
  return outcome;
}

// Steps run in this order: resolve the name, ping (any nonzero result fails), probe with a
// configuration request, then send the signed join. Each failure returns kStay with nothing
// written locally.
FarmSetupWizard::Outcome FarmSetupWizard::JoinFarm(const std::string& key) {
  const std::string& name = server_name_;
  std::string address;
  if (!parts_.client->ResolveAddress(name, &address)) {
    parts_.show(MessageKind::kWarning, "Please enter a valid remote Velmgate server name");
    return Outcome::kStay;
  }
  // Messages name the server as typed, followed by its resolved address in parentheses.
  const std::string named = name + " (" + address + ")";
  if (parts_.client->PingServer(address) != 0) {
    parts_.show(MessageKind::kInformation, "Failed to ping " + named);
    return Outcome::kStay;
  }
  PeerReply probe = parts_.client->SendCommand(address, kFarmCommandPort, farm::GetConfRequest(),
                                               kMaxConfigListReply);
  // A peer that closed without its NUL still answered; one that sent nothing did not.
  if (probe.text.find(kErrPrefix) != std::string::npos || (!probe.complete && probe.text.empty())) {
    parts_.show(MessageKind::kInformation, named + " does not appear to be Velmgate enabled");
    return Outcome::kStay;
  }

  // The farm server must take this server before anything is written here: a refused join
  // leaves this server as it was, ready for another try.
  const std::string own = OwnName();
  // The line is built from the key and the current Unix time, so it is wiped right after sending.
  std::string line = BuildAddServerLine(key, own, parts_.unix_now());
  PeerReply joined = parts_.client->SendCommand(address, kFarmCommandPort, line, kMaxJoinReply);
  platform::WipeString(line);
  // Any reply other than kOk is a refusal. An empty reply reads "no answer", and kNok gets a hint
  // about the key and address.
  if (joined.text != farm::kOk) {
    std::string why = joined.text.empty() ? "no answer" : joined.text;
    if (joined.text == farm::kNok) why = "refused: check the farm key and this server's address";
    parts_.show(MessageKind::kError, named + " did not add " + own + " to its farm (" + why + ")");
    return Outcome::kStay;
  }

  platform::Registry& registry = *parts_.registry;
  // The container is edited only if the key write succeeded. The server list then holds the farm
  // server's name as typed (not its address), and the configuration version restarts at "0".
  bool written = WriteFarmKey(registry, *parts_.machine, key) == FarmKeyResult::kOk;
  written = written && EditContainer(StorePath(), [&](ContainerEditor& editor) {
                         return editor.Replace(kConfigVersionFile, {"0"}) == StoreStatus::kOk &&
                                editor.Replace(kServerListFile, {name}) == StoreStatus::kOk;
                       }) == StoreStatus::kOk;
  if (!written) {
    parts_.show(MessageKind::kError, named + " added " + own +
                                         " to its farm, but this server's configuration "
                                         "could not be written");
    return Outcome::kStay;
  }
  return Outcome::kFinished;
}

// The current key is read only to learn its state and is wiped at once.
FarmSetupWizard::Outcome FarmSetupWizard::StandAlone() {
  // A key that exists is kept: a new one would cut this server off from the farm that holds
  // it. Replacing it takes an explicit "kavu-farmkey set".
  std::string key;
  const FarmKeyResult current = ReadFarmKey(*parts_.registry, *parts_.machine, &key);
  platform::WipeString(key);
  // Any state other than present or missing stops before anything is written.
  if (current != FarmKeyResult::kOk && current != FarmKeyResult::kMissing) {
    parts_.show(MessageKind::kError, "This server's farm key cannot be read (" +
                                         DescribeFarmKeyResult(current) +
                                         "); it is left as it is and nothing was written");
    return Outcome::kStay;
  }
  bool written = true;
  if (current == FarmKeyResult::kMissing) {
    key = MakeFarmKey();
    written = WriteFarmKey(*parts_.registry, *parts_.machine, key) == FarmKeyResult::kOk;
    platform::WipeString(key);
  }
  const std::string own = OwnName();
  // The server list becomes just this server. An existing version file is kept, a missing one is
  // created as "0", and any other read status fails the edit.
  written = written && EditContainer(StorePath(), [&](ContainerEditor& editor) {
                         if (editor.Replace(kServerListFile, {own}) != StoreStatus::kOk) {
                           return false;
                         }
                         std::vector<std::string> version;
                         StoreStatus read = editor.Read(kConfigVersionFile, &version);
                         if (read == StoreStatus::kOk) return true;
                         return read == StoreStatus::kMissing &&
                                editor.Replace(kConfigVersionFile, {"0"}) == StoreStatus::kOk;
                       }) == StoreStatus::kOk;
  if (!written) {
    parts_.show(MessageKind::kError, "This server's configuration could not be written");
    return Outcome::kStay;
  }
  return Outcome::kFinished;
}

}  // namespace kavu::setup
