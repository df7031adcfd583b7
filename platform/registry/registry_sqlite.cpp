/*
 * Implements Registry on SQLite with one database file per hive: HKLM.db and HKCR.db in the
 * machine's registry folder, and ntuser.db in a per-user folder under users for HKCU. Keys are
 * rows of keys, holding the path, its uppercase form as the lookup key and the parent's uppercase
 * path; values are rows of vals, keyed by uppercase key path and uppercase name. Each call builds
 * a Db, which holds the connection mutex and reuses a cached Connection while the file is
 * unchanged; writes run in BEGIN IMMEDIATE transactions. Registered dynamic values and the
 * performance data provider answer where no row does.
 */
#include "platform/registry/registry_sqlite.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/accounts/account_identity.h"
#include "platform/base/text.h"

namespace kavu::platform {

namespace fs = std::filesystem;

namespace {

// SQLite waits up to ten seconds for another process's lock before a statement or BEGIN reports
// busy.
constexpr int kBusyTimeoutMs = 10000;

// The hive root has no row, and top-level keys have parent_upper "". name_upper makes value names
// unique regardless of case, while name keeps the case first written.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  path_upper TEXT PRIMARY KEY, path TEXT NOT NULL, parent_upper TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS keys_parent ON keys(parent_upper);"
    "CREATE TABLE IF NOT EXISTS vals("
    "  key_upper TEXT NOT NULL, name TEXT NOT NULL, name_upper TEXT NOT NULL,"
    "  type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key_upper, name_upper));";

// "\\A\\\\b\\" -> "A\\b": components joined by one "\".
std::string NormalizeKey(std::string_view key) {
  std::string out;
  for (const std::string& part : Split(key, '\\')) {
    if (part.empty()) continue;
    if (!out.empty()) out += '\\';
    out += part;
  }
  return out;
}

// KAVU_USER wins when it is set and non-empty. Otherwise the name is the effective uid's account
// name, or "user" plus the uid (as "user1001") when there is no passwd entry.
std::string OsUserName() {
  if (const char* env = std::getenv("KAVU_USER"); env != nullptr && *env != '\0') return env;
  if (struct passwd* pw = getpwuid(geteuid()); pw != nullptr) return pw->pw_name;
  return "user" + std::to_string(geteuid());
}

// A statement that finalises itself.
class Stmt {
 public:
  // A failed prepare leaves ok_ false, and Step then returns SQLITE_ERROR, so callers meet the
  // failure at Step without checking ok().
  Stmt(sqlite3* db, const char* sql) {
    ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK;
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return ok_; }
  Stmt& Bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as ToUpperAscii results
    // may be bound.
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, int64_t value) {
    sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  Stmt& BindBlob(int i, const std::vector<uint8_t>& data) {
    // An empty vector's data() may be null, and a null pointer binds SQL NULL, which the NOT NULL
    // data column refuses; "" binds a zero-length blob instead.
    sqlite3_bind_blob(stmt_, i, data.empty() ? "" : static_cast<const void*>(data.data()),
                      static_cast<int>(data.size()), SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  std::string Text(int col) {
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    return t == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(t),
                                      static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  std::vector<uint8_t> Blob(int col) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(p, p + n);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
};

// What a failed read of a hive that is there means: busy, or a hive that cannot be read. A
// hive without our tables yet (another process is just creating it) holds nothing.
RegResult ReadFailure(sqlite3* db) {
  switch (sqlite3_errcode(db)) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kErrorBusy;
    case SQLITE_ERROR:
      return kErrorFileNotFound;
    default:
      return kErrorBadDb;
  }
}

}  // namespace

// One value registered by AddDynamicValue. Lookups compare against the uppercase key_upper and
// name_upper, while name keeps the registered case for enumeration.
struct SqliteRegistry::Dynamic {
  Hive hive;
  std::string key_upper;
  std::string name;
  std::string name_upper;
  DynamicValue provider;
};

// A hive file kept open, with what tells whether it is still the file at its path.
struct SqliteRegistry::Connection {
  ~Connection() {
    // A connection opened by the process we were forked from is not ours to close.
    if (pid == getpid()) sqlite3_close(db);
  }
  fs::path file;
  sqlite3* db = nullptr;
  // The process that opened db, checked before reuse and before closing.
  pid_t pid = 0;
  // The device and inode of the file when it was opened; a hive replaced at the same path no
  // longer matches, and Db opens it again.
  dev_t dev = 0;
  ino_t ino = 0;
  bool writable = false;
  bool schema = false;
};

// One hive file, open for the length of one call. Opening for reading never creates the
// file. The connection is reused while the file at the path is the one it opened.
class SqliteRegistry::Db {
 public:
  // The lock is held until the Db is destroyed, so calls on one registry use the cached
  // connections one at a time.
  Db(SqliteRegistry& registry, const fs::path& file, bool create)
      : hold_(registry.connections_mutex_) {
    auto& connections = registry.connections_;
    auto it = std::find_if(connections.begin(), connections.end(),
                           [&](const auto& c) { return c->file == file; });
    struct stat st {};
    bool exists = stat(file.c_str(), &st) == 0;
    if (it != connections.end()) {
      Connection& c = **it;
      // A connection is reused only if the file still exists, this process opened it, it is the
      // same inode, and it is writable when this call may create. Anything else is dropped from
      // the cache and opened afresh.
      if (exists && c.pid == getpid() && c.dev == st.st_dev && c.ino == st.st_ino &&
          (c.writable || !create)) {
        conn_ = &c;
      } else {
        connections.erase(it);
      }
    }
    if (conn_ == nullptr) {
      // Reading a hive that has no file leaves the Db false; callers report that as not found.
      if (!exists && !create) return;
      auto c = Open(file, create);
      if (c == nullptr) return;
      conn_ = c.get();
      connections.push_back(std::move(c));
    }
    // Only creating opens make the tables, once per connection, so readers never alter the file.
    if (create && !conn_->schema) {
      if (sqlite3_exec(conn_->db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        // The connection stays cached with schema false, so the next creating call tries again.
        conn_ = nullptr;
        return;
      }
      conn_->schema = true;
    }
  }
  ~Db() {
    // Every call ends its transaction; one left open would hold the other processes off.
    if (conn_ != nullptr && sqlite3_get_autocommit(conn_->db) == 0) Exec("ROLLBACK");
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* get() const { return conn_->db; }
  explicit operator bool() const { return conn_ != nullptr; }

  bool Exec(const char* sql) {
    return sqlite3_exec(conn_->db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  bool KeyExists(const std::string& key_upper) { return FindKey(key_upper) == kErrorSuccess; }

  // kErrorSuccess, kErrorFileNotFound, or the read failure.
  RegResult FindKey(const std::string& key_upper) {
    // The empty path is the hive root, which always exists without a row.
    if (key_upper.empty()) return kErrorSuccess;
    Stmt s(conn_->db, "SELECT 1 FROM keys WHERE path_upper = ?");
    int rc = s.Bind(1, key_upper).Step();
    if (rc == SQLITE_ROW) return kErrorSuccess;
    return rc == SQLITE_DONE ? kErrorFileNotFound : ReadFailure(conn_->db);
  }

 private:
  static std::unique_ptr<Connection> Open(const fs::path& file, bool create) {
    if (create) {
      std::error_code ec;
      // Every folder above the hive's own is made as needed. The hive's own folder is made with
      // mkdir so that its mode can be chosen: 0700 when it sits directly in a folder named users.
      fs::create_directories(file.parent_path().parent_path(), ec);
      // A user's folder is theirs alone from the start.
      const bool user_folder = file.parent_path().parent_path().filename() == "users";
      if (::mkdir(file.parent_path().c_str(), user_folder ? 0700 : 0777) != 0 && errno != EEXIST)
        return nullptr;
    }
    struct stat folder {};
    // A folder that cannot be examined, or that root owns, counts as shared, and a hive made there
    // is not handed to the folder's owner.
    const bool shared_folder =
        ::stat(file.parent_path().c_str(), &folder) != 0 || folder.st_uid == 0;
    auto c = std::make_unique<Connection>();
    c->file = file;
    c->pid = getpid();
    int flags = create ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READWRITE;
    c->writable = true;
    // sqlite3_open_v2 may hand back a handle even when it fails, so it is closed before the
    // read-only retry; a creating call does not retry.
    if (sqlite3_open_v2(file.c_str(), &c->db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      // A hive we may only read still answers reads.
      sqlite3_close(c->db);
      c->db = nullptr;
      c->writable = false;
      if (create ||
          sqlite3_open_v2(file.c_str(), &c->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                          nullptr) != SQLITE_OK) {
        sqlite3_close(c->db);
        return nullptr;
      }
    }
    sqlite3_busy_timeout(c->db, kBusyTimeoutMs);
    // A hive root makes in a user's folder is the user's (SQLite gives its journals the
    // hive's owner).
    if (create && !shared_folder && ::geteuid() == 0 &&
        ::lchown(file.c_str(), folder.st_uid, folder.st_gid) != 0)
      return nullptr;
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) return nullptr;
    c->dev = st.st_dev;
    c->ino = st.st_ino;
    return c;
  }

  std::unique_lock<std::recursive_mutex> hold_;
  Connection* conn_ = nullptr;
};

// An empty user means the account from OsUserName. ComputerName is fixed at the machine name read
// here. NUMBER_OF_PROCESSORS is counted at each query and is at least 1 when sysconf fails or
// reports none.
SqliteRegistry::SqliteRegistry(const Machine& machine, std::string user)
    : machine_(machine), user_(user.empty() ? OsUserName() : std::move(user)) {
  const std::string name = machine_.name();
  AddDynamicValue(Hive::kLocalMachine, kComputerNameKey, "ComputerName",
                  [name] { return RegValue::Sz(name); });
  AddDynamicValue(Hive::kLocalMachine, kEnvironmentKey, "NUMBER_OF_PROCESSORS", [] {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return RegValue::Sz(std::to_string(n > 0 ? n : 1));
  });
}

SqliteRegistry::~SqliteRegistry() = default;

void SqliteRegistry::AddDynamicValue(Hive hive, std::string_view key, std::string_view name,
                                     DynamicValue provider) {
  // A second registration of the same hive, key and name is kept but never found, because
  // FindDynamic returns the first match.
  dynamic_.push_back(Dynamic{hive, ToUpperAscii(NormalizeKey(key)), std::string(name),
                             ToUpperAscii(name), std::move(provider)});
}

void SqliteRegistry::SetPerformanceDataProvider(PerformanceDataProvider provider) {
  perf_provider_ = std::move(provider);
}

fs::path SqliteRegistry::HivePath(Hive hive) const {
  fs::path dir = machine_.DataDirectory("registry");
  switch (hive) {
    case Hive::kLocalMachine:
      return dir / "HKLM.db";
    case Hive::kClassesRoot:
      return dir / "HKCR.db";
    case Hive::kCurrentUser:
    case Hive::kPerformanceData:
      break;
  }
  return UserHiveFolder(machine_, user_) / "ntuser.db";
}

fs::path SqliteRegistry::UserHiveFolder(const Machine& machine, std::string_view user) {
  // The user name is lower-cased, so "Alice" and "alice" share one folder.
  return machine.DataDirectory("registry") / "users" / ToLowerAscii(user);
}

bool SqliteRegistry::MakeUserHiveFolder(const Machine& machine, const std::string& user, uid_t uid,
                                        gid_t gid, std::string* error) {
  const fs::path folder = UserHiveFolder(machine, user);
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make " + folder.string() + ": " + std::strerror(errno);
    return false;
  }
  // With O_NOFOLLOW, a symlink in the folder's place makes the open fail. The checks and changes
  // below act through this descriptor.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  bool ok = fd >= 0 && ::fstat(fd, &st) == 0;
  if (ok && (st.st_uid != uid || st.st_gid != gid) && ::geteuid() == 0)
    ok = ::fchown(fd, uid, gid) == 0 && ::fstat(fd, &st) == 0;
  if (ok && (st.st_mode & 07777) != 0700) ok = ::fchmod(fd, 0700) == 0;
  // Without root, the call can succeed only when the folder already belongs to uid.
  ok = ok && st.st_uid == uid;
  if (fd >= 0) ::close(fd);
  // A hive root wrote into the folder before it was the user's.
  for (const char* name : {"ntuser.db", "ntuser.db-journal"}) {
    // Files are changed only when root runs this and someone else owns them; lstat and lchown act
    // on a symlink itself, not on its target.
    if (ok && ::geteuid() == 0 && ::lstat((folder / name).c_str(), &st) == 0 && st.st_uid != uid)
      ok = ::lchown((folder / name).c_str(), uid, gid) == 0;
  }
  if (!ok) *error = "cannot give " + folder.string() + " to uid " + std::to_string(uid);
  return ok;
}

bool SqliteRegistry::MayWrite(Hive hive) const {
  // Performance data is never written, and an administrator may write every other hive. Anyone
  // else may write only HKCU, and only when the effective uid is that user's. The uid is found
  // from the account identity or, lacking one, by comparing the passwd name without regard to
  // case.
  if (hive == Hive::kPerformanceData) return false;
  if (machine_.IsAdministrator()) return true;
  if (hive != Hive::kCurrentUser) return false;
  std::optional<AccountIdentity> identity = IdentityOf(machine_, user_);
  if (identity) return identity->uid == geteuid();
  struct passwd* pw = getpwuid(geteuid());
  return pw != nullptr && EqualsNoCase(pw->pw_name, user_);
}

const SqliteRegistry::Dynamic* SqliteRegistry::FindDynamic(Hive hive, std::string_view key,
                                                           std::string_view name) const {
  std::string key_upper = ToUpperAscii(NormalizeKey(key));
  std::string name_upper = ToUpperAscii(name);
  for (const Dynamic& d : dynamic_) {
    if (d.hive == hive && d.key_upper == key_upper && d.name_upper == name_upper) return &d;
  }
  return nullptr;
}

bool SqliteRegistry::DynamicKeyExists(Hive hive, std::string_view key) const {
  std::string key_upper = ToUpperAscii(NormalizeKey(key));
  for (const Dynamic& d : dynamic_) {
    if (d.hive != hive) continue;
    if (d.key_upper == key_upper) return true;
    // An ancestor of a dynamic key exists too. "SYSTEM\CurrentControlSet" matches because the
    // registered key starts with it plus "\", while "SYSTEM\Current" does not; the empty root
    // matches any dynamic value in the hive.
    if (key_upper.empty() || d.key_upper.compare(0, key_upper.size() + 1, key_upper + "\\") == 0)
      return true;
  }
  return false;
}

RegResult SqliteRegistry::OpenKey(Hive hive, std::string_view key) {
  // Every key of the performance data hive exists. Dynamic keys and the root are answered without
  // opening a file, and a missing hive file means not found.
  if (hive == Hive::kPerformanceData) return kErrorSuccess;
  if (DynamicKeyExists(hive, key)) return kErrorSuccess;
  std::string key_upper = ToUpperAscii(NormalizeKey(key));
  if (key_upper.empty()) return kErrorSuccess;
  Db db(*this, HivePath(hive), false);
  if (!db) return kErrorFileNotFound;
  return db.FindKey(key_upper);
}

RegResult SqliteRegistry::CreateKey(Hive hive, std::string_view key) {
  if (!MayWrite(hive)) return kErrorAccessDenied;
  std::string path = NormalizeKey(key);
  if (path.empty()) return kErrorSuccess;
  // A hive that cannot be opened or created reports access denied. BEGIN IMMEDIATE takes the write
  // lock at once, so a lock still held after the busy timeout gives kErrorBusy.
  Db db(*this, HivePath(hive), true);
  if (!db) return kErrorAccessDenied;
  if (!db.Exec("BEGIN IMMEDIATE")) return kErrorBusy;
  // Every missing ancestor is made too, each keeping the case it is first named in.
  std::string partial;
  bool ok = true;
  for (const std::string& part : Split(path, '\\')) {
    std::string parent = partial;
    // "Software\A" inserts ("SOFTWARE", "Software", "") and then ("SOFTWARE\A", "Software\A",
    // "SOFTWARE"). INSERT OR IGNORE leaves a row that is already there, and its case, alone.
    partial = partial.empty() ? part : partial + "\\" + part;
    Stmt s(db.get(), "INSERT OR IGNORE INTO keys(path_upper, path, parent_upper) VALUES(?, ?, ?)");
    s.Bind(1, ToUpperAscii(partial)).Bind(2, partial).Bind(3, ToUpperAscii(parent));
    if (s.Step() != SQLITE_DONE) {
      ok = false;
      break;
    }
  }
  if (!ok || !db.Exec("COMMIT")) {
    db.Exec("ROLLBACK");
    return kErrorAccessDenied;
  }
  return kErrorSuccess;
}

RegResult SqliteRegistry::DeleteKey(Hive hive, std::string_view key) {
  if (!MayWrite(hive)) return kErrorAccessDenied;
  std::string upper = ToUpperAscii(NormalizeKey(key));
  if (upper.empty()) return kErrorAccessDenied;
  Db db(*this, HivePath(hive), false);
  if (!db) return kErrorFileNotFound;
  if (!db.Exec("BEGIN IMMEDIATE")) return kErrorBusy;
  RegResult result = kErrorSuccess;
  if (!db.KeyExists(upper)) {
    result = kErrorFileNotFound;
  } else {
    Stmt children(db.get(), "SELECT 1 FROM keys WHERE parent_upper = ? LIMIT 1");
    // A key with any child row is refused; the check goes through the parent_upper index.
    if (children.Bind(1, upper).Step() == SQLITE_ROW) {
      result = kErrorAccessDenied;
    } else {
      Stmt dv(db.get(), "DELETE FROM vals WHERE key_upper = ?");
      Stmt dk(db.get(), "DELETE FROM keys WHERE path_upper = ?");
      // Values are deleted before the key row in the same transaction, so a failure between them
      // leaves neither deleted.
      if (dv.Bind(1, upper).Step() != SQLITE_DONE || dk.Bind(1, upper).Step() != SQLITE_DONE)
        result = kErrorAccessDenied;
    }
  }
  if (result != kErrorSuccess || !db.Exec("COMMIT")) {
    db.Exec("ROLLBACK");
    // A specific result such as not found is kept; only a failed commit becomes access denied.
    return result == kErrorSuccess ? kErrorAccessDenied : result;
  }
  return kErrorSuccess;
}

RegResult SqliteRegistry::DeleteTree(Hive hive, std::string_view key) {
  if (!MayWrite(hive)) return kErrorAccessDenied;
  std::string upper = ToUpperAscii(NormalizeKey(key));
  if (upper.empty()) return kErrorAccessDenied;
  Db db(*this, HivePath(hive), false);
  if (!db) return kErrorFileNotFound;
  if (!db.Exec("BEGIN IMMEDIATE")) return kErrorBusy;
  // Only stored keys count here. A key that exists only through dynamic values is reported as not
  // found, and dynamic values outlive the delete because they have no rows.
  if (!db.KeyExists(upper)) {
    db.Exec("ROLLBACK");
    return kErrorFileNotFound;
  }
  // The trailing "\" keeps "A\B" from taking the sibling "A\BC" along with it.
  const std::string prefix = upper + "\\";
  // substr() rather than LIKE: key names may hold "%" and "_".
  Stmt dv(db.get(),
          "DELETE FROM vals WHERE key_upper = ?1 OR substr(key_upper, 1, length(?2)) = ?2");
  Stmt dk(db.get(),
          "DELETE FROM keys WHERE path_upper = ?1 OR substr(path_upper, 1, length(?2)) = ?2");
  bool ok = dv.Bind(1, upper).Bind(2, prefix).Step() == SQLITE_DONE &&
            dk.Bind(1, upper).Bind(2, prefix).Step() == SQLITE_DONE;
  if (!ok || !db.Exec("COMMIT")) {
    db.Exec("ROLLBACK");
    return kErrorAccessDenied;
  }
  return kErrorSuccess;
}

RegResult SqliteRegistry::QueryValue(Hive hive, std::string_view key, std::string_view name,
                                     RegValue* out) {
  // The name goes to the provider, which fills the bytes, and the result is REG_BINARY. Without a
  // provider, nothing exists.
  if (hive == Hive::kPerformanceData) {
    if (!perf_provider_) return kErrorFileNotFound;
    std::vector<uint8_t> data;
    RegResult r = perf_provider_(name, &data);
    if (r == kErrorSuccess && out != nullptr) *out = RegValue::Binary(std::move(data));
    return r;
  }
  std::string key_upper = ToUpperAscii(NormalizeKey(key));
  // A stored row takes precedence over a dynamic value of the same name, so SetValue can override
  // one.
  RegResult failure = kErrorFileNotFound;
  if (Db db(*this, HivePath(hive), false); db) {
    Stmt s(db.get(), "SELECT type, data FROM vals WHERE key_upper = ? AND name_upper = ?");
    s.Bind(1, key_upper).Bind(2, ToUpperAscii(name));
    int rc = s.Step();
    if (rc == SQLITE_ROW) {
      if (out != nullptr) *out = RegValue{static_cast<RegType>(s.Int(0)), s.Blob(1)};
      return kErrorSuccess;
    }
    // A read failure is remembered, but a dynamic value can still answer; the failure is returned
    // only when none does.
    if (rc != SQLITE_DONE) failure = ReadFailure(db.get());
  }
  if (const Dynamic* d = FindDynamic(hive, key, name)) {
    std::optional<RegValue> v = d->provider();
    if (!v) return kErrorFileNotFound;
    if (out != nullptr) *out = std::move(*v);
    return kErrorSuccess;
  }
  return failure;
}

RegResult SqliteRegistry::SetValue(Hive hive, std::string_view key, std::string_view name,
                                   const RegValue& value) {
  if (!MayWrite(hive)) return kErrorAccessDenied;
  std::string path = NormalizeKey(key);
  std::string upper = ToUpperAscii(path);
  // Writing creates the hive file and its tables on first use.
  Db db(*this, HivePath(hive), true);
  if (!db) return kErrorAccessDenied;
  if (!db.Exec("BEGIN IMMEDIATE")) return kErrorBusy;
  // The key must exist as a row or through a dynamic value.
  if (!db.KeyExists(upper) && !DynamicKeyExists(hive, path)) {
    db.Exec("ROLLBACK");
    return kErrorFileNotFound;
  }
  // A value that exists keeps the case of its name.
  Stmt s(db.get(),
         "INSERT INTO vals(key_upper, name, name_upper, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT(key_upper, name_upper) DO UPDATE SET type = ?4, data = ?5");
  s.Bind(1, upper).Bind(2, name).Bind(3, ToUpperAscii(name));
  s.Bind(4, static_cast<int64_t>(value.type)).BindBlob(5, value.data);
  bool ok = s.Step() == SQLITE_DONE;
  // Dynamic keys exist without a row; give them one so that enumeration finds them.
  if (ok && !upper.empty() && !db.KeyExists(upper)) {
    std::string partial;
    for (const std::string& part : Split(path, '\\')) {
      std::string parent = partial;
      partial = partial.empty() ? part : partial + "\\" + part;
      Stmt k(db.get(), "INSERT OR IGNORE INTO keys(path_upper, path, parent_upper) VALUES(?,?,?)");
      k.Bind(1, ToUpperAscii(partial)).Bind(2, partial).Bind(3, ToUpperAscii(parent));
      ok = ok && k.Step() == SQLITE_DONE;
    }
  }
  if (!ok || !db.Exec("COMMIT")) {
    db.Exec("ROLLBACK");
    return kErrorAccessDenied;
  }
  return kErrorSuccess;
}

RegResult SqliteRegistry::DeleteValue(Hive hive, std::string_view key, std::string_view name) {
  if (!MayWrite(hive)) return kErrorAccessDenied;
  Db db(*this, HivePath(hive), false);
  if (!db) return kErrorFileNotFound;
  Stmt s(db.get(), "DELETE FROM vals WHERE key_upper = ? AND name_upper = ?");
  s.Bind(1, ToUpperAscii(NormalizeKey(key))).Bind(2, ToUpperAscii(name));
  // sqlite3_changes counts the rows this delete removed, and zero means not found, as for a
  // missing value or a purely dynamic one. A failing statement, busy included, reports access
  // denied.
  if (s.Step() != SQLITE_DONE) return kErrorAccessDenied;
  return sqlite3_changes(db.get()) > 0 ? kErrorSuccess : kErrorFileNotFound;
}

RegResult SqliteRegistry::TakeValue(Hive hive, std::string_view key, std::string_view name,
                                    RegValue* out) {
  if (!MayWrite(hive)) return kErrorAccessDenied;
  Db db(*this, HivePath(hive), false);
  if (!db) return kErrorFileNotFound;
  // The SELECT and the DELETE run in one IMMEDIATE transaction that holds the write lock
  // throughout. Only stored rows are taken, never dynamic values.
  if (!db.Exec("BEGIN IMMEDIATE")) return kErrorBusy;
  std::string key_upper = ToUpperAscii(NormalizeKey(key));
  std::string name_upper = ToUpperAscii(name);
  {
    Stmt s(db.get(), "SELECT type, data FROM vals WHERE key_upper = ? AND name_upper = ?");
    s.Bind(1, key_upper).Bind(2, name_upper);
    int rc = s.Step();
    if (rc != SQLITE_ROW) {
      RegResult failure = rc == SQLITE_DONE ? kErrorFileNotFound : ReadFailure(db.get());
      db.Exec("ROLLBACK");
      return failure;
    }
    if (out != nullptr) *out = RegValue{static_cast<RegType>(s.Int(0)), s.Blob(1)};
  }
  Stmt d(db.get(), "DELETE FROM vals WHERE key_upper = ? AND name_upper = ?");
  d.Bind(1, key_upper).Bind(2, name_upper);
  if (d.Step() != SQLITE_DONE || !db.Exec("COMMIT")) {
    db.Exec("ROLLBACK");
    return kErrorAccessDenied;
  }
  return kErrorSuccess;
}

RegResult SqliteRegistry::EnumKeys(Hive hive, std::string_view key, std::vector<std::string>* out) {
  out->clear();
  std::string upper = ToUpperAscii(NormalizeKey(key));
  Db db(*this, HivePath(hive), false);
  // The root, and keys implied by dynamic values, exist even without a hive file or a row.
  bool exists = DynamicKeyExists(hive, key) || upper.empty();
  if (db) {
    RegResult found = db.FindKey(upper);
    if (found != kErrorSuccess && found != kErrorFileNotFound) return found;
    exists = exists || found == kErrorSuccess;
    // Children come in insertion order, and each name is the last component of the stored path, so
    // "Software\A" lists as "A".
    Stmt s(db.get(), "SELECT path FROM keys WHERE parent_upper = ? ORDER BY rowid");
    s.Bind(1, upper);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      std::string path = s.Text(0);
      size_t pos = path.rfind('\\');
      out->push_back(pos == std::string::npos ? path : path.substr(pos + 1));
    }
    // A missing table means an empty hive and keeps what was found; any other failure discards the
    // partial list.
    if (rc != SQLITE_DONE && ReadFailure(db.get()) != kErrorFileNotFound) {
      out->clear();
      return ReadFailure(db.get());
    }
  }
  return exists ? kErrorSuccess : kErrorFileNotFound;
}

RegResult SqliteRegistry::EnumValues(Hive hive, std::string_view key,
                                     std::vector<std::string>* out) {
  out->clear();
  std::string upper = ToUpperAscii(NormalizeKey(key));
  Db db(*this, HivePath(hive), false);
  bool exists = DynamicKeyExists(hive, key) || upper.empty();
  if (db) {
    RegResult found = db.FindKey(upper);
    if (found != kErrorSuccess && found != kErrorFileNotFound) return found;
    exists = exists || found == kErrorSuccess;
    Stmt s(db.get(), "SELECT name FROM vals WHERE key_upper = ? ORDER BY rowid");
    s.Bind(1, upper);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) out->push_back(s.Text(0));
    if (rc != SQLITE_DONE && ReadFailure(db.get()) != kErrorFileNotFound) {
      out->clear();
      return ReadFailure(db.get());
    }
  }
  // Dynamic values of this exact key are appended unless a stored name matches without regard to
  // case, and only when the provider produces a value. Unlisted providers of the key therefore run
  // on each enumeration.
  for (const Dynamic& d : dynamic_) {
    if (d.hive != hive || d.key_upper != upper) continue;
    bool listed = false;
    for (const std::string& n : *out) listed = listed || ToUpperAscii(n) == d.name_upper;
    if (!listed && d.provider()) out->push_back(d.name);
  }
  return exists ? kErrorSuccess : kErrorFileNotFound;
}

}  // namespace kavu::platform
