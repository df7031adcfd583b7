/*
 * Keeps each domain in its own record file, named by the domain in upper case. Parse requires the
 * domain and controller records and reads group records as a name followed by members; Serialize
 * writes domain, then controller, then the groups. Changes go through Update, which validates the
 * domain name, locks its file, reads it when present and hands an optional record to a change
 * lambda. It then writes the result with mode 0644. Create is the only change that accepts a
 * record that is absent.
 */
#include "platform/accounts/domain_store.h"

#include <algorithm>

#include "platform/accounts/account_names.h"
#include "platform/accounts/record_file.h"
#include "platform/base/text.h"

namespace kavu::platform {
namespace fs = std::filesystem;
namespace {

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

std::optional<DomainRecord> Parse(const std::vector<Record>& records) {
  DomainRecord d;
  for (const Record& r : records) {
    // A repeated domain or controller record keeps the last value.
    if (r.size() == 2 && r[0] == "domain") {
      d.name = r[1];
    } else if (r.size() == 2 && r[0] == "controller") {
      d.controller = r[1];
    } else if (r.size() >= 2 && r[0] == "group") {
      d.groups.push_back({r[1], Record(r.begin() + 2, r.end())});
    } else {
      return std::nullopt;
    }
  }
  // A file that lacks either record is rejected as a whole.
  if (d.name.empty() || d.controller.empty()) return std::nullopt;
  return d;
}

std::vector<Record> Serialize(const DomainRecord& d) {
  std::vector<Record> records{{"domain", d.name}, {"controller", d.controller}};
  for (const GlobalGroup& g : d.groups) {
    Record r{"group", g.name};
    r.insert(r.end(), g.members.begin(), g.members.end());
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

const GlobalGroup* DomainRecord::FindGroup(std::string_view group) const {
  for (const GlobalGroup& g : groups) {
    if (EqualsNoCase(g.name, group)) return &g;
  }
  return nullptr;
}

std::vector<std::string> DomainRecord::GroupsOf(std::string_view user) const {
  std::vector<std::string> names;
  for (const GlobalGroup& g : groups) {
    if (std::any_of(g.members.begin(), g.members.end(),
                    [&](const std::string& m) { return EqualsNoCase(m, user); })) {
      names.push_back(g.name);
    }
  }
  return names;
}

fs::path DomainStore::DirectoryOf(const Machine& machine) {
  // Machines whose roots share a parent folder see the same domain files.
  return machine.root().parent_path() / "domains";
}

fs::path DomainStore::FileOf(std::string_view domain) const {
  // Upper-casing makes "corp" and "Corp" the same file, CORP.conf.
  return directory_ / (ToUpperAscii(domain) + ".conf");
}

std::optional<DomainRecord> DomainStore::Read(std::string_view domain) const {
  // Validation first means only letters, digits, "-" and "_" reach FileOf, so no separator or dot
  // enters the file name.
  if (!IsValidDomainName(domain)) return std::nullopt;
  fs::path file = FileOf(domain);
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  std::optional<std::vector<Record>> records = ReadRecords(file);
  if (!records) return std::nullopt;
  std::optional<DomainRecord> d = Parse(*records);
  // A file whose domain record names another domain is treated as absent, for example CORP.conf
  // holding domain SALES.
  if (!d || !EqualsNoCase(d->name, domain)) return std::nullopt;
  return d;
}

template <typename Change>
bool DomainStore::Update(std::string_view domain, Change change, std::string* error) {
  if (!IsValidDomainName(domain)) {
    SetError(error, "invalid domain name");
    return false;
  }
  fs::path file = FileOf(domain);
  RecordFileLock lock(file);
  if (!lock.locked()) {
    SetError(error, "cannot lock " + file.string());
    return false;
  }
  std::optional<DomainRecord> d;
  std::error_code ec;
  // A missing file hands the change nullopt. An existing file that Read rejects stops with an
  // error instead of looking absent.
  if (fs::exists(file, ec)) {
    d = Read(domain);
    if (!d) {
      SetError(error, "cannot read " + file.string());
      return false;
    }
  }
  if (!change(d)) return false;
  // Serialize dereferences d, so every change that returns true must have set it. Create does; the
  // other changes refuse an absent record. The mode is 0644, not the account file's 0600, because
  // domain files hold no password records.
  return WriteRecords(file, Serialize(*d), 0644, error);
}

bool DomainStore::Create(std::string_view domain, std::string_view controller, std::string* error) {
  if (!IsValidUserName(controller)) {  // a computer name follows the same rules
    SetError(error, "invalid controller name");
    return false;
  }
  return Update(
      domain,
      [&](std::optional<DomainRecord>& d) {
        if (d) {
          SetError(error, "domain " + d->name + " exists");
          return false;
        }
        // The stored name keeps the caller's spelling while the file name is upper case.
        d = DomainRecord{std::string(domain), std::string(controller), {}};
        return true;
      },
      error);
}

bool DomainStore::AddGroup(std::string_view domain, std::string_view group, std::string* error) {
  if (!IsValidGroupName(group)) {
    SetError(error, "invalid group name");
    return false;
  }
  return Update(
      domain,
      [&](std::optional<DomainRecord>& d) {
        if (!d) {
          SetError(error, "no domain " + std::string(domain));
          return false;
        }
        if (d->FindGroup(group) != nullptr) {
          SetError(error, "group " + std::string(group) + " exists");
          return false;
        }
        d->groups.push_back({std::string(group), {}});
        return true;
      },
      error);
}

bool DomainStore::AddMember(std::string_view domain, std::string_view group, std::string_view user,
                            std::string* error) {
  // Only the form of the user name is checked here; whether the user exists is left to the caller,
  // as the tool checks the controller's accounts.
  if (!IsValidUserName(user)) {
    SetError(error, "invalid user name");
    return false;
  }
  return Update(
      domain,
      [&](std::optional<DomainRecord>& d) {
        if (!d) {
          SetError(error, "no domain " + std::string(domain));
          return false;
        }
        for (GlobalGroup& g : d->groups) {
          if (!EqualsNoCase(g.name, group)) continue;
          for (const std::string& m : g.members) {
            if (EqualsNoCase(m, user)) return true;
          }
          // The user is stored as given, with no case change.
          g.members.push_back(std::string(user));
          return true;
        }
        SetError(error, "no group " + std::string(group) + " in " + d->name);
        return false;
      },
      error);
}

std::vector<DomainRecord> DomainStore::List() const {
  std::vector<std::string> names;
  std::error_code ec;
  // If the folder is missing or unreadable, ec is set, the loop runs zero times and the list comes
  // out empty.
  for (const auto& entry : fs::directory_iterator(directory_, ec)) {
    if (entry.path().extension() == ".conf") names.push_back(entry.path().stem().string());
  }
  // Sorted by file stem, which is the upper-cased domain name.
  std::sort(names.begin(), names.end());
  std::vector<DomainRecord> domains;
  for (const std::string& n : names) {
    // Files that Read rejects are skipped silently: bad stems, unparsable content, or a record
    // that names another domain.
    if (auto d = Read(n)) domains.push_back(std::move(*d));
  }
  return domains;
}

}  // namespace kavu::platform
