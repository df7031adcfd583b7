/*
 * Routes one command line to its handler and turns the result into the reply text. Dispatch treats
 * empty and short lines first, then SRVLOAD, then the prefix table in order, and sends anything
 * else to the application load. Handlers are reached through a CommandHandlers table, which
 * Default fills with the real functions and a caller may replace. ProcessCmd logs the line on
 * entry and exit and catches every exception: a StoreError gives no reply at all, any other leaves
 * whatever reply was set.
 */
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
#include "shared/farm_protocol.h"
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
    {farm::kAppList, 9, &CommandHandlers::app_list},
    {farm::kXtnList, 9, &CommandHandlers::xtn_list},
    {farm::kBest4, 6, &CommandHandlers::best_server},
    {farm::kRelay, 6, &CommandHandlers::relay},
    {farm::kDevs, 5, &CommandHandlers::devices},
    {farm::kWindow4, 8, &CommandHandlers::window_mode},
    {farm::kLoad4, 6, &CommandHandlers::peer_load},
    {farm::kGetConf, 0, &CommandHandlers::config_list},
    {farm::kGetFile, 8, &CommandHandlers::config_file},
    {farm::kAddSvr, 7, &CommandHandlers::add_server},
    {farm::kDelSvr, 7, &CommandHandlers::del_server},
    {farm::kDoApp, 6, &CommandHandlers::verify_user},
};

// from 6 on "ABCDEFGH" gives "FGH"; a line shorter than from gives an empty argument, and from 0
// always does.
std::string_view ArgumentFrom(std::string_view line, size_t from) {
  if (from == 0) return {};
  return line.size() >= from ? line.substr(from - 1) : std::string_view();
}

void Dispatch(const CommandContext& ctx, const CommandHandlers& h, std::string_view line,
              std::string& reply) {
  if (line.empty()) return;
  // Lines under 7 characters skip SRVLOAD and the table and are taken as an application reference.
  if (line.size() < 7) {
    reply = std::to_string(h.app_load(ctx, line));
    return;
  }
  if (line == farm::kSrvLoad) {
    reply = std::to_string(h.server_load(ctx));
    return;
  }
  for (const Route& r : kRoutes) {
    // Matching is by prefix, so the first row whose word starts the line wins, whatever follows
    // it.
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
    // The event log entry is written only when the context has a machine.
    if (ctx.machine != nullptr) {
      platform::FileEventLog events(*ctx.machine);
      WriteEventLog(events, kServiceName, text, true);
    }
    ctx.Log("EXIT PROCESS_CMD = " + shown);
    // No value tells the caller there is no reply at all, unlike the empty text a handler may
    // leave.
    return std::nullopt;
  } catch (const std::exception& e) {
    // The reply still returns, holding whatever the handler set before throwing, or empty.
    ctx.Log(std::string("Exception - ") + e.what());
  } catch (...) {
    ctx.Log("Exception - unknown error");
  }
  ctx.Log("EXIT PROCESS_CMD = " + shown);
  return reply;
}

}  // namespace kavu::loadbalancer
