#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/prompts.h"
#include "shared/db_file_container.h"
#include "shared/services.h"

namespace kavu::pellow {

// The service rows of the status panel.
enum class ServiceImage { kNotInstalled, kStopped, kRunning };
inline constexpr const char* kStatusServices[] = {"SERVERLOAD", "CONFIGSYNC", "CORVANE"};

struct ConsoleSetup {
  std::string store_path;
  std::string machine_name;  // this computer, upper case
  Services* services = nullptr;
  Prompts prompts;
  // Starts the farm set-up wizard for a join; false when it could not be started.
  std::function<bool()> start_wizard;
};

// The main window's state and commands over this server's store, without a display.
class PublisherConsole {
 public:
  explicit PublisherConsole(ConsoleSetup setup);

  // Creates the store when it is missing, loads the applications and reads the farm's servers.
  void Start();
  // Rereads APPS.VLX; writes an empty one when it is missing (never when the store failed).
  void LoadApplicationList();

  const std::vector<std::string>& application_lines() const { return application_lines_; }
  std::string ReferenceAt(size_t row) const;
  std::string DescriptionAt(size_t row) const;
  std::string IconHexAt(size_t row) const;
  const std::vector<std::string>& farm_servers() const { return farm_servers_; }
  const std::vector<std::string>& groups() const { return groups_; }
  void set_groups(std::vector<std::string> groups) { groups_ = std::move(groups); }
  const std::string& store_path() const { return setup_.store_path; }
  const std::string& machine_name() const { return setup_.machine_name; }
  const Prompts& prompts() const { return setup_.prompts; }

  // Deletes the application of `row` after confirmation: every APPS.VLX line with its
  // reference and its four files go in one transaction. False when nothing was deleted.
  bool DeleteApplication(std::optional<size_t> row);
  // Starts the wizard unless this server is already in a farm.
  void AddToFarm();
  // Removes this server and its alternate name after confirmation.
  bool RemoveFromFarm();

  // Tells the administrator that the store refused a change and why (busy, damaged, ...):
  // `what` is the command's outcome, "The changes could not be saved".
  void ReportStoreRefusal(const std::string& what, StoreStatus status) const;

  // Adds 1 to the configuration version; an invalid counter is reported.
  void IncrementVersion();
  std::string ConfigVersionText() const;
  ServiceImage ServiceState(const std::string& service) const;

 private:
  ConsoleSetup setup_;
  std::vector<std::string> application_lines_;
  std::vector<std::string> farm_servers_;
  std::vector<std::string> groups_{"Everyone"};
};

}  // namespace kavu::pellow
