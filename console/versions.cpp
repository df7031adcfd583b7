#include "console/versions.h"

#include <system_error>

#include "console/version_resource.h"

namespace kavu::pellow {
namespace {

// The window's files under the names this tree gives them. The maker's own three files are not
// built here; a machine that has them keeps them under their own names.
struct SuiteFile {
  const char* label;
  const char* name;
  const char* service;  // the service it is installed as, if it is one
};

constexpr SuiteFile kFiles[] = {
    {"KAVU.DLL", "libkavu.so", nullptr},       {"KESTRIN.DLL", "kestrin.dll", nullptr},
    {"GINAMRSK.EXE", "ginamrsk.exe", nullptr}, {"MORSK.EXE", "morsk", nullptr},
    {"SEAMMRSK.EXE", "seammrsk.exe", nullptr}, {"CALVOT.EXE", "calvot", "CONFIGSYNC"},
    {"DRONEL.EXE", "dronel", "SERVERLOAD"},    {"NOSTREL.EXE", "nostrel", "OSTRUMSVC"},
};
constexpr size_t kLabelWidth = 14;

bool IsFile(const std::filesystem::path& file) {
  std::error_code ec;
  return !file.empty() && std::filesystem::is_regular_file(file, ec);
}

// The installed service's program first, then the machine's system directory, then the
// build's folders beside the console (programs in bin, libraries in lib).
std::filesystem::path Locate(const VersionPlaces& places, const SuiteFile& wanted) {
  std::vector<std::filesystem::path> candidates;
  if (wanted.service && places.service_program) {
    candidates.push_back(places.service_program(wanted.service));
  }
  if (!places.system_folder.empty()) candidates.push_back(places.system_folder / wanted.name);
  if (!places.program_folder.empty()) {
    candidates.push_back(places.program_folder / wanted.name);
    candidates.push_back(places.program_folder.parent_path() / "lib" / wanted.name);
  }
  for (const std::filesystem::path& file : candidates) {
    if (IsFile(file)) return file;
  }
  return {};
}

}  // namespace

std::vector<VersionedFile> LocateVersionedFiles(const VersionPlaces& places) {
  std::vector<VersionedFile> files;
  for (const SuiteFile& file : kFiles) files.push_back({file.label, Locate(places, file)});
  return files;
}

std::vector<std::string> VersionLabels(const VersionPlaces& places) {
  std::vector<std::string> labels;
  for (const VersionedFile& file : LocateVersionedFiles(places)) {
    std::string label = file.label;
    label.resize(kLabelWidth, ' ');
    labels.push_back(label + GetFileVersionString(file.file, "FileVersion"));
  }
  return labels;
}

}  // namespace kavu::pellow
