// Feeds any line to ProcessCmd over a small store laid out with the farm files.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "loadbalancer/process_cmd.h"
#include "loadbalancer/service_log.h"
#include "shared/db_file_container.h"

using namespace kavu;
using namespace kavu::loadbalancer;

namespace {

// A group directory that needs no domain controller: every user is in one group named after the
// domain, so a CORP user matches the "CORP-Sales" app line.
class OneGroup final : public GroupDirectory {
 public:
  std::string GetDomainControllerName() override { return "\\\\DC1"; }
  void GetUserGroups(const std::string&, const std::string& domain, bool,
                     std::vector<std::string>* groups) override {
    groups->push_back(domain + "-Sales");
  }
};

// The store the commands run against, built once in a fresh temporary directory and removed when
// the process exits.
struct Fixture {
  std::string dir;
  CommandContext ctx;
  CommandHandlers handlers = CommandHandlers::Default();
  OneGroup groups;

  Fixture() {
    char tmpl[] = "/tmp/dronel-fuzz-XXXXXX";
    dir = mkdtemp(tmpl);
    ctx.store_path = dir + "/kavu.tdb";
    CreateContainer(ctx.store_path);
    // The app lines include an empty line and one with an empty group, so the app readers meet
    // both cases.
    WriteContainerFile(ctx.store_path, "APPS.VLX",
                       {"Everyone,1.1,Editor,00", "CORP-Sales,1.2,Sales,", "", ",1.3,x,"});
    WriteContainerFile(ctx.store_path, "SL_1.1.SCD", {"3", "1", "relay", "1", "", "0"});
    WriteContainerFile(ctx.store_path, "SL_1.2.XTN", {"xls", ""});
    WriteContainerFile(ctx.store_path, "SL_FLAG.CNF", {"4"});
    // The farm list names the own server TS1 and a second server, TS2.
    WriteContainerFile(ctx.store_path, "BRAX_SVR.TXT", {"TS1", "TS2"});
    ctx.groups = &groups;
    ctx.own_server_name = "TS1";
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so every input shares one fixture and its store.
  static Fixture fixture;
  std::string line(reinterpret_cast<const char*>(data), size);
  // The server never hands on a line end.
  if (line.find_first_of("\r\n") != std::string::npos) return 0;
  // Results are ignored; the harness only checks that processing the line and preparing it for the
  // log do not crash.
  ProcessCmd(fixture.ctx, fixture.handlers, line);
  LoggableLine(line);
  return 0;
}
