/*
 * Parses an optional leading --store PATH and one subcommand, runs it on a configuration store
 * through the container functions, and turns the resulting StoreStatus into an exit code. The
 * readers list, read and exists first run CheckContainer over the whole store, so damage anywhere
 * is reported even when the requested file's own pages are whole. A failure other than kMissing is
 * then checked against file permissions by AccessDenied. This tells a rights problem (3) apart
 * from a refusal by the store (1).
 */
#include "shared/tools/store_tool.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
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

// Reads until end of input, and getline drops each newline. "first\n\nthird\n" therefore gives
// three lines, the middle one empty, and a last line without a newline is still taken.
std::vector<std::string> ReadLines(std::istream& in) {
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

constexpr int kFailed = 1;
constexpr int kUsageError = 2;
constexpr int kAccessDenied = 3;

// Whether a failure came of this user's rights: the store file cannot be read, or for a
// change written, nor its folder written for the journal.
bool AccessDenied(const std::string& store, bool change) {
  const std::filesystem::path file = ResolveStorePath(store);
  auto denied = [](const std::filesystem::path& path, int mode) {
    // Only EACCES counts, so a path that does not exist, or any other errno, is not blamed on the
    // user's rights.
    return ::access(path.c_str(), mode) != 0 && errno == EACCES;
  };
  std::error_code ec;
  // Even when the file is missing or passes, a change still needs write and search rights on the
  // folder holding it.
  if (std::filesystem::exists(file, ec) && denied(file, change ? R_OK | W_OK : R_OK)) return true;
  return change && denied(file.parent_path(), W_OK | X_OK);
}

std::string DefaultStore() {
  // Falls back to the fixed kStorePath when no machine can be opened from the environment.
  if (auto machine = platform::Machine::FromEnvironment()) return machine->StorePath().string();
  return std::string(kStorePath);
}

}  // namespace

int RunStoreTool(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                 std::ostream& err) {
  size_t i = 0;
  std::string store;
  // --store is recognised only as the first argument. Elsewhere it is an operand, so "list --store
  // X" has two operands and gets the usage error.
  if (args.size() >= 2 && args[0] == "--store") {
    store = args[1];
    i = 2;
  } else {
    store = DefaultStore();
  }
  // No command left, as for no arguments at all or just "--store PATH", gives the usage text and
  // exit 2.
  if (i >= args.size()) {
    err << kUsage;
    return kUsageError;
  }
  const std::string& command = args[i++];
  // rest counts the operands after the command. Each branch requires its own count, and any other
  // count ends in the usage error.
  const size_t rest = args.size() - i;
  StoreStatus status = StoreStatus::kFailed;
  if (command == "create" && rest == 0) {
    status = CreateContainer(store);
  } else if (command == "list" && rest <= 1) {
    // A list reads only the table of files: a damaged file would pass unseen.
    std::vector<std::string> names;
    status = CheckContainer(store);
    if (status == StoreStatus::kOk)
      status = ListContainerFiles(store, rest == 1 ? args[i] : "", &names);
    for (const std::string& name : names) out << name << '\n';
  } else if (command == "read" && rest == 1) {
    // A read touches only its own file's pages: the whole store is checked first, as for a list.
    std::vector<std::string> lines;
    status = CheckContainer(store);
    if (status == StoreStatus::kOk) status = ReadContainerFile(store, args[i], &lines);
    for (const std::string& line : lines) out << line << '\n';
  } else if (command == "exists" && rest == 1) {
    status = CheckContainer(store);
    if (status == StoreStatus::kOk) status = ContainerFileExists(store, args[i]);
  } else if ((command == "write" || command == "replace") && rest >= 1) {
    // Every argument after NAME becomes one line, so with none the file is written empty.
    std::vector<std::string> lines(args.begin() + static_cast<long>(i) + 1, args.end());
    // Only a lone "-" after NAME reads from in; a "-" among other lines is kept as a literal line.
    if (rest == 2 && args[i + 1] == "-") lines = ReadLines(in);
    status = command == "write" ? WriteContainerFile(store, args[i], lines)
                                : ReplaceContainerFile(store, args[i], lines);
  } else if (command == "delete" && rest == 1) {
    status = DeleteContainerFile(store, args[i]);
  } else {
    err << kUsage;
    return kUsageError;
  }
  if (status == StoreStatus::kOk) return 0;
  // For exists, a missing file is the ordinary negative answer: exit 1 with nothing written to
  // err.
  if (command == "exists" && status == StoreStatus::kMissing) return kFailed;
  // Every command other than list, read and exists counts as a change, so create and delete are
  // also checked for write rights.
  const bool change = command != "list" && command != "read" && command != "exists";
  // kMissing is never put down to rights and goes to the general failure message.
  if (status != StoreStatus::kMissing && AccessDenied(store, change)) {
    err << "kavu-store: access denied: " << command << " needs to " << (change ? "change" : "read")
        << " " << store << ", which this user may not\n";
    return kAccessDenied;
  }
  err << "kavu-store: " << command << " failed on " << store << ": " << StoreStatusText(status)
      << '\n';
  return kFailed;
}

}  // namespace kavu
