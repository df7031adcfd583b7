// pellow-publish: one application published through the console's editor, from a script.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "console/icon_source.h"
#include "console/publish_tool.h"
#include "platform/base/text.h"
#include "platform/registry/registry_sqlite.h"
#include "shared/mycrypt.h"

int main(int argc, char** argv) {
  // The tool's own arguments, without the program name; OpenConsoleMachine gets the full argv
  // instead.
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  std::optional<kavu::platform::Machine> machine =
      kavu::platform::OpenConsoleMachine(std::vector<std::string>(argv, argv + argc), &error);
  if (!machine) {
    std::cerr << "pellow-publish: no machine: " << error << "\n";
    return 1;
  }
  // A leading "--root" and its value are meant for OpenConsoleMachine; left in place, Parse would
  // reject them as an unknown argument.
  if (args.size() >= 2 && args[0] == "--root") args.erase(args.begin(), args.begin() + 2);
  kavu::platform::SqliteRegistry registry(*machine);

  kavu::pellow::ConsoleSetup setup;
  setup.store_path = machine->StorePath().string();
  // The name recorded in the registry, upper-cased; when it is empty, the machine's own name is
  // used instead.
  setup.machine_name = kavu::platform::ToUpperAscii(kavu::GetMachineName(registry));
  if (setup.machine_name.empty()) setup.machine_name = machine->name();
  // The editor's message boxes go to stderr; its questions are answered No.
  setup.prompts.show = [](kavu::pellow::BoxKind, const std::string& text) {
    std::cerr << "pellow-publish: " << text << "\n";
  };
  setup.prompts.ask = [](const std::string&) { return false; };
  kavu::pellow::PublisherConsole console(std::move(setup));
  // Start creates a missing store and loads the application and server lists before the editor is
  // built on this console.
  console.Start();
  // Exits with 2 for bad arguments, 1 when publishing fails and 0 on success.
  return kavu::pellow::PublishApplication(args, console, kavu::pellow::IconHexOfFile, std::cout,
                                          std::cerr);
}
