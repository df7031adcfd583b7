#include "loadbalancer/farm_membership.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <vector>

#include "loadbalancer/farm_context.h"
#include "loadbalancer/join_replay_guard.h"
#include "loadbalancer/logon_throttle.h"
#include "platform/base/text.h"
#include "platform/machine/machine.h"
#include "platform/protect/data_protection.h"
#include "shared/config_version.h"
#include "shared/db_file_container.h"
#include "shared/farm_files.h"
#include "shared/farm_key.h"
#include "shared/farm_protocol.h"
#include "shared/mycrypt.h"
#include "shared/peer_command_client.h"

namespace kavu::loadbalancer {

namespace {

using platform::EqualsNoCase;

// Held from reading the list to writing the counter, so that two list commands never lose a
// change or an increment.
std::mutex& FarmListLock() {
  static std::mutex lock;
  return lock;
}

bool FromThisMachine(const CommandContext& ctx) {
  if (ctx.peer_address.empty()) return false;
  if (ctx.peer_address == ctx.local_address) return true;
  return ctx.machine != nullptr && ctx.peer_address == ctx.machine->address();
}

bool ResolvesToSender(const CommandContext& ctx, std::string_view name) {
  if (ctx.farm == nullptr || ctx.farm->peers == nullptr || ctx.peer_address.empty()) return false;
  std::string address;
  return ctx.farm->peers->ResolveAddress(name, &address) && address == ctx.peer_address;
}

enum class Change { kDone, kNothingToDo, kNoList, kWriteFailed };

// Applies `edit` to the server list in one transaction; `edit` returns false when the list
// stays as it is.
template <typename Edit>
Change ChangeList(const CommandContext& ctx, Edit edit) {
  bool read = false;
  bool exists = false;
  bool changed = false;
  StoreStatus committed = UpdateContainerFile(
      ctx.store_path, kServerListFile, [&](std::vector<std::string>& lines, bool file_exists) {
        read = true;
        exists = file_exists;
        if (!file_exists) return false;
        changed = edit(lines);
        return changed;
      });
  if (!read && IsStoreFailure(committed)) throw StoreError(committed, kServerListFile);
  if (!exists) return Change::kNoList;
  if (!changed) return Change::kNothingToDo;
  return committed == StoreStatus::kOk ? Change::kDone : Change::kWriteFailed;
}

// Adds 1 to line 0 of the counter file. A missing, empty or non-numeric counter stays as it
// is (true, with a log line); false only when the new counter could not be written.
bool RaiseVersion(const CommandContext& ctx) {
  switch (IncrementConfigVersion(ctx.store_path)) {
    case VersionChange::kDone:
      return true;
    case VersionChange::kWriteFailed:
      return false;
    case VersionChange::kMissing:
    case VersionChange::kInvalid:
      ctx.Log("Exception - the configuration version in SL_FLAG.CNF cannot be raised");
      return true;
  }
  return false;
}

// The counter holds the largest version: a change of the list could not reach the other servers.
bool VersionAtLargest(const CommandContext& ctx) {
  std::vector<std::string> lines;
  if (ReadContainerFile(ctx.store_path, kConfigVersionFile, &lines) != StoreStatus::kOk ||
      lines.empty()) {
    return false;
  }
  std::optional<ConfigVersion> version = ParseConfigVersion(lines[0]);
  return version && !NextConfigVersion(*version);
}

void Finish(const CommandContext& ctx, Change change, std::string& reply) {
  switch (change) {
    case Change::kNoList:
      reply = farm::kNok;
      return;
    case Change::kNothingToDo:
      reply = farm::kOk;
      return;
    case Change::kWriteFailed:
      ctx.Log("Cannot write BRAX_SVR.TXT");
      reply = farm::kNok;
      return;
    case Change::kDone:
      reply = RaiseVersion(ctx) ? farm::kOk : farm::kNok;
      if (reply == farm::kNok) ctx.Log("Cannot write SL_FLAG.CNF");
      return;
  }
}

// Why a join's signature is refused, or empty when it holds the farm key's MAC.
std::string SignatureRefusal(const CommandContext& ctx, const AddServerRequest& request) {
  if (ctx.registry == nullptr || ctx.machine == nullptr) return "no farm key is set";
  std::string key;
  FarmKeyResult read = ReadFarmKey(*ctx.registry, *ctx.machine, &key);
  if (read != FarmKeyResult::kOk) return DescribeFarmKeyResult(read);
  bool valid = AddServerMacValid(key, request);
  platform::WipeString(key);
  if (!valid) return "the signature of " + request.name + " does not match the farm key";
  return {};
}

// Why a signed join from its own sender is refused (stale, replayed), or empty when it is taken.
// Only such a join is remembered, so that no one else can use up a join's MAC.
std::string ReplayRefusal(const CommandContext& ctx, const AddServerRequest& request) {
  JoinReplayGuard* guard = ctx.farm != nullptr ? ctx.farm->joins : nullptr;
  if (guard == nullptr) return "no replay check";
  switch (guard->Admit(request.time, request.mac)) {
    case JoinReplayGuard::Verdict::kAccepted:
      return {};
    case JoinReplayGuard::Verdict::kStale:
      return "the time of the request stands " + std::to_string(request.time - guard->Now()) +
             " s from this server's clock";
    case JoinReplayGuard::Verdict::kReplayed:
      return "the signed request was sent before";
    case JoinReplayGuard::Verdict::kFull:
      return "too many joins at once";
  }
  return "unknown";
}

}  // namespace

void AddServer(const CommandContext& ctx, std::string_view argument, std::string& reply) {
  reply = farm::kNok;
  AddServerRequest request;
  if (!ParseAddServerArgument(argument, &request) || request.name.empty()) {
    ctx.Log("ADDSVR refused - the request carries no farm signature");
    return;
  }
  const std::string& name = request.name;
  if (std::string why = SignatureRefusal(ctx, request); !why.empty()) {
    ctx.Log("ADDSVR refused - " + name + ": " + why);
    return;
  }
  if (!FromThisMachine(ctx) && !ResolvesToSender(ctx, name)) {
    ctx.Log("ADDSVR refused - " + name + " is not the sender " + ctx.peer_address);
    return;
  }
  if (std::string why = ReplayRefusal(ctx, request); !why.empty()) {
    ctx.Log("ADDSVR refused - " + name + ": " + why);
    return;
  }
  std::lock_guard lock(FarmListLock());
  const bool at_largest = VersionAtLargest(ctx);
  bool refused = false;
  Change change = ChangeList(ctx, [&](std::vector<std::string>& lines) {
    if (std::any_of(lines.begin(), lines.end(),
                    [&](const std::string& line) { return EqualsNoCase(line, name); })) {
      return false;
    }
    if (at_largest) {
      refused = true;
      return false;
    }
    lines.emplace_back(name);
    return true;
  });
  if (refused) {
    ctx.Log("ADDSVR refused - " + name +
            ": the configuration version in SL_FLAG.CNF is at its largest and cannot be raised");
    return;
  }
  Finish(ctx, change, reply);
}

void DelServer(const CommandContext& ctx, std::string_view name, std::string& reply) {
  reply = farm::kNok;
  // The listed server the sender is, found before the lock: a slow name lookup must not hold
  // up the other list commands. Under the lock the server must still be listed.
  std::string sender_server;
  if (!FromThisMachine(ctx)) {
    std::vector<std::string> servers;
    ReadContainerFileOrThrow(ctx.store_path, kServerListFile, &servers);
    auto it = std::find_if(servers.begin(), servers.end(), [&](const std::string& s) {
      return !s.empty() && ResolvesToSender(ctx, s);
    });
    if (it == servers.end()) {
      ctx.Log("DELSVR refused - the sender " + ctx.peer_address + " is not a farm server");
      return;
    }
    sender_server = *it;
  }
  std::lock_guard lock(FarmListLock());
  bool sender_left = false;
  Change change = ChangeList(ctx, [&](std::vector<std::string>& lines) {
    if (!sender_server.empty() &&
        std::none_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return EqualsNoCase(line, sender_server); })) {
      sender_left = true;
      return false;
    }
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& line) { return EqualsNoCase(line, name); });
    if (it == lines.end()) return false;
    lines.erase(it);
    return true;
  });
  if (sender_left) {
    ctx.Log("DELSVR refused - the sender " + ctx.peer_address + " left the farm meanwhile");
    return;
  }
  Finish(ctx, change, reply);
}

namespace {

// Splits "user|domain|password|": a field whose "|" is missing comes out empty, the password
// too when the final "|" is missing.
void SplitLogon(const std::string& plain, std::string* user, std::string* domain,
                std::string* password) {
  size_t user_end = plain.find('|');
  if (user_end == std::string::npos) return;
  user->assign(plain, 0, user_end);
  size_t domain_end = plain.find('|', user_end + 1);
  if (domain_end == std::string::npos) return;
  domain->assign(plain, user_end + 1, domain_end - user_end - 1);
  size_t password_end = plain.find('|', domain_end + 1);
  if (password_end != std::string::npos) {
    password->assign(plain, domain_end + 1, password_end - domain_end - 1);
  }
}

std::string ThrottleRefusal(LogonThrottle::Verdict verdict, const CommandContext& ctx,
                            const LogonThrottle& throttle) {
  const LogonThrottleRule& rule = throttle.rule();
  auto seconds = [](platform::Clock::Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
  };
  switch (verdict) {
    case LogonThrottle::Verdict::kAllowed:
    case LogonThrottle::Verdict::kWaiting:
      return {};
    case LogonThrottle::Verdict::kAddressBlocked:
      return "too many failed checks from " + ctx.peer_address;
    case LogonThrottle::Verdict::kAccountQueueFull:
      return std::to_string(rule.max_queued) + " checks of the account wait for their turn already";
    case LogonThrottle::Verdict::kAccountOutwaited:
      return "no turn for the account within " + seconds(rule.longest_queue_wait);
    case LogonThrottle::Verdict::kBusy:
      return "busy - " + std::to_string(rule.max_running) + " checks ran throughout " +
             seconds(rule.busy_wait);
  }
  return "unknown";
}

}  // namespace

void VerifyUser(const CommandContext& ctx, std::string_view payload, std::string& reply) {
  ctx.Log("VERIFY_USER entered");
  reply = farm::kRefused;
  if (ctx.registry == nullptr || ctx.farm == nullptr || ctx.farm->logons == nullptr) {
    ctx.Log("Exception in verify_user - no logon verifier");
    ctx.Log("VERIFY_USER returns " + reply);
    return;
  }
  std::string plain = Unscramble(FarmLogonKey(*ctx.registry), payload);
  std::string user;
  std::string domain;
  std::string password;
  SplitLogon(plain, &user, &domain, &password);
  platform::WipeString(plain);
  ctx.Log("User   = " + user);
  ctx.Log("Domain = " + domain);
  ctx.Log("Passwd = ********");
  // "" and "." name this machine as its own name does: one account, however it is spelt.
  const std::string& account_domain =
      domain.empty() || domain == "." ? ctx.own_server_name : domain;
  const std::string account = account_domain + "\\" + user;
  LogonThrottle* throttle = ctx.farm->throttle;
  LogonThrottle::Ticket ticket;
  LogonThrottle::Verdict verdict = LogonThrottle::Verdict::kAllowed;
  if (throttle != nullptr) {
    verdict = throttle->Begin(ctx.peer_address, account, &ticket);
    if (verdict == LogonThrottle::Verdict::kWaiting) verdict = throttle->Wait(ticket);
  }
  if (verdict != LogonThrottle::Verdict::kAllowed) {
    platform::WipeString(password);
    ctx.Log("VERIFY_USER refused - " + ThrottleRefusal(verdict, ctx, *throttle));
    ctx.Log("VERIFY_USER returns " + reply);
    return;
  }
  bool valid = false;
  try {
    // A copy, not a move: a short password moved out of its string stays behind in that
    // string's own buffer, where the wipe below no longer sees it.
    valid = ctx.farm->logons->IsLogonValid(user, domain, password);
  } catch (const std::exception& e) {
    ctx.Log("Exception in verify_user - " + std::string(e.what()));
  } catch (...) {
    ctx.Log("Exception in verify_user - unknown error");
  }
  platform::WipeString(password);
  reply = valid ? farm::kAccepted : farm::kRefused;
  if (throttle != nullptr) throttle->End(ticket, !valid);
  ctx.Log("VERIFY_USER returns " + reply);
}

}  // namespace kavu::loadbalancer
