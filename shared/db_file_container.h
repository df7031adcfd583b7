#pragma once

#include <functional>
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
// reports only through its result. Only CreateContainer ever creates a database file.

// The store every deliverable names, relative to its current directory.
inline constexpr std::string_view kStorePath = "Velmgate\\kavu.tdb";

inline constexpr size_t kMaxContainerFiles = 256;
inline constexpr size_t kMaxContainerFileName = 27;

// Creates an empty store. Fails when the file exists or its folder is missing.
bool CreateContainer(std::string_view store_path);

// Creates the file with the given lines in one transaction. Fails, changing nothing, when
// the store is missing, the name is invalid, the file exists or the store is full.
bool WriteContainerFile(std::string_view store_path, std::string_view file_name,
                        const std::vector<std::string>& lines);

// Deletes the file when it exists and writes it anew, in one transaction.
bool ReplaceContainerFile(std::string_view store_path, std::string_view file_name,
                          const std::vector<std::string>& lines);

// Fills `lines` with the file's lines in order. False, with `lines` empty, when the store
// or the file cannot be opened.
bool ReadContainerFile(std::string_view store_path, std::string_view file_name,
                       std::vector<std::string>* lines);

// False when the store cannot be opened or the file does not exist.
bool DeleteContainerFile(std::string_view store_path, std::string_view file_name);

bool ContainerFileExists(std::string_view store_path, std::string_view file_name);

// Fills `names` with the files whose table name ("FILE-" included) fits `mask`; an empty
// mask or "*.*" lists every file. False when the store cannot be read.
bool ListContainerFiles(std::string_view store_path, std::string_view mask,
                        std::vector<std::string>* names);

// The store's mask test: "*X" matches names ending in X, "XY*" names beginning with XY,
// a mask without "*" the whole name; only the first occurrence of the text counts.
bool ContainerNameMatches(std::string_view name, std::string_view mask);

bool IsValidContainerFileName(std::string_view name);

// The process-wide store lock; the thread that holds it may enter again.
void LockContainer();
void UnlockContainer();

// Read-change-write of one file in one store transaction, so that other processes cannot
// come between the read and the write. `change` gets the current lines (empty, with
// `exists` false, when the file is missing) and returns false to abort; when it returns
// true the file is replaced by the changed lines. True when the change was committed.
// `change` runs inside the store's write transaction and must not write the store itself.
bool UpdateContainerFile(
    std::string_view store_path, std::string_view file_name,
    const std::function<bool(std::vector<std::string>& lines, bool exists)>& change);

}  // namespace kavu
