#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavu::platform {

// Makes the process not dumpable: it leaves no core file, and no other process of its user may
// read its memory or attach to it. For every program that holds a password or a key; the mark
// lasts until the process runs another program. False with `error` said when it is refused.
bool MakeProcessUndumpable(std::string* error = nullptr);

// Zeroes bytes [offset, offset + count) of every copy of `pattern` in this process's private
// writable memory, free blocks included: for a secret that a library keeps or dropped in
// buffers of its own. The pattern must be long and particular enough that nothing else
// matches it. Memory is read and written through the kernel, so that a block unmapped meanwhile
// does no harm, and what the search itself held is wiped. The number of copies wiped.
size_t WipeCopiesInMemory(std::string_view pattern, size_t offset, size_t count);

// The same in the heap mapping that serves the calling thread's allocations only, and the
// mapping that holds `near` when given: what a library just received on this thread, without a
// search of the rest of the process.
size_t WipeCopiesInThisThreadsHeap(std::string_view pattern, size_t offset, size_t count,
                                   const void* near = nullptr);

// The same as WipeCopiesInMemory, soon after the call, on a thread of the process's own, so that
// the caller does not wait for the search: the wipes asked for while one runs are done together in
// the next. The pattern is kept, masked, until its own search starts.
void WipeCopiesInMemoryLater(std::string_view pattern, size_t offset, size_t count);
// Returns once every wipe asked for before the call is done.
void WaitForLaterWipes();

}  // namespace kavu::platform
