#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kavu::pellow {

// Where the versions window looks for the suite's files on this machine.
struct VersionPlaces {
  std::filesystem::path program_folder;  // the console's own folder (the build's programs)
  std::filesystem::path system_folder;   // the machine's system directory; empty for none
  // The program a service is installed as; empty when it is not installed.
  std::function<std::filesystem::path(const std::string& service)> service_program;
};

// One file of the versions window: its label and where this machine has it (empty when it
// has none).
struct VersionedFile {
  std::string label;
  std::filesystem::path file;
};

std::vector<VersionedFile> LocateVersionedFiles(const VersionPlaces& places);

// The versions window's lines: each file's label padded to one width, then its FileVersion.
std::vector<std::string> VersionLabels(const VersionPlaces& places);

}  // namespace kavu::pellow
