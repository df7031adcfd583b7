#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/machine/machine.h"
#include "platform/registry/registry.h"

namespace kavu {

// The diagnostic logs (DRONEL.LOG, CALVOT.LOG) switch on by existing in the folder of the
// service program, which on a machine is its Velmgate folder: never the build's folder of
// programs, which every emulated machine shares, nor the current directory.
std::filesystem::path DiagnosticLogFolder(const platform::Machine& machine);

// A log file that grows past this many bytes is moved to NAME.1 (replacing the one before)
// and a new one is started; HKLM LocalParams DiagnosticLogMaxBytes, 0 or absent for 64 MiB.
inline constexpr std::string_view kLogMaxBytesValue = "DiagnosticLogMaxBytes";
inline constexpr uint64_t kDefaultLogMaxBytes = 64ull << 20;
uint64_t ReadLogMaxBytes(platform::Registry& registry);

// At most this many bytes of one text from a peer or client go into a log.
inline constexpr size_t kLogExcerptBytes = 4096;
// `text` as a log line may carry it: whole up to kLogExcerptBytes, else its first
// kLogExcerptBytes and its length.
std::string LogExcerpt(std::string_view text);

// Appends `line` whole to `file` when the file exists; never creates it (but for the new file of
// a rotation, which takes the old one's mode). With `max_bytes` above 0, a file that holds
// something and would pass it with the line is first moved to `file`.1. False when the file
// cannot be opened; a write that fails part-way loses the rest of the line.
bool AppendToExistingFile(const std::filesystem::path& file, std::string_view line,
                          uint64_t max_bytes = 0);

}  // namespace kavu
