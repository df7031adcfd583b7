/*
 * Carries out the kavu-reg commands against any Registry and turns its result codes into messages
 * and exit codes. RunRegTool checks the argument count and the hive first, then dispatches on the
 * command word. query prints through Print, set builds a RegValue (dword text goes through
 * ParseDword) and creates the key before writing, and delete removes one value or a whole tree.
 * Any result other than success is handed to Failure, which writes one line to err and picks the
 * exit code.
 */
#include "platform/registry/reg_tool.h"

#include <cstdint>
#include <cstdio>
#include <ostream>

#include "platform/base/number.h"

namespace kavu::platform {

namespace {

// Accepts the short and long names of three hives, compared exactly with case; kPerformanceData
// cannot be named here.
bool ParseHive(const std::string& h, Hive* hive) {
  if (h == "HKLM" || h == "HKEY_LOCAL_MACHINE") {
    *hive = Hive::kLocalMachine;
  } else if (h == "HKCU" || h == "HKEY_CURRENT_USER") {
    *hive = Hive::kCurrentUser;
  } else if (h == "HKCR" || h == "HKEY_CLASSES_ROOT") {
    *hive = Hive::kClassesRoot;
  } else {
    return false;
  }
  return true;
}

// A 32-bit number, decimal or with "0x" hexadecimal; a negative decimal from -2147483648 to -1
// is taken as its two's complement (-1 is 0xFFFFFFFF). Nothing else.
bool ParseDword(const std::string& text, uint32_t* value) {
  // For example "-1" becomes 4294967295 and "-2147483648" becomes 2147483648 through the cast.
  if (text.starts_with('-')) {
    std::optional<int32_t> negative = ParseNumber<int32_t>(text, INT32_MIN, -1);
    if (!negative) return false;
    *value = static_cast<uint32_t>(*negative);
    return true;
  }
  std::string_view digits = text;
  int base = 10;
  // The length check sends a bare "0x" to decimal parsing, where it fails; "0x10" becomes 16.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  std::optional<uint32_t> parsed = ParseNumber<uint32_t>(digits, base);
  if (!parsed) return false;
  *value = *parsed;
  return true;
}

// REG_EXPAND_SZ prints under the REG_SZ label, since AsString accepts both. A value that none of
// the three accessors accepts prints as uppercase hex pairs, so bytes 0x0A 0xFF give "0AFF" and no
// bytes give an empty field.
void Print(std::ostream& out, const std::string& name, const RegValue& v) {
  if (auto s = v.AsString()) {
    out << name << "\tREG_SZ\t" << *s << "\n";
  } else if (auto d = v.AsDword()) {
    out << name << "\tREG_DWORD\t" << *d << "\n";
  } else if (auto m = v.AsMultiSz()) {
    out << name << "\tREG_MULTI_SZ";
    for (const auto& s : *m) out << "\t" << s;
    out << "\n";
  } else {
    out << name << "\tREG_BINARY\t";
    for (uint8_t b : v.data) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", b);
      out << hex;
    }
    out << "\n";
  }
}

// Says which failure the registry met and gives its exit code.
int Failure(RegResult r, const std::vector<std::string>& args, std::string_view administrator,
            std::ostream& err) {
  // A query or delete of one value names it too, as in "HKCU\Software\A value Name"; set always
  // has more than four words, so it never does.
  std::string what = args[1] + "\\" + args[2];
  if (args[0] != "set" && args.size() == 4) what += " value " + args[3];
  switch (r) {
    case kErrorFileNotFound:
      err << "kavu-reg: not found: " << what << "\n";
      return kRegToolNotFound;
    case kErrorAccessDenied:
      err << "kavu-reg: access denied: " << what << " may be changed only by "
          << (administrator.empty() ? "the machine's administrator" : administrator)
          << " (other users change only HKCU)\n";
      return kRegToolAccessDenied;
    case kErrorBusy:
    case kErrorNotReady:
      err << "kavu-reg: busy: another program holds the hive of " << args[1] << "; try again\n";
      return kRegToolBusy;
    case kErrorInvalidParameter:
      err << "kavu-reg: invalid name: " << what << "\n";
      return kRegToolInvalidName;
    case kErrorBadDb:
      err << "kavu-reg: the hive of " << args[1] << " cannot be read (damaged)\n";
      return kRegToolFailed;
    default:
      err << "kavu-reg: failed with error " << r << " on " << what << "\n";
      return kRegToolFailed;
  }
}

}  // namespace

int RegToolUsage(std::ostream& err) {
  err << "usage: kavu-reg query HIVE KEY [VALUE]\n"
         "       kavu-reg set HIVE KEY VALUE (sz TEXT | dword N | multi S...)\n"
         "       kavu-reg delete HIVE KEY [VALUE]\n"
         "HIVE is HKLM, HKCU or HKCR; the machine is KAVU_ROOT. A dword is decimal, 0x hex, or\n"
         "-2147483648 to -1 for its two's complement.\n"
         "Exit codes: 0 done, 1 key or value not found, 2 usage, 3 access denied, 4 busy,\n"
         "5 invalid name, 6 other failure (a damaged hive).\n";
  return kRegToolUsage;
}

int RunRegTool(const std::vector<std::string>& args, Registry& reg, std::ostream& out,
               std::ostream& err, std::string_view administrator) {
  // RunRegTool can be called directly, and args[1] and args[2] are read below and by Failure.
  if (args.size() < 3) return RegToolUsage(err);
  Hive hive;
  // The hive is checked before the command, so a bad hive exits 5 even when the command word is
  // also wrong.
  if (!ParseHive(args[1], &hive)) {
    err << "kavu-reg: invalid name: " << args[1] << " is not a hive (HKLM, HKCU or HKCR)\n";
    return kRegToolInvalidName;
  }
  const std::string& command = args[0];
  const std::string& key = args[2];
  RegResult r = kErrorSuccess;
  if (command == "query" && args.size() <= 4) {
    if (args.size() == 4) {
      RegValue v;
      r = reg.QueryValue(hive, key, args[3], &v);
      if (r == kErrorSuccess) Print(out, args[3], v);
    } else {
      std::vector<std::string> names;
      // Subkeys print first as [name] lines, then value names replace them in the same vector. A
      // value whose query fails is skipped without a message, and the exit code follows EnumKeys
      // alone.
      r = reg.EnumKeys(hive, key, &names);
      for (const auto& n : names) out << "[" << n << "]\n";
      if (r == kErrorSuccess) reg.EnumValues(hive, key, &names);
      for (const auto& n : names) {
        RegValue v;
        if (reg.QueryValue(hive, key, n, &v) == kErrorSuccess) Print(out, n, v);
      }
    }
  } else if (command == "set" && args.size() >= 6) {
    const std::string& type = args[4];
    RegValue v;
    uint32_t number = 0;
    if (type == "sz" && args.size() == 6) {
      v = RegValue::Sz(args[5]);
    } else if (type == "dword" && args.size() == 6 && ParseDword(args[5], &number)) {
      v = RegValue::Dword(number);
    } else if (type == "multi") {
      v = RegValue::MultiSz(std::vector<std::string>(args.begin() + 5, args.end()));
    } else {
      return RegToolUsage(err);
    }
    // Creating the key first lets set write into a key that does not exist yet; a failure here
    // skips the write, and its code goes to Failure.
    r = reg.CreateKey(hive, key);
    if (r == kErrorSuccess) r = reg.SetValue(hive, key, args[3], v);
  } else if (command == "delete" && args.size() <= 4) {
    r = args.size() == 4 ? reg.DeleteValue(hive, key, args[3]) : reg.DeleteTree(hive, key);
  } else {
    return RegToolUsage(err);
  }
  if (r != kErrorSuccess) return Failure(r, args, administrator, err);
  return 0;
}

}  // namespace kavu::platform
