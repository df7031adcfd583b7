#include "console/versions.h"

#include <system_error>

#include "console/version_resource.h"

namespace kavu::pellow {
namespace {

struct VersionedFile {
  const char* label;
  const char* path;  // below the program folder
};

constexpr VersionedFile kFiles[] = {
    {"KAVU.DLL", "kavu.dll"},
    {"KESTRIN.DLL", "kestrin.dll"},
    {"GINAMRSK.EXE", "ginamrsk.exe"},
    {"MORSK.EXE", "morsk.exe"},
    {"SEAMMRSK.EXE", "seammrsk.exe"},
    {"CALVOT.EXE", "Velmgate/calvot.exe"},
    {"DRONEL.EXE", "Velmgate/dronel.exe"},
    {"NOSTREL.EXE", "Velmgate/nostrel.exe"},
};
constexpr size_t kLabelWidth = 14;

// Programs here carry no extension: the name as given, else without it.
std::filesystem::path Locate(const std::filesystem::path& folder, const char* path) {
  std::filesystem::path file = folder / path;
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return file;
  return file.replace_extension();
}

}  // namespace

std::vector<std::string> VersionLabels(const std::filesystem::path& program_folder) {
  std::vector<std::string> labels;
  for (const VersionedFile& file : kFiles) {
    std::string label = file.label;
    label.resize(kLabelWidth, ' ');
    labels.push_back(label +
                     GetFileVersionString(Locate(program_folder, file.path), "FileVersion"));
  }
  return labels;
}

}  // namespace kavu::pellow
