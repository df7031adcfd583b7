/*
 * Carries out the farm-key command in a fixed order: it checks the argument shape, then that the
 * caller is the machine's administrator, then reads the stored key once. After that it prints the
 * key, makes a new one, or parses one given in hex before writing it through the registry. Each
 * copy of the key or its hex text is wiped with platform::WipeString once it is no longer needed.
 * Usage errors return 2 before anything is read, and other failures go to err through Report.
 */
#include "shared/tools/farm_key_tool.h"

#include <istream>
#include <ostream>

#include "platform/protect/data_protection.h"
#include "shared/farm_key.h"

namespace kavu {

namespace {

constexpr const char* kUsage =
    "usage: kavu-farmkey [--root DIR] show\n"
    "       kavu-farmkey [--root DIR] make\n"
    "       kavu-farmkey [--root DIR] set (HEX | -)\n"
    "The farm key of the machine (DIR, else KAVU_ROOT), 64 hex digits; \"-\" reads it from\n"
    "standard input. Exit codes: 0 done, 1 failed, 2 usage, 3 access denied.\n";

constexpr int kFailed = 1;
constexpr int kUsageError = 2;
constexpr int kAccessDenied = 3;

// Maps kAccessDenied to 3 and every other result, kMissing included, to the general failure code
// 1; it is called only for a result that is not kOk.
int Report(std::ostream& err, FarmKeyResult result) {
  err << "kavu-farmkey: " << DescribeFarmKeyResult(result) << "\n";
  return result == FarmKeyResult::kAccessDenied ? kAccessDenied : kFailed;
}

}  // namespace

int RunFarmKeyTool(const std::vector<std::string>& args, const platform::Machine& machine,
                   platform::Registry& registry, std::istream& in, std::ostream& out,
                   std::ostream& err) {
  // Show and make take exactly one word and set exactly two, so inputs such as "show extra" or a
  // bare "set" fall through to the usage error.
  const bool show = args.size() == 1 && args[0] == "show";
  const bool make = args.size() == 1 && args[0] == "make";
  const bool set = args.size() == 2 && args[0] == "set";
  if (!show && !make && !set) {
    err << kUsage;
    return kUsageError;
  }
  // The rights check comes before ReadFarmKey, so a refused caller never has the key read into
  // this process.
  if (!machine.IsAdministrator()) {
    err << "kavu-farmkey: access denied: only the administrator of " << machine.name()
        << " (the owner of " << machine.root().string() << ") may read or set its farm key\n";
    return kAccessDenied;
  }
  std::string key;
  FarmKeyResult current = ReadFarmKey(registry, machine, &key);
  if (show) {
    if (current != FarmKeyResult::kOk) return Report(err, current);
    out << FarmKeyToHex(key) << "\n";
    platform::WipeString(key);
    return 0;
  }
  if (make) {
    platform::WipeString(key);
    // Any result but kMissing refuses make, including a key that exists but could not be read.
    if (current != FarmKeyResult::kMissing) {
      // Replacing a key cuts this server off from its farm; that takes an explicit set.
      err << "kavu-farmkey: a farm key is set already; set replaces it\n";
      return kFailed;
    }
    key = MakeFarmKey();
  } else {
    platform::WipeString(key);
    std::string hex = args[1];
    // getline drops the newline. The loop below then trims any trailing carriage returns and
    // spaces, so a line ending in CRLF still parses, and empty input leaves hex empty and fails to
    // parse.
    if (hex == "-") std::getline(in, hex);
    while (!hex.empty() && (hex.back() == '\r' || hex.back() == ' ')) hex.pop_back();
    bool parsed = FarmKeyFromHex(hex, &key);
    platform::WipeString(hex);
    if (!parsed) {
      err << "kavu-farmkey: a farm key is 64 hex digits\n";
      return kFailed;
    }
  }
  FarmKeyResult written = WriteFarmKey(registry, machine, key);
  // Only make prints the key, because it was generated here; a successful set prints nothing.
  if (written == FarmKeyResult::kOk && make) out << FarmKeyToHex(key) << "\n";
  platform::WipeString(key);
  return written == FarmKeyResult::kOk ? 0 : Report(err, written);
}

}  // namespace kavu
