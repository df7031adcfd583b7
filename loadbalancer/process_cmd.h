#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "loadbalancer/command_context.h"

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

// The command word of a line, as the logs may show it: a line for the logon check shows only
// its word and "<hidden>", never its payload; a join shows "<hidden>" in place of its MAC.
std::string LoggableLine(std::string_view line);

// One command line (without its line end) to its reply text (without the NUL). Never throws.
// No reply at all when the store could not be read (logged, with an error event): a reply
// built from a store that could not be read would be taken as the farm's configuration.
std::optional<std::string> ProcessCmd(const CommandContext& ctx, const CommandHandlers& handlers,
                                      std::string_view line);

}  // namespace kavu::loadbalancer
