#pragma once

#include <string>
#include <string_view>

#include "client/farm_command_client.h"
#include "platform/registry/registry.h"

namespace kavu::client {

// What the find-host window does, without the window: it asks one host for the farm's server
// list and stores it as the machine's list.
class FindHost {
 public:
  static constexpr std::string_view kTitle = "Locating Kavu Servers";
  static constexpr std::string_view kCaption = "Find Kavu Host";
  static constexpr std::string_view kEmptyWarning =
      "Please enter an address or server name here please";
  static constexpr std::string_view kNotAServerWarning =
      "This does not appear to be a valid Kavu server.\r\n"
      "Please check the name/address entered and ensure that\r\n"
      "Kavu is installed/configured/running on the target machine";
  static constexpr std::string_view kDone = "Kavu client configuration complete";

  enum class Outcome {
    kEmpty,       // warning kEmptyWarning; the dialog stays
    kNotAServer,  // warning kNotAServerWarning; nothing written
    kSaveFailed,  // the list could not be written; the dialog stays (message())
    kSaved,       // kDone; the program ends
  };

  struct Result {
    Outcome outcome;
    std::string shown;    // what the edit box shows afterwards
    std::string list;     // the list written (or that failed to be)
    std::string message;  // the text of the message box
  };

  FindHost(FarmCommandClient& client, platform::Registry& registry)
      : client_(client), registry_(registry) {}

  // The first entry of the machine's list, without its port.
  std::string InitialHost() const;
  Result Check(std::string_view entered);

 private:
  FarmCommandClient& client_;
  platform::Registry& registry_;
};

}  // namespace kavu::client
