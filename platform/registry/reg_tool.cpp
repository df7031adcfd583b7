#include "platform/registry/reg_tool.h"

#include <charconv>
#include <cstdio>
#include <ostream>

namespace kavu::platform {

namespace {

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

// A 32-bit number, decimal or with "0x" hexadecimal; nothing else.
bool ParseDword(const std::string& text, uint32_t* value) {
  std::string_view digits = text;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *value, base);
  return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
}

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

}  // namespace

int RegToolUsage(std::ostream& err) {
  err << "usage: kavu-reg query HIVE KEY [VALUE]\n"
         "       kavu-reg set HIVE KEY VALUE (sz TEXT | dword N | multi S...)\n"
         "       kavu-reg delete HIVE KEY [VALUE]\n"
         "HIVE is HKLM, HKCU or HKCR; the machine is KAVU_ROOT.\n";
  return 2;
}

int RunRegTool(const std::vector<std::string>& args, Registry& reg, std::ostream& out,
               std::ostream& err) {
  Hive hive;
  if (args.size() < 3 || !ParseHive(args[1], &hive)) return RegToolUsage(err);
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
    r = reg.CreateKey(hive, key);
    if (r == kErrorSuccess) r = reg.SetValue(hive, key, args[3], v);
  } else if (command == "delete" && args.size() <= 4) {
    r = args.size() == 4 ? reg.DeleteValue(hive, key, args[3]) : reg.DeleteTree(hive, key);
  } else {
    return RegToolUsage(err);
  }
  if (r != kErrorSuccess) {
    err << "kavu-reg: error " << r << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kavu::platform
