#include "loadbalancer/farm_membership.h"

#include <string.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include "loadbalancer/farm_context.h"
#include "loadbalancer/logon_throttle.h"
#include "platform/base/text.h"
#include "platform/machine/machine.h"
#include "shared/db_file_container.h"
#include "shared/farm_files.h"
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

void Wipe(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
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

void Finish(const CommandContext& ctx, Change change, std::string& reply) {
  switch (change) {
    case Change::kNoList:
      reply = "NOK";
      return;
    case Change::kNothingToDo:
      reply = "OK";
      return;
    case Change::kWriteFailed:
      ctx.Log("Cannot write BRAX_SVR.TXT");
      reply = "NOK";
      return;
    case Change::kDone:
      reply = RaiseVersion(ctx) ? "OK" : "NOK";
      if (reply == "NOK") ctx.Log("Cannot write SL_FLAG.CNF");
      return;
  }
}

}  // namespace

void AddServer(const CommandContext& ctx, std::string_view name, std::string& reply) {
  reply = "NOK";
  if (name.empty()) return;
  if (!FromThisMachine(ctx) && !ResolvesToSender(ctx, name)) {
    ctx.Log("ADDSVR refused - " + std::string(name) + " is not the sender " + ctx.peer_address);
    return;
  }
  std::lock_guard lock(FarmListLock());
  Change change = ChangeList(ctx, [&](std::vector<std::string>& lines) {
    if (std::any_of(lines.begin(), lines.end(),
                    [&](const std::string& line) { return EqualsNoCase(line, name); })) {
      return false;
    }
    lines.emplace_back(name);
    return true;
  });
  Finish(ctx, change, reply);
}

void DelServer(const CommandContext& ctx, std::string_view name, std::string& reply) {
  reply = "NOK";
  std::lock_guard lock(FarmListLock());
  if (!FromThisMachine(ctx)) {
    std::vector<std::string> servers;
    ReadContainerFileOrThrow(ctx.store_path, kServerListFile, &servers);
    bool listed_sender = std::any_of(servers.begin(), servers.end(), [&](const std::string& s) {
      return !s.empty() && ResolvesToSender(ctx, s);
    });
    if (!listed_sender) {
      ctx.Log("DELSVR refused - the sender " + ctx.peer_address + " is not a farm server");
      return;
    }
  }
  Change change = ChangeList(ctx, [&](std::vector<std::string>& lines) {
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& line) { return EqualsNoCase(line, name); });
    if (it == lines.end()) return false;
    lines.erase(it);
    return true;
  });
  Finish(ctx, change, reply);
}

void VerifyUser(const CommandContext& ctx, std::string_view payload, std::string& reply) {
  ctx.Log("VERIFY_USER entered");
  reply = "0";
  LogonThrottle* throttle = ctx.farm != nullptr ? ctx.farm->throttle : nullptr;
  if (throttle != nullptr && !throttle->Begin(ctx.peer_address)) {
    ctx.Log("VERIFY_USER refused - too many failed checks from " + ctx.peer_address);
    ctx.Log("VERIFY_USER returns " + reply);
    return;
  }
  std::string plain;
  std::string password;
  bool valid = false;
  try {
    if (ctx.registry == nullptr || ctx.farm == nullptr || ctx.farm->logons == nullptr) {
      throw std::runtime_error("no logon verifier");
    }
    plain = Unscramble(FarmLogonKey(*ctx.registry), payload);
    // A field whose "|" is missing comes out empty, the password too when the final "|" is
    // missing.
    std::string user;
    std::string domain;
    size_t user_end = plain.find('|');
    if (user_end != std::string::npos) {
      user = plain.substr(0, user_end);
      size_t domain_end = plain.find('|', user_end + 1);
      if (domain_end != std::string::npos) {
        domain = plain.substr(user_end + 1, domain_end - user_end - 1);
        size_t password_end = plain.find('|', domain_end + 1);
        if (password_end != std::string::npos) {
          password.assign(plain, domain_end + 1, password_end - domain_end - 1);
        }
      }
    }
    Wipe(plain);
    ctx.Log("User   = " + user);
    ctx.Log("Domain = " + domain);
    ctx.Log("Passwd = ********");
    // A copy, not a move: a short password moved out of its string stays behind in that
    // string's own buffer, where the wipe below no longer sees it.
    valid = ctx.farm->logons->IsLogonValid(user, domain, password);
  } catch (const std::exception& e) {
    ctx.Log("Exception in verify_user - " + std::string(e.what()));
    valid = false;
  } catch (...) {
    ctx.Log("Exception in verify_user - unknown error");
    valid = false;
  }
  Wipe(plain);
  Wipe(password);
  reply = valid ? "1" : "0";
  if (throttle != nullptr) throttle->End(ctx.peer_address, !valid);
  ctx.Log("VERIFY_USER returns " + reply);
}

}  // namespace kavu::loadbalancer
