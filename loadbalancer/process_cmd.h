#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "loadbalancer/command_context.h"
#include "shared/farm_protocol.h"

namespace kavu::loadbalancer {

// The handlers behind the command words. Default() binds the handlers of this service; tests
// put their own in to see what the dispatcher hands on.
struct CommandHandlers {
  using Load = std::function<int64_t(const CommandContext&)>;
  using LoadOf = std::function<int64_t(const CommandContext&, std::string_view)>;
  using Text = std::function<void(const CommandContext&, std::string_view, std::string&)>;

  Load server_load;
  LoadOf app_load;
  Text app_list, xtn_list, best_server, relay, devices, window_mode, peer_load, config_list,
      config_file, add_server, del_server, verify_user;

  static CommandHandlers Default();
};

// The service logs a line as the protocol's loggable form, its secrets marked "<hidden>".
using farm::LoggableLine;

// One command line (without its line end) to its reply text (without the NUL). Never throws.
// No reply at all when the store could not be read (logged, with an error event): a reply
// built from a store that could not be read would be taken as the farm's configuration.
std::optional<std::string> ProcessCmd(const CommandContext& ctx, const CommandHandlers& handlers,
                                      std::string_view line);

}  // namespace kavu::loadbalancer
