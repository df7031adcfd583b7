#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "tests/support/child_process.h"

namespace kavu::testing {

// A loopback address of this test process's own for a server machine; every call gives
// another one (up to 250).
std::string UniqueServerAddress();

// Starts kavu-termsrv in the foreground on `machine` into `*server` and fails the test (fatally)
// unless it accepts connections on port 3389 within 20 seconds. Call it inside
// ASSERT_NO_FATAL_FAILURE; `*server` stops the server when it goes. With `output` the server's
// stdout and stderr are appended to that file; `options` follow "--run"; `environment` adds
// entries to the server's environment.
void StartTerminalServer(const platform::Machine& machine, std::unique_ptr<ChildProcess>* server,
                         const std::string& output = "",
                         const std::vector<std::string>& options = {},
                         const std::vector<std::string>& environment = {});

// The Xauthority file that reaches `display`, a desktop of session `id` on `machine`: its user's
// for its Default desktop, its Winlogon host's for its Winlogon desktop; empty when none is
// known (yet).
std::filesystem::path SessionDisplayAuthority(const platform::Machine& machine, uint32_t id,
                                              const std::string& display);

}  // namespace kavu::testing
