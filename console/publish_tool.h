#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "console/application_editor.h"

namespace kavu::pellow {

// "pellow-publish": publishes one application through the console's own editor, as an
// administrator would fill it in, for scripts that set up a farm. Arguments:
//   --program FILE --description TEXT [--group G] [--host SERVER COMMAND DIRECTORY [MAX]]...
//   [--balance 01100] [--window N] [--tls] [--relay ADDRESS] [--devices 100]
//   [--extension EXT]...
// With --host, exactly the hosts named are ticked. Writes the reference to `out`; the exit
// status is 0 when the editor applied.
int PublishApplication(const std::vector<std::string>& args, PublisherConsole& console,
                       const ApplicationEditor::IconReader& icon_from_file, std::ostream& out,
                       std::ostream& err);

}  // namespace kavu::pellow
