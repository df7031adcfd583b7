// The configuration store and the registry, each beside raw SQLite doing the same work:
// open the database, write or read one 100-line file in one transaction, close.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/registry/registry_sqlite.h"
#include "shared/db_file_container.h"

namespace {

namespace fs = std::filesystem;

// Each sample file has this many lines. The read benchmarks also require exactly this many back,
// so changing it changes both what is written and what counts as a good read.
constexpr int kLines = 100;

// A folder that goes with the benchmark.
class BenchDir {
 public:
  // mkdtemp fills in the XXXXXX in place, so the template is held in a mutable string, and path_
  // is set only when the folder was made.
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "kavu-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  // remove_all with an error_code does not throw, so a failed removal in the destructor is ignored
  // instead of ending the run.
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Builds kLines lines that differ only by their number; for example, i = 3 gives
// "Application3=C:\Program Files\App\app.exe,1,0".
std::vector<std::string> SampleFile() {
  std::vector<std::string> lines;
  for (int i = 0; i < kLines; ++i) {
    lines.push_back("Application" + std::to_string(i) + "=C:\\Program Files\\App\\app.exe,1,0");
  }
  return lines;
}

// Opens read-write without SQLITE_OPEN_CREATE, so the file must already exist, which is why each
// raw benchmark calls CreateContainer first. The busy timeout makes a locked database wait up to
// 10 seconds instead of failing at once.
sqlite3* RawOpen(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 10000);
  return db;
}

// Replaces the whole file in one transaction. BEGIN IMMEDIATE takes the write lock up front, and
// the table is dropped and recreated. One prepared insert is then rebound for each line and reset
// between steps, so a single statement serves all kLines rows before COMMIT.
void RawWrite(const fs::path& file, const std::vector<std::string>& lines) {
  sqlite3* db = RawOpen(file);
  sqlite3_exec(db,
               "BEGIN IMMEDIATE; DROP TABLE IF EXISTS \"FILE-APPS.LDI\";"
               "CREATE TABLE \"FILE-APPS.LDI\" (Line TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO \"FILE-APPS.LDI\" (Line) VALUES (?)", -1, &insert, nullptr);
  for (const std::string& line : lines) {
    // SQLITE_STATIC means SQLite does not copy the text, which works because each line stays alive
    // in the caller's vector through its step.
    sqlite3_bind_text(insert, 1, line.data(), static_cast<int>(line.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Rowid order is insert order, so the lines come back in the order RawWrite stored them. The
// column byte count gives each string its exact length.
std::vector<std::string> RawRead(const fs::path& file) {
  std::vector<std::string> lines;
  sqlite3* db = RawOpen(file);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT Line FROM \"FILE-APPS.LDI\" ORDER BY rowid", -1, &select, nullptr);
  while (sqlite3_step(select) == SQLITE_ROW) {
    lines.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                       sqlite3_column_bytes(select, 0));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return lines;
}

// The container is created once outside the loop. Each iteration then times only one replace of
// APPS.LDI through the store.
void BM_StoreWrite(benchmark::State& state) {
  BenchDir dir;
  const std::string store = (dir.path() / "kavu.tdb").string();
  kavu::CreateContainer(store);
  const auto lines = SampleFile();
  for (auto _ : state) {
    if ((kavu::ReplaceContainerFile(store, "APPS.LDI", lines) != kavu::StoreStatus::kOk))
      state.SkipWithError("write");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawSqliteWrite(benchmark::State& state) {
  BenchDir dir;
  const fs::path file = dir.path() / "kavu.tdb";
  kavu::CreateContainer(file.string());
  const auto lines = SampleFile();
  for (auto _ : state) RawWrite(file, lines);
  state.SetItemsProcessed(state.iterations());
}

// The file is written once before the loop. Each iteration rereads it into the same vector, and
// any read with a bad status or a line count other than kLines is reported through SkipWithError.
void BM_StoreRead(benchmark::State& state) {
  BenchDir dir;
  const std::string store = (dir.path() / "kavu.tdb").string();
  kavu::CreateContainer(store);
  kavu::WriteContainerFile(store, "APPS.LDI", SampleFile());
  std::vector<std::string> lines;
  for (auto _ : state) {
    if ((kavu::ReadContainerFile(store, "APPS.LDI", &lines) != kavu::StoreStatus::kOk) ||
        lines.size() != kLines) {
      state.SkipWithError("read");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// RawWrite seeds the table, so every timed read finds FILE-APPS.LDI with kLines rows.
void BM_RawSqliteRead(benchmark::State& state) {
  BenchDir dir;
  const fs::path file = dir.path() / "kavu.tdb";
  kavu::CreateContainer(file.string());
  RawWrite(file, SampleFile());
  for (auto _ : state) {
    if (RawRead(file).size() != kLines) state.SkipWithError("read");
  }
  state.SetItemsProcessed(state.iterations());
}

// The value is written once, and each iteration then times a single lookup of it. This machine's
// config, unlike the other benchmarks', leaves host unset.
void BM_RegistryQueryValue(benchmark::State& state) {
  BenchDir dir;
  kavu::platform::MachineConfig config;
  config.name = "BENCH";
  kavu::platform::Machine::Create(dir.path() / "BENCH", config);
  auto machine = kavu::platform::Machine::Open(dir.path() / "BENCH");
  if (!machine) {
    state.SkipWithError("machine");
    return;
  }
  kavu::platform::SqliteRegistry registry(*machine);
  const auto hklm = kavu::platform::Hive::kLocalMachine;
  kavu::platform::WriteRegString(registry, hklm, kavu::platform::kLocalParamsKey, "SSL_Port",
                                 "443");
  kavu::platform::RegValue value;
  for (auto _ : state) {
    if (registry.QueryValue(hklm, kavu::platform::kLocalParamsKey, "SSL_Port", &value) !=
        kavu::platform::kErrorSuccess) {
      state.SkipWithError("query");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// UseRealTime reports wall time, which includes waiting on file I/O and database locks that
// processor time would miss.
BENCHMARK(BM_StoreWrite)->UseRealTime();
BENCHMARK(BM_RawSqliteWrite)->UseRealTime();
BENCHMARK(BM_StoreRead)->UseRealTime();
BENCHMARK(BM_RawSqliteRead)->UseRealTime();
BENCHMARK(BM_RegistryQueryValue)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
