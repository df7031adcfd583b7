#pragma once

namespace kavu::nostrel {

// The service program: /INSTALL, /UNINSTALL, or the service itself when the manager runs it.
int RunNostrel(int argc, char** argv);

}  // namespace kavu::nostrel
