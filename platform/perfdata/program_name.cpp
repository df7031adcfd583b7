/*
 * Turns paths and command lines into program names. ProgramNameFromPath keeps the last path
 * component in upper case, so "/bin/sleep" gives SLEEP.EXE. ProgramFromCommandLine slices the
 * program part out of a command line.
 */
#include "platform/perfdata/program_name.h"

#include "platform/base/text.h"

namespace kavu::platform {

std::string ProgramNameFromPath(std::string_view path) {
  size_t cut = path.find_last_of("\\/:");
  std::string name = ToUpperAscii(cut == std::string_view::npos ? path : path.substr(cut + 1));
  if (name.find('.') == std::string::npos) name += ".EXE";
  return name;
}

std::string_view ProgramFromCommandLine(std::string_view line) {
  if (!line.empty() && line[0] == '"') {
    line.remove_prefix(1);
    return line.substr(0, line.find('"'));
  }
  std::string upper = ToUpperAscii(line);
  // The upper-case copy has the same length, so its offset slices the original; for example, C:\A
  // B\x.Exe -q gives C:\A B\x.Exe.
  if (size_t exe = upper.find(".EXE "); exe != std::string::npos) return line.substr(0, exe + 4);
  // A path with blanks and no arguments is still one program.
  if (upper.ends_with(".EXE")) return line;
  return line.substr(0, line.find(' '));
}

}  // namespace kavu::platform
