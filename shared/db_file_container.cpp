#include "shared/db_file_container.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/base/text.h"
#include "platform/machine/path_map.h"

namespace kavu {

namespace fs = std::filesystem;

namespace {

// Several processes share one store; a writer waits this long for another's transaction.
constexpr int kBusyTimeoutMs = 10000;
constexpr std::string_view kTablePrefix = "FILE-";

std::recursive_mutex& StoreLock() {
  static std::recursive_mutex lock;
  return lock;
}

// The store path on this machine: relative paths go from the current directory, a drive
// letter stands for the machine root.
fs::path ResolveStorePath(std::string_view store_path) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = "/";
  const char* root = std::getenv("KAVU_ROOT");
  fs::path drive_root = (root != nullptr && *root != '\0') ? fs::path(root) : fs::path("/");
  return platform::MapWindowsPath(store_path, cwd, drive_root);
}

// "FILE-<name>" as a quoted SQL identifier.
std::string QuotedTable(std::string_view file_name) {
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
    ok_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) ==
          SQLITE_OK;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return ok_; }
  bool BindText(int index, std::string_view text) {
    return ok_ && sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                    SQLITE_STATIC) == SQLITE_OK;
  }
  int Step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  bool Reset() { return sqlite3_reset(stmt_) == SQLITE_OK; }
  std::string Text(int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (text == nullptr) return std::string();
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
};

// An open store. Opening never creates the database file.
class StoreDb {
 public:
  explicit StoreDb(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
      return;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  }
  ~StoreDb() {
    if (in_transaction_) Exec("ROLLBACK");
    sqlite3_close(db_);
  }
  StoreDb(const StoreDb&) = delete;
  StoreDb& operator=(const StoreDb&) = delete;

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* get() const { return db_; }

  bool Exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  // A write transaction takes the write lock at once, so that two writers never both hold a
  // read lock and wait for each other.
  bool BeginWrite() { return in_transaction_ = Exec("BEGIN IMMEDIATE"); }
  bool Commit() {
    if (!Exec("COMMIT")) return false;
    in_transaction_ = false;
    return true;
  }

  // The table's name as it was created, or empty when there is no such table (SQLite
  // compares table names without regard to ASCII case, as the store does).
  std::string FindTable(std::string_view file_name) {
    Statement s(db_,
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
    std::string table = std::string(kTablePrefix) + std::string(file_name);
    if (!s.BindText(1, table) || s.Step() != SQLITE_ROW) return std::string();
    return s.Text(0);
  }

  int64_t CountFiles() {
    Statement s(db_,
                "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                "substr(name, 1, 5) = 'FILE-'");
    return s.Step() == SQLITE_ROW ? s.Int(0) : -1;
  }

  bool ReadLines(std::string_view file_name, std::vector<std::string>* lines) {
    Statement s(db_, "SELECT Line FROM " + QuotedTable(file_name) + " ORDER BY rowid");
    if (!s.ok()) return false;
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) lines->push_back(s.Text(0));
    return rc == SQLITE_DONE;
  }

  // Creates the table and appends the lines; the caller's transaction makes it all or nothing.
  bool CreateFile(std::string_view file_name, const std::vector<std::string>& lines) {
    if (static_cast<size_t>(CountFiles()) >= kMaxContainerFiles) return false;
    if (!Exec("CREATE TABLE " + QuotedTable(file_name) + " (Line TEXT)")) return false;
    Statement insert(db_, "INSERT INTO " + QuotedTable(file_name) + " (Line) VALUES (?)");
    if (!insert.ok()) return false;
    for (const std::string& line : lines) {
      if (!insert.BindText(1, line) || insert.Step() != SQLITE_DONE || !insert.Reset()) {
        return false;
      }
    }
    return true;
  }

  bool DropFile(std::string_view file_name) { return Exec("DROP TABLE " + QuotedTable(file_name)); }

 private:
  sqlite3* db_ = nullptr;
  bool in_transaction_ = false;
};

// Runs `work` on the open store under the store lock; any failure, thrown or not, is false.
template <typename Work>
bool WithStore(std::string_view store_path, Work work) {
  try {
    fs::path file = ResolveStorePath(store_path);
    std::lock_guard<std::recursive_mutex> hold(StoreLock());
    StoreDb db(file);
    if (!db) return false;
    return work(db);
  } catch (...) {
    return false;
  }
}

}  // namespace

bool IsValidContainerFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxContainerFileName) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 32) return false;
  }
  return true;
}

bool CreateContainer(std::string_view store_path) {
  try {
    fs::path file = ResolveStorePath(store_path);
    std::lock_guard<std::recursive_mutex> hold(StoreLock());
    // O_EXCL makes "fails when it exists" hold against other processes too.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    StoreDb db(file);
    // Writes the database header so that the file is a database, not an empty file.
    if (!db || !db.Exec("PRAGMA user_version = 0; VACUUM")) {
      std::error_code ec;
      fs::remove(file, ec);
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool WriteContainerFile(std::string_view store_path, std::string_view file_name,
                        const std::vector<std::string>& lines) {
  if (!IsValidContainerFileName(file_name)) return false;
  return WithStore(store_path, [&](StoreDb& db) {
    return db.BeginWrite() && db.FindTable(file_name).empty() && db.CreateFile(file_name, lines) &&
           db.Commit();
  });
}

bool ReplaceContainerFile(std::string_view store_path, std::string_view file_name,
                          const std::vector<std::string>& lines) {
  if (!IsValidContainerFileName(file_name)) return false;
  return WithStore(store_path, [&](StoreDb& db) {
    if (!db.BeginWrite()) return false;
    if (!db.FindTable(file_name).empty() && !db.DropFile(file_name)) return false;
    return db.CreateFile(file_name, lines) && db.Commit();
  });
}

bool ReadContainerFile(std::string_view store_path, std::string_view file_name,
                       std::vector<std::string>* lines) {
  if (lines == nullptr) return false;
  lines->clear();
  if (!IsValidContainerFileName(file_name)) return false;
  bool ok = WithStore(store_path, [&](StoreDb& db) { return db.ReadLines(file_name, lines); });
  if (!ok) lines->clear();
  return ok;
}

bool DeleteContainerFile(std::string_view store_path, std::string_view file_name) {
  if (!IsValidContainerFileName(file_name)) return false;
  return WithStore(store_path, [&](StoreDb& db) {
    return db.BeginWrite() && !db.FindTable(file_name).empty() && db.DropFile(file_name) &&
           db.Commit();
  });
}

bool ContainerFileExists(std::string_view store_path, std::string_view file_name) {
  if (!IsValidContainerFileName(file_name)) return false;
  return WithStore(store_path, [&](StoreDb& db) { return !db.FindTable(file_name).empty(); });
}

bool ListContainerFiles(std::string_view store_path, std::string_view mask,
                        std::vector<std::string>* names) {
  if (names == nullptr) return false;
  names->clear();
  const bool every_file = mask.empty() || mask == "*.*";
  bool ok = WithStore(store_path, [&](StoreDb& db) {
    Statement s(db.get(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      std::string table = s.Text(0);
      if (table.compare(0, kTablePrefix.size(), kTablePrefix) != 0) continue;
      if (!every_file && !ContainerNameMatches(table, mask)) continue;
      names->push_back(table.substr(kTablePrefix.size()));
    }
    return rc == SQLITE_DONE;
  });
  if (!ok) names->clear();
  return ok;
}

bool ContainerNameMatches(std::string_view name, std::string_view mask) {
  std::string upper_name = platform::ToUpperAscii(name);
  std::string text = platform::ToUpperAscii(mask);
  if (text.find('*') == std::string::npos) return upper_name == text;
  bool suffix = false;
  bool prefix = false;
  if (text.front() == '*') {
    text.erase(0, 1);
    suffix = true;
  }
  // One character and a star make no prefix test at all.
  if (text.size() >= 3 && text.back() == '*') {
    text.pop_back();
    prefix = true;
  }
  if (text.empty()) return false;
  size_t found = upper_name.find(text);
  if (found == std::string::npos) return false;
  return (suffix && found + text.size() == upper_name.size()) || (prefix && found == 0);
}

void LockContainer() { StoreLock().lock(); }

void UnlockContainer() { StoreLock().unlock(); }

bool UpdateContainerFile(
    std::string_view store_path, std::string_view file_name,
    const std::function<bool(std::vector<std::string>& lines, bool exists)>& change) {
  if (!IsValidContainerFileName(file_name) || !change) return false;
  return WithStore(store_path, [&](StoreDb& db) {
    if (!db.BeginWrite()) return false;
    std::vector<std::string> lines;
    bool exists = !db.FindTable(file_name).empty();
    if (exists && !db.ReadLines(file_name, &lines)) return false;
    if (!change(lines, exists)) return false;
    if (exists && !db.DropFile(file_name)) return false;
    return db.CreateFile(file_name, lines) && db.Commit();
  });
}

}  // namespace kavu
