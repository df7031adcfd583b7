/*
 * Keeps a machine's users and local groups in a record file. Parse turns the records into an
 * AccountDatabase and Serialize turns it back. Every change goes through Update, which takes the
 * file's lock, reads the file, applies a change lambda, gives missing ids from the machine's
 * range, replaces the file and, when ids are in use, rewrites the identity files. Name-form checks
 * run before Update. Checks for existing names run inside the lambda, under the lock, against the
 * database just read.
 */
#include "platform/accounts/account_store.h"

#include <pwd.h>

#include <cstdlib>
#include <set>

#include "platform/accounts/account_names.h"
#include "platform/accounts/identity_files.h"
#include "platform/accounts/record_file.h"
#include "platform/base/number.h"
#include "platform/base/text.h"

namespace kavu::platform {
namespace fs = std::filesystem;
namespace {

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// Group records carry their gid as "gid=N" after the name ("=" is in no account name).
constexpr std::string_view kGidField = "gid=";

// Ten characters cover every 32-bit decimal (4294967295 has ten digits), so longer text is refused
// before parsing. The bounds passed are 1 and 0xFFFFFFFE, so 0, which means "none", is never read
// back as an id.
std::optional<uint32_t> ParseId(std::string_view text) {
  if (text.size() > 10) return std::nullopt;
  return ParseNumber<uint32_t>(text, 1, 0xFFFFFFFE);
}

// A five-field user record carries a uid and a gid; a three-field one keeps 0 for both. Any other
// record shape, or any bad id, fails the whole parse instead of skipping the record.
std::optional<AccountDatabase> Parse(const std::vector<Record>& records) {
  AccountDatabase db;
  for (const Record& r : records) {
    if (r.size() == 3 && r[0] == "user") {
      db.users.push_back({r[1], r[2]});
    } else if (r.size() == 5 && r[0] == "user") {
      std::optional<uint32_t> uid = ParseId(r[3]), gid = ParseId(r[4]);
      if (!uid || !gid) return std::nullopt;
      db.users.push_back({r[1], r[2], *uid, *gid});
    } else if (r.size() >= 2 && r[0] == "group") {
      LocalGroup group{r[1], {}};
      auto members = r.begin() + 2;
      // A group's third field is read as its gid only when it starts with "gid=". Member names are
      // user names or kAuthenticatedUsers, and neither can contain "=".
      if (members != r.end() && members->starts_with(kGidField)) {
        std::optional<uint32_t> gid = ParseId(members->substr(kGidField.size()));
        if (!gid) return std::nullopt;
        group.gid = *gid;
        ++members;
      }
      group.members.assign(members, r.end());
      db.groups.push_back(std::move(group));
    } else {
      return std::nullopt;
    }
  }
  return db;
}

std::vector<Record> Serialize(const AccountDatabase& db) {
  std::vector<Record> records;
  for (const UserAccount& u : db.users) {
    // An account without a uid is written in the three-field form, so it comes back unchanged
    // through Parse. Its gid is not written.
    if (u.uid == 0)
      records.push_back({"user", u.name, u.password_record});
    else
      records.push_back(
          {"user", u.name, u.password_record, std::to_string(u.uid), std::to_string(u.gid)});
  }
  for (const LocalGroup& g : db.groups) {
    Record r{"group", g.name};
    // A group's gid of 0 leaves out the field, keeping the gid-less form.
    if (g.gid != 0) r.push_back(std::string(kGidField) + std::to_string(g.gid));
    r.insert(r.end(), g.members.begin(), g.members.end());
    records.push_back(std::move(r));
  }
  return records;
}

// Gives every user and group without ids the lowest free ones of `range`; its first id is the
// machine's users group.
bool AssignIds(AccountDatabase& db, const IdRange& range, std::string* error) {
  // The range's first id is marked as used from the start, so no user or group is ever given it.
  std::set<uint32_t> used{range.first};
  // Ids already recorded are marked as used, including the 0 of accounts that have none.
  for (const UserAccount& u : db.users) used.insert({u.uid, u.gid});
  for (const LocalGroup& g : db.groups) used.insert(g.gid);
  uint32_t next = range.first;
  // Scans upward from the last id handed out and never goes back. With a first id of 1000 and 1001
  // already used, the first call returns 1002 and the next 1003. A return of 0 means the range is
  // used up.
  auto take = [&]() -> uint32_t {
    while (range.Contains(next) && used.count(next) != 0) ++next;
    if (!range.Contains(next)) return 0;
    used.insert(next);
    return next;
  };
  for (UserAccount& u : db.users) {
    if (u.uid != 0) continue;
    // A new user's own group gets the same number as its uid. Users are served before groups, so
    // they take the lower ids.
    u.uid = u.gid = take();
    if (u.uid == 0) {
      SetError(error, "the machine's ids are used up");
      return false;
    }
  }
  for (LocalGroup& g : db.groups) {
    if (g.gid != 0) continue;
    g.gid = take();
    if (g.gid == 0) {
      SetError(error, "the machine's ids are used up");
      return false;
    }
  }
  return true;
}

// Asks the host's passwd database through getpwnam_r. Any failure, including an entry too large
// for the 16 KiB buffer, counts as no such user.
bool IsHostUser(std::string_view name) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  return ::getpwnam_r(std::string(name).c_str(), &pw, buffer.data(), buffer.size(), &found) == 0 &&
         found != nullptr;
}

// Users and groups share one set of names, as their ids' names do in the group file.
bool NameTaken(const AccountDatabase& db, std::string_view name, std::string* error) {
  // The compare ignores case, so a group "Admins" blocks a new user "admins".
  if (db.FindUser(name) != nullptr || db.FindGroup(name) != nullptr ||
      EqualsNoCase(name, kAuthenticatedUsers)) {
    SetError(error, "the name " + std::string(name) + " exists");
    return true;
  }
  return false;
}

}  // namespace

// Returns the first match of a linear scan. The pointer points into `users`, and a later push_back
// may invalidate it.
const UserAccount* AccountDatabase::FindUser(std::string_view name) const {
  for (const UserAccount& u : users) {
    if (EqualsNoCase(u.name, name)) return &u;
  }
  return nullptr;
}

const LocalGroup* AccountDatabase::FindGroup(std::string_view name) const {
  for (const LocalGroup& g : groups) {
    if (EqualsNoCase(g.name, name)) return &g;
  }
  return nullptr;
}

// The break reports a group once even when its member list names the user twice.
std::vector<std::string> AccountDatabase::GroupsOf(std::string_view user) const {
  std::vector<std::string> names;
  for (const LocalGroup& g : groups) {
    for (const std::string& m : g.members) {
      if (EqualsNoCase(m, user)) {
        names.push_back(g.name);
        break;
      }
    }
  }
  return names;
}

AccountStore::AccountStore(fs::path file, int kdf_iterations)
    : file_(std::move(file)), kdf_iterations_(kdf_iterations) {}

// Only this constructor sets machine_, which turns on the host-user check, id assignment and the
// identity files.
AccountStore::AccountStore(const Machine& machine, int kdf_iterations)
    : AccountStore(FileOf(machine), kdf_iterations) {
  machine_ = machine;
}

fs::path AccountStore::FileOf(const Machine& machine) {
  return machine.DataDirectory("accounts") / "accounts.conf";
}

std::optional<AccountDatabase> AccountStore::Read() const {
  std::optional<std::vector<Record>> records = ReadRecords(file_);
  if (!records) return std::nullopt;
  return Parse(*records);
}

template <typename Change>
bool AccountStore::Update(Change change, std::string* error) {
  // The lock is held across the read, the change and the write, so two processes cannot both read
  // the old file and lose one of their changes.
  RecordFileLock lock(file_);
  if (!lock.locked()) {
    SetError(error, "cannot lock " + file_.string());
    return false;
  }
  std::optional<AccountDatabase> db = Read();
  if (!db) {
    SetError(error, "cannot read " + file_.string());
    return false;
  }
  // A change that refuses returns before anything is written; the lambda has already set its own
  // error.
  if (!change(*db)) return false;
  bool identities = machine_ && !machine_->config().ids.empty();
  if (identities && !AssignIds(*db, machine_->config().ids, error)) return false;
  if (!WriteRecords(file_, Serialize(*db), 0600, error)) return false;
  // Runs only after accounts.conf has been replaced, so a false here still leaves the change saved
  // in the account file.
  return !identities || WriteIdentityFiles(*machine_, *db, error);
}

bool AccountStore::AddUser(std::string_view name, std::string_view password, std::string* error) {
  if (!IsValidUserName(name)) {
    SetError(error, "invalid user name");
    return false;
  }
  // On a --host machine the name must already resolve in the host's passwd, checked before the
  // file is locked.
  if (machine_ && machine_->config().host && !IsHostUser(name)) {
    SetError(error, "no user " + std::string(name) +
                        " on this host: a --host machine's accounts "
                        "are the host's users");
    return false;
  }
  return Update(
      [&](AccountDatabase& db) {
        // The user-specific message comes first; NameTaken then catches a group with that name or
        // kAuthenticatedUsers.
        if (db.FindUser(name) != nullptr) {
          SetError(error, "user " + std::string(name) + " exists");
          return false;
        }
        if (NameTaken(db, name, error)) return false;
        // The password is hashed only after every name check has passed, so a refused name costs
        // no key derivation.
        std::string record = HashPassword(password, kdf_iterations_);
        if (record.empty()) {
          SetError(error, "cannot hash the password");
          return false;
        }
        // The uid and gid stay 0 here; on a machine with ids, Update's AssignIds fills them in.
        db.users.push_back({std::string(name), std::move(record)});
        return true;
      },
      error);
}

bool AccountStore::SetPassword(std::string_view name, std::string_view password,
                               std::string* error) {
  return Update(
      [&](AccountDatabase& db) {
        for (UserAccount& u : db.users) {
          // Only the first user that matches without case gets the new record; the name and ids
          // stay as they were.
          if (!EqualsNoCase(u.name, name)) continue;
          std::string record = HashPassword(password, kdf_iterations_);
          if (record.empty()) {
            SetError(error, "cannot hash the password");
            return false;
          }
          u.password_record = std::move(record);
          return true;
        }
        SetError(error, "no user " + std::string(name));
        return false;
      },
      error);
}

bool AccountStore::AddGroup(std::string_view name, std::string* error) {
  if (!IsValidGroupName(name)) {
    SetError(error, "invalid group name");
    return false;
  }
  return Update(
      [&](AccountDatabase& db) {
        if (db.FindGroup(name) != nullptr) {
          SetError(error, "group " + std::string(name) + " exists");
          return false;
        }
        if (NameTaken(db, name, error)) return false;
        // The gid stays 0 until AssignIds gives one.
        db.groups.push_back({std::string(name), {}});
        return true;
      },
      error);
}

bool AccountStore::AddMember(std::string_view group, std::string_view user, std::string* error) {
  return Update(
      [&](AccountDatabase& db) {
        const UserAccount* account = db.FindUser(user);
        if (account == nullptr) {
          SetError(error, "no user " + std::string(user));
          return false;
        }
        for (LocalGroup& g : db.groups) {
          if (!EqualsNoCase(g.name, group)) continue;
          for (const std::string& m : g.members) {
            // Returning true still lets Update rewrite the file, with the member list unchanged.
            if (EqualsNoCase(m, user)) return true;  // already a member: nothing to change
          }
          // Stores the account's recorded spelling, so adding "ALICE" for the user "alice" lists
          // "alice".
          g.members.push_back(account->name);
          return true;
        }
        SetError(error, "no group " + std::string(group));
        return false;
      },
      error);
}

bool AccountStore::AddWellKnownMember(std::string_view group, std::string_view well_known,
                                      std::string* error) {
  // Only kAuthenticatedUsers is accepted, matched without case.
  if (!EqualsNoCase(well_known, kAuthenticatedUsers)) {
    SetError(error, "not a well-known group: " + std::string(well_known));
    return false;
  }
  return Update(
      [&](AccountDatabase& db) {
        for (LocalGroup& g : db.groups) {
          if (!EqualsNoCase(g.name, group)) continue;
          for (const std::string& m : g.members) {
            if (EqualsNoCase(m, kAuthenticatedUsers)) return true;
          }
          // Stores the constant's own spelling, whatever case the caller used.
          g.members.emplace_back(kAuthenticatedUsers);
          return true;
        }
        SetError(error, "no group " + std::string(group));
        return false;
      },
      error);
}

bool AccountStore::CheckPassword(std::string_view user, std::string_view password) const {
  std::optional<AccountDatabase> db = Read();
  // A file that cannot be read is treated like an unknown user.
  const UserAccount* account = db ? db->FindUser(user) : nullptr;
  if (account == nullptr) {
    // One derivation, as for a known user, so that timing does not tell which names exist.
    std::string ignored = HashPassword(password, kdf_iterations_);
    return false;
  }
  return VerifyPassword(password, account->password_record);
}

}  // namespace kavu::platform
