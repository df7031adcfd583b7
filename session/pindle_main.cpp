// pindle [/INSTALL | /UNINSTALL]: in a published session (one with an initial program), switches
// the session user's screen saver off. Ends with 0 in every case.
#include <optional>
#include <string>

#include "platform/machine/machine.h"
#include "platform/registry/registry_sqlite.h"
#include "session/pindle.h"

int main(int argc, char** argv) {
  using namespace kavu;
  if (argc > 1 && session::IsServiceSwitch(argv[1])) return 0;
  std::optional<platform::Machine> machine = platform::Machine::FromEnvironment();
  if (!machine) return 0;
  session::WtsSessionFacts facts;
  int64_t id = facts.CurrentSessionId();
  if (id < 0) return 0;
  const uint32_t session = static_cast<uint32_t>(id);
  if (session::GetSessionInitialProgram(facts, session).empty()) return 0;
  // HKCU is the hive of the session's user, whoever runs the program.
  std::string user = facts.QueryUserName(session);
  if (user.empty()) return 0;
  platform::SqliteRegistry registry(*machine, user);
  session::DisableScreenSaver(registry);
  return 0;
}
