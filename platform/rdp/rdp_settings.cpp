/*
 * Turns a comma-separated PluginDlls text into bare plug-in names, dropping a trailing ".dll" and
 * any name with characters beyond letters, digits, '_' and '-'.
 */
#include "platform/rdp/rdp_settings.h"

#include <algorithm>
#include <cctype>

namespace kavu::platform {

std::vector<std::string> PluginNames(const std::string& plugin_dlls) {
  std::vector<std::string> names;
  size_t start = 0;
  // `<=` lets the text after the last comma be read; for example "a.DLL,,b" gives "a", an empty
  // name that is skipped, then "b".
  while (start <= plugin_dlls.size()) {
    size_t comma = plugin_dlls.find(',', start);
    if (comma == std::string::npos) comma = plugin_dlls.size();
    std::string name = plugin_dlls.substr(start, comma - start);
    start = comma + 1;
    // Only names longer than four characters lose the suffix, so ".dll" alone stays and fails the
    // character test on its dot.
    if (name.size() > 4) {
      std::string tail = name.substr(name.size() - 4);
      std::transform(tail.begin(), tail.end(), tail.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (tail == ".dll") name.resize(name.size() - 4);
    }
    // FreeRDP looks a bare name up in its own addin folder; anything else could name a file.
    bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
      return std::isalnum(c) != 0 || c == '_' || c == '-';
    });
    if (bare) names.push_back(name);
  }
  return names;
}

}  // namespace kavu::platform
