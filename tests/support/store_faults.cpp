#include "tests/support/store_faults.h"

#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace kavu::testing {

StoreLocker::StoreLocker(const std::filesystem::path& file, std::chrono::milliseconds hold) {
  int ready[2];
  int release[2];
  if (pipe(ready) != 0) return;
  if (pipe(release) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    close(release[1]);
    sqlite3* db = nullptr;
    char ok = 0;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK) {
      ok = 1;
    }
    (void)!write(ready[1], &ok, 1);
    pollfd p = {release[0], POLLIN, 0};
    poll(&p, 1, static_cast<int>(hold.count()));
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    _exit(ok ? 0 : 1);
  }
  close(ready[1]);
  close(release[0]);
  release_fd_ = release[1];
  if (pid_ > 0) {
    pollfd p = {ready[0], POLLIN, 0};
    char ok = 0;
    held_ = poll(&p, 1, 10000) == 1 && read(ready[0], &ok, 1) == 1 && ok == 1;
  }
  close(ready[0]);
}

StoreLocker::~StoreLocker() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (release_fd_ >= 0) close(release_fd_);
}

bool StoreLocker::Release() {
  if (pid_ <= 0 || reaped_) return false;
  char go = 1;
  (void)!write(release_fd_, &go, 1);
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    usleep(10000);
  }
  return false;
}

bool OverwriteTablePage(const std::filesystem::path& store, const std::string& file_name) {
  sqlite3* db = nullptr;
  long page = 0;
  long page_size = 0;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    std::string sql = "SELECT rootpage FROM sqlite_master WHERE name = 'FILE-" + file_name + "'";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      page = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
    if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      page_size = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  if (page <= 0 || page_size <= 0) return false;
  std::fstream f(store, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((page - 1) * page_size);
  std::vector<char> garbage(static_cast<size_t>(page_size));
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(0xA5 ^ (i * 31));
  f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  return static_cast<bool>(f);
}

}  // namespace kavu::testing
