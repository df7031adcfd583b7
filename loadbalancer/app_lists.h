#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "loadbalancer/command_context.h"

namespace kavu::loadbalancer {

// The read-only commands answered from the store. Each builds its reply in `reply`, so that a
// failure part-way leaves what was built so far.

// "APPLIST": the user's applications (APPS.VLX lines without their group), each followed by "|".
void GetAppList(const CommandContext& ctx, std::string_view account, std::string& reply);
// "XTNLIST": the same, each with "," and every extension of the application before its "|".
void GetXtnList(const CommandContext& ctx, std::string_view account, std::string& reply);
// "RELAY": the relay address and port of an application (reference, optionally "|" and more).
void GetRelayFor(const CommandContext& ctx, std::string_view argument, std::string& reply);
// "DEVS": the drive, printer and port redirection flags.
void GetDeviceRedir(const CommandContext& ctx, std::string_view argument, std::string& reply);
// "WINDOW4": the window mode digit.
void GetWindowMode(const CommandContext& ctx, std::string_view reference, std::string& reply);
// "GETCONF": the configuration file names joined by ",".
void GetConfigFileList(const CommandContext& ctx, std::string_view ignored, std::string& reply);
// "GETFILE": the file's lines joined by ESC. A name that is not a valid store name answers as a
// missing file.
void GetConfigFile(const CommandContext& ctx, std::string_view name, std::string& reply);

// The user's groups for an account "user\domain", upper case, "EVERYONE" last.
std::vector<std::string> UserGroupsFor(const CommandContext& ctx, std::string_view account,
                                       std::string* user = nullptr, std::string* domain = nullptr);

}  // namespace kavu::loadbalancer
