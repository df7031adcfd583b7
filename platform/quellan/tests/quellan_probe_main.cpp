// kavu-test-quellan-probe [--stay] OUT [ID...]: asks QUELLAN.DLL what a logon library asks it,
// about the caller's own session or each ID given, loading the library, calling one export,
// copying its answer and freeing the library again every time. Writes "mysessionid=N" and then
// "ID export=value" lines ("ID export null" for a null text) to OUT ("-": standard output);
// with --stay it then waits to be stopped. Exits 1 when the library or an export is missing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/loader/library.h"
#include "platform/quellan/quellan.h"

using namespace kavu::platform;

namespace {

// One call the way the logon library makes it: load, look up, call, free.
std::optional<int> State(const Machine& machine, int id, std::string* error) {
  Library library = LoadLibrary(machine, "QUELLAN.DLL", error);
  auto* fn = library.loaded() ? library.GetProc<QuellanStateFn>("session_state", error) : nullptr;
  if (fn == nullptr) return std::nullopt;
  return fn(id);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool stay = !args.empty() && args[0] == "--stay";
  if (stay) args.erase(args.begin());
  std::string error;
  std::optional<Machine> machine = Machine::FromEnvironment(&error);
  if (args.empty() || !machine) {
    std::fprintf(stderr, "usage: kavu-test-quellan-probe [--stay] OUT [ID...] (%s)\n",
                 error.c_str());
    return 2;
  }
  std::ostringstream out;
  int status = 0;

  int self = -1;
  {
    Library library = LoadLibrary(*machine, "QUELLAN.DLL", &error);
    auto* fn =
        library.loaded() ? library.GetProc<QuellanSessionIdFn>("mysessionid", &error) : nullptr;
    if (fn == nullptr)
      status = 1;
    else
      self = fn();
  }
  out << "mysessionid=" << self << "\n";

  std::vector<int> ids;
  for (size_t i = 1; i < args.size(); ++i) ids.push_back(std::atoi(args[i].c_str()));
  if (ids.empty()) ids.push_back(self);
  for (int id : ids) {
    std::optional<int> state = State(*machine, id, &error);
    if (!state) status = 1;
    out << id << " session_state=" << state.value_or(-1) << "\n";
    for (const char* name : {"client_name", "application_name", "initial_program",
                             "working_directory", "client_ip_address"}) {
      // The copy is made before the library goes; the text itself must still read the same
      // after that, as its header promises.
      std::optional<std::string> copy;
      const char* text = nullptr;
      {
        Library library = LoadLibrary(*machine, "QUELLAN.DLL", &error);
        auto* fn = library.loaded() ? library.GetProc<QuellanTextFn>(name, &error) : nullptr;
        if (fn == nullptr) {
          status = 1;
          continue;
        }
        text = fn(id);
        if (text != nullptr) copy = text;
      }
      out << id << " " << name << (text == nullptr ? " null" : "=" + *copy) << "\n";
      if (text != nullptr && *copy != text)
        out << id << " " << name << " after the free=" << text << "\n";
    }
  }
  if (status != 0) std::cerr << "kavu-test-quellan-probe: " << error << "\n";

  if (args[0] == "-") {
    std::cout << out.str() << std::flush;
  } else {
    // Written whole under another name first, so that a reader never sees half of it.
    const std::string part = args[0] + ".part";
    std::ofstream(part) << out.str();
    std::filesystem::rename(part, args[0]);
  }
  while (stay) pause();
  return status;
}
