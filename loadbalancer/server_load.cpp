/*
 * Runs the load balancing service around a FarmServer. ServiceStart fills in the shared
 * CommandContext and reads the connection limits. OpenListener then builds the server from
 * options_ as they stand, with callbacks that lead back into this object. Each received line goes
 * through Process to ProcessCmd with the connection's addresses added. ServiceStart therefore has
 * to run before OpenListener, and the destructor stops the listener.
 */
#include "loadbalancer/server_load.h"

#include "platform/base/text.h"
#include "platform/machine/machine.h"
#include "shared/farm_files.h"
#include "shared/mycrypt.h"

namespace kavu::loadbalancer {

TServerLoad::TServerLoad(CommandContext ctx, FarmServerOptions options, CommandHandlers handlers)
    : ctx_(std::move(ctx)), options_(std::move(options)), handlers_(std::move(handlers)) {}

TServerLoad::~TServerLoad() { ServiceStop(); }

size_t TServerLoad::ReadLimit(platform::Registry& registry, std::string_view name,
                              size_t fallback) {
  using platform::Hive;
  // A DWORD of zero falls through to the text form, so only a positive number from either form
  // replaces the fallback; text " 300 " trims to 300, while "0" gives the fallback.
  if (auto dword =
          platform::ReadRegDword(registry, Hive::kLocalMachine, platform::kLocalParamsKey, name)) {
    if (*dword > 0) return *dword;
  }
  if (auto text =
          platform::ReadRegString(registry, Hive::kLocalMachine, platform::kLocalParamsKey, name)) {
    std::optional<int64_t> n = ParseWholeNumber(platform::Trim(*text));
    if (n && *n > 0) return static_cast<size_t>(*n);
  }
  return fallback;
}

bool TServerLoad::ServiceStart() {
  ctx_.own_server_name =
      ctx_.registry != nullptr ? platform::ToUpperAscii(GetMachineName(*ctx_.registry)) : "";
  bool xp = ctx_.machine != nullptr && ctx_.machine->IsWindowsXp();
  if (ctx_.registry != nullptr) {
    settings_ = LoadLogonSettings(ctx_.store_path, *ctx_.registry, xp);
    options_.max_connections =
        ReadLimit(*ctx_.registry, kMaxConnectionsValue, kDefaultMaxConnections);
    options_.max_per_address =
        ReadLimit(*ctx_.registry, kMaxPerAddressValue, kDefaultMaxPerAddress);
  }
  settings_.windows_xp = xp;
  ctx_.windows_xp = xp;
  return true;
}

bool TServerLoad::OpenListener(std::string* error) {
  // Both callbacks capture this, so the server must not outlive this object; ServiceStop, which
  // the destructor also runs, closes and drops it first.
  server_ = std::make_unique<FarmServer>(
      options_,
      [this](const ClientConnection& c, std::string_view line) { return Process(c, line); },
      [this](const std::string& text) { ctx_.Log(text); });
  // The half-built server is dropped on failure, so port() reports 0.
  if (!server_->Open(error)) {
    server_.reset();
    return false;
  }
  return true;
}

void TServerLoad::ServiceStop() {
  if (server_) {
    server_->Close();
    server_.reset();
  }
}

std::optional<std::string> TServerLoad::Process(const ClientConnection& connection,
                                                std::string_view line) const {
  ctx_.Log("Client data is - " + LoggableLine(line));
  // A copy per line, so that concurrent connections each carry their own peer and local addresses
  // without changing the shared context.
  CommandContext ctx = ctx_;
  ctx.peer_address = connection.peer_address;
  ctx.local_address = connection.local_address;
  return ProcessCmd(ctx, handlers_, line);
}

}  // namespace kavu::loadbalancer
