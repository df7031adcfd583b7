#include "logon/kavu_gina.h"

#include <thread>

#include "logon/quellan.h"
#include "platform/registry/registry_sqlite.h"
#include "shared/db_file_container.h"

namespace kavu::logon {

KavuGina::KavuGina(Parts parts)
    : parts_(std::move(parts)),
      log_(DebugOutput::For(*parts_.machine)),
      store_path_(parts_.machine->StorePath().string()),
      rules_reader_(store_path_, log_),
      launcher_(*parts_.machine, LurraPath(*parts_.machine, *parts_.registry), log_, winlogon_) {
  if (parts_.machine->IsWindowsXp()) {
    xp_ = std::make_unique<XpSession>(*parts_.machine, *parts_.registry, log_, next_, winlogon_,
                                      LurraPath(*parts_.machine, *parts_.registry),
                                      *parts_.xp_control);
  }
}

KavuGina::~KavuGina() = default;

std::unique_ptr<KavuGina> KavuGina::FromEnvironment(
    std::function<void(const DebugOutput&, const std::string& activity)> show_information) {
  std::optional<platform::Machine> machine = platform::Machine::FromEnvironment();
  if (!machine) return nullptr;
  Parts parts;
  parts.machine = machine;
  parts.registry = std::make_unique<platform::SqliteRegistry>(*machine);
  parts.facts = std::make_unique<Quellan>(*machine, QuellanPath(*machine, *parts.registry));
  parts.windows = std::make_unique<XWindowSource>();
  parts.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  parts.xp_control = std::make_unique<PlatformSessionControl>(*machine);
  parts.show_information = std::move(show_information);
  return std::make_unique<KavuGina>(std::move(parts));
}

WLX_BOOL KavuGina::WlxNegotiate(uint32_t winlogon_version, uint32_t* dll_version) {
  const std::string name = ContainerFileExists(store_path_, kNextGinaFile) == StoreStatus::kOk
                               ? NextGina::GetNextGinaName(store_path_, log_)
                               : std::string(kDefaultNextGina);
  std::string error;
  bool ok = next_.Negotiate(*parts_.machine, name, winlogon_version, dll_version, &error);
  // The reporter starts whatever came of the next library, once per process.
  std::call_once(reporter_once_, [this] {
    reporter_ = std::make_unique<SeamlessReporter>(*parts_.windows, *parts_.facts, parts_.send,
                                                   parts_.sleep);
    reporter_->Start();
  });
  return ok ? WLX_TRUE : WLX_FALSE;
}

WLX_BOOL KavuGina::WlxInitialize(const char16_t* winsta, WLX_HANDLE wlx, void* reserved,
                                 void* functions, void** context) {
  winlogon_.Set(wlx, functions);
  WLX_BOOL result = Forward<PFN_WLX_INITIALIZE>(next_, WlxExport::kInitialize, WLX_BOOL{WLX_FALSE},
                                                winsta, wlx, reserved, functions, context);
  if (context != nullptr) next_.context = *context;
  return result;
}

int32_t KavuGina::WlxLoggedOutSAS(const LoggedOutSasArgs& args) {
  PublishedLogonParts p;
  p.machine = &*parts_.machine;
  p.registry = parts_.registry.get();
  p.facts = parts_.facts.get();
  p.log = &log_;
  p.next = &next_;
  p.rules_reader = &rules_reader_;
  p.winlogon = &winlogon_;
  p.launcher = &launcher_;
  p.xp = xp_.get();
  p.show_information = [this](const std::string& activity) {
    if (parts_.show_information) parts_.show_information(log_, activity);
  };
  p.store_path = store_path_;
  return PublishedLogon(p).WlxLoggedOutSAS(args);
}

WLX_BOOL KavuGina::WlxIsLockOk(void* context) {
  // A seamless session can never be locked.
  if (reporter_ != nullptr && reporter_->seamless_session()) return WLX_FALSE;
  return Forward<PFN_WLX_IS_LOCK_OK>(next_, WlxExport::kIsLockOk, WLX_BOOL{WLX_FALSE}, context);
}

void KavuGina::WlxLogoff(void* context) {
  if (xp_ != nullptr) xp_->Logoff(parts_.facts->GetMySessionId());
  ForwardVoid<PFN_WLX_LOGOFF>(next_, WlxExport::kLogoff, context);
}

}  // namespace kavu::logon
