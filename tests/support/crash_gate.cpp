/*
 * Collects crash reports for the running test from two sources: the growing .out and .log files
 * under watched paths, and the wait statuses of processes the test support reaped. One
 * process-wide Gate, reached through TheGate, holds the watched paths, how far each file has been
 * read, and the findings; every public function locks its mutex. Files are scanned through LookAt
 * and LookAtFile when a watch is released and when findings are taken. Only new, complete lines
 * are passed to CrashLines.
 */
#include "tests/support/crash_gate.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>

#include "platform/base/child_wait.h"

namespace kavu::testing {

namespace fs = std::filesystem;

namespace {

// What one look reads of a file that grew, at most: its newest part.
constexpr std::uintmax_t kMaxReadBytes = 8 << 20;
// The files of one watched folder, at most.
constexpr int kMaxFilesPerWatch = 4000;

struct Gate {
  std::mutex mutex;
  std::vector<fs::path> watched;               // guarded by mutex
  // Keyed by file path; the value is how many bytes of that file are already read. A missing entry
  // is created as 0, so a file seen for the first time is read from its start.
  std::map<fs::path, std::uintmax_t> offsets;  // of the files looked at; guarded by mutex
  std::vector<std::string> found;              // guarded by mutex
};

Gate& TheGate() {
  static Gate* gate = new Gate();  // never destroyed: fixtures of static lifetime use it
  return *gate;
}

bool Below(const fs::path& file, const fs::path& folder) {
  // Compares the paths element by element, so /t/a covers /t/a/x.log but not /t/ab.log.
  auto [end, rest] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  return end == folder.end();
}

bool LooksAt(const fs::path& file) {
  const std::string ext = file.extension().string();
  return ext == ".out" || ext == ".log";
}

// The new part of `file` since the last look, line by line.
void LookAtFile(Gate& g, const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return;
  std::uintmax_t& from = g.offsets[file];
  // A file now shorter than the saved offset is read again from its start.
  if (size < from) from = 0;  // moved aside and started again
  if (size == from) return;
  // Reads at most the newest 8 MiB: a 20 MiB file at offset 0 is read from 12 MiB, so the first
  // line it reads may start mid-line.
  if (size - from > kMaxReadBytes) from = size - kMaxReadBytes;
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::string text(static_cast<size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  // A line still being written is read whole the next time.
  const size_t last = text.rfind('\n');
  // With no newline, nothing is consumed and the offset stays as it is.
  if (last == std::string::npos) return;
  text.resize(last + 1);
  from += text.size();
  for (std::string& line : CrashLines(text)) g.found.push_back(file.string() + ": " + line);
}

void LookAt(Gate& g, const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    if (fs::is_regular_file(path, ec)) LookAtFile(g, path);
    return;
  }
  int files = 0;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  // An error from the iterator ends the walk. Only .out and .log regular files count toward the
  // 4000.
  for (; !ec && it != fs::recursive_directory_iterator() && files < kMaxFilesPerWatch;
       it.increment(ec)) {
    // Entries more than 8 levels below the watched folder are skipped, and the walk does not
    // descend into them.
    if (it.depth() > 8) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || !LooksAt(it->path())) continue;
    ++files;
    LookAtFile(g, it->path());
  }
}

}  // namespace

bool IsCrashSignal(int signal) {
  switch (signal) {
    case SIGSEGV:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGTRAP:
    case SIGSYS:
    case SIGXCPU:
    case SIGXFSZ:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> CrashLines(std::string_view text) {
  // Static regexes are built once, and thread-safely, on first use. The captured number decides
  // the case: a line whose words are followed by 11 (SIGSEGV on Linux) counts as a crash, one
  // followed by 15 (SIGTERM) does not.
  static const std::regex child(std::string(platform::kChildSignalWords) + " ([0-9]+)");
  static const std::regex heap(
      "double free|corrupted size vs\\. prev_size|corrupted double-linked list|"
      "\\b[a-z_]+\\(\\): (corrupted|invalid (pointer|size|next size|chunk size)|"
      "unaligned|double free)|\\*\\*\\* (stack smashing|buffer overflow) detected \\*\\*\\*");
  static const std::regex sanitizer(
      "(ERROR|WARNING|SUMMARY): (Address|Leak|Thread|Memory|UndefinedBehavior)Sanitizer|"
      ":[0-9]+:[0-9]+: runtime error: |Sanitizer:DEADLYSIGNAL");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still checked, and empty text gives no lines.
    if (end == std::string_view::npos) end = text.size();
    const std::string line(text.substr(start, end - start));
    start = end + 1;
    std::smatch m;
    const bool crashed =
        (std::regex_search(line, m, child) && IsCrashSignal(std::atoi(m[1].str().c_str()))) ||
        std::regex_search(line, heap) || std::regex_search(line, sanitizer);
    if (crashed) lines.push_back(line);
  }
  return lines;
}

void WatchForCrashes(const fs::path& path) {
  Gate& g = TheGate();
  std::lock_guard<std::mutex> lock(g.mutex);
  // What was there before is no news of this watch.
  std::error_code ec;
  // Only a path that is itself a file starts at its current size. Files inside a watched folder
  // start at 0 when first seen.
  if (fs::is_regular_file(path, ec)) g.offsets[path] = fs::file_size(path, ec);
  g.watched.push_back(path);
}

void ReleaseCrashWatch(const fs::path& path) {
  Gate& g = TheGate();
  std::lock_guard<std::mutex> lock(g.mutex);
  for (auto it = g.watched.begin(); it != g.watched.end();) {
    if (Below(*it, path)) {
      // Each watch at or below `path` is read a last time before it is dropped.
      LookAt(g, *it);
      it = g.watched.erase(it);
    } else {
      ++it;
    }
  }
  // A file that another watch still covers is read on from where it was.
  std::erase_if(g.offsets, [&](const auto& entry) {
    // The watches below `path` are already erased, so only outer ones count. Releasing /t/m while
    // /t is watched keeps the offset of /t/m/x.log.
    return Below(entry.first, path) &&
           std::none_of(g.watched.begin(), g.watched.end(),
                        [&](const fs::path& w) { return Below(entry.first, w); });
  });
}

void NoteProcessEnd(const std::string& program, pid_t pid, int status) {
  // Normal exits, whatever their code, and signals outside IsCrashSignal are not findings.
  if (!WIFSIGNALED(status) || !IsCrashSignal(WTERMSIG(status))) return;
  Gate& g = TheGate();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.found.push_back(platform::ChildSignalLine(program, pid, WTERMSIG(status)));
}

std::vector<std::string> TakeCrashFindings() {
  Gate& g = TheGate();
  std::lock_guard<std::mutex> lock(g.mutex);
  for (const fs::path& path : g.watched) LookAt(g, path);
  std::vector<std::string> found;
  // The swap leaves the list empty, so each finding is returned only once.
  found.swap(g.found);
  return found;
}

}  // namespace kavu::testing
