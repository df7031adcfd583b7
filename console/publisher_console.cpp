/*
 * Keeps the console's view of this server's store: the lines of the applications file and the
 * farm's server list, both loaded by Start, which must run first because the constructor reads
 * nothing. The delete and leave-farm commands ask through the prompts and change the store inside
 * EditContainer transactions that read the files again. On success they bump the configuration
 * version, and deleting also reloads the cached list. Store refusals go through
 * ReportStoreRefusal, which turns a StoreStatus into a message box.
 */
#include "console/publisher_console.h"

#include "shared/farm_files.h"

namespace kavu::pellow {
namespace {

// Both farm lists, read as one so that the alternate names stay beside their servers.
struct FarmLists {
  // The two lists run in parallel: alternates[i] belongs to servers[i].
  std::vector<std::string> servers;
  std::vector<std::string> alternates;
};

}  // namespace

PublisherConsole::PublisherConsole(ConsoleSetup setup) : setup_(std::move(setup)) {}

void PublisherConsole::Start() {
  // Only a missing store is created here; a missing applications file alone is handled by
  // LoadApplicationList.
  if (ContainerFileExists(setup_.store_path, kAppsFile) == StoreStatus::kNoStore) {
    CreateContainer(setup_.store_path);
  }
  LoadApplicationList();
  try {
    farm_servers_ = ReadServerList(setup_.store_path);
  } catch (const StoreError&) {
    farm_servers_.clear();
  }
}

void PublisherConsole::LoadApplicationList() {
  // Cleared first, so a failed read leaves an empty list rather than stale lines.
  application_lines_.clear();
  std::vector<std::string> lines;
  StoreStatus status = ReadContainerFile(setup_.store_path, kAppsFile, &lines);
  if (status == StoreStatus::kOk) {
    application_lines_ = std::move(lines);
  } else if (status == StoreStatus::kMissing) {
    // Only a missing file is replaced by an empty one; a busy or damaged store is left untouched.
    WriteContainerFile(setup_.store_path, kAppsFile, {});
  }
}

std::string PublisherConsole::ReferenceAt(size_t row) const {
  // An out-of-range row yields an empty string; the line is parsed again on each call.
  return row < application_lines_.size() ? ParseAppLine(application_lines_[row]).reference : "";
}

std::string PublisherConsole::DescriptionAt(size_t row) const {
  return row < application_lines_.size() ? ParseAppLine(application_lines_[row]).description : "";
}

std::string PublisherConsole::IconHexAt(size_t row) const {
  return row < application_lines_.size() ? ParseAppLine(application_lines_[row]).icon_hex : "";
}

bool PublisherConsole::DeleteApplication(std::optional<size_t> row) {
  // No row, or one past the cached list, returns false without asking.
  if (!row || *row >= application_lines_.size()) return false;
  if (!setup_.prompts.ask("Are you sure you wish to\r\ndelete this entry ?")) return false;
  // Lines are matched by reference rather than by row, so lines written or moved since the last
  // reload do not shift what gets deleted.
  const std::string reference = ReferenceAt(*row);
  // The file is read again inside the transaction: a line that sync wrote since the last
  // reload is kept, and every line of this reference goes.
  StoreStatus status = EditContainer(setup_.store_path, [&](ContainerEditor& editor) {
    std::vector<std::string> lines;
    StoreStatus read = editor.Read(kAppsFile, &lines);
    // A missing applications file is treated as an empty list.
    if (read != StoreStatus::kOk && read != StoreStatus::kMissing) return false;
    std::erase_if(
        lines, [&](const std::string& line) { return ParseAppLine(line).reference == reference; });
    if (editor.Replace(kAppsFile, lines) != StoreStatus::kOk) return false;
    // The application's four own files go too; one that is already missing is not an error.
    for (const std::string& name : {HostsFileName(reference), ResourcesFileName(reference),
                                    ExtensionsFileName(reference), SessionFileName(reference)}) {
      StoreStatus deleted = editor.Delete(name);
      if (deleted != StoreStatus::kOk && deleted != StoreStatus::kMissing) return false;
    }
    // Any false above abandons the whole transaction.
    return true;
  });
  if (status != StoreStatus::kOk) {
    ReportStoreRefusal("The application could not be deleted", status);
    return false;
  }
  // The version is bumped first; the reload then brings the cached rows back in line with the
  // file.
  IncrementVersion();
  LoadApplicationList();
  return true;
}

void PublisherConsole::AddToFarm() {
  std::vector<std::string> servers;
  try {
    servers = ReadServerList(setup_.store_path);
  } catch (const StoreError&) {
    return;  // an unreadable list must not look like a server outside any farm
  }
  // Two or more servers mean a farm; an empty list or one holding a single server does not.
  if (servers.size() >= 2) {
    setup_.prompts.show(BoxKind::kError, "You are already a member of an existing farm");
    return;
  }
  // A missing wizard callback is reported the same way as a wizard that failed to start.
  if (!setup_.start_wizard || !setup_.start_wizard()) {
    setup_.prompts.show(BoxKind::kError, "Failed to execute BRIVEL from SYSTEM32 directory");
  }
}

bool PublisherConsole::RemoveFromFarm() {
  FarmLists lists;
  try {
    lists.servers = ReadServerList(setup_.store_path);
    lists.alternates = ReadAlternateNames(setup_.store_path);
  } catch (const StoreError& error) {
    ReportStoreRefusal("This server could not be removed from the farm", error.status());
    return false;
  }
  if (!FindServer(lists.servers, setup_.machine_name)) {
    setup_.prompts.show(BoxKind::kError, "You are not a member of an existing farm");
    return false;
  }
  if (!setup_.prompts.ask("Are you sure you wish to remove this server ?\r\nThis will require "
                          "core service restarts on this machine")) {
    return false;
  }
  // Both files change in one transaction, from what they hold at that moment.
  StoreStatus status = EditContainer(setup_.store_path, [&](ContainerEditor& editor) {
    std::vector<std::string> servers, alternates;
    StoreStatus read = editor.Read(kServerListFile, &servers);
    // The server list must exist, while the alternate names file may be missing.
    if (read != StoreStatus::kOk) return false;
    read = editor.Read(kAlternateServersFile, &alternates);
    if (read != StoreStatus::kOk && read != StoreStatus::kMissing) return false;
    auto index = FindServer(servers, setup_.machine_name);
    // If this server has left the list since the check above, the transaction is abandoned.
    if (!index) return false;
    // Pads alternates so the erase below stays in range: 3 servers with 1 alternate name become 3
    // entries, and index 2 can then be erased.
    if (alternates.size() < servers.size()) alternates.resize(servers.size());
    servers.erase(servers.begin() + static_cast<long>(*index));
    alternates.erase(alternates.begin() + static_cast<long>(*index));
    return editor.Replace(kServerListFile, servers) == StoreStatus::kOk &&
           editor.Replace(kAlternateServersFile, alternates) == StoreStatus::kOk;
  });
  if (status != StoreStatus::kOk) {
    ReportStoreRefusal("This server could not be removed from the farm", status);
    return false;
  }
  // farm_servers_ is not reread here; it still holds the list read by Start.
  IncrementVersion();
  return true;
}

void PublisherConsole::ReportStoreRefusal(const std::string& what, StoreStatus status) const {
  std::string why;
  // Four known statuses get plain words; any other one shows StoreStatusText in brackets.
  switch (status) {
    case StoreStatus::kBusy:
      why = "the configuration store is busy (another program is writing to it)";
      break;
    case StoreStatus::kDamaged:
      why = "the configuration store is damaged";
      break;
    case StoreStatus::kNoStore:
      why = "the configuration store is missing";
      break;
    case StoreStatus::kFull:
      why = "the configuration store is full";
      break;
    default:
      why = "the configuration store refused the write (" + std::string(StoreStatusText(status)) +
            ")";
  }
  setup_.prompts.show(BoxKind::kError, what + ": " + why + ".\r\nNothing was written.");
}

void PublisherConsole::IncrementVersion() {
  // On kInvalid, the message quotes the version text as it is now stored.
  if (IncrementConfigVersion(setup_.store_path) == VersionChange::kInvalid) {
    setup_.prompts.show(BoxKind::kError,
                        "'" + ReadConfigVersion(setup_.store_path) + "' is not a valid version");
  }
}

std::string PublisherConsole::ConfigVersionText() const {
  return ReadConfigVersion(setup_.store_path);
}

ServiceImage PublisherConsole::ServiceState(const std::string& service) const {
  // -1 from GetServiceState means not installed; otherwise ServiceRunning chooses between running
  // and stopped.
  if (setup_.services->GetServiceState("", service) == -1) return ServiceImage::kNotInstalled;
  return setup_.services->ServiceRunning("", service) ? ServiceImage::kRunning
                                                      : ServiceImage::kStopped;
}

}  // namespace kavu::pellow
