#include "platform/base/process_secrets.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavu::platform {

namespace {

struct Span {
  uintptr_t begin;
  uintptr_t end;
};

// The private writable mappings of the process, from /proc/self/maps.
std::vector<Span> PrivateWritableMappings() {
  std::vector<Span> out;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long begin = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3) continue;
    if (perms[0] == 'r' && perms[1] == 'w' && perms[3] == 'p') out.push_back({begin, end});
  }
  return out;
}

bool ReadSelf(uintptr_t at, char* into, size_t size) {
  iovec local{into, size};
  iovec remote{reinterpret_cast<void*>(at), size};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

}  // namespace

bool MakeProcessUndumpable(std::string* error) {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0) return true;
  if (error != nullptr) *error = std::string("PR_SET_DUMPABLE: ") + std::strerror(errno);
  return false;
}

namespace {

struct Secret {
  std::string_view pattern;
  size_t offset;
  size_t count;
};

// Wipes the copies of each secret in one pass over the memory: every private writable
// mapping, or, with `within`, only the one that holds that address.
size_t WipeAll(const std::vector<Secret>& secrets, const std::vector<uintptr_t>& within = {}) {
  size_t longest = 0, widest = 0, needles_size = 0;
  for (const Secret& s : secrets) {
    if (s.pattern.empty() || s.count == 0 || s.offset + s.count > s.pattern.size()) return 0;
    longest = std::max(longest, s.pattern.size());
    widest = std::max(widest, s.count);
    needles_size += s.pattern.size();
  }
  if (secrets.empty()) return 0;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  constexpr size_t kChunk = 1 << 20;
  // Residency is asked a window at a time, so that its table stays small.
  constexpr uintptr_t kWindow = uintptr_t{256} << 20;
  constexpr uintptr_t kLargestScanned = uintptr_t{64} << 30;
  // The search works in a mapping of its own that it leaves out: the patterns, zeros to write and
  // the memory read, which would match otherwise.
  const size_t work_size = (needles_size + widest + kChunk + 2 * longest + page - 1) / page * page;
  void* work = mmap(nullptr, work_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (work == MAP_FAILED) return 0;
  std::vector<std::string_view> needles;
  char* at_needle = static_cast<char*>(work);
  for (const Secret& s : secrets) {
    std::memcpy(at_needle, s.pattern.data(), s.pattern.size());
    needles.emplace_back(at_needle, s.pattern.size());
    at_needle += s.pattern.size();
  }
  char* zeros = at_needle;
  char* buffer = zeros + widest;
  char* check = buffer + kChunk + longest;
  const auto own = reinterpret_cast<uintptr_t>(work);

  // The kernel may have merged the work mapping with a neighbour: only its own pages are left.
  std::vector<Span> spans;
  for (const Span& m : PrivateWritableMappings()) {
    if (!within.empty() && std::none_of(within.begin(), within.end(),
                                        [&](uintptr_t a) { return a >= m.begin && a < m.end; }))
      continue;
    if (m.begin >= own + work_size || own >= m.end) {
      spans.push_back(m);
      continue;
    }
    if (m.begin < own) spans.push_back({m.begin, own});
    if (own + work_size < m.end) spans.push_back({own + work_size, m.end});
  }
  size_t wiped = 0;
  std::vector<unsigned char> resident;
  auto wipe_in = [&](uintptr_t at, size_t size) {
    for (size_t i = 0; i < secrets.size(); ++i) {
      const std::string_view needle = needles[i];
      if (size < needle.size()) continue;
      const std::boyer_moore_horspool_searcher search(needle.begin(), needle.end());
      for (char* hit = std::search(buffer, buffer + size, search); hit != buffer + size;
           hit = std::search(hit + 1, buffer + size, search)) {
        const uintptr_t copy = at + static_cast<uintptr_t>(hit - buffer);
        // Still the pattern just before the write: a block in use that changed is left alone.
        if (!ReadSelf(copy, check, needle.size()) ||
            std::memcmp(check, needle.data(), needle.size()) != 0)
          continue;
        iovec local{zeros, secrets[i].count};
        iovec remote{reinterpret_cast<void*>(copy + secrets[i].offset), secrets[i].count};
        if (process_vm_writev(getpid(), &local, 1, &remote, 1, 0) ==
            static_cast<ssize_t>(secrets[i].count))
          ++wiped;
      }
    }
  };
  for (const Span& m : spans) {
    // A heap is never this large; a sanitizer's shadow memory is, and holds no copy.
    if (m.end - m.begin > kLargestScanned) continue;
    for (uintptr_t window = m.begin; window < m.end; window += kWindow) {
      const uintptr_t window_end = std::min<uintptr_t>(window + kWindow, m.end);
      // Only pages that are there: a reserved, untouched range holds nothing.
      resident.assign((window_end - window) / page, 0);
      if (mincore(reinterpret_cast<void*>(window), window_end - window, resident.data()) != 0)
        continue;
      for (size_t first = 0; first < resident.size();) {
        if ((resident[first] & 1) == 0) {
          ++first;
          continue;
        }
        size_t last = first;
        while (last < resident.size() && (resident[last] & 1) != 0) ++last;
        // A copy may straddle the window's end: the read runs on by the longest pattern.
        const uintptr_t run_end = std::min<uintptr_t>(
            window + last * page + (last == resident.size() ? longest - 1 : 0), m.end);
        for (uintptr_t at = window + first * page; at < window + last * page; at += kChunk) {
          // Each piece overlaps the next by the longest pattern's length, less one byte.
          const size_t size = std::min<uintptr_t>(kChunk + longest - 1, run_end - at);
          if (ReadSelf(at, buffer, size)) wipe_in(at, size);
        }
        first = last;
      }
    }
  }
  explicit_bzero(work, work_size);
  munmap(work, work_size);
  return wiped;
}

// The wipes asked for later, done by one thread of the process's own, all those that wait in
// one pass. Never destroyed: the thread may run until the process ends.
class LaterWipes {
 public:
  static LaterWipes& Instance() {
    static LaterWipes* instance = new LaterWipes();
    return *instance;
  }

  void Add(std::string_view pattern, size_t offset, size_t count) {
    Queued q;
    // Kept masked while it waits, so that no search under way finds and wipes it.
    q.pattern.resize(pattern.size());
    for (size_t i = 0; i < pattern.size(); ++i) q.pattern[i] = pattern[i] ^ Mask(i);
    q.offset = offset;
    q.count = count;
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(std::move(q));
    ++asked_;
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    changed_.notify_all();
  }

  void WaitAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t target = asked_;
    changed_.wait(lock, [&] { return done_ >= target; });
  }

 private:
  static char Mask(size_t i) { return static_cast<char>(0xA5 ^ (i * 29)); }

  struct Queued {
    std::string pattern;
    size_t offset = 0;
    size_t count = 0;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queued_.empty(); });
      std::vector<Queued> batch = std::move(queued_);
      queued_.clear();
      const uint64_t through = asked_;
      lock.unlock();
      WipeBatch(&batch);
      lock.lock();
      done_ = through;
      changed_.notify_all();
    }
  }

  // Hands the patterns to the search from a mapping of their own, every other copy of them
  // wiped first; the search copies them into its work mapping before it starts, and then wipes
  // this block's copies as any others.
  static void WipeBatch(std::vector<Queued>* batch) {
    size_t total = 0;
    for (const Queued& q : *batch) total += q.pattern.size();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = std::max<size_t>(page, (total + page - 1) / page * page);
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    char* at = block == MAP_FAILED ? nullptr : static_cast<char*>(block);
    std::vector<Secret> secrets;
    for (Queued& q : *batch) {
      if (at != nullptr) {
        for (size_t i = 0; i < q.pattern.size(); ++i) at[i] = q.pattern[i] ^ Mask(i);
        secrets.push_back({std::string_view(at, q.pattern.size()), q.offset, q.count});
        at += q.pattern.size();
      }
      explicit_bzero(q.pattern.data(), q.pattern.size());
    }
    if (block == MAP_FAILED) return;
    WipeAll(secrets);
    explicit_bzero(block, size);
    munmap(block, size);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Queued> queued_;
  uint64_t asked_ = 0;
  uint64_t done_ = 0;
  bool thread_started_ = false;
};

}  // namespace

size_t WipeCopiesInMemory(std::string_view pattern, size_t offset, size_t count) {
  return WipeAll({{pattern, offset, count}});
}

size_t WipeCopiesInThisThreadsHeap(std::string_view pattern, size_t offset, size_t count,
                                   const void* near) {
  // A block just taken lies in the heap that serves this thread.
  void* probe = std::malloc(1);
  if (probe == nullptr) return 0;
  std::vector<uintptr_t> within = {reinterpret_cast<uintptr_t>(probe)};
  std::free(probe);
  if (near != nullptr) within.push_back(reinterpret_cast<uintptr_t>(near));
  return WipeAll({{pattern, offset, count}}, within);
}

void WipeCopiesInMemoryLater(std::string_view pattern, size_t offset, size_t count) {
  if (pattern.empty() || count == 0 || offset + count > pattern.size()) return;
  LaterWipes::Instance().Add(pattern, offset, count);
}

void WaitForLaterWipes() { LaterWipes::Instance().WaitAll(); }

}  // namespace kavu::platform
