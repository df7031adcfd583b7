#include "loadbalancer/process_cmd.h"

#include <exception>

#include "loadbalancer/app_lists.h"
#include "loadbalancer/best_server.h"
#include "loadbalancer/farm_membership.h"
#include "loadbalancer/load_figures.h"
#include "loadbalancer/peer_load.h"
#include "loadbalancer/server_load.h"
#include "platform/eventlog/event_log.h"
#include "shared/db_file_container.h"
#include "shared/my_event.h"

namespace kavu::loadbalancer {

namespace {

// One row of the table: the command word, compared with as many of the line's first
// characters, and where the argument starts (counted from 1; 0 for none). Characters between
// the word and the argument are skipped unseen.
struct Route {
  std::string_view word;
  size_t from;
  CommandHandlers::Text CommandHandlers::*text;
};

// In the order of the tests; the first that holds decides. Rows 1 to 3 (empty, short and
// "SRVLOAD") and the fall-through to the application load are handled around it.
constexpr Route kRoutes[] = {
    {"APPLIST", 9, &CommandHandlers::app_list},    {"XTNLIST", 9, &CommandHandlers::xtn_list},
    {"BEST4", 6, &CommandHandlers::best_server},   {"RELAY", 6, &CommandHandlers::relay},
    {"DEVS", 5, &CommandHandlers::devices},        {"WINDOW4", 8, &CommandHandlers::window_mode},
    {"LOAD4", 6, &CommandHandlers::peer_load},     {"GETCONF", 0, &CommandHandlers::config_list},
    {"GETFILE", 8, &CommandHandlers::config_file}, {"ADDSVR", 7, &CommandHandlers::add_server},
    {"DELSVR", 7, &CommandHandlers::del_server},   {"DOAPP", 6, &CommandHandlers::verify_user},
};

constexpr std::string_view kHiddenWord = "DOAPP";

std::string_view ArgumentFrom(std::string_view line, size_t from) {
  if (from == 0) return {};
  return line.size() >= from ? line.substr(from - 1) : std::string_view();
}

void Dispatch(const CommandContext& ctx, const CommandHandlers& h, std::string_view line,
              std::string& reply) {
  if (line.empty()) return;
  if (line.size() < 7) {
    reply = std::to_string(h.app_load(ctx, line));
    return;
  }
  if (line == "SRVLOAD") {
    reply = std::to_string(h.server_load(ctx));
    return;
  }
  for (const Route& r : kRoutes) {
    if (line.substr(0, r.word.size()) == r.word) {
      (h.*r.text)(ctx, ArgumentFrom(line, r.from), reply);
      return;
    }
  }
  reply = std::to_string(h.app_load(ctx, line));
}

}  // namespace

CommandHandlers CommandHandlers::Default() {
  CommandHandlers h;
  h.server_load = GetServerLoad;
  h.app_load = GetAppLoad;
  h.app_list = GetAppList;
  h.xtn_list = GetXtnList;
  h.best_server = GetBestServerFor;
  h.relay = GetRelayFor;
  h.devices = GetDeviceRedir;
  h.window_mode = GetWindowMode;
  h.peer_load = GetRemoteServerLoad;
  h.config_list = GetConfigFileList;
  h.config_file = GetConfigFile;
  h.add_server = AddServer;
  h.del_server = DelServer;
  h.verify_user = VerifyUser;
  return h;
}

std::string LoggableLine(std::string_view line) {
  if (line.substr(0, kHiddenWord.size()) == kHiddenWord) {
    return std::string(kHiddenWord) + " <hidden>";
  }
  // A join's signature stays out of the log: whoever reads it could not replay it, but it is
  // the sender's proof all the same.
  if (line.starts_with("ADDSVR")) {
    size_t bar = line.rfind('|');
    if (bar != std::string_view::npos) return std::string(line.substr(0, bar + 1)) + "<hidden>";
  }
  return std::string(line);
}

std::optional<std::string> ProcessCmd(const CommandContext& ctx, const CommandHandlers& handlers,
                                      std::string_view line) {
  std::string shown = LoggableLine(line);
  ctx.Log("PROCESS_CMD = " + shown + "  (LEN=" + std::to_string(line.size()) + " bytes)");
  std::string reply;
  try {
    Dispatch(ctx, handlers, line, reply);
  } catch (const StoreError& e) {
    std::string text = std::string(e.what()) + " - " + shown + " not answered";
    ctx.Log(text);
    if (ctx.machine != nullptr) {
      platform::FileEventLog events(*ctx.machine);
      WriteEventLog(events, kServiceName, text, true);
    }
    ctx.Log("EXIT PROCESS_CMD = " + shown);
    return std::nullopt;
  } catch (const std::exception& e) {
    ctx.Log(std::string("Exception - ") + e.what());
  } catch (...) {
    ctx.Log("Exception - unknown error");
  }
  ctx.Log("EXIT PROCESS_CMD = " + shown);
  return reply;
}

}  // namespace kavu::loadbalancer
