/*
 * Runs the kavu-accounts commands over one machine. Run picks a command from the first argument
 * and the argument count. Account changes go to AccountStore and domain commands to DomainStore,
 * and anything unmatched prints the usage with code 2. Every command except list requires the
 * machine's administrator; list makes its own check and answers 3 rather than 1. Messages go to
 * err with the tool's name in front; listings go to out.
 */
#include "platform/accounts/accounts_tool.h"

#include "platform/accounts/account_names.h"
#include "platform/accounts/account_store.h"
#include "platform/accounts/domain_store.h"
#include "platform/accounts/machine_lookup.h"
#include "platform/base/text.h"

namespace kavu::platform {

AccountsTool::AccountsTool(Machine machine, PasswordReader read_password, std::ostream& out,
                           std::ostream& err, int kdf_iterations)
    : machine_(std::move(machine)),
      read_password_(std::move(read_password)),
      out_(out),
      err_(err),
      kdf_iterations_(kdf_iterations) {}

const char* AccountsTool::Usage() {
  return "usage: kavu-accounts add-user USER          (password on standard input)\n"
         "       kavu-accounts set-password USER      (password on standard input)\n"
         "       kavu-accounts add-group GROUP\n"
         "       kavu-accounts add-member GROUP USER\n"
         "       kavu-accounts domain create DOMAIN [CONTROLLER]\n"
         "       kavu-accounts domain join DOMAIN\n"
         "       kavu-accounts domain add-group DOMAIN GROUP\n"
         "       kavu-accounts domain add-member DOMAIN GROUP USER\n"
         "       kavu-accounts list\n"
         "The machine is KAVU_ROOT; the controller defaults to this machine.\n";
}

int AccountsTool::Fail(const std::string& text) {
  err_ << "kavu-accounts: " << text << "\n";
  return 1;
}

int AccountsTool::Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    err_ << Usage();
    return 2;
  }
  const std::string& command = args[0];
  // Only a bare "list" is taken here. "list x" goes on to the administrator check and, for the
  // administrator, ends at the usage with code 2.
  if (command == "list" && args.size() == 1) return List();
  // The check comes before any argument count is validated, so a non-administrator gets code 1
  // even for malformed commands.
  if (!machine_.IsAdministrator()) {
    return Fail("only the administrator of " + machine_.name() + " changes its accounts");
  }
  std::string error;
  AccountStore store(machine_, kdf_iterations_);
  // add-user and set-password share AddUser; the flag picks AddUser or SetPassword on the store.
  if (command == "add-user" && args.size() == 2) return AddUser(args[1], true);
  if (command == "set-password" && args.size() == 2) return AddUser(args[1], false);
  if (command == "add-group" && args.size() == 2) {
    return store.AddGroup(args[1], &error) ? 0 : Fail(error);
  }
  if (command == "add-member" && args.size() == 3) {
    return store.AddMember(args[1], args[2], &error) ? 0 : Fail(error);
  }
  if (command == "domain" && args.size() >= 2) return Domain(args);
  err_ << Usage();
  return 2;
}

int AccountsTool::AddUser(const std::string& name, bool new_user) {
  // A tool made without a reader, or a reader that returns nullopt, fails before any store is
  // opened.
  std::optional<std::string> password = read_password_ ? read_password_() : std::nullopt;
  if (!password) return Fail("no password given on standard input");
  std::string error;
  AccountStore store(machine_, kdf_iterations_);
  bool ok = new_user ? store.AddUser(name, *password, &error)
                     : store.SetPassword(name, *password, &error);
  // The password is wiped whether or not the store call succeeded, and before the result is
  // reported.
  WipeSecret(*password);
  return ok ? 0 : Fail(error);
}

int AccountsTool::Domain(const std::vector<std::string>& args) {
  const std::string& sub = args[1];
  DomainStore domains(machine_);
  std::string error;
  if (sub == "create" && (args.size() == 3 || args.size() == 4)) {
    // Without a fourth argument the controller is this machine's own name.
    std::string controller = args.size() == 4 ? args[3] : machine_.name();
    return domains.Create(args[2], controller, &error) ? 0 : Fail(error);
  }
  if (sub == "join" && args.size() == 3) {
    std::optional<DomainRecord> record = domains.Read(args[2]);
    if (!record) return Fail("no domain " + args[2]);
    MachineConfig config = machine_.config();
    // Joining only records, in machine.conf, the name as the domain file spells it. No domain file
    // is changed.
    config.domain = record->name;
    if (!WriteMachineConfig(machine_.root() / "machine.conf", config)) {
      return Fail("cannot write " + (machine_.root() / "machine.conf").string());
    }
    return 0;
  }
  if (sub == "add-group" && args.size() == 4) {
    return domains.AddGroup(args[2], args[3], &error) ? 0 : Fail(error);
  }
  if (sub == "add-member" && args.size() == 5) {
    // A global group holds accounts of the domain, that is of its controller.
    std::optional<DomainRecord> record = domains.Read(args[2]);
    if (!record) return Fail("no domain " + args[2]);
    // The user must exist in the controller's account file. The spelling recorded there, not the
    // argument's, is what the global group stores.
    std::optional<Machine> dc = FindMachineBeside(machine_, record->controller);
    if (!dc)
      return Fail("controller " + record->controller + " of " + record->name +
                  " cannot be reached");
    // A controller file that cannot be read counts as having no such user.
    std::optional<AccountDatabase> db = AccountStore(*dc).Read();
    const UserAccount* user = db ? db->FindUser(args[4]) : nullptr;
    if (user == nullptr) return Fail("no user " + args[4] + " on " + record->controller);
    return domains.AddMember(args[2], args[3], user->name, &error) ? 0 : Fail(error);
  }
  err_ << Usage();
  return 2;
}

int AccountsTool::List() {
  // The accounts file is the administrator's alone: another user would list nothing of it.
  if (!machine_.IsAdministrator()) {
    err_ << "kavu-accounts: access denied: only the administrator of " << machine_.name()
         << " lists its accounts\n";
    return 3;
  }
  std::optional<AccountDatabase> db = AccountStore(machine_).Read();
  if (!db) return Fail("cannot read " + AccountStore::FileOf(machine_).string());
  // Users are printed first, then each group on one line with its members tab-separated, for
  // example "group\tAdmins\talice".
  for (const UserAccount& u : db->users) out_ << "user\t" << u.name << "\n";
  for (const LocalGroup& g : db->groups) {
    out_ << "group\t" << g.name;
    for (const std::string& m : g.members) out_ << "\t" << m;
    out_ << "\n";
  }
  const std::string& joined = machine_.config().domain;
  // With no joined domain, the listing ends with the local accounts.
  if (joined.empty()) return 0;
  std::optional<DomainRecord> record = DomainStore(machine_).Read(joined);
  // A joined domain whose file is missing or cannot be read fails with code 1 after the local
  // lines have already been printed.
  if (!record) return Fail("domain " + joined + " cannot be read");
  out_ << "domain\t" << record->name << "\tcontroller\t" << record->controller << "\n";
  for (const GlobalGroup& g : record->groups) {
    out_ << "global\t" << g.name;
    for (const std::string& m : g.members) out_ << "\t" << m;
    out_ << "\n";
  }
  return 0;
}

}  // namespace kavu::platform
