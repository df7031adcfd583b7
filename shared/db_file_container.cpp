/*
 * Keeps named text files in one SQLite database, each file a table whose rows are its lines. Reads
 * and writes of files resolve the store path, take one process-wide recursive lock, and open a
 * StoreDb that first checks the database is a store; reads then run in a deferred transaction,
 * writes through WithWrite in an immediate one that commits only on kOk, and the StoreDb
 * destructor rolls back whatever is left open. EditContainer hands a TransactionEditor to a
 * callback so several edits share one transaction, the first failure deciding the outcome. A test
 * hook, when set, is called before each write step.
 */
#include "shared/db_file_container.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <system_error>

#include "platform/base/text.h"
#include "platform/machine/path_map.h"

namespace kavu {

namespace fs = std::filesystem;

namespace {

// Several processes share one store; an operation waits this long for another's transaction.
constexpr int kDefaultBusyTimeoutMs = 10000;
// Marks a database as a store ("Kavu"), so that an empty file or another program's database
// is never taken for one.
constexpr int32_t kStoreApplicationId = 0x4B617675;
// The file name follows it unchanged, so the file a.txt is the table FILE-a.txt.
constexpr std::string_view kTablePrefix = "FILE-";

// Read at each open, so a change from SetContainerBusyTimeout applies to stores opened afterwards.
std::atomic<int> g_busy_timeout_ms{kDefaultBusyTimeoutMs};

std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}
std::function<void(long)>& WriteHook() {
  static std::function<void(long)> hook;
  return hook;
}
std::atomic<bool> g_hook_set{false};
std::atomic<long> g_write_steps{0};

// Lets a test stop the process before a change reaches the store.
void BeforeWriteStep() {
  // Without a hook set, writes skip the mutex entirely.
  if (!g_hook_set.load()) return;
  std::function<void(long)> hook;
  {
    std::lock_guard<std::mutex> hold(HookMutex());
    // The hook is copied under the mutex and called outside it, so a hook may call
    // SetContainerWriteHook without deadlocking on the non-recursive mutex.
    hook = WriteHook();
  }
  // Steps are numbered from 1 after each SetContainerWriteHook; writing a new two-line file counts
  // CREATE as 1, the lines as 2 and 3, and COMMIT as 4.
  if (hook) hook(++g_write_steps);
}

// Recursive so that a thread holding it through LockContainer can still call the store functions,
// which lock it again.
std::recursive_mutex& StoreLock() {
  static std::recursive_mutex lock;
  return lock;
}

StoreStatus FromSqlite(int rc) {
  // Masking with 0xff turns extended codes into primary ones: SQLITE_BUSY_SNAPSHOT, 517, becomes
  // 5, SQLITE_BUSY.
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return StoreStatus::kOk;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StoreStatus::kBusy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return StoreStatus::kDamaged;
    default:
      return StoreStatus::kFailed;
  }
}

// "FILE-<name>" as a quoted SQL identifier.
std::string QuotedTable(std::string_view file_name) {
  // Inner double quotes are doubled, so a"b becomes "FILE-a""b".
  std::string out = "\"";
  out += kTablePrefix;
  for (char c : file_name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    rc_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // The status of preparing it.
  StoreStatus status() const { return FromSqlite(rc_); }
  // SQLITE_STATIC means the engine keeps the pointer, so the text must outlive the next Step or
  // Reset.
  bool BindText(int index, std::string_view text) {
    return rc_ == SQLITE_OK &&
           sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_STATIC) == SQLITE_OK;
  }
  // After a failed prepare, Step returns that error code, so callers see it through FromSqlite.
  int Step() { return rc_ == SQLITE_OK ? sqlite3_step(stmt_) : rc_; }
  bool Reset() { return sqlite3_reset(stmt_) == SQLITE_OK; }
  std::string Text(int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (text == nullptr) return std::string();
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// An open store. Opening never creates the database file; a file that is not a store (no
// database, an empty file, another program's database) opens as kDamaged. Opened for reading,
// the check and the work run in one read transaction: one shared lock, taken once.
class StoreDb {
 public:
  enum class Use { kRead, kWrite };

  StoreDb(const fs::path& file, Use use) {
    std::error_code ec;
    // A missing path or a directory is kNoStore, not an error of the engine.
    if (!fs::is_regular_file(file, ec)) {
      status_ = StoreStatus::kNoStore;
      return;
    }
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      // The handle may exist even on failure; it is closed and nulled so the destructor does not
      // close it twice.
      status_ = FromSqlite(sqlite3_errcode(db_));
      sqlite3_close(db_);
      db_ = nullptr;
      return;
    }
    sqlite3_busy_timeout(db_, g_busy_timeout_ms.load());
    if (use == Use::kRead) {
      // Deferred: the lock is taken by the first read below.
      status_ = Exec("BEGIN");
      if (status_ != StoreStatus::kOk) return;
      // Marks the read transaction for the destructor, which rolls it back and so releases the
      // shared lock.
      in_transaction_ = true;
    }
    // Reading the id reads the database header: the cheap check that this is a store.
    Statement id(db_, "PRAGMA application_id");
    int rc = id.Step();
    if (rc != SQLITE_ROW) {
      status_ = FromSqlite(rc);
    } else if (id.Int(0) == kStoreApplicationId) {
      status_ = StoreStatus::kOk;
    } else if (id.Int(0) == 0) {
      // An id of 0 is the engine's default, so such a file may still be a store laid out by hand.
      status_ = LaidOutAsStore();
    } else {
      status_ = StoreStatus::kDamaged;
    }
  }
  ~StoreDb() {
    // Any transaction still open, a read or an uncommitted write, is rolled back before closing,
    // which undoes a write whose work or commit failed.
    if (in_transaction_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  StoreDb(const StoreDb&) = delete;
  StoreDb& operator=(const StoreDb&) = delete;

  StoreStatus status() const { return status_; }
  sqlite3* get() const { return db_; }

  // A database without the id is a store when it was laid out as one by hand (with the sqlite3
  // shell, say): it holds files and nothing but "FILE-" tables. An empty database or one with
  // tables of its own belongs to something else.
  StoreStatus LaidOutAsStore() {
    Statement tables(db_, "SELECT name FROM sqlite_master WHERE type = 'table'");
    bool any = false;
    int rc;
    while ((rc = tables.Step()) == SQLITE_ROW) {
      std::string name = tables.Text(0);
      // Compared on the first five characters without case; a name shorter than five, such as "t",
      // fails and marks the database as foreign.
      if (!platform::EqualsNoCase(std::string_view(name).substr(0, 5), "FILE-")) {
        return StoreStatus::kDamaged;
      }
      any = true;
    }
    if (rc != SQLITE_DONE) return FromSqlite(rc);
    return any ? StoreStatus::kOk : StoreStatus::kDamaged;
  }

  StoreStatus Exec(const std::string& sql) {
    return FromSqlite(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr));
  }
  StoreStatus ExecChange(const std::string& sql) {
    // Counts as one write step for the test hook before the SQL runs.
    BeforeWriteStep();
    return Exec(sql);
  }

  // A write transaction takes the write lock at once, so that two writers never both hold a
  // read lock and wait for each other. Writes are rare and a write into a damaged database
  // spreads the damage, so every one first checks the whole store.
  StoreStatus BeginWrite() {
    StoreStatus s = Exec("BEGIN IMMEDIATE");
    if (s != StoreStatus::kOk) return s;
    in_transaction_ = true;
    // The check runs once the write lock is held, so no other writer can change the database
    // between check and write.
    return QuickCheck();
  }
  // The engine's check of the whole database.
  StoreStatus QuickCheck() {
    // With a limit of 1 the engine reports at most one problem; a sound database yields the single
    // row "ok".
    Statement check(db_, "PRAGMA quick_check(1)");
    int rc = check.Step();
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    return check.Text(0) == "ok" ? StoreStatus::kOk : StoreStatus::kDamaged;
  }
  StoreStatus Commit() {
    BeforeWriteStep();
    StoreStatus s = Exec("COMMIT");
    // On a failed COMMIT the flag stays set, so the destructor rolls the transaction back.
    if (s == StoreStatus::kOk) in_transaction_ = false;
    return s;
  }

  // Whether the file's table exists; `table` gets its name as it was created (SQLite compares
  // table names without regard to ASCII case, as the store does).
  StoreStatus FindTable(std::string_view file_name, std::string* table = nullptr) {
    Statement s(db_,
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
    std::string wanted = std::string(kTablePrefix) + std::string(file_name);
    // A failed prepare reports its own status; a failed bind after a good prepare is kFailed.
    if (!s.BindText(1, wanted))
      return s.status() == StoreStatus::kOk ? StoreStatus::kFailed : s.status();
    int rc = s.Step();
    if (rc == SQLITE_DONE) return StoreStatus::kMissing;
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    if (table != nullptr) *table = s.Text(0);
    return StoreStatus::kOk;
  }

  StoreStatus CountFiles(int64_t* count) {
    // Counts only names that start with "FILE-" exactly, for the kMaxContainerFiles limit in
    // CreateFile.
    Statement s(db_,
                "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                "substr(name, 1, 5) = 'FILE-'");
    int rc = s.Step();
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    *count = s.Int(0);
    return StoreStatus::kOk;
  }

  StoreStatus ReadLines(std::string_view file_name, std::vector<std::string>* lines) {
    StoreStatus found = FindTable(file_name);
    if (found != StoreStatus::kOk) return found;
    // Rows come back by rowid, the order CreateFile inserted them, so lines keep their order.
    Statement s(db_, "SELECT Line FROM " + QuotedTable(file_name) + " ORDER BY rowid");
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) lines->push_back(s.Text(0));
    return rc == SQLITE_DONE ? StoreStatus::kOk : FromSqlite(rc);
  }

  StoreStatus List(std::string_view mask, std::vector<std::string>* names) {
    const bool every_file = mask.empty() || mask == "*.*";
    Statement s(db_, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      std::string table = s.Text(0);
      if (table.compare(0, kTablePrefix.size(), kTablePrefix) != 0) continue;
      if (!every_file && !ContainerNameMatches(table, mask)) continue;
      names->push_back(table.substr(kTablePrefix.size()));
    }
    return rc == SQLITE_DONE ? StoreStatus::kOk : FromSqlite(rc);
  }

  // Creates the table and appends the lines; the caller's transaction makes it all or nothing.
  StoreStatus CreateFile(std::string_view file_name, const std::vector<std::string>& lines) {
    int64_t count = 0;
    if (StoreStatus s = CountFiles(&count); s != StoreStatus::kOk) return s;
    // Counted inside the transaction, so in ReplaceFile the just-dropped table no longer counts
    // and replacing a file never hits kFull because of its old copy.
    if (static_cast<size_t>(count) >= kMaxContainerFiles) return StoreStatus::kFull;
    if (StoreStatus s = ExecChange("CREATE TABLE " + QuotedTable(file_name) + " (Line TEXT)");
        s != StoreStatus::kOk) {
      return s;
    }
    Statement insert(db_, "INSERT INTO " + QuotedTable(file_name) + " (Line) VALUES (?)");
    if (insert.status() != StoreStatus::kOk) return insert.status();
    for (const std::string& line : lines) {
      // Each line is one write step for the test hook, so a test can stop between lines.
      BeforeWriteStep();
      if (!insert.BindText(1, line)) return StoreStatus::kFailed;
      int rc = insert.Step();
      if (rc != SQLITE_DONE) return FromSqlite(rc);
      if (!insert.Reset()) return StoreStatus::kFailed;
    }
    return StoreStatus::kOk;
  }

  StoreStatus DropFile(std::string_view file_name) {
    return ExecChange("DROP TABLE " + QuotedTable(file_name));
  }

  // Deletes the file when it exists and creates it with the lines.
  StoreStatus ReplaceFile(std::string_view file_name, const std::vector<std::string>& lines) {
    StoreStatus found = FindTable(file_name);
    // kMissing from FindTable lets the create go ahead; any other failure, from the lookup or the
    // drop, ends the replace.
    if (found == StoreStatus::kOk) found = DropFile(file_name);
    if (found != StoreStatus::kOk && found != StoreStatus::kMissing) return found;
    return CreateFile(file_name, lines);
  }

 private:
  sqlite3* db_ = nullptr;
  StoreStatus status_ = StoreStatus::kFailed;
  bool in_transaction_ = false;
};

// Runs `work` on the open store under the store lock; anything thrown is kFailed.
template <typename Work>
StoreStatus WithStore(std::string_view store_path, Work work,
                      StoreDb::Use use = StoreDb::Use::kRead) {
  try {
    fs::path file = ResolveStorePath(store_path);
    // The path is resolved before locking; db is declared after hold, so it closes and rolls back
    // while the lock is still held.
    std::lock_guard<std::recursive_mutex> hold(StoreLock());
    StoreDb db(file, use);
    if (db.status() != StoreStatus::kOk) return db.status();
    return work(db);
  } catch (...) {
    // Covers exceptions from path resolution, from string building, and from the caller's work,
    // such as a throwing callback.
    return StoreStatus::kFailed;
  }
}

// Runs `work` in a write transaction and commits when it gives kOk.
template <typename Work>
StoreStatus WithWrite(std::string_view store_path, Work work) {
  return WithStore(
      store_path,
      [&](StoreDb& db) {
        StoreStatus s = db.BeginWrite();
        // Only kOk moves on; any other status skips Commit and leaves the rollback to the StoreDb
        // destructor.
        if (s == StoreStatus::kOk) s = work(db);
        if (s == StoreStatus::kOk) s = db.Commit();
        return s;
      },
      StoreDb::Use::kWrite);
}

class TransactionEditor final : public ContainerEditor {
 public:
  explicit TransactionEditor(StoreDb& db) : db_(db) {}

  StoreStatus List(std::string_view mask, std::vector<std::string>* names) override {
    names->clear();
    return Note(db_.List(mask, names), {StoreStatus::kOk});
  }
  StoreStatus Read(std::string_view file_name, std::vector<std::string>* lines) override {
    lines->clear();
    if (!IsValidContainerFileName(file_name)) return StoreStatus::kInvalidName;
    StoreStatus s =
        Note(db_.ReadLines(file_name, lines), {StoreStatus::kOk, StoreStatus::kMissing});
    if (s != StoreStatus::kOk) lines->clear();
    return s;
  }
  StoreStatus Delete(std::string_view file_name) override {
    if (!IsValidContainerFileName(file_name)) return Note(StoreStatus::kInvalidName, {});
    StoreStatus s = db_.FindTable(file_name);
    if (s == StoreStatus::kOk) s = db_.DropFile(file_name);
    // Deleting a missing file is not a failure of the edit.
    return Note(s, {StoreStatus::kOk, StoreStatus::kMissing});
  }
  StoreStatus Replace(std::string_view file_name, const std::vector<std::string>& lines) override {
    if (!IsValidContainerFileName(file_name)) return Note(StoreStatus::kInvalidName, {});
    // Only kOk is fine here, so a full or damaged store fails the edit.
    return Note(db_.ReplaceFile(file_name, lines), {StoreStatus::kOk});
  }

  // The first step that failed, kOk when none did.
  StoreStatus failure() const { return failure_; }

 private:
  StoreStatus Note(StoreStatus s, std::initializer_list<StoreStatus> fine) {
    // Only the first unexpected status is kept; later ones do not overwrite it. A kOk outside fine
    // is recorded as kFailed, so failure_ stays kOk only while nothing unexpected happened.
    if (std::find(fine.begin(), fine.end(), s) == fine.end() && failure_ == StoreStatus::kOk) {
      failure_ = s == StoreStatus::kOk ? StoreStatus::kFailed : s;
    }
    return s;
  }

  StoreDb& db_;
  StoreStatus failure_ = StoreStatus::kOk;
};

}  // namespace

bool IsStoreFailure(StoreStatus status) {
  // These three are faults of the store itself; kMissing, kNoStore or kInvalidName are answers
  // about a file, and the OrThrow functions return them as false.
  return status == StoreStatus::kBusy || status == StoreStatus::kDamaged ||
         status == StoreStatus::kFailed;
}

fs::path ResolveStorePath(std::string_view store_path) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = "/";
  const char* root = std::getenv("KAVU_ROOT");
  // An unset or empty KAVU_ROOT means /, passed to MapWindowsPath as the drive root.
  fs::path drive_root = (root != nullptr && *root != '\0') ? fs::path(root) : fs::path("/");
  return platform::MapWindowsPath(store_path, cwd, drive_root);
}

std::string_view StoreStatusText(StoreStatus status) {
  switch (status) {
    case StoreStatus::kOk:
      return "ok";
    case StoreStatus::kMissing:
      return "missing";
    case StoreStatus::kNoStore:
      return "no store";
    case StoreStatus::kExists:
      return "exists";
    case StoreStatus::kInvalidName:
      return "invalid name";
    case StoreStatus::kFull:
      return "store full";
    case StoreStatus::kBusy:
      return "busy";
    case StoreStatus::kDamaged:
      return "damaged or not a store";
    case StoreStatus::kAborted:
      return "aborted";
    case StoreStatus::kFailed:
      break;
  }
  return "failed";
}

StoreError::StoreError(StoreStatus status, std::string_view file_name)
    : std::runtime_error("store read of " + std::string(file_name) +
                         " failed: " + std::string(StoreStatusText(status))),
      status_(status) {}

// Names of 1 to kMaxContainerFileName bytes without control characters below 32; quotes are
// allowed because QuotedTable escapes them.
bool IsValidContainerFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxContainerFileName) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 32) return false;
  }
  return true;
}

StoreStatus CreateContainer(std::string_view store_path) {
  try {
    fs::path file = ResolveStorePath(store_path);
    std::lock_guard<std::recursive_mutex> hold(StoreLock());
    // O_EXCL makes "fails when it exists" hold against other processes too.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // EEXIST is kExists; a missing or non-directory parent is kNoStore.
      if (errno == EEXIST) return StoreStatus::kExists;
      return errno == ENOENT || errno == ENOTDIR ? StoreStatus::kNoStore : StoreStatus::kFailed;
    }
    ::close(fd);
    sqlite3* db = nullptr;
    // Writes the database header with the store's id, so that the file is a store.
    bool ok =
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
            SQLITE_OK &&
        sqlite3_exec(
            db,
            ("PRAGMA application_id = " + std::to_string(kStoreApplicationId) + "; VACUUM").c_str(),
            nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    if (!ok) {
      std::error_code ec;
      // Removed on failure: left empty, the file would later open as kDamaged, since an id of 0
      // with no tables is not a store.
      fs::remove(file, ec);
      return StoreStatus::kFailed;
    }
    return StoreStatus::kOk;
  } catch (...) {
    return StoreStatus::kFailed;
  }
}

StoreStatus WriteContainerFile(std::string_view store_path, std::string_view file_name,
                               const std::vector<std::string>& lines) {
  if (!IsValidContainerFileName(file_name)) return StoreStatus::kInvalidName;
  return WithWrite(store_path, [&](StoreDb& db) {
    StoreStatus found = db.FindTable(file_name);
    // Writing never overwrites: an existing file gives kExists, and the transaction is rolled back
    // with nothing changed.
    if (found == StoreStatus::kOk) return StoreStatus::kExists;
    if (found != StoreStatus::kMissing) return found;
    return db.CreateFile(file_name, lines);
  });
}

StoreStatus ReplaceContainerFile(std::string_view store_path, std::string_view file_name,
                                 const std::vector<std::string>& lines) {
  if (!IsValidContainerFileName(file_name)) return StoreStatus::kInvalidName;
  // Drop and create share one transaction, so a failure in either leaves the old file as it was.
  return WithWrite(store_path, [&](StoreDb& db) { return db.ReplaceFile(file_name, lines); });
}

StoreStatus ReadContainerFile(std::string_view store_path, std::string_view file_name,
                              std::vector<std::string>* lines) {
  if (lines == nullptr) return StoreStatus::kFailed;
  lines->clear();
  if (!IsValidContainerFileName(file_name)) return StoreStatus::kInvalidName;
  StoreStatus s =
      WithStore(store_path, [&](StoreDb& db) { return db.ReadLines(file_name, lines); });
  if (s != StoreStatus::kOk) lines->clear();
  return s;
}

StoreStatus DeleteContainerFile(std::string_view store_path, std::string_view file_name) {
  if (!IsValidContainerFileName(file_name)) return StoreStatus::kInvalidName;
  return WithWrite(store_path, [&](StoreDb& db) {
    StoreStatus found = db.FindTable(file_name);
    // Deleting a missing file gives kMissing and, being no kOk, commits nothing.
    return found == StoreStatus::kOk ? db.DropFile(file_name) : found;
  });
}

StoreStatus ContainerFileExists(std::string_view store_path, std::string_view file_name) {
  if (!IsValidContainerFileName(file_name)) return StoreStatus::kInvalidName;
  return WithStore(store_path, [&](StoreDb& db) { return db.FindTable(file_name); });
}

StoreStatus CheckContainer(std::string_view store_path) {
  return WithStore(store_path, [](StoreDb& db) { return db.QuickCheck(); });
}

StoreStatus ListContainerFiles(std::string_view store_path, std::string_view mask,
                               std::vector<std::string>* names) {
  if (names == nullptr) return StoreStatus::kFailed;
  names->clear();
  StoreStatus s = WithStore(store_path, [&](StoreDb& db) { return db.List(mask, names); });
  if (s != StoreStatus::kOk) names->clear();
  return s;
}

bool ReadContainerFileOrThrow(std::string_view store_path, std::string_view file_name,
                              std::vector<std::string>* lines) {
  StoreStatus s = ReadContainerFile(store_path, file_name, lines);
  // Only store faults throw; an absent file returns false.
  if (IsStoreFailure(s)) throw StoreError(s, file_name);
  return s == StoreStatus::kOk;
}

bool ContainerFileExistsOrThrow(std::string_view store_path, std::string_view file_name) {
  StoreStatus s = ContainerFileExists(store_path, file_name);
  if (IsStoreFailure(s)) throw StoreError(s, file_name);
  return s == StoreStatus::kOk;
}

bool ContainerNameMatches(std::string_view name, std::string_view mask) {
  std::string upper_name = platform::ToUpperAscii(name);
  std::string text = platform::ToUpperAscii(mask);
  if (text.find('*') == std::string::npos) return upper_name == text;
  bool suffix = false;
  bool prefix = false;
  // A leading star asks for a suffix: "*.CNF" against "sl_flag.cnf" finds ".CNF" at 7, and 7 + 4 =
  // 11, the name's length, so it matches.
  if (text.front() == '*') {
    text.erase(0, 1);
    suffix = true;
  }
  // One character and a star make no prefix test at all.
  if (text.size() >= 3 && text.back() == '*') {
    text.pop_back();
    // A trailing star asks for a prefix: "SL*" becomes "SL", found at 0, so "SL_FLAG.CNF" matches.
    prefix = true;
  }
  // A mask of "*" alone leaves nothing to search for and matches no name.
  if (text.empty()) return false;
  size_t found = upper_name.find(text);
  if (found == std::string::npos) return false;
  return (suffix && found + text.size() == upper_name.size()) || (prefix && found == 0);
}

// Each LockContainer must be paired with UnlockContainer on the same thread; between them other
// threads wait on every store call.
void LockContainer() { StoreLock().lock(); }

void UnlockContainer() { StoreLock().unlock(); }

StoreStatus UpdateContainerFile(
    std::string_view store_path, std::string_view file_name,
    const std::function<bool(std::vector<std::string>& lines, bool exists)>& change) {
  if (!IsValidContainerFileName(file_name)) return StoreStatus::kInvalidName;
  if (!change) return StoreStatus::kFailed;
  return WithWrite(store_path, [&](StoreDb& db) {
    std::vector<std::string> lines;
    // Read, change and write share one write transaction, so no other writer can change the file
    // in between.
    StoreStatus read = db.ReadLines(file_name, &lines);
    if (read != StoreStatus::kOk && read != StoreStatus::kMissing) return read;
    // The callback's false rolls everything back as kAborted; a true rewrites the file even when
    // the lines are unchanged.
    if (!change(lines, read == StoreStatus::kOk)) return StoreStatus::kAborted;
    return db.ReplaceFile(file_name, lines);
  });
}

StoreStatus EditContainer(std::string_view store_path,
                          const std::function<bool(ContainerEditor& editor)>& edit) {
  if (!edit) return StoreStatus::kFailed;
  return WithWrite(store_path, [&](StoreDb& db) {
    TransactionEditor editor(db);
    // A failed step overrides the callback's answer, so an edit cannot commit after one of its
    // steps failed.
    bool wanted = edit(editor);
    if (editor.failure() != StoreStatus::kOk) return editor.failure();
    return wanted ? StoreStatus::kOk : StoreStatus::kAborted;
  });
}

void SetContainerBusyTimeout(std::chrono::milliseconds timeout) {
  // Zero and negative timeouts both become 0; stores already open keep their timeout.
  g_busy_timeout_ms = timeout.count() > 0 ? static_cast<int>(timeout.count()) : 0;
}

void SetContainerWriteHook(std::function<void(long step)> hook) {
  std::lock_guard<std::mutex> hold(HookMutex());
  WriteHook() = std::move(hook);
  // The step count restarts, and g_hook_set follows whether the new hook is empty.
  g_write_steps = 0;
  g_hook_set = static_cast<bool>(WriteHook());
}

}  // namespace kavu
