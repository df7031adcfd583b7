/*
 * Exercises the file container store: a database in which each stored file is a table named
 * "FILE-" plus its name, holding one Line TEXT row per line. Tests reach the store only through
 * the path-taking functions and check the status each one returns. RawTables and RawExec open the
 * database with sqlite directly, to lay out or inspect tables behind the store's back. The cases
 * cover line fidelity, name checks and quoting, case-blind names, the 256-file limit, listing
 * masks, all-or-nothing updates and edits, missing, damaged and busy stores, path resolution, the
 * in-process lock, and two processes sharing one store.
 */
#include "shared/db_file_container.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/store_faults.h"
#include "tests/support/temp_machine.h"

namespace kavu {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Names of the tables in a database file, read without the store.
std::vector<std::string> RawTables(const fs::path& file) {
  std::vector<std::string> names;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    // Only rows of type 'table' count, not indexes, and they are sorted by name so a whole list
    // can be compared.
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1,
                       &s, nullptr);
    while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    }
    sqlite3_finalize(s);
  }
  // A failed open or prepare yields an empty list rather than an error. The handle is closed on
  // every path because sqlite can hand back a handle even when open fails.
  sqlite3_close(db);
  return names;
}

bool RawExec(const fs::path& file, const std::string& sql) {
  // The file is opened read-write without the create flag, so this fails on a path that does not
  // exist yet instead of making a database there.
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

std::vector<std::string> FolderEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorting makes comparisons independent of directory order.
  std::sort(names.begin(), names.end());
  return names;
}

// A store in a temporary folder, named by its absolute host path.
class StoreTest : public ::testing::Test {
 protected:
  // Every StoreTest starts from a freshly created store, because the operations under test do not
  // create one.
  void SetUp() override { ASSERT_EQ(CreateContainer(store_), StoreStatus::kOk); }

  testing::TempDir dir_;
  // Members initialize in declaration order, so dir_ exists before file_ and store_ are built from
  // it.
  fs::path file_ = dir_.path() / "kavu.tdb";
  std::string store_ = file_.string();
};

TEST_F(StoreTest, LinesReadBackAsWritten) {
  Lines many;
  // 500 lines give a file with many rows, whose read-back order must still match the order of
  // writing.
  for (int i = 0; i < 500; ++i) many.push_back("line " + std::to_string(i));
  // The cases tell no lines apart from one empty line, store text that looks like SQL as plain
  // data, and cover an embedded NUL, high bytes, a 20000-character line and 500 lines.
  struct Case {
    const char* name;
    Lines lines;
  } cases[] = {
      {"EMPTY.CNF", {}},
      {"ONE_EMPTY.CNF", {""}},
      {"BLANKS.TXT", {"", "a", "", ""}},
      {"SQL.TXT", {"'); DROP TABLE \"FILE-EMPTY.CNF\"; --", "?", "%_*", "\"quoted\""}},
      {"BYTES.TXT", {std::string("nul\0inside", 10), "\xff\xfe high bytes", "tab\tend \r"}},
      {"LONG.TXT", {std::string(20000, 'x')}},
      {"MANY.TXT", many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(WriteContainerFile(store_, c.name, c.lines), StoreStatus::kOk);
    // A stale starting line shows that a read replaces the output instead of appending to it.
    Lines got = {"stale"};
    EXPECT_EQ(ReadContainerFile(store_, c.name, &got), StoreStatus::kOk);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(ContainerFileExists(store_, c.name), StoreStatus::kOk);
  }
  Lines names;
  ASSERT_EQ(ListContainerFiles(store_, "", &names), StoreStatus::kOk);
  // Every case used a distinct name, so the listing must hold exactly one entry per case.
  EXPECT_EQ(names.size(), std::size(cases));
  EXPECT_EQ(ContainerFileExists(store_, "EMPTY.CNF"), StoreStatus::kOk);
}

TEST_F(StoreTest, WriteNeverReplaces) {
  ASSERT_EQ(WriteContainerFile(store_, "SL_FLAG.CNF", {"1"}), StoreStatus::kOk);
  // Write refuses a name that already exists even when only its case differs, and the first
  // content stays.
  EXPECT_NE(WriteContainerFile(store_, "SL_FLAG.CNF", {"2", "3"}), StoreStatus::kOk);
  EXPECT_NE(WriteContainerFile(store_, "sl_flag.cnf", {"4"}), StoreStatus::kOk);
  Lines got;
  ASSERT_EQ(ReadContainerFile(store_, "SL_FLAG.CNF", &got), StoreStatus::kOk);
  EXPECT_EQ(got, Lines{"1"});

  // A delete frees the name, so Write may create the file again.
  ASSERT_EQ(DeleteContainerFile(store_, "SL_FLAG.CNF"), StoreStatus::kOk);
  ASSERT_EQ(WriteContainerFile(store_, "SL_FLAG.CNF", {"5"}), StoreStatus::kOk);
  ASSERT_EQ(ReadContainerFile(store_, "sl_flag.cnf", &got), StoreStatus::kOk);
  EXPECT_EQ(got, Lines{"5"});

  // Replace overwrites whatever the name's case, and it also creates a file that does not exist
  // yet, here with no lines.
  ASSERT_EQ(ReplaceContainerFile(store_, "sl_flag.CNF", {"6", "7"}), StoreStatus::kOk);
  ASSERT_EQ(ReadContainerFile(store_, "SL_FLAG.CNF", &got), StoreStatus::kOk);
  EXPECT_EQ(got, (Lines{"6", "7"}));
  ASSERT_EQ(ReplaceContainerFile(store_, "NEW.CNF", {}), StoreStatus::kOk);
  EXPECT_EQ(ContainerFileExists(store_, "NEW.CNF"), StoreStatus::kOk);

  EXPECT_NE(DeleteContainerFile(store_, "MISSING.CNF"), StoreStatus::kOk);
  // A failed read of a missing file still clears the output.
  got = {"stale"};
  EXPECT_NE(ReadContainerFile(store_, "MISSING.CNF", &got), StoreStatus::kOk);
  EXPECT_TRUE(got.empty());
  EXPECT_NE(ContainerFileExists(store_, "MISSING.CNF"), StoreStatus::kOk);
}

TEST_F(StoreTest, NamesCompareWithoutCaseAndKeepTheirCase) {
  ASSERT_EQ(WriteContainerFile(store_, "SL_FLAG.CNF", {"1"}), StoreStatus::kOk);
  ASSERT_EQ(WriteContainerFile(store_, "brax_default.cnf", {"2"}), StoreStatus::kOk);
  EXPECT_EQ(ContainerFileExists(store_, "sl_flag.cnf"), StoreStatus::kOk);
  EXPECT_EQ(ContainerFileExists(store_, "BRAX_DEFAULT.CNF"), StoreStatus::kOk);
  Lines got;
  EXPECT_EQ(ReadContainerFile(store_, "Sl_Flag.Cnf", &got), StoreStatus::kOk);
  EXPECT_EQ(got, Lines{"1"});
  Lines names;
  ASSERT_EQ(ListContainerFiles(store_, "*.*", &names), StoreStatus::kOk);
  EXPECT_EQ(names, (Lines{"SL_FLAG.CNF", "brax_default.cnf"}));
  // After a replace through a lower-case spelling, the listing shows the name in that spelling.
  ASSERT_EQ(ReplaceContainerFile(store_, "sl_flag.cnf", {"3"}), StoreStatus::kOk);
  ASSERT_EQ(ListContainerFiles(store_, "", &names), StoreStatus::kOk);
  EXPECT_EQ(names, (Lines{"brax_default.cnf", "sl_flag.cnf"}));
}

TEST_F(StoreTest, FileNamesAreValidatedAndQuoted) {
  ASSERT_EQ(WriteContainerFile(store_, "B.TXT", {"keep"}), StoreStatus::kOk);
  // Names from 1 to 27 bytes are accepted and 28 bytes are refused, as is any control character.
  // Quotes, semicolons and SQL fragments are valid names; they must end up as table names and
  // never run as SQL.
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"", false},
      {std::string(27, 'N'), true},
      {std::string(28, 'N'), false},
      {"TAB\tNAME", false},
      {std::string("NUL\0X", 5), false},
      {"\x1f", false},
      {" ", true},
      {"A\"B", true},
      {"\"", true},
      {"X;Y", true},
      {"A\"; DROP TABLE \"FILE-B.TXT", true},
      {"A\" (Line TEXT); --", true},
      {"x'); DELETE FROM x; --", true},
      {"\xc3\xa9t\xc3\xa9.cnf", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    EXPECT_EQ(IsValidContainerFileName(c.name), c.valid);
    // Invalid names fail with kInvalidName on both write and read.
    EXPECT_EQ(WriteContainerFile(store_, c.name, {"v", c.name}),
              c.valid ? StoreStatus::kOk : StoreStatus::kInvalidName);
    Lines got;
    EXPECT_EQ(ReadContainerFile(store_, c.name, &got),
              c.valid ? StoreStatus::kOk : StoreStatus::kInvalidName);
    if (c.valid) {
      EXPECT_EQ(got, (Lines{"v", c.name}));
      Lines names;
      ASSERT_EQ(ListContainerFiles(store_, "", &names), StoreStatus::kOk);
      // Exactly one listing entry per valid name shows that a quoted name neither split nor made
      // other tables.
      EXPECT_EQ(std::count(names.begin(), names.end(), c.name), 1);
      EXPECT_EQ(ContainerFileExists(store_, c.name), StoreStatus::kOk);
    }
  }
  Lines got;
  ASSERT_EQ(ReadContainerFile(store_, "B.TXT", &got), StoreStatus::kOk);
  EXPECT_EQ(got, Lines{"keep"});
  // Nothing but the valid names' tables was made.
  size_t valid = std::count_if(std::begin(cases), std::end(cases), [](auto& c) { return c.valid; });
  // The valid cases plus B.TXT must equal the table count read directly, so no case injected an
  // extra table.
  EXPECT_EQ(RawTables(file_).size(), valid + 1);
  for (const Case& c : cases) {
    if (c.valid) {
      EXPECT_EQ(DeleteContainerFile(store_, c.name), StoreStatus::kOk) << c.name;
    }
  }
  // Once every valid case is deleted, only B.TXT's table is left, under its "FILE-" prefix.
  EXPECT_EQ(RawTables(file_), Lines{"FILE-B.TXT"});
}

TEST_F(StoreTest, HoldsAtMost256Files) {
  // 255 files laid out in one transaction, the 256th written by the store.
  std::string sql = "BEGIN;";
  // All 255 tables are laid out in one raw transaction instead of 255 store writes. They use the
  // "FILE-" prefix so the store counts them as files.
  for (int i = 0; i < 255; ++i)
    sql += "CREATE TABLE \"FILE-F" + std::to_string(i) + ".TXT\" (Line TEXT);";
  ASSERT_TRUE(RawExec(file_, sql + "COMMIT"));
  ASSERT_EQ(WriteContainerFile(store_, "F255.TXT", {"x"}), StoreStatus::kOk);
  // At 256 files, every call that would make a 257th fails, including an update whose callback
  // accepts. The Exists check shows that none of these calls left F256.TXT behind.
  EXPECT_NE(WriteContainerFile(store_, "F256.TXT", {"x"}), StoreStatus::kOk);
  EXPECT_NE(ReplaceContainerFile(store_, "F256.TXT", {"x"}), StoreStatus::kOk);
  EXPECT_NE(UpdateContainerFile(store_, "F256.TXT", [](Lines&, bool) { return true; }),
            StoreStatus::kOk);
  EXPECT_NE(ContainerFileExists(store_, "F256.TXT"), StoreStatus::kOk);
  // Replacing a file keeps the count.
  EXPECT_EQ(ReplaceContainerFile(store_, "F7.TXT", {"y"}), StoreStatus::kOk);
  // Replace and Update on files that already exist do not add to the count, so they still succeed
  // at the limit.
  EXPECT_EQ(UpdateContainerFile(store_, "F8.TXT",
                                [](Lines& l, bool) {
                                  l.push_back("z");
                                  return true;
                                }),
            StoreStatus::kOk);
  // Tables that are not files do not count.
  ASSERT_TRUE(RawExec(file_, "CREATE TABLE other (a)"));
  // The foreign table is not counted, so deleting one file frees a slot for F256.TXT.
  ASSERT_EQ(DeleteContainerFile(store_, "F0.TXT"), StoreStatus::kOk);
  EXPECT_EQ(WriteContainerFile(store_, "F256.TXT", {"x"}), StoreStatus::kOk);
  Lines names;
  ASSERT_EQ(ListContainerFiles(store_, "", &names), StoreStatus::kOk);
  // Count: 255 raw tables plus F255 is 256; deleting F0 leaves 255; adding F256 makes 256 again.
  EXPECT_EQ(names.size(), 256u);
}

TEST_F(StoreTest, ListingSelectsByMask) {
  for (const char* name :
       {"BRAX.CNF", "brax_default.cnf", "BRAX_SVR.TXT", "X.CNFY.CNF", "APP.LDI"}) {
    ASSERT_EQ(WriteContainerFile(store_, name, {}), StoreStatus::kOk);
  }
  // Tables without the prefix, or with it in another case, are not files.
  ASSERT_TRUE(RawExec(
      file_, "CREATE TABLE settings (Line TEXT); CREATE TABLE \"file-low.cnf\" (Line TEXT)"));
  // An empty mask and "*.*" list everything. Masks are matched against the whole table name,
  // prefix included. "X.CNFY.CNF" falls outside "*.CNF" because only the first ".CNF" counts. The
  // expected lists follow the order in which the files were written, and "settings" and
  // "file-low.cnf" never appear.
  struct Case {
    const char* mask;
    Lines names;
  } cases[] = {
      {"", {"BRAX.CNF", "brax_default.cnf", "BRAX_SVR.TXT", "X.CNFY.CNF", "APP.LDI"}},
      {"*.*", {"BRAX.CNF", "brax_default.cnf", "BRAX_SVR.TXT", "X.CNFY.CNF", "APP.LDI"}},
      {"*.CNF", {"BRAX.CNF", "brax_default.cnf"}},
      {"*.cnf", {"BRAX.CNF", "brax_default.cnf"}},
      {"*.TXT", {"BRAX_SVR.TXT"}},
      {"*.SCD", {}},
      {"FILE-BR*", {"BRAX.CNF", "brax_default.cnf", "BRAX_SVR.TXT"}},
      {"BRAX*", {}},  // the mask sees the whole table name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    // The stale entry must be gone after every listing.
    Lines names = {"stale"};
    ASSERT_EQ(ListContainerFiles(store_, c.mask, &names), StoreStatus::kOk);
    EXPECT_EQ(names, c.names);
  }
}

TEST(ContainerNameMatchesTest, FollowsTheMaskRules) {
  // As these cases show, matching ignores case, and a mask without a star must equal the whole
  // name. A star after two or more characters asks for a prefix. A leading star looks only at the
  // first occurrence of the text after it, so "ABCAB" fails "*AB". A mask longer than the name
  // never matches.
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"FILE-BRAX.CNF", "*.CNF", true},
      {"file-brax.cnf", "*.CNF", true},
      {"FILE-X.CNFY.CNF", "*.CNF", false},  // only the first occurrence counts
      {"FILE-X.CNF.CNF", "*.CNF", false},
      {"FILE-A.TXT", "*.CNF", false},
      {"AB", "*ABCDEF", false},
      {"", "*.CNF", false},
      {"ABC", "ABC", true},
      {"abc", "ABC", true},
      {"ABCD", "ABC", false},
      {"ABCD", "AB*", true},
      {"XABC", "AB*", false},
      {"ABCD", "A*", false},  // one character and a star test nothing
      {"A", "A*", false},
      {"ABX", "*AB*", true},
      {"XAB", "*AB*", true},
      {"XABX", "*AB*", false},
      {"XXAB", "*AB", true},
      {"ABCAB", "*AB", false},
      {"ABXAB", "*AB", false},
  };
  for (const Case& c : cases) {
    // Both the name and the mask are printed so a failing case identifies itself.
    EXPECT_EQ(ContainerNameMatches(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
  }
}

TEST_F(StoreTest, UpdateReadsChangesAndWritesInOneStep) {
  // seen_exists starts true, so the later check proves the callback was told the file did not
  // exist.
  bool seen_exists = true;
  ASSERT_EQ(UpdateContainerFile(store_, "COUNT.TXT",
                                [&](Lines& l, bool exists) {
                                  seen_exists = exists;
                                  EXPECT_TRUE(l.empty());
                                  l = {"1"};
                                  return true;
                                }),
            StoreStatus::kOk);
  EXPECT_FALSE(seen_exists);
  // The second update goes through another case of the same name and sees the stored lines with
  // exists true.
  ASSERT_EQ(UpdateContainerFile(store_, "count.txt",
                                [&](Lines& l, bool exists) {
                                  seen_exists = exists;
                                  EXPECT_EQ(l, Lines{"1"});
                                  l.push_back("2");
                                  return true;
                                }),
            StoreStatus::kOk);
  EXPECT_TRUE(seen_exists);
  // An aborted or failing change leaves the file as it was.
  EXPECT_NE(UpdateContainerFile(store_, "COUNT.TXT",
                                [](Lines& l, bool) {
                                  // Clearing the list and then refusing must leave the stored
                                  // lines untouched, and so must the throwing callback below.
                                  // Refusing on a new name must create nothing.
                                  l.clear();
                                  return false;
                                }),
            StoreStatus::kOk);
  EXPECT_NE(UpdateContainerFile(store_, "COUNT.TXT",
                                [](Lines& l, bool) -> bool {
                                  l.clear();
                                  throw std::runtime_error("boom");
                                }),
            StoreStatus::kOk);
  EXPECT_NE(UpdateContainerFile(store_, "NEVER.TXT", [](Lines&, bool) { return false; }),
            StoreStatus::kOk);
  Lines got;
  ASSERT_EQ(ReadContainerFile(store_, "COUNT.TXT", &got), StoreStatus::kOk);
  EXPECT_EQ(got, (Lines{"1", "2"}));
  EXPECT_NE(ContainerFileExists(store_, "NEVER.TXT"), StoreStatus::kOk);
  // The store can be used again at once: no transaction was left open.
  EXPECT_EQ(WriteContainerFile(store_, "AFTER.TXT", {"a"}), StoreStatus::kOk);
}

TEST_F(StoreTest, ReadsAStoreLaidOutByHand) {
  // A table laid out by raw SQL under the "FILE-" prefix reads as a file, with its rows in
  // insertion order and the empty line kept.
  ASSERT_TRUE(RawExec(file_,
                      "CREATE TABLE \"FILE-HAND.TXT\" (Line TEXT);"
                      "INSERT INTO \"FILE-HAND.TXT\" VALUES ('first'), (''), ('third');"));
  Lines got;
  ASSERT_EQ(ReadContainerFile(store_, "hand.txt", &got), StoreStatus::kOk);
  EXPECT_EQ(got, (Lines{"first", "", "third"}));
}

// A database that the sqlite3 shell laid out as a store, without the id CreateContainer writes,
// is a store; one without any file is not, since nothing tells it from another program's.
TEST(StoreMissingTest, ADatabaseLaidOutAsAStoreIsOneAndAnEmptyOneIsNot) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "kavu.tdb";
  const std::string store = file.string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_close(db);
  Lines lines;
  // The empty database answers kDamaged, not kNoStore or kMissing, and the write is refused too.
  EXPECT_EQ(ReadContainerFile(store, "A.TXT", &lines), StoreStatus::kDamaged) << "empty database";
  EXPECT_EQ(WriteContainerFile(store, "A.TXT", {"a"}), StoreStatus::kDamaged);

  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE \"FILE-A.TXT\" (Line TEXT);"
                         "INSERT INTO \"FILE-A.TXT\" VALUES ('one'), ('two');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // Once the same database holds a "FILE-" table, it serves both reads and writes.
  ASSERT_EQ(ReadContainerFile(store, "a.txt", &lines), StoreStatus::kOk);
  EXPECT_EQ(lines, (Lines{"one", "two"}));
  EXPECT_EQ(WriteContainerFile(store, "B.TXT", {"b"}), StoreStatus::kOk);
  EXPECT_EQ(ReadContainerFile(store, "B.TXT", &lines), StoreStatus::kOk);
  EXPECT_EQ(lines, Lines{"b"});
}

TEST(StoreMissingTest, NothingButCreateMakesAFile) {
  testing::TempDir dir;
  const std::string store = (dir.path() / "kavu.tdb").string();
  const std::string no_folder = (dir.path() / "Velmgate" / "kavu.tdb").string();
  // A missing file and a path whose folder is missing both give kNoStore on every operation, and
  // reads and listings clear their output.
  for (const std::string& path : {store, no_folder}) {
    SCOPED_TRACE(path);
    Lines lines = {"stale"};
    EXPECT_EQ(WriteContainerFile(path, "A.TXT", {"x"}), StoreStatus::kNoStore);
    EXPECT_EQ(ReplaceContainerFile(path, "A.TXT", {"x"}), StoreStatus::kNoStore);
    EXPECT_EQ(UpdateContainerFile(path, "A.TXT", [](Lines&, bool) { return true; }),
              StoreStatus::kNoStore);
    EXPECT_EQ(ReadContainerFile(path, "A.TXT", &lines), StoreStatus::kNoStore);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(DeleteContainerFile(path, "A.TXT"), StoreStatus::kNoStore);
    EXPECT_EQ(ContainerFileExists(path, "A.TXT"), StoreStatus::kNoStore);
    lines = {"stale"};
    EXPECT_EQ(ListContainerFiles(path, "", &lines), StoreStatus::kNoStore);
    EXPECT_TRUE(lines.empty());
  }
  // Create does not make a missing folder, and none of the failed calls above left anything in the
  // temporary folder.
  EXPECT_EQ(CreateContainer(no_folder), StoreStatus::kNoStore);
  EXPECT_TRUE(FolderEntries(dir.path()).empty());

  ASSERT_EQ(CreateContainer(store), StoreStatus::kOk);
  // A second create reports kExists and leaves a single file.
  EXPECT_EQ(CreateContainer(store), StoreStatus::kExists);
  EXPECT_EQ(FolderEntries(dir.path()), Lines{"kavu.tdb"});
  // A fresh store has no tables at all, so whatever create records to mark the store is not a
  // table.
  EXPECT_TRUE(RawTables(store).empty());
  Lines names = {"stale"};
  EXPECT_EQ(ListContainerFiles(store, "", &names), StoreStatus::kOk);
  EXPECT_TRUE(names.empty());
}

// A file that is not a store, or a store the engine finds damaged, answers every operation
// as damaged: never as a missing file, and nothing is written into it.
TEST(StoreFaultTest, ADamagedOrForeignStoreIsAFailureAndStaysUntouched) {
  // Each case spoils a store holding A.TXT (200 lines of 50 bytes, so it spans several pages) and
  // B.TXT. Overwriting only A's page leaves the table list readable, so listing and Exists are
  // checked only in the cases where the damage reaches it.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    bool listing_fails;  // whether the damage reaches the table list
  } cases[] = {
      {"a page of a file overwritten with garbage",
       [](const fs::path& f) { ASSERT_TRUE(testing::OverwriteTablePage(f, "A.TXT")); }, false},
      {"an empty file", [](const fs::path& f) { fs::resize_file(f, 0); }, true},
      {"text, not a database",
       [](const fs::path& f) {
         std::ofstream(f, std::ios::trunc) << "this is not a database, only some text\n";
       },
       true},
      {"another program's database, holding a table of its own",
       [](const fs::path& f) {
         // The store file is replaced by a new database holding a "FILE-" table next to a table
         // that is not a file, and such a database is expected to answer as damaged.
         fs::remove(f);
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(f.c_str(), &db), SQLITE_OK);
         sqlite3_exec(db,
                      "CREATE TABLE \"FILE-A.TXT\" (Line TEXT);"
                      "CREATE TABLE accounts (name TEXT, secret BLOB)",
                      nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path file = dir.path() / "kavu.tdb";
    const std::string store = file.string();
    ASSERT_EQ(CreateContainer(store), StoreStatus::kOk);
    ASSERT_EQ(WriteContainerFile(store, "A.TXT", Lines(200, std::string(50, 'a'))),
              StoreStatus::kOk);
    ASSERT_EQ(WriteContainerFile(store, "B.TXT", {"b"}), StoreStatus::kOk);
    c.spoil(file);
    // This snapshot is taken after the spoiling; the check at the end shows that no call wrote to
    // the file, not even the create that answers kExists.
    const std::string before = testing::ReadFileText(file);

    Lines lines = {"stale"};
    // Even a damaged read clears the output.
    EXPECT_EQ(ReadContainerFile(store, "A.TXT", &lines), StoreStatus::kDamaged);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(IsStoreFailure(ReadContainerFile(store, "A.TXT", &lines)));
    // The throwing variant turns the same failure into a StoreError.
    EXPECT_THROW(ReadContainerFileOrThrow(store, "A.TXT", &lines), StoreError);
    EXPECT_EQ(WriteContainerFile(store, "C.TXT", {"c"}), StoreStatus::kDamaged);
    EXPECT_EQ(ReplaceContainerFile(store, "B.TXT", {"x"}), StoreStatus::kDamaged);
    EXPECT_EQ(DeleteContainerFile(store, "B.TXT"), StoreStatus::kDamaged);
    EXPECT_EQ(UpdateContainerFile(store, "B.TXT", [](Lines&, bool) { return true; }),
              StoreStatus::kDamaged);
    EXPECT_EQ(EditContainer(store, [](ContainerEditor&) { return true; }), StoreStatus::kDamaged);
    if (c.listing_fails) {
      EXPECT_EQ(ListContainerFiles(store, "", &lines), StoreStatus::kDamaged);
      EXPECT_EQ(ContainerFileExists(store, "B.TXT"), StoreStatus::kDamaged);
    }
    EXPECT_EQ(CreateContainer(store), StoreStatus::kExists);
    EXPECT_EQ(testing::ReadFileText(file), before);
  }
}

// Sets the busy time-out for one test and puts the default back.
class ShortBusyTimeout {
 public:
  explicit ShortBusyTimeout(std::chrono::milliseconds t) { SetContainerBusyTimeout(t); }
  // The ten-second time-out is restored on destruction, so even a failing test does not pass the
  // short one on to later tests.
  ~ShortBusyTimeout() { SetContainerBusyTimeout(std::chrono::seconds(10)); }
};

TEST_F(StoreTest, ABusyStoreIsAFailureUntilItIsFreeAgain) {
  ASSERT_EQ(WriteContainerFile(store_, "A.TXT", {"a"}), StoreStatus::kOk);
  // A 200 ms time-out keeps the busy case quick. The 150 ms lower bound checked below shows the
  // call waited for the lock before giving up, instead of failing at once.
  ShortBusyTimeout busy(std::chrono::milliseconds(200));
  testing::StoreLocker lock(file_, std::chrono::seconds(30));
  ASSERT_TRUE(lock.held());
  Lines lines = {"stale"};
  auto start = std::chrono::steady_clock::now();
  // While another holder has the file locked, reads, Exists checks and writes all report kBusy,
  // and the read output is cleared.
  EXPECT_EQ(ReadContainerFile(store_, "A.TXT", &lines), StoreStatus::kBusy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(ContainerFileExists(store_, "A.TXT"), StoreStatus::kBusy);
  EXPECT_EQ(WriteContainerFile(store_, "B.TXT", {"b"}), StoreStatus::kBusy);
  ASSERT_TRUE(lock.Release());
  EXPECT_EQ(ReadContainerFile(store_, "A.TXT", &lines), StoreStatus::kOk);
  EXPECT_EQ(lines, Lines{"a"});
  // Once the lock is released the store answers normally, and B.TXT is missing, so the busy write
  // made nothing.
  EXPECT_EQ(ContainerFileExists(store_, "B.TXT"), StoreStatus::kMissing);
}

TEST(StoreStatusTest, OnlyAStoreThatCannotBeReadIsAFailure) {
  // Only busy, damaged and failed mean the store itself could not be used. The other statuses are
  // ordinary answers about a file or a request.
  for (StoreStatus s : {StoreStatus::kBusy, StoreStatus::kDamaged, StoreStatus::kFailed}) {
    EXPECT_TRUE(IsStoreFailure(s)) << StoreStatusText(s);
  }
  for (StoreStatus s :
       {StoreStatus::kOk, StoreStatus::kMissing, StoreStatus::kNoStore, StoreStatus::kExists,
        StoreStatus::kInvalidName, StoreStatus::kFull, StoreStatus::kAborted}) {
    EXPECT_FALSE(IsStoreFailure(s)) << StoreStatusText(s);
  }
}

TEST_F(StoreTest, AnEditIsAppliedWholeOrNotAtAll) {
  ASSERT_EQ(WriteContainerFile(store_, "A.TXT", {"a"}), StoreStatus::kOk);
  ASSERT_EQ(WriteContainerFile(store_, "B.TXT", {"b"}), StoreStatus::kOk);
  auto files = [&] {
    Lines names;
    EXPECT_EQ(ListContainerFiles(store_, "", &names), StoreStatus::kOk);
    std::sort(names.begin(), names.end());
    return names;
  };
  // A failed step undoes the steps before it, whatever the edit answers.
  EXPECT_EQ(EditContainer(store_,
                          [](ContainerEditor& e) {
                            e.Delete("A.TXT");
                            e.Replace("C.TXT", {"c"});
                            // This 40-character name is over the 27-byte limit, so the step fails
                            // with kInvalidName. The delete and replace before it are rolled back
                            // even though the callback returns true.
                            e.Replace(std::string(40, 'X'), {"x"});
                            return true;
                          }),
            StoreStatus::kInvalidName);
  EXPECT_EQ(files(), (Lines{"A.TXT", "B.TXT"}));
  // A callback that returns false gives kAborted and discards its delete.
  EXPECT_EQ(EditContainer(store_,
                          [](ContainerEditor& e) {
                            e.Delete("A.TXT");
                            return false;
                          }),
            StoreStatus::kAborted);
  EXPECT_EQ(files(), (Lines{"A.TXT", "B.TXT"}));
  // A missing file is no failure to delete; reads and lists see the edit's own changes.
  EXPECT_EQ(EditContainer(store_,
                          [](ContainerEditor& e) {
                            Lines lines;
                            Lines names;
                            // The steps run in order and all must succeed. The listing inside the
                            // edit sees B.TXT and the new C.TXT but not the deleted A.TXT, hence
                            // two names.
                            return e.Delete("A.TXT") == StoreStatus::kOk &&
                                   e.Delete("NONE.TXT") == StoreStatus::kMissing &&
                                   e.Replace("B.TXT", {"b2"}) == StoreStatus::kOk &&
                                   e.Replace("C.TXT", {"c"}) == StoreStatus::kOk &&
                                   e.Read("B.TXT", &lines) == StoreStatus::kOk &&
                                   lines == Lines{"b2"} &&
                                   e.List("*.TXT", &names) == StoreStatus::kOk && names.size() == 2;
                          }),
            StoreStatus::kOk);
  EXPECT_EQ(files(), (Lines{"B.TXT", "C.TXT"}));
  Lines got;
  ASSERT_EQ(ReadContainerFile(store_, "B.TXT", &got), StoreStatus::kOk);
  EXPECT_EQ(got, Lines{"b2"});
}

// Runs the store from a machine's system directory, as the services do.
class StorePathTest : public ::testing::Test {
 protected:
  // The working directory moves to the machine's system directory and the root variable points at
  // the machine's root. TearDown undoes both, because later tests in the same process would
  // otherwise run elsewhere.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(machine_.machine().SystemDirectory());
    setenv("KAVU_ROOT", machine_.root().c_str(), 1);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    unsetenv("KAVU_ROOT");
  }

  testing::TempMachine machine_;
  fs::path old_cwd_;
};

TEST_F(StorePathTest, ResolvesAgainstTheCurrentDirectory) {
  // kStorePath resolves against the current directory, so the store lands at the machine's
  // StorePath.
  ASSERT_EQ(CreateContainer(kStorePath), StoreStatus::kOk);
  EXPECT_TRUE(fs::exists(machine_.machine().StorePath()));
  ASSERT_EQ(WriteContainerFile(kStorePath, "A.TXT", {"a"}), StoreStatus::kOk);
  // These spellings use either slash, any letter case, a leading "." or a system32 path with or
  // without a drive letter, and each names the same store: create does not succeed again and the
  // read finds A.TXT.
  for (std::string_view path :
       {"Velmgate\\kavu.tdb", "VELMGATE\\KAVU.TDB", "velmgate/Kavu.Tdb", ".\\Velmgate\\kavu.tdb",
        "C:\\system32\\Velmgate\\kavu.tdb", "c:\\SYSTEM32\\velmgate\\KAVU.tdb"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(CreateContainer(path), StoreStatus::kOk);
    Lines got;
    EXPECT_EQ(ReadContainerFile(path, "a.txt", &got), StoreStatus::kOk);
    EXPECT_EQ(got, Lines{"a"});
  }
  // Another current directory is another store, read anew on every call.
  fs::current_path(machine_.root());
  // From the root, the relative path names a store that does not exist, and the failed lookup
  // makes no folder there.
  EXPECT_NE(ContainerFileExists(kStorePath, "A.TXT"), StoreStatus::kOk);
  EXPECT_FALSE(fs::exists(machine_.root() / "Velmgate"));
  // A path starting at "\system32" still reaches the machine's store from the root.
  EXPECT_EQ(ContainerFileExists("\\system32\\Velmgate\\kavu.tdb", "A.TXT"), StoreStatus::kOk);
}

TEST_F(StoreTest, LockIsRecursiveAndHoldsOtherThreadsOff) {
  ASSERT_EQ(WriteContainerFile(store_, "A.TXT", {"a"}), StoreStatus::kOk);
  // Taking the lock twice on one thread does not deadlock, and store calls from the holder still
  // go through.
  LockContainer();
  LockContainer();
  EXPECT_EQ(ContainerFileExists(store_, "A.TXT"), StoreStatus::kOk);  // the holder may enter again
  std::atomic<bool> done{false};
  // The other thread's store call has to wait for the lock, so done stays false while it is held.
  std::thread other([&] {
    ContainerFileExists(store_, "A.TXT");
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  // The lock is counted: after one unlock the thread still waits, and only the second unlock lets
  // it run.
  UnlockContainer();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  UnlockContainer();
  other.join();
  EXPECT_TRUE(done.load());
}

// A forked process that runs `work` and exits with its result; killed and reaped when the
// test ends, whatever happens.
class ForkedChild {
 public:
  template <typename Work>
  explicit ForkedChild(Work work) {
    // In the child, work runs and the process ends through _exit, which skips the test framework's
    // exit handlers and destructors. An escaping exception gives exit code 1.
    pid_ = fork();
    if (pid_ == 0) {
      int rc = 1;
      try {
        rc = work();
      } catch (...) {
      }
      _exit(rc);
    }
  }
  // A child that was never reaped is killed and waited for, so a failing test leaves neither a
  // running process nor a zombie.
  ~ForkedChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Exit code, or -1 when it did not end in time or died from a signal.
  int Wait(std::chrono::milliseconds limit) {
    int status = 0;
    // waitpid is polled with WNOHANG until the child ends or the limit passes. Only a reaped child
    // is marked, so the destructor does not wait for it a second time.
    bool ended = testing::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Kill does not reap the child; Wait or the destructor still has to.
  void Kill() { kill(pid_, SIGKILL); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

constexpr int kSharedLines = 100;

// 0 for a step that worked, 1 for a fault.
int Ok(StoreStatus status) { return status == StoreStatus::kOk ? 0 : 1; }

// True when the shared file reads whole: every line from one write.
bool ReadsWhole(const std::string& store) {
  Lines got;
  // The size check comes first, so front() is never taken on an empty read. Every line must equal
  // the first, so a read that mixed two rewrites fails.
  return ReadContainerFile(store, "SHARED.TXT", &got) == StoreStatus::kOk &&
         got.size() == kSharedLines &&
         std::count(got.begin(), got.end(), got.front()) == kSharedLines;
}

bool CountUp(const std::string& store) {
  // The increment happens inside a single update, so two processes counting at once must not lose
  // a step. A missing file or a file of the wrong shape refuses the update.
  return UpdateContainerFile(store, "COUNTER.TXT", [](Lines& l, bool exists) {
           if (!exists || l.size() != 1) return false;
           l[0] = std::to_string(std::stoi(l[0]) + 1);
           return true;
         }) == StoreStatus::kOk;
}

// One process rewrites the shared file, writes files of its own and counts up a shared
// counter; the other reads the shared file over and over while doing the same, until the
// first says it is done. No read may see a torn file and no file or count may be lost.
TEST_F(StoreTest, TwoProcessesShareOneStore) {
  constexpr int kRounds = 60;
  // 60 parent files, at most 120 child files, and SHARED, COUNTER, DONE and CHILD make at most 184
  // files, well under the 256-file limit.
  constexpr int kChildFiles = 120;
  ASSERT_EQ(WriteContainerFile(store_, "SHARED.TXT", Lines(kSharedLines, "start")),
            StoreStatus::kOk);
  ASSERT_EQ(WriteContainerFile(store_, "COUNTER.TXT", {"0"}), StoreStatus::kOk);
  // The parent's pid is kept so the child can notice when it has been reparented because the
  // parent died.
  const pid_t parent = getpid();
  ForkedChild child([&] {
    int faults = 0;
    int rounds = 0;
    // The parent's rounds set the pace, and each write waits for the disk: on a busy one they
    // take far longer than their usual few seconds. The child goes on for as long as the
    // parent lives; the bound only stops a parent that hangs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while ((ContainerFileExists(store_, "DONE.TXT") != StoreStatus::kOk)) {
      // Exit code 2 marks a child that stopped because its parent was gone or time ran out, not
      // because of a fault.
      if (getppid() != parent || std::chrono::steady_clock::now() > deadline) return 2;
      for (int i = 0; i < 5; ++i) faults += ReadsWhole(store_) ? 0 : 1;
      faults += CountUp(store_) ? 0 : 1;
      // Files of its own for its first rounds only: a child that outruns the parent must not
      // fill the store.
      if (rounds < kChildFiles) {
        // Each child file name carries its round number, so the parent can check every one later.
        faults += Ok(WriteContainerFile(store_, "C" + std::to_string(rounds) + ".TXT", {"c"}));
      }
      ++rounds;
    }
    faults += Ok(WriteContainerFile(store_, "CHILD.TXT", {std::to_string(rounds)}));
    // Capping the count at 100 keeps it within the 0 to 255 range an exit code can carry.
    return std::min(faults, 100);
  });
  ASSERT_GT(child.pid(), 0);
  int faults = 0;
  for (int i = 0; i < kRounds; ++i) {
    faults +=
        Ok(ReplaceContainerFile(store_, "SHARED.TXT", Lines(kSharedLines, std::to_string(i))));
    faults += ReadsWhole(store_) ? 0 : 1;
    faults += CountUp(store_) ? 0 : 1;
    faults += Ok(WriteContainerFile(store_, "P" + std::to_string(i) + ".TXT", {"p"}));
  }
  // DONE.TXT tells the child to stop; it finishes its round and writes its round count to
  // CHILD.TXT.
  ASSERT_EQ(WriteContainerFile(store_, "DONE.TXT", {}), StoreStatus::kOk);
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(child.Wait(std::chrono::seconds(40)), 0);

  Lines got;
  ASSERT_EQ(ReadContainerFile(store_, "CHILD.TXT", &got), StoreStatus::kOk);
  ASSERT_EQ(got.size(), 1u);
  // Every CountUp must have succeeded, since faults is 0, so the counter must equal 60 plus the
  // child's rounds.
  const int child_rounds = std::stoi(got[0]);
  ASSERT_EQ(ReadContainerFile(store_, "COUNTER.TXT", &got), StoreStatus::kOk);
  EXPECT_EQ(got, Lines{std::to_string(kRounds + child_rounds)});  // no update was lost
  for (int i = 0; i < kRounds; ++i)
    EXPECT_EQ(ContainerFileExists(store_, "P" + std::to_string(i) + ".TXT"), StoreStatus::kOk) << i;
  // The child wrote files only in its first kChildFiles rounds, so only those are checked.
  for (int i = 0; i < std::min(child_rounds, kChildFiles); ++i)
    EXPECT_EQ(ContainerFileExists(store_, "C" + std::to_string(i) + ".TXT"), StoreStatus::kOk) << i;
}

TEST_F(StoreTest, AWriterKilledMidWriteLeavesNoPartialFile) {
  constexpr size_t kLines = 3000;
  // 3000 lines of 100 bytes make each write about 300 KB of text, which widens the window for the
  // kill to land inside a write.
  const Lines big(kLines, std::string(100, 'L'));
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string prefix = "K" + std::to_string(attempt) + "_";
    // The child writes eight files and then keeps replacing them until it is killed, so that
    // a parent slow to kill it (a loaded machine) never finds it done or the store full.
    ForkedChild child([&] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        const std::string name = prefix + std::to_string(i % 8);
        // The first eight rounds create the files and later rounds replace them, so the child
        // never reaches the file limit.
        if ((i < 8 ? WriteContainerFile(store_, name, big)
                   : ReplaceContainerFile(store_, name, big)) != StoreStatus::kOk) {
          return 1;
        }
      }
      return 2;
    });
    ASSERT_GT(child.pid(), 0);
    // Waiting for the second file means at least two whole files exist before the kill.
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return ContainerFileExists(store_, prefix + "1") == StoreStatus::kOk; },
        std::chrono::seconds(20)));
    child.Kill();
    // A child killed by a signal has no exit code, so Wait returns -1.
    EXPECT_EQ(child.Wait(std::chrono::seconds(10)), -1);
    Lines names;
    // The mask includes the "FILE-" prefix because masks see the whole table name. Every file that
    // is listed must read back with all 3000 lines.
    ASSERT_EQ(ListContainerFiles(store_, "FILE-" + prefix + "*", &names), StoreStatus::kOk);
    EXPECT_GE(names.size(), 2u);
    for (const std::string& name : names) {
      Lines got;
      ASSERT_EQ(ReadContainerFile(store_, name, &got), StoreStatus::kOk);
      EXPECT_EQ(got.size(), kLines) << name;
    }
    // The interrupted write left nothing behind that blocks the next one.
    EXPECT_EQ(WriteContainerFile(store_, prefix + "AFTER", {"x"}), StoreStatus::kOk);
  }
}

}  // namespace
}  // namespace kavu
