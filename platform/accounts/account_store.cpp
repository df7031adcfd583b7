#include "platform/accounts/account_store.h"

#include "platform/accounts/account_names.h"
#include "platform/accounts/record_file.h"
#include "platform/base/text.h"

namespace kavu::platform {
namespace fs = std::filesystem;
namespace {

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

std::optional<AccountDatabase> Parse(const std::vector<Record>& records) {
  AccountDatabase db;
  for (const Record& r : records) {
    if (r.size() == 3 && r[0] == "user") {
      db.users.push_back({r[1], r[2]});
    } else if (r.size() >= 2 && r[0] == "group") {
      db.groups.push_back({r[1], Record(r.begin() + 2, r.end())});
    } else {
      return std::nullopt;
    }
  }
  return db;
}

std::vector<Record> Serialize(const AccountDatabase& db) {
  std::vector<Record> records;
  for (const UserAccount& u : db.users) records.push_back({"user", u.name, u.password_record});
  for (const LocalGroup& g : db.groups) {
    Record r{"group", g.name};
    r.insert(r.end(), g.members.begin(), g.members.end());
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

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

AccountStore::AccountStore(const Machine& machine, int kdf_iterations)
    : AccountStore(FileOf(machine), kdf_iterations) {}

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
  if (!change(*db)) return false;
  return WriteRecords(file_, Serialize(*db), 0600, error);
}

bool AccountStore::AddUser(std::string_view name, std::string_view password, std::string* error) {
  if (!IsValidUserName(name)) {
    SetError(error, "invalid user name");
    return false;
  }
  return Update(
      [&](AccountDatabase& db) {
        if (db.FindUser(name) != nullptr) {
          SetError(error, "user " + std::string(name) + " exists");
          return false;
        }
        std::string record = HashPassword(password, kdf_iterations_);
        if (record.empty()) {
          SetError(error, "cannot hash the password");
          return false;
        }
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
            if (EqualsNoCase(m, user)) return true;  // already a member: nothing to change
          }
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
  const UserAccount* account = db ? db->FindUser(user) : nullptr;
  if (account == nullptr) {
    // One derivation, as for a known user, so that timing does not tell which names exist.
    std::string ignored = HashPassword(password, kdf_iterations_);
    return false;
  }
  return VerifyPassword(password, account->password_record);
}

}  // namespace kavu::platform
