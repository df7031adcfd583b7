#include "platform/sessions/session_table.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "platform/base/text.h"
#include "platform/perfdata/proc_processes.h"
#include "platform/sessions/session_processes.h"

namespace kavu::platform {

namespace {

// A connection waits up to 10 s for another connection's lock before a statement fails as busy.
constexpr int kBusyTimeoutMs = 10000;

// The index is the ConnectState value (0 Active up to 9 Init); ConnectStateName and
// ParseConnectState both rely on these ten entries in this order.
constexpr std::string_view kStateNames[] = {"Active",       "Connected", "ConnectQuery", "Shadow",
                                            "Disconnected", "Idle",      "Listen",       "Reset",
                                            "Down",         "Init"};

// Runs only when the table is missing; an older table keeps its columns and gets the new ones from
// kAddedColumns.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS sessions(id INTEGER PRIMARY KEY, state INTEGER NOT NULL,"
    " user TEXT NOT NULL, domain TEXT NOT NULL, client_name TEXT NOT NULL,"
    " client_address TEXT NOT NULL, initial_program TEXT NOT NULL,"
    " working_directory TEXT NOT NULL, desktop_width INTEGER NOT NULL DEFAULT 0,"
    " desktop_height INTEGER NOT NULL DEFAULT 0, winlogon_display TEXT NOT NULL DEFAULT '',"
    " default_display TEXT NOT NULL DEFAULT '', connection INTEGER NOT NULL DEFAULT 0,"
    " program_pid INTEGER NOT NULL DEFAULT 0, program_start INTEGER NOT NULL DEFAULT 0)";

// Tables made before the desktop size and displays were kept get their columns; a column that
// is there already makes the statement fail, which is fine.
constexpr const char* kAddedColumns[] = {
    "ALTER TABLE sessions ADD COLUMN desktop_width INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN desktop_height INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN winlogon_display TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE sessions ADD COLUMN default_display TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE sessions ADD COLUMN connection INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN program_pid INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN program_start INTEGER NOT NULL DEFAULT 0"};

// The reading statements, newest table first: a table that no one has written since a column
// was added lacks it.
constexpr const char* kSelects[] = {
    ("SELECT id, state, user, domain, client_name, client_address, initial_program,"
     " working_directory, desktop_width, desktop_height, winlogon_display, default_display,"
     " connection, program_pid, program_start FROM sessions ORDER BY id"),
    ("SELECT id, state, user, domain, client_name, client_address, initial_program,"
     " working_directory, desktop_width, desktop_height, winlogon_display, default_display,"
     " connection, 0, 0 FROM sessions ORDER BY id"),
    ("SELECT id, state, user, domain, client_name, client_address, initial_program,"
     " working_directory, desktop_width, desktop_height, winlogon_display, default_display, 0,"
     " 0, 0 FROM sessions ORDER BY id"),
    ("SELECT id, state, user, domain, client_name, client_address, initial_program,"
     " working_directory, desktop_width, desktop_height, '', '', 0, 0, 0 FROM sessions"
     " ORDER BY id"),
    ("SELECT id, state, user, domain, client_name, client_address, initial_program,"
     " working_directory, 0, 0, '', '', 0, 0, 0 FROM sessions ORDER BY id")};

// These deleters close the connection and finalize the statement on every return path.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

Db Open(const std::filesystem::path& file, bool write) {
  std::error_code ec;
  // Reading never creates the file: with no file there is no connection.
  if (!write && !std::filesystem::exists(file, ec)) return nullptr;
  if (write) std::filesystem::create_directories(file.parent_path(), ec);
  sqlite3* raw = nullptr;
  int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  if (sqlite3_open_v2(file.c_str(), &raw, flags, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails, so the handle is closed here.
    sqlite3_close(raw);
    return nullptr;
  }
  Db db(raw);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // On a schema failure db's deleter closes the connection, and the caller sees null.
  if (write && sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return nullptr;
  if (write) {
    // Results are ignored because an ALTER fails whenever its column exists already.
    for (const char* sql : kAddedColumns) sqlite3_exec(raw, sql, nullptr, nullptr, nullptr);
  }
  return db;
}

}  // namespace

// The table's one writing connection, opened at its first write, when the schema is brought up
// to date once; a failed open is tried again at the next write.
struct SessionTable::Writer {
  // Serializes this table's writes and guards the lazy opening of db.
  std::mutex mutex;
  Db db;
};

namespace {

Stmt Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  // On failure nullptr is returned; finalizing a null statement does nothing.
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return nullptr;
  }
  return Stmt(s);
}

void BindText(sqlite3_stmt* s, int i, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the string may go before the step. The length
  // is passed, so bytes after a NUL are kept.
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string Column(sqlite3_stmt* s, int col) {
  const unsigned char* t = sqlite3_column_text(s, col);
  // A NULL column reads as an empty string. The length comes from sqlite3_column_bytes, not from a
  // search for NUL.
  return t == nullptr ? std::string()
                      : std::string(reinterpret_cast<const char*>(t),
                                    static_cast<size_t>(sqlite3_column_bytes(s, col)));
}

// The column order is the one all of kSelects share; a column an older table lacks arrives as a
// literal 0 or ''.
SessionInfo Row(sqlite3_stmt* s) {
  SessionInfo info;
  info.id = static_cast<uint32_t>(sqlite3_column_int64(s, 0));
  info.state = static_cast<ConnectState>(sqlite3_column_int(s, 1));
  info.user = Column(s, 2);
  info.domain = Column(s, 3);
  info.client_name = Column(s, 4);
  info.client_address = Column(s, 5);
  info.initial_program = Column(s, 6);
  info.working_directory = Column(s, 7);
  info.desktop_width = static_cast<uint32_t>(sqlite3_column_int64(s, 8));
  info.desktop_height = static_cast<uint32_t>(sqlite3_column_int64(s, 9));
  info.winlogon_display = Column(s, 10);
  info.default_display = Column(s, 11);
  info.connection = static_cast<uint32_t>(sqlite3_column_int64(s, 12));
  info.program.pid = static_cast<pid_t>(sqlite3_column_int64(s, 13));
  info.program.start_time = static_cast<uint64_t>(sqlite3_column_int64(s, 14));
  return info;
}

bool Fail(std::string* error, std::string text) {
  // error may be null; the false return lets callers return Fail(...) directly.
  if (error != nullptr) *error = std::move(text);
  return false;
}

}  // namespace

std::string_view ConnectStateName(ConnectState state) {
  int i = static_cast<int>(state);
  // Values outside 0..9, such as 12, are named Unknown.
  return i >= 0 && i < 10 ? kStateNames[i] : std::string_view("Unknown");
}

std::optional<ConnectState> ParseConnectState(std::string_view text) {
  // Accepts a name in any case or the exact decimal index: disconnected and 4 both give
  // Disconnected, but 04 gives nullopt.
  for (int i = 0; i < 10; ++i) {
    if (EqualsNoCase(text, kStateNames[i]) || text == std::to_string(i))
      return static_cast<ConnectState>(i);
  }
  return std::nullopt;
}

// SessionTableVersion builds the same path, so both work on one file.
SessionTable::SessionTable(const Machine& machine)
    : machine_(machine),
      file_(machine.DataDirectory("sessions") / "sessions.db"),
      writer_(std::make_unique<Writer>()) {}

SessionTable::~SessionTable() = default;
SessionTable::SessionTable(SessionTable&&) noexcept = default;
SessionTable& SessionTable::operator=(SessionTable&&) noexcept = default;

template <typename F>
bool SessionTable::Write(std::string* error, F&& statement) {
  // Permission is checked before the file is opened, so a caller that may not write never creates
  // it.
  if (!MayWrite(error)) return false;
  std::lock_guard<std::mutex> lock(writer_->mutex);
  // A failed open leaves db null, so the next write tries again.
  if (!writer_->db) writer_->db = Open(file_, true);
  if (!writer_->db) return Fail(error, "cannot open " + file_.string());
  return statement(writer_->db.get());
}

std::vector<SessionInfo> SessionTable::List(bool* ok) const {
  if (ok != nullptr) *ok = true;
  std::vector<SessionInfo> out;
  std::error_code ec;
  // A missing file means no sessions, and ok stays true.
  if (!std::filesystem::exists(file_, ec)) return out;
  Db db = Open(file_, false);
  Stmt s;
  for (const char* sql : kSelects) {
    // The first statement that prepares is kept; preparing fails when a named column is missing.
    // For example, a table with the desktop size but no displays fails the first three statements
    // and prepares the fourth.
    if (db && !s) s = Prepare(db.get(), sql);
  }
  // No connection, or no statement that prepares, is reported through ok.
  if (!s) {
    if (ok != nullptr) *ok = false;
    return out;
  }
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) out.push_back(Row(s.get()));
  // A step error keeps the rows read so far but sets ok to false.
  if (rc != SQLITE_DONE && ok != nullptr) *ok = false;
  return out;
}

// A failed read looks the same as an unknown id: nullopt.
std::optional<SessionInfo> SessionTable::Find(uint32_t id) const {
  for (SessionInfo& info : List()) {
    if (info.id == id) return info;
  }
  return std::nullopt;
}

bool SessionTable::MayWrite(std::string* error) const {
  if (machine_.IsAdministrator()) return true;
  return Fail(error, "only the administrator of the machine may change its sessions");
}

bool SessionTable::Put(const SessionInfo& info, std::string* error) {
  // program_pid and program_start are not in this statement. An update keeps the recorded program,
  // and a new row gets 0 for both.
  return Write(error, [&](sqlite3* db) {
    Stmt s = Prepare(db,
                     "INSERT INTO sessions(id, state, user, domain, client_name,"
                     " client_address, initial_program, working_directory, desktop_width,"
                     " desktop_height, winlogon_display, default_display, connection)"
                     " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                     " ON CONFLICT(id) DO UPDATE SET state = excluded.state,"
                     " user = excluded.user, domain = excluded.domain,"
                     " client_name = excluded.client_name,"
                     " client_address = excluded.client_address,"
                     " initial_program = excluded.initial_program,"
                     " working_directory = excluded.working_directory,"
                     " desktop_width = excluded.desktop_width,"
                     " desktop_height = excluded.desktop_height,"
                     " winlogon_display = excluded.winlogon_display,"
                     " default_display = excluded.default_display,"
                     " connection = excluded.connection");
    if (!s) return Fail(error, sqlite3_errmsg(db));
    sqlite3_bind_int64(s.get(), 1, info.id);
    sqlite3_bind_int(s.get(), 2, static_cast<int>(info.state));
    BindText(s.get(), 3, info.user);
    BindText(s.get(), 4, info.domain);
    BindText(s.get(), 5, info.client_name);
    BindText(s.get(), 6, info.client_address);
    BindText(s.get(), 7, info.initial_program);
    BindText(s.get(), 8, info.working_directory);
    sqlite3_bind_int64(s.get(), 9, info.desktop_width);
    sqlite3_bind_int64(s.get(), 10, info.desktop_height);
    BindText(s.get(), 11, info.winlogon_display);
    BindText(s.get(), 12, info.default_display);
    sqlite3_bind_int64(s.get(), 13, info.connection);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return Fail(error, sqlite3_errmsg(db));
    return true;
  });
}

bool SessionTable::SetState(uint32_t id, ConnectState state, std::string* error) {
  return Write(error, [&](sqlite3* db) {
    Stmt s = Prepare(db, "UPDATE sessions SET state = ? WHERE id = ?");
    if (!s) return Fail(error, sqlite3_errmsg(db));
    sqlite3_bind_int(s.get(), 1, static_cast<int>(state));
    sqlite3_bind_int64(s.get(), 2, id);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return Fail(error, sqlite3_errmsg(db));
    // No changed row means no session with that id, which is reported as a failure and not as a
    // silent success.
    if (sqlite3_changes(db) == 0) return Fail(error, "no session " + std::to_string(id));
    return true;
  });
}

bool SessionTable::SetStartedProgram(uint32_t id, const StartedProcess& program,
                                     std::string* error) {
  return Write(error, [&](sqlite3* db) {
    Stmt s = Prepare(db, "UPDATE sessions SET program_pid = ?, program_start = ? WHERE id = ?");
    if (!s) return Fail(error, sqlite3_errmsg(db));
    sqlite3_bind_int64(s.get(), 1, program.pid);
    // The cast keeps the bits, and Row casts back to uint64_t, so any start time comes back
    // unchanged.
    sqlite3_bind_int64(s.get(), 2, static_cast<sqlite3_int64>(program.start_time));
    sqlite3_bind_int64(s.get(), 3, id);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return Fail(error, sqlite3_errmsg(db));
    if (sqlite3_changes(db) == 0) return Fail(error, "no session " + std::to_string(id));
    return true;
  });
}

bool SessionTable::Remove(uint32_t id, std::string* error) {
  return Write(error, [&](sqlite3* db) {
    Stmt s = Prepare(db, "DELETE FROM sessions WHERE id = ?");
    if (!s) return Fail(error, sqlite3_errmsg(db));
    sqlite3_bind_int64(s.get(), 1, id);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return Fail(error, sqlite3_errmsg(db));
    // Removing an id that is not there fails with the same message as the updates.
    if (sqlite3_changes(db) == 0) return Fail(error, "no session " + std::to_string(id));
    return true;
  });
}

// One read-only connection kept open: its data version tells of other connections' commits.
struct SessionTableVersion::Reader {
  Db db;
  Stmt version;
};

SessionTableVersion::SessionTableVersion(const Machine& machine)
    : file_(machine.DataDirectory("sessions") / "sessions.db"),
      reader_(std::make_unique<Reader>()) {}

SessionTableVersion::~SessionTableVersion() = default;

std::optional<int64_t> SessionTableVersion::Read() {
  if (!reader_->version) {
    reader_->db = Open(file_, false);
    if (reader_->db) reader_->version = Prepare(reader_->db.get(), "PRAGMA data_version");
    if (!reader_->version) {
      reader_->db.reset();
      return std::nullopt;
    }
  }
  sqlite3_stmt* s = reader_->version.get();
  std::optional<int64_t> out;
  // data_version changes when another connection commits, not when this one does. A failed step
  // gives nullopt but keeps the connection.
  if (sqlite3_step(s) == SQLITE_ROW) out = sqlite3_column_int64(s, 0);
  // The reset lets the same statement run again at the next call.
  sqlite3_reset(s);
  return out;
}

std::optional<uint32_t> ProcessIdToSessionId(pid_t pid) {
  std::string value;
  if (!perf::ProcessEnvironmentValue(pid, "KAVU_SESSION", &value)) {
    // A readable environment without the variable belongs to session 0.
    int fd = open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    // An environment that cannot be opened gives nullopt; a readable one without the variable
    // gives session 0, and a value that is not a number gives nullopt below.
    if (fd < 0) return std::nullopt;
    close(fd);
    return 0u;
  }
  return ParseSessionId(value);
}

bool RecordSessionProgram(const Machine& machine, uint32_t id, pid_t pid, std::string* error) {
  // The process's pid and start time are stored together by SetStartedProgram. Like every write,
  // this needs the administrator, because the table is opened afresh.
  std::optional<StartedProcess> started = StartedProcessOf(pid);
  if (!started) return Fail(error, "process " + std::to_string(pid) + " has ended");
  return SessionTable(machine).SetStartedProgram(id, *started, error);
}

std::string SessionDesktopDisplay(const Machine& machine, uint32_t id, std::string_view name) {
  std::optional<SessionInfo> s = SessionTable(machine).Find(id);
  if (!s) return {};
  // Only Winlogon and Default are known, in any case; other names and unknown sessions give an
  // empty string. Each call reads the whole table.
  if (EqualsNoCase(name, "Winlogon")) return s->winlogon_display;
  if (EqualsNoCase(name, "Default")) return s->default_display;
  return {};
}

}  // namespace kavu::platform
