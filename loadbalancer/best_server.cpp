/*
 * Chooses the server for an application. The reference's hosts file lists servers one per line as
 * "name,rest". With one line, that server alone is checked. With several, every peer is pinged and
 * asked for its load on its own thread while this server's load is measured here; then the lines
 * are compared in file order and the lowest available load wins. The winning line's name may be
 * replaced by its alternate from the store. When the application's settings force TLS, the reply
 * becomes "SSL:host:port,rest", with the port read from the registry.
 */
#include "loadbalancer/best_server.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "loadbalancer/farm_context.h"
#include "loadbalancer/load_figures.h"
#include "loadbalancer/work_group.h"
#include "platform/base/text.h"
#include "shared/db_file_container.h"
#include "shared/farm_files.h"
#include "shared/farm_protocol.h"
#include "shared/peer_command_client.h"
#include "shared/relay_port.h"

namespace kavu::loadbalancer {

namespace {

constexpr uint32_t kUnavailable = 0xFFFFFFFFu;  // a load of -1

// The name is the text before the first comma: "HOSTA,rest" gives "HOSTA", and a line without a
// comma is all name.
std::string ServerField(const std::string& line) { return line.substr(0, line.find(',')); }

int64_t OwnAppLoad(const CommandContext& ctx, std::string_view argument) {
  // A farm hook, when set, measures this server's load in place of GetAppLoad.
  if (ctx.farm != nullptr && ctx.farm->own_app_load) return ctx.farm->own_app_load(argument);
  return GetAppLoad(ctx, argument);
}

bool IsOwnServer(const CommandContext& ctx, const std::string& server) {
  return IsOwnServerName(server, ctx.own_server_name);
}

// What one line of the server file gave, kept until the lines are gone through in order.
struct Candidate {
  bool local = false;
  bool pinged = false;
  bool failed = false;  // an exception, with its text
  std::string error;
  // The load stays at kUnavailable unless an answer arrives, so a peer that was never asked or
  // never answered cannot be chosen.
  uint32_t load = kUnavailable;
};

// Every exception is caught and recorded, because AskPeer runs on worker threads, where nothing
// may escape; a ping result of 0 means the peer answered.
void AskPeer(const CommandContext& ctx, const std::string& server, std::string_view argument,
             Candidate* c) {
  try {
    PeerCommandClient* peers = ctx.farm != nullptr ? ctx.farm->peers : nullptr;
    if (peers == nullptr) throw std::runtime_error("no peer client");
    c->pinged = peers->PingServer(server) == 0;
    // A load of -1 turns into 0xFFFFFFFF through the cast, which is kUnavailable.
    if (c->pinged) c->load = static_cast<uint32_t>(peers->GetLoadFrom(server, argument));
  } catch (const std::exception& e) {
    c->failed = true;
    c->error = e.what();
    c->load = kUnavailable;
  } catch (...) {
    c->failed = true;
    c->error = "unknown error";
    c->load = kUnavailable;
  }
}

std::string OneServer(const CommandContext& ctx, const std::string& line,
                      std::string_view argument) {
  std::string server = ServerField(line);
  try {
    // This server is measured here; another is asked for its own load.
    int64_t load = -1;
    if (IsOwnServer(ctx, server)) {
      load = OwnAppLoad(ctx, argument);
    } else {
      PeerCommandClient* peers = ctx.farm != nullptr ? ctx.farm->peers : nullptr;
      if (peers == nullptr) throw std::runtime_error("no peer client");
      // With one server there is no other to fall back on, so a failed ping answers "no server" at
      // once.
      if (peers->PingServer(server) != 0) return std::string(farm::kNoServer);
      load = peers->GetLoadFrom(server, argument);
    }
    ctx.Log("List contains only one server - return that if load is not at -1");
    return load != -1 ? line : std::string(farm::kNoServer);
  } catch (const std::exception& e) {
    ctx.Log("Exception pinging only server in list - " + std::string(e.what()));
    return std::string(farm::kNoServer);
  }
}

std::string Scan(const CommandContext& ctx, const std::vector<std::string>& lines,
                 std::string_view argument) {
  ctx.Log("Scan each server");
  // The peers are asked at once, one thread each, and their answers taken in file order, so
  // a reply costs the slowest peer rather than the sum of them all.
  std::vector<Candidate> candidates(lines.size());
  WorkGroup asking;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string server = ServerField(lines[i]);
    if (IsOwnServer(ctx, server)) {
      candidates[i].local = true;
      continue;
    }
    Candidate* c = &candidates[i];
    // The server name is copied into the task because it dies with the loop; c points into
    // candidates, which is never resized, and argument remains valid because Wait comes before
    // Scan returns.
    if (!asking.Run([&ctx, server, argument, c] { AskPeer(ctx, server, argument, c); })) {
      // No thread to be had: this peer is asked here, after all.
      AskPeer(ctx, server, argument, c);
    }
  }
  // This server's load is measured while the peers' threads are still running.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!candidates[i].local) continue;
    try {
      candidates[i].load = static_cast<uint32_t>(OwnAppLoad(ctx, argument));
    } catch (const std::exception& e) {
      candidates[i].failed = true;
      candidates[i].error = e.what();
      candidates[i].load = kUnavailable;
    } catch (...) {
      // Caught here too: the peers' threads must be joined before anything leaves.
      candidates[i].failed = true;
      candidates[i].error = "unknown error";
      candidates[i].load = kUnavailable;
    }
  }
  // The candidates are read only after every thread has finished writing.
  asking.Wait();

  std::string result(farm::kNoServer);
  bool chosen = false;  // a chosen load of 0 is a load like any other
  uint32_t level = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Candidate& c = candidates[i];
    std::string server = ServerField(lines[i]);
    if (c.local) {
      ctx.Log("IS LOCAL SERVER");
    } else {
      ctx.Log("PING " + lines[i]);
      if (c.failed) {
        ctx.Log("Exception pinging server - " + c.error);
      } else if (!c.pinged) {
        ctx.Log("FAILED TO PING " + server);
      } else {
        ctx.Log("PING OK, GET_LOAD_FROM " + server);
      }
    }
    uint32_t p = c.load;
    ctx.Log("GET_LOAD_FROM returned (ie. p) " + std::to_string(p));
    // The first available line is taken whatever its load; after that only a strictly lower load
    // replaces it, so with the loads 5, 3 and 3 the second line wins.
    if (!chosen) {
      ctx.Log("CURRENT LEVEL (ie. m) = 0");
      if (p != kUnavailable) {
        result = lines[i];
        level = p;
        chosen = true;
      }
    } else {
      ctx.Log("CURRENT LEVEL (ie. m) = " + std::to_string(level));
      if (p != kUnavailable && p < level) {
        ctx.Log("SET NEW LEVEL TO " + std::to_string(p));
        result = lines[i];
        level = p;
      }
    }
    ctx.Log("BS current set to " + result);
  }
  return result;
}

}  // namespace

bool NeedsSsl(const CommandContext& ctx, std::string_view reference) {
  std::vector<std::string> lines;
  if (!ReadStoreFile(ctx, SessionFileName(reference), &lines)) return false;
  // A missing settings file means no TLS.
  return SessionSettingsFrom(lines).force_tls() == "1";
}

std::string ReadSslPort(const CommandContext& ctx, std::string_view name) {
  const std::string missing(kDefaultSslPort);
  if (ctx.registry == nullptr) return missing;
  platform::RegValue value;
  if (ctx.registry->QueryValue(platform::Hive::kLocalMachine, platform::kLocalParamsKey, name,
                               &value) != platform::kErrorSuccess) {
    return missing;
  }
  // A string value is used as it stands and a DWORD is turned into decimal text; any other type, a
  // missing value or no registry gives kDefaultSslPort.
  if (auto text = value.AsString()) return *text;
  if (auto number = value.AsDword()) return std::to_string(*number);
  return missing;
}

std::string LookupAlternateServer(const CommandContext& ctx, const std::string& line) {
  ctx.Log("Lookup_alternate_server called for " + line);
  std::string result = line;
  size_t comma = line.find(',');
  std::string name = line.substr(0, comma);
  std::string rest = comma == std::string::npos ? std::string() : line.substr(comma + 1);
  ctx.Log("q = " + name);
  ctx.Log("svr = " + rest);
  std::vector<std::string> servers = ReadServerList(ctx.store_path);
  if (ContainerFileExistsOrThrow(ctx.store_path, kAlternateServersFile)) {
    std::vector<std::string> alternates = ReadAlternateNames(ctx.store_path);
    ctx.Log("brax_svr.txt content");
    for (size_t i = 0; i < servers.size(); ++i) ctx.Log(std::to_string(i) + "> " + servers[i]);
    ctx.Log("alternate_svr.txt content");
    for (size_t i = 0; i < std::max(alternates.size(), servers.size()); ++i) {
      ctx.Log(std::to_string(i) + "> " + AlternateNameAt(alternates, i));
    }
    // A server's alternate is the name at the same position in the alternate list; a server not in
    // the list, or an empty alternate, leaves the line unchanged.
    std::optional<size_t> position = FindServer(servers, name);
    ctx.Log("p = " + (position ? std::to_string(*position) : std::string("-1")));
    std::string alternate = position ? AlternateNameAt(alternates, *position) : std::string();
    // Only the name is swapped: "HOSTA,rest" with the alternate "ALTA" gives "ALTA,rest".
    if (!alternate.empty()) result = alternate + "," + rest;
  }
  ctx.Log("Lookup_alternate_name exits with result = " + result);
  return result;
}

void GetBestServerFor(const CommandContext& ctx, std::string_view argument, std::string& reply) {
  ctx.Log("GET_BEST_SERVER_FOR " + std::string(argument));
  std::string reference(argument.substr(0, argument.find('|')));
  ctx.Log("GET_BEST_SERVER_FOR a2 = " + reference);
  std::string prefix = NeedsSsl(ctx, reference) ? "SSL:" : "";
  ctx.Log("NEED SSL = " + prefix);

  std::string result(farm::kNoServer);
  std::string file = HostsFileName(reference);
  std::vector<std::string> lines;
  // When the hosts file cannot be read, lines stays empty and Scan returns the no-server answer.
  if (ReadStoreFile(ctx, file, &lines)) ctx.Log("Loaded " + file);
  result = lines.size() == 1 ? OneServer(ctx, lines[0], argument) : Scan(ctx, lines, argument);

  // A result beginning with '*' skips the alternate lookup and the SSL rewrite.
  if (!result.starts_with("*")) result = LookupAlternateServer(ctx, result);
  if (!result.starts_with("*") && prefix == "SSL:") {
    size_t comma = result.find(',');
    std::string host = result.substr(0, comma);
    // Any ":port" on the host is dropped, so "HOSTA:99,rest" becomes "SSL:HOSTA:<ssl port>,rest".
    host = host.substr(0, host.find(':'));
    std::string rest = comma == std::string::npos ? std::string() : result.substr(comma + 1);
    result = "SSL:" + host + ":" + ReadSslPort(ctx, kSslPortValue) + "," + rest;
  }
  ctx.Log("GET_BEST_SERVER_FOR result = " + result);
  reply = result;
}

}  // namespace kavu::loadbalancer
