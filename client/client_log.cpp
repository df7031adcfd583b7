#include "client/client_log.h"

#include <ctime>
#include <string>

#include "shared/diagnostic_log_file.h"

namespace kavu::client {

void ClientLog::AddToLog(std::string_view message) const {
  if (file_.empty()) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "";
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%d/%m/%Y %H:%M:%S", &local);
  }
  std::string line = std::string(stamp) + "> " + LogExcerpt(message) + "\r\n";
  AppendToExistingFile(file_, line);
}

}  // namespace kavu::client
