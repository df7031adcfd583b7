#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavu {

// The configuration store: a flat file system of small text files kept in one SQLite
// database. Each file is the table "FILE-<name>" with the one TEXT column `Line`, its lines
// in row order. File names compare without regard to case and keep the case in which they
// were written; a name has 1 to 27 characters, none below 32. A store holds at most 256
// files.
//
// Every operation resolves the store path against the current directory ("\" separates,
// a drive letter stands for the machine root named by KAVU_ROOT), runs under the
// process-wide store lock, opens the database and closes it again before it returns, and
// reports only through its status. Only CreateContainer ever creates a database file, and only
// a file that CreateContainer made (its application id) counts as a store.

// The store every deliverable names, relative to its current directory.
inline constexpr std::string_view kStorePath = "Velmgate\\kavu.tdb";

inline constexpr size_t kMaxContainerFiles = 256;
inline constexpr size_t kMaxContainerFileName = 27;

// What a store operation found. kMissing and kNoStore are answers a reader acts on (it uses
// its defaults); kBusy, kDamaged and kFailed mean the store could not be read at all.
enum class StoreStatus {
  kOk,
  kMissing,      // the file is not in the store
  kNoStore,      // no file at the store path, or its folder is missing
  kExists,       // the file (or, for CreateContainer, the store) is already there
  kInvalidName,  // not a valid file name
  kFull,         // the store holds kMaxContainerFiles files already
  kBusy,         // another process held the store past the busy time-out
  kDamaged,      // the database fails the engine's checks or is not a store
  kFailed,       // any other failure of the engine or the file system
  kAborted,      // the caller's change gave up; nothing was written
};

// True for the statuses that mean the store could not be read (kBusy, kDamaged, kFailed).
bool IsStoreFailure(StoreStatus status);
// A short text for logs and tools: "ok", "missing", "busy", ...
std::string_view StoreStatusText(StoreStatus status);
// Shows the text in test failures.
inline void PrintTo(StoreStatus status, std::ostream* out) { *out << StoreStatusText(status); }

// Thrown by the readers below that answer a peer: the store could not be read, which is never
// the same as a missing file.
class StoreError : public std::runtime_error {
 public:
  StoreError(StoreStatus status, std::string_view file_name);
  StoreStatus status() const { return status_; }

 private:
  StoreStatus status_;
};

// Creates an empty store, marked as a store. kExists when the file exists, kNoStore when its
// folder is missing.
StoreStatus CreateContainer(std::string_view store_path);

// Creates the file with the given lines in one transaction. Fails, changing nothing, when
// the store is missing, the name is invalid, the file exists or the store is full.
StoreStatus WriteContainerFile(std::string_view store_path, std::string_view file_name,
                               const std::vector<std::string>& lines);

// Deletes the file when it exists and writes it anew, in one transaction.
StoreStatus ReplaceContainerFile(std::string_view store_path, std::string_view file_name,
                                 const std::vector<std::string>& lines);

// Fills `lines` with the file's lines in order; `lines` is empty unless kOk.
StoreStatus ReadContainerFile(std::string_view store_path, std::string_view file_name,
                              std::vector<std::string>* lines);

// kMissing when the file does not exist.
StoreStatus DeleteContainerFile(std::string_view store_path, std::string_view file_name);

// kOk when the file exists, kMissing when it does not.
StoreStatus ContainerFileExists(std::string_view store_path, std::string_view file_name);

// kOk when the whole store passes the engine's check, kDamaged when it does not. Listing reads
// only the store's table of files; this reads every file.
StoreStatus CheckContainer(std::string_view store_path);

// The database file a store path names on this machine.
std::filesystem::path ResolveStorePath(std::string_view store_path);

// Fills `names` with the files whose table name ("FILE-" included) fits `mask`; an empty
// mask or "*.*" lists every file.
StoreStatus ListContainerFiles(std::string_view store_path, std::string_view mask,
                               std::vector<std::string>* names);

// For readers that answer a peer: true with the lines, false when the file or the store is
// missing; throws StoreError when the store cannot be read.
bool ReadContainerFileOrThrow(std::string_view store_path, std::string_view file_name,
                              std::vector<std::string>* lines);
bool ContainerFileExistsOrThrow(std::string_view store_path, std::string_view file_name);

// The store's mask test: "*X" matches names ending in X, "XY*" names beginning with XY,
// a mask without "*" the whole name; only the first occurrence of the text counts.
bool ContainerNameMatches(std::string_view name, std::string_view mask);

bool IsValidContainerFileName(std::string_view name);

// The process-wide store lock; the thread that holds it may enter again.
void LockContainer();
void UnlockContainer();

// Read-change-write of one file in one store transaction, so that other processes cannot
// come between the read and the write. `change` gets the current lines (empty, with
// `exists` false, when the file is missing) and returns false to abort (kAborted); when it
// returns true the file is replaced by the changed lines.
// `change` runs inside the store's write transaction and must not write the store itself.
StoreStatus UpdateContainerFile(
    std::string_view store_path, std::string_view file_name,
    const std::function<bool(std::vector<std::string>& lines, bool exists)>& change);

// The operations of one write transaction (see EditContainer). Each returns the status of
// its own step; after a failed step the transaction is rolled back whatever `edit` returns.
class ContainerEditor {
 public:
  virtual ~ContainerEditor() = default;
  virtual StoreStatus List(std::string_view mask, std::vector<std::string>* names) = 0;
  virtual StoreStatus Read(std::string_view file_name, std::vector<std::string>* lines) = 0;
  virtual StoreStatus Delete(std::string_view file_name) = 0;
  virtual StoreStatus Replace(std::string_view file_name,
                              const std::vector<std::string>& lines) = 0;
};

// Runs `edit` in one write transaction and commits it when `edit` returns true (kAborted when
// it returns false) and every step succeeded: after a crash at any point the store holds all
// of the changes or none.
StoreStatus EditContainer(std::string_view store_path,
                          const std::function<bool(ContainerEditor& editor)>& edit);

// How long an operation waits for another process's transaction (10 s unless set).
void SetContainerBusyTimeout(std::chrono::milliseconds timeout);

// For tests of crashes: called before every statement that changes a store and before every
// commit, with the running count of such steps in this process (0 clears the hook).
void SetContainerWriteHook(std::function<void(long step)> hook);

}  // namespace kavu
