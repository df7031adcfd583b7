#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kavu::platform {

// Reads exactly `size` bytes, going on after interruptions; false at an end or error first.
bool ReadFully(int fd, void* buf, size_t size);
// Writes all `size` bytes, going on after interruptions, as far as the descriptor takes them.
void WriteFully(int fd, const void* buf, size_t size);
// The strings as the null-ended pointer array that exec takes; valid while `strings` lives.
std::vector<char*> ExecPointers(std::vector<std::string>& strings);

}  // namespace kavu::platform
