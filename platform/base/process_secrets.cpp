#include "platform/base/process_secrets.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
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

size_t WipeCopiesInMemory(std::string_view pattern, size_t offset, size_t count) {
  if (pattern.empty() || count == 0 || offset + count > pattern.size()) return 0;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  constexpr size_t kChunk = 1 << 20;
  // Residency is asked a window at a time, so that its table stays small.
  constexpr uintptr_t kWindow = uintptr_t{256} << 20;
  constexpr uintptr_t kLargestScanned = uintptr_t{64} << 30;
  // The search works in a mapping of its own that it leaves out: the pattern, zeros to write and
  // the memory read, which would match otherwise.
  const size_t work_size = (3 * pattern.size() + count + kChunk + page - 1) / page * page;
  void* work = mmap(nullptr, work_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (work == MAP_FAILED) return 0;
  char* needle = static_cast<char*>(work);
  std::memcpy(needle, pattern.data(), pattern.size());
  char* zeros = needle + pattern.size();
  char* buffer = zeros + count;
  char* check = buffer + kChunk + pattern.size();
  const auto own = reinterpret_cast<uintptr_t>(work);
  const std::boyer_moore_horspool_searcher search(needle, needle + pattern.size());

  // The kernel may have merged the work mapping with a neighbour: only its own pages are left.
  std::vector<Span> spans;
  for (const Span& m : PrivateWritableMappings()) {
    if (m.begin >= own + work_size || own >= m.end) {
      spans.push_back(m);
      continue;
    }
    if (m.begin < own) spans.push_back({m.begin, own});
    if (own + work_size < m.end) spans.push_back({own + work_size, m.end});
  }
  size_t wiped = 0;
  std::vector<unsigned char> resident;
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
        // A copy may straddle the window's end: the read runs on by the pattern's length.
        const uintptr_t run_end = std::min<uintptr_t>(
            window + last * page + (last == resident.size() ? pattern.size() - 1 : 0), m.end);
        for (uintptr_t at = window + first * page; at < window + last * page; at += kChunk) {
          // Each piece overlaps the next by the pattern's length, less one byte.
          const size_t size = std::min<uintptr_t>(kChunk + pattern.size() - 1, run_end - at);
          if (size < pattern.size() || !ReadSelf(at, buffer, size)) continue;
          for (char* hit = std::search(buffer, buffer + size, search); hit != buffer + size;
               hit = std::search(hit + 1, buffer + size, search)) {
            const uintptr_t copy = at + static_cast<uintptr_t>(hit - buffer);
            // Still the pattern just before the write: a block in use that changed is left
            // alone.
            if (!ReadSelf(copy, check, pattern.size()) ||
                std::memcmp(check, needle, pattern.size()) != 0)
              continue;
            iovec local{zeros, count};
            iovec remote{reinterpret_cast<void*>(copy + offset), count};
            if (process_vm_writev(getpid(), &local, 1, &remote, 1, 0) ==
                static_cast<ssize_t>(count))
              ++wiped;
          }
        }
        first = last;
      }
    }
  }
  explicit_bzero(work, work_size);
  munmap(work, work_size);
  return wiped;
}

}  // namespace kavu::platform
