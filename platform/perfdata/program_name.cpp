#include "platform/perfdata/program_name.h"

#include "platform/base/text.h"

namespace kavu::platform {

std::string ProgramNameFromPath(std::string_view path) {
  size_t cut = path.find_last_of("\\/:");
  std::string name = ToUpperAscii(cut == std::string_view::npos ? path : path.substr(cut + 1));
  if (name.find('.') == std::string::npos) name += ".EXE";
  return name;
}

}  // namespace kavu::platform
