// kavu-reg: the administrator's view of a machine's registry (KAVU_ROOT).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/machine/machine.h"
#include "platform/registry/registry_sqlite.h"

using namespace kavu::platform;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: kavu-reg query HIVE KEY [VALUE]\n"
               "       kavu-reg set HIVE KEY VALUE (sz TEXT | dword N | multi S...)\n"
               "       kavu-reg delete HIVE KEY [VALUE]\n"
               "HIVE is HKLM, HKCU or HKCR; the machine is KAVU_ROOT.\n");
  return 2;
}

bool ParseHive(const char* text, Hive* hive) {
  std::string h = text;
  if (h == "HKLM" || h == "HKEY_LOCAL_MACHINE") *hive = Hive::kLocalMachine;
  else if (h == "HKCU" || h == "HKEY_CURRENT_USER") *hive = Hive::kCurrentUser;
  else if (h == "HKCR" || h == "HKEY_CLASSES_ROOT") *hive = Hive::kClassesRoot;
  else return false;
  return true;
}

void Print(const std::string& name, const RegValue& v) {
  if (auto s = v.AsString()) std::printf("%s\tREG_SZ\t%s\n", name.c_str(), s->c_str());
  else if (auto d = v.AsDword()) std::printf("%s\tREG_DWORD\t%u\n", name.c_str(), *d);
  else if (auto m = v.AsMultiSz()) {
    std::printf("%s\tREG_MULTI_SZ", name.c_str());
    for (const auto& s : *m) std::printf("\t%s", s.c_str());
    std::printf("\n");
  } else {
    std::printf("%s\tREG_BINARY\t", name.c_str());
    for (uint8_t b : v.data) std::printf("%02X", b);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  std::string error;
  auto machine = Machine::FromEnvironment(&error);
  if (!machine) {
    std::fprintf(stderr, "kavu-reg: %s\n", error.c_str());
    return 1;
  }
  Hive hive;
  if (!ParseHive(argv[2], &hive)) return Usage();
  SqliteRegistry reg(*machine);
  std::string command = argv[1];
  const char* key = argv[3];
  RegResult r = kErrorSuccess;
  if (command == "query") {
    if (argc >= 5) {
      RegValue v;
      r = reg.QueryValue(hive, key, argv[4], &v);
      if (r == kErrorSuccess) Print(argv[4], v);
    } else {
      std::vector<std::string> names;
      r = reg.EnumKeys(hive, key, &names);
      for (const auto& n : names) std::printf("[%s]\n", n.c_str());
      if (r == kErrorSuccess) reg.EnumValues(hive, key, &names);
      for (const auto& n : names) {
        RegValue v;
        if (reg.QueryValue(hive, key, n, &v) == kErrorSuccess) Print(n, v);
      }
    }
  } else if (command == "set" && argc >= 7) {
    std::string type = argv[5];
    RegValue v;
    if (type == "sz") v = RegValue::Sz(argv[6]);
    else if (type == "dword") v = RegValue::Dword(static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 0)));
    else if (type == "multi") v = RegValue::MultiSz(std::vector<std::string>(argv + 6, argv + argc));
    else return Usage();
    r = reg.CreateKey(hive, key);
    if (r == kErrorSuccess) r = reg.SetValue(hive, key, argv[4], v);
  } else if (command == "delete") {
    r = argc >= 5 ? reg.DeleteValue(hive, key, argv[4]) : reg.DeleteTree(hive, key);
  } else {
    return Usage();
  }
  if (r != kErrorSuccess) {
    std::fprintf(stderr, "kavu-reg: error %ld\n", r);
    return 1;
  }
  return 0;
}
