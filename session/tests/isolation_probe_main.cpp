// kavu-test-isolation-probe REPORT SESSION USER: a program of one user's session that tries to
// reach another session (SESSION, of USER) and the machine's secrets the way any program could,
// and writes what each try gave to REPORT ("name=value" lines, whole or not at all). Then it
// runs until it is stopped, so that its session lasts.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "platform/machine/machine.h"
#include "platform/protect/data_protection.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/sessions/wts_api.h"
#include "platform/sessions/wts_channel.h"
#include "session/pindle.h"
#include "shared/farm_key.h"

namespace {

using namespace kavu::platform;

std::string Answered(bool ok) { return ok ? "answered" : "refused"; }

// The first bytes of a file, or why they could not be read.
std::string ReadOf(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  char byte = 0;
  ssize_t n = ::read(fd, &byte, 1);
  ::close(fd);
  return n >= 0 ? "read" : std::strerror(errno);
}

std::string UserName(uint32_t session) {
  char* buffer = nullptr;
  uint32_t bytes = 0;
  if (!WTSQuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, session, WtsInfoClass::WTSUserName,
                                   &buffer, &bytes))
    return "refused";
  std::string name(buffer, strnlen(buffer, bytes));
  WTSFreeMemory(buffer);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::optional<Machine> machine = Machine::FromEnvironment();
  if (!machine) return 1;
  const std::string report = argv[1];
  const uint32_t other = static_cast<uint32_t>(std::stoul(argv[2]));
  const std::string other_user = argv[3];

  std::string out;
  out += "uid=" + std::to_string(::getuid()) + "\n";
  const passwd* pw = ::getpwuid(::getuid());
  out += "name=" + std::string(pw != nullptr ? pw->pw_name : "") + "\n";
  out += "own_user=" + UserName(WTS_CURRENT_SESSION) + "\n";

  WtsVirtualChannel* channel = WTSVirtualChannelOpen(WTS_CURRENT_SERVER_HANDLE, other, "SEAMLES");
  out += "channel=" + Answered(channel != nullptr) + "\n";
  if (channel != nullptr) WTSVirtualChannelClose(channel);
  out += "query=" + UserName(other) + "\n";
  out +=
      "disconnect=" + Answered(WTSDisconnectSession(WTS_CURRENT_SERVER_HANDLE, other, true)) + "\n";
  out += "logoff=" + Answered(WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, other, false)) + "\n";

  SqliteRegistry registry(*machine, other_user);
  RegValue value;
  out += "hkcu=" +
         std::to_string(registry.QueryValue(Hive::kCurrentUser, kavu::session::kDesktopKey,
                                            "Wallpaper", &value)) +
         "\n";
  out += "hkcu_write=" +
         std::to_string(registry.SetValue(Hive::kCurrentUser, kavu::session::kDesktopKey,
                                          "Wallpaper", RegValue::Sz("bob's"))) +
         "\n";
  const std::filesystem::path profile = machine->ProfilesDirectory() / other_user;
  DIR* dir = ::opendir(profile.c_str());
  out += "profile=" + std::string(dir != nullptr ? "listed" : std::strerror(errno)) + "\n";
  if (dir != nullptr) ::closedir(dir);
  out += "profile_file=" + ReadOf(profile / "secret.txt") + "\n";
  out += "machine_key=" + ReadOf(DataProtection(*machine).KeyFile()) + "\n";
  std::string key;
  out +=
      "farm_key=" + kavu::DescribeFarmKeyResult(kavu::ReadFarmKey(registry, *machine, &key)) + "\n";

  const std::string partial = report + ".part";
  {
    std::ofstream file(partial, std::ios::trunc);
    file << out;
  }
  std::rename(partial.c_str(), report.c_str());
  // Ends with its session (or after two minutes at the most).
  for (int i = 0; i < 120; ++i) ::sleep(1);
  return 0;
}
