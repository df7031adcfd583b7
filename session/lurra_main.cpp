// lurra [HANDOFF]: the seamless window handler of a published session. HANDOFF is the user's
// credentials as the logon library hands them over; their key comes on descriptor 3. Without
// either, the credentials are empty and the client's start requests fail at their logon.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/process_secrets.h"
#include "platform/desktop/session_desktop.h"
#include "platform/desktop/x_desktop.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/sessions/session_processes.h"
#include "platform/sessions/session_table.h"
#include "session/run_as.h"
#include "session/seamless_handler.h"
#include "shared/credential_handoff.h"

namespace {

kavu::session::Credentials ReadCredentials(int argc, char** argv) {
  kavu::session::Credentials credentials;
  std::array<uint8_t, 32> key{};
  if (argc < 2 || argv[1][0] == '\0' || !kavu::ReadHandoffKey(3, &key)) return credentials;
  std::string plain = kavu::UnscrambleCredentials(argv[1], key);
  kavu::HandoffCredentials split = kavu::SplitCredentials(plain);
  credentials.user = std::move(split.user);
  credentials.domain = std::move(split.domain);
  credentials.password = std::move(split.password);
  std::fill(plain.begin(), plain.end(), '\0');
  return credentials;
}

// The user's desktop. Lurra starts inside the logon, and the terminal server puts that
// desktop up as the logon completes: a session's Lurra waits for it, bounded.
std::string UserDisplay(const kavu::platform::Machine& machine) {
  using namespace kavu::platform;
  constexpr int kTries = 300;
  constexpr Clock::Duration kTick{100};
  const std::optional<uint32_t> session = CurrentSessionId();
  for (int i = 0; session && *session != 0 && i < kTries; ++i) {
    if (!SessionDesktopDisplay(machine, *session, "Default").empty()) break;
    SystemClock::Instance().SleepFor(kTick);
  }
  return SessionDesktopDisplay(machine, "Default");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kavu;
  // It holds the password of the account its programs run as.
  platform::MakeProcessUndumpable();
  session::Credentials credentials = ReadCredentials(argc, argv);
  std::optional<platform::Machine> machine = platform::Machine::FromEnvironment();
  if (!machine) return 1;
  std::string error;
  // Started by the logon on the Winlogon desktop, the handler watches the user's: the
  // programs it starts draw there too.
  const std::string display = UserDisplay(*machine);
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  std::unique_ptr<platform::XDesktop> desktop = platform::XDesktop::Open(display, &error);
  // The user's cookie follows the desktop's publication by a moment: a few more tries.
  for (int i = 0; !desktop && !display.empty() && i < 20; ++i) {
    platform::SystemClock::Instance().SleepFor(std::chrono::milliseconds(100));
    desktop = platform::XDesktop::Open(display, &error);
  }
  if (!desktop) {
    std::fprintf(stderr, "lurra: %s\n", error.c_str());
    return 1;
  }
  // A command waits for the window manager no longer than a few timer ticks.
  desktop->set_action_limit(std::chrono::milliseconds(500));
  platform::SqliteRegistry registry(*machine);
  session::WtsSessionFacts facts(&*machine);
  session::WtsSeamlessChannel channel;
  session::HandlerParts parts;
  parts.machine = &*machine;
  parts.registry = &registry;
  parts.desktop = desktop.get();
  parts.facts = &facts;
  parts.channel = &channel;
  parts.clock = &platform::SystemClock::Instance();
  parts.watch_desktop = true;
  parts.run_as = [&](const session::Credentials& c, const std::string& line,
                     const std::string& directory) {
    return session::RunAs(*machine, c.user, c.domain, c.password, line, directory);
  };
  session::SeamlessHandler handler(std::move(parts), std::move(credentials));
  if (!handler.FormCreate()) return 0;
  while (handler.Step()) {
  }
  return 0;
}
