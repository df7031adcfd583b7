#include "shared/tools/store_tool.h"

#include <istream>
#include <ostream>

#include "platform/machine/machine.h"
#include "shared/db_file_container.h"

namespace kavu {

namespace {

constexpr const char* kUsage =
    "usage: kavu-store [--store PATH] create\n"
    "       kavu-store [--store PATH] list [MASK]\n"
    "       kavu-store [--store PATH] read NAME\n"
    "       kavu-store [--store PATH] exists NAME\n"
    "       kavu-store [--store PATH] (write | replace) NAME [LINE... | -]\n"
    "       kavu-store [--store PATH] delete NAME\n"
    "The store is PATH (\"\\\" separates, relative to the current directory), else the store\n"
    "of the machine named by KAVU_ROOT, else Velmgate\\kavu.tdb. \"-\" reads the lines from\n"
    "standard input.\n";

std::vector<std::string> ReadLines(std::istream& in) {
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string DefaultStore() {
  if (auto machine = platform::Machine::FromEnvironment()) return machine->StorePath().string();
  return std::string(kStorePath);
}

}  // namespace

int RunStoreTool(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                 std::ostream& err) {
  size_t i = 0;
  std::string store;
  if (args.size() >= 2 && args[0] == "--store") {
    store = args[1];
    i = 2;
  } else {
    store = DefaultStore();
  }
  if (i >= args.size()) {
    err << kUsage;
    return 2;
  }
  const std::string& command = args[i++];
  const size_t rest = args.size() - i;
  StoreStatus status = StoreStatus::kFailed;
  if (command == "create" && rest == 0) {
    status = CreateContainer(store);
  } else if (command == "list" && rest <= 1) {
    std::vector<std::string> names;
    status = ListContainerFiles(store, rest == 1 ? args[i] : "", &names);
    for (const std::string& name : names) out << name << '\n';
  } else if (command == "read" && rest == 1) {
    std::vector<std::string> lines;
    status = ReadContainerFile(store, args[i], &lines);
    for (const std::string& line : lines) out << line << '\n';
  } else if (command == "exists" && rest == 1) {
    status = ContainerFileExists(store, args[i]);
  } else if ((command == "write" || command == "replace") && rest >= 1) {
    std::vector<std::string> lines(args.begin() + static_cast<long>(i) + 1, args.end());
    if (rest == 2 && args[i + 1] == "-") lines = ReadLines(in);
    status = command == "write" ? WriteContainerFile(store, args[i], lines)
                                : ReplaceContainerFile(store, args[i], lines);
  } else if (command == "delete" && rest == 1) {
    status = DeleteContainerFile(store, args[i]);
  } else {
    err << kUsage;
    return 2;
  }
  const bool ok = status == StoreStatus::kOk;
  if (!ok && !(command == "exists" && status == StoreStatus::kMissing)) {
    err << "kavu-store: " << command << " failed on " << store << ": " << StoreStatusText(status)
        << '\n';
  }
  return ok ? 0 : 1;
}

}  // namespace kavu
