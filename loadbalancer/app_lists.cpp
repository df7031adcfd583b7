/*
 * Answers the load balancer's read-only store commands. The user's group list comes from the
 * account: the name split at the backslash, groups asked of the group tool, then "EVERYONE" added
 * and everything upper-cased. The application file's lines are filtered by those groups, and the
 * settings files are named from an application reference and read for relay, device or window
 * values. The configuration file list and single file contents come straight from the store
 * container. Every reply is written into the caller's string, and each failure to read gives an
 * empty or default answer.
 */
#include "loadbalancer/app_lists.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>

#include "loadbalancer/load_figures.h"
#include "loadbalancer/store_cache.h"
#include "platform/base/text.h"
#include "shared/db_file_container.h"
#include "shared/diagnostic_log_file.h"
#include "shared/farm_files.h"
#include "shared/farm_protocol.h"
#include "shared/mycrypt.h"
#include "shared/nt_group_tools.h"

namespace kavu::loadbalancer {

namespace {

using platform::ToUpperAscii;

// A missing file gives no lines.
std::vector<std::string> ReadIfExists(const CommandContext& ctx, std::string_view name) {
  std::vector<std::string> lines;
  // A failed read might leave partial lines, so they are dropped and a failure looks like an empty
  // file.
  if (!ReadStoreFile(ctx, name, &lines)) lines.clear();
  return lines;
}

// A reference from the network names store files; one that cannot make a valid name reads as
// an application without files.
bool ReadSessionSettings(const CommandContext& ctx, std::string_view reference,
                         SessionSettings* settings) {
  std::string name = SessionFileName(reference);
  // When the name is invalid or the file unreadable, settings is left untouched, and callers keep
  // their defaults (an empty reply, or "0").
  if (!IsValidContainerFileName(name)) return false;
  std::vector<std::string> lines;
  if (!ReadStoreFile(ctx, name, &lines)) return false;
  *settings = SessionSettingsFrom(lines);
  return true;
}

std::string_view ReferenceOf(std::string_view argument) {
  // The text before the first '|' is kept, or all of it when there is none: "APP1|x" gives "APP1".
  return argument.substr(0, argument.find('|'));
}

bool InGroups(const std::vector<std::string>& groups, std::string_view group) {
  // An application line with an empty group matches no one, not even through "EVERYONE".
  if (group.empty()) return false;
  std::string upper = ToUpperAscii(group);
  return std::find(groups.begin(), groups.end(), upper) != groups.end();
}

std::string MachineName(const CommandContext& ctx) {
  return ctx.registry != nullptr ? GetMachineName(*ctx.registry) : std::string();
}

}  // namespace

std::vector<std::string> UserGroupsFor(const CommandContext& ctx, std::string_view account,
                                       std::string* user_out, std::string* domain_out) {
  std::string text(account);
  // A leading backslash gets the machine name put in front of it before the split.
  if (!text.empty() && text[0] == '\\') text = MachineName(ctx) + text;
  size_t slash = text.find('\\');
  std::string user = text.substr(0, slash);
  std::string domain = slash == std::string::npos ? std::string() : text.substr(slash + 1);
  if (user_out != nullptr) *user_out = user;
  if (domain_out != nullptr) *domain_out = domain;

  std::vector<std::string> groups;
  // Groups are asked for only when both parts are present and a group tool exists; otherwise the
  // list holds "EVERYONE" alone.
  if (!user.empty() && !domain.empty() && ctx.groups != nullptr) {
    bool local_mode = false;
    try {
      // Without a domain controller, the lookup runs in local mode against the machine's own name
      // in place of the given domain.
      if (ctx.groups->GetDomainControllerName() == kNoDomainController) {
        domain = MachineName(ctx);
        local_mode = true;
      }
      ctx.groups->GetUserGroups(user, domain, local_mode, &groups);
    } catch (const std::exception& e) {
      ctx.Log("GETUSERSGROUPMEMBERSHIP u=" + user + "  d=" + domain +
              (local_mode ? "  true" : "  false") + "  caused exception " + e.what());
    }
  }
  groups.push_back("EVERYONE");
  // Group names are upper-cased here, and InGroups upper-cases the line's group, so the comparison
  // ignores ASCII case.
  for (std::string& g : groups) g = ToUpperAscii(g);
  return groups;
}

void GetAppList(const CommandContext& ctx, std::string_view account, std::string& reply) {
  std::vector<std::string> groups = UserGroupsFor(ctx, account);
  for (const std::string& line : ReadIfExists(ctx, kAppsFile)) {
    if (line.empty()) continue;
    if (InGroups(groups, AppLineGroup(line))) {
      reply += AppLineAfterGroup(line);
      reply += '|';
    }
  }
}

void GetXtnList(const CommandContext& ctx, std::string_view account, std::string& reply) {
  ctx.Log("XTNLIST ENTERED");
  std::string user, domain;
  std::vector<std::string> groups = UserGroupsFor(ctx, account, &user, &domain);
  ctx.Log("User=" + user);
  ctx.Log("Domain=" + domain);
  std::vector<std::string> lines = ReadIfExists(ctx, kAppsFile);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    ctx.Log("Line" + std::to_string(i) + "> " + line);
    if (line.empty()) continue;
    std::string_view group = AppLineGroup(line);
    ctx.Log("Group from line = " + std::string(group));
    if (!InGroups(groups, group)) continue;
    ctx.Log("Group matches users list");
    std::string reference = ParseAppLine(line).reference;
    ctx.Log("Application is " + reference);
    std::vector<std::string> extensions;
    std::string xtn = ExtensionsFileName(reference);
    // An extensions file is read only when the reference makes a valid store name; otherwise the
    // entry is sent without extensions.
    if (IsValidContainerFileName(xtn)) extensions = ReadIfExists(ctx, xtn);
    std::string entry(AppLineAfterGroup(line));
    ctx.Log("Adding to output> " + entry);
    reply += entry;
    // With the entry "X" and the extensions "DOC" and "TXT", the reply gains "X,DOC,TXT|".
    for (const std::string& e : extensions) reply += "," + e;
    reply += '|';
  }
  ctx.Log("Exiting with result = " + reply);
}

void GetRelayFor(const CommandContext& ctx, std::string_view argument, std::string& reply) {
  ctx.Log("GET_RELAY_FOR " + std::string(argument));
  std::string_view reference = ReferenceOf(argument);
  ctx.Log("GET_RELAY_FOR a2 = " + std::string(reference));
  reply.clear();
  SessionSettings settings;
  if (ReadSessionSettings(ctx, reference, &settings)) reply = ServiceRelayAddress(settings);
}

void GetDeviceRedir(const CommandContext& ctx, std::string_view argument, std::string& reply) {
  ctx.Log("GET_DEVICE_REDIR " + std::string(argument));
  std::string_view reference = ReferenceOf(argument);
  ctx.Log("GET_DEVICE_REDIR a2 = " + std::string(reference));
  reply.clear();
  SessionSettings settings;
  if (ReadSessionSettings(ctx, reference, &settings)) reply = ServiceDeviceFlags(settings);
}

void GetWindowMode(const CommandContext& ctx, std::string_view reference, std::string& reply) {
  // The default "0" stands when the settings file cannot be read.
  reply = "0";
  SessionSettings settings;
  if (ReadSessionSettings(ctx, reference, &settings))
    reply = std::string(1, ServiceWindowMode(settings));
}

void GetConfigFileList(const CommandContext& ctx, std::string_view, std::string& reply) {
  std::error_code ec;
  ctx.Log("CONFIG_FILE_LIST called - dir = " + std::filesystem::current_path(ec).string());
  reply.clear();
  // A store failure while checking or listing throws, leaving the reply with the names gathered so
  // far; the applications file comes first and has no separator in front of it.
  if (ContainerFileExistsOrThrow(ctx.store_path, kAppsFile)) reply = kAppsFile;
  for (const char* mask : {"*.LDI", "*.SIF", "*.CNF", "*.TXT", "*.XTN", "*.SCD"}) {
    std::vector<std::string> names;
    StoreStatus status = ListContainerFiles(ctx.store_path, mask, &names);
    if (IsStoreFailure(status)) throw StoreError(status, mask);
    for (const std::string& name : names) {
      reply += farm::kConfigListSeparator;
      reply += name;
    }
  }
}

void GetConfigFile(const CommandContext& ctx, std::string_view name, std::string& reply) {
  ctx.Log("GET_FILE " + std::string(name) + " CALLED");
  reply.clear();
  if (IsValidContainerFileName(name)) {
    std::vector<std::string> lines = ReadIfExists(ctx, name);
    // The log shows the lines of the reply's first kLogExcerptBytes bytes and its length.
    size_t logged = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (logged < kLogExcerptBytes) {
        ctx.Log("Line" + std::to_string(i) + "> " + lines[i].substr(0, kLogExcerptBytes - logged));
        logged += lines[i].size() + 1;
      }
      reply += lines[i];
      reply += farm::kFileLineSeparator;
    }
    // The separator after the last line is removed, so that separators stand only between lines.
    if (!reply.empty()) reply.pop_back();
    if (reply.size() > kLogExcerptBytes) {
      ctx.Log("GET_FILE reply of " + std::to_string(reply.size()) + " bytes, its first " +
              std::to_string(kLogExcerptBytes) + " logged");
    }
  }
  ctx.Log("GET_FILE exits");
}

}  // namespace kavu::loadbalancer
