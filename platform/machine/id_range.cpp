/*
 * Chooses and reserves Unix id ranges for emulated machines. NssHostIds takes a snapshot of the
 * host's users and groups. Under the registry folder's lock, IdRangeRegistry::Reserve rebuilds the
 * list of live reservations from the folder's files, dropping those whose machine is gone or now
 * holds another range. It adds the ranges recorded by sibling machines, then walks the id area's
 * blocks from a start derived from the root path. The first block that clashes with nothing gets
 * its file written and is passed to the caller's record callback, all before the lock is released.
 */
#include "platform/machine/id_range.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/base/descriptors.h"
#include "platform/base/file_lock.h"
#include "platform/machine/machine.h"

namespace kavu::platform {

namespace fs = std::filesystem;

namespace {

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// Counts the whole blocks in the area: 0x0fff0000 / 4096 = 65520, so block i starts at
// kIdAreaFirst + i * 4096.
constexpr uint32_t kBlocks = (kIdAreaEnd - kIdAreaFirst) / kIdRangeSize;

uint32_t FirstBlockFor(const fs::path& root) {
  // The same root path always hashes to the same starting block, while different roots spread over
  // the area and seldom contend for the same first candidate.
  uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : root.string()) hash = (hash ^ c) * 16777619u;
  return hash % kBlocks;
}

bool UsesAny(const std::set<uint32_t>& ids, const IdRange& range) {
  // The set is sorted, so only the smallest id not below range.first needs checking. If even that
  // id lies past the range's end, no id falls inside the range.
  auto it = ids.lower_bound(range.first);
  return it != ids.end() && range.Contains(*it);
}

// The range that a machine root's configuration records; nullopt when no machine is there any
// more. A machine.conf that exists but cannot be read counts as holding `assumed`, so that a
// reservation is never taken from a machine this process cannot see into.
std::optional<IdRange> RangeAt(const fs::path& root, const IdRange& assumed) {
  fs::path conf = root / "machine.conf";
  struct stat st {};
  if (::stat(conf.c_str(), &st) != 0) {
    // A missing conf or root means the machine is gone. Any other stat failure, such as a denied
    // search permission, keeps the reservation as `assumed`.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return assumed;
  }
  std::ifstream probe(conf);
  if (!probe) return assumed;
  std::optional<MachineConfig> config = ReadMachineConfig(conf);
  // ReadMachineConfig fails on a file that has no name, and that case is treated as no machine.
  if (!config) return std::nullopt;
  return config->ids;
}

// The registry folder, made when missing; refused when someone other than this user or root
// could change it.
bool PrepareFolder(const fs::path& folder, std::string* error) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetError(error, "cannot make the id registry " + folder.string());
    return false;
  }
  // The owner must be this effective user or root, and the mode must have no group or other write
  // bit (022).
  if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & 022) != 0) {
    SetError(error, "the id registry " + folder.string() + " is open to other users");
    return false;
  }
  return true;
}

}  // namespace

NssHostIds::NssHostIds() {
  ::setpwent();
  // Each user's primary gid is counted as well, even when no group entry lists it.
  while (struct passwd* pw = ::getpwent()) {
    uids_.insert(pw->pw_uid);
    gids_.insert(pw->pw_gid);
  }
  ::endpwent();
  ::setgrent();
  while (struct group* gr = ::getgrent()) gids_.insert(gr->gr_gid);
  ::endgrent();
}

bool NssHostIds::Uses(const IdRange& range) const {
  return UsesAny(uids_, range) || UsesAny(gids_, range);
}

fs::path IdRangeRegistry::DefaultFolder() {
  // A non-empty KAVU_ID_RANGES wins over both defaults.
  if (const char* env = std::getenv("KAVU_ID_RANGES"); env != nullptr && *env != '\0') return env;
  if (::geteuid() == 0) return "/var/lib/kavu/id-ranges";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("kavu-id-ranges-" + std::to_string(::geteuid()));
}

std::optional<IdRange> IdRangeRegistry::Reserve(const fs::path& root, const HostIds& host,
                                                const std::function<bool(const IdRange&)>& record,
                                                std::string* error) const {
  if (!PrepareFolder(folder_, error)) return std::nullopt;
  // The lock stays held until Reserve returns, when the FileLock is destroyed, which covers the
  // scan, the choice and the record callback.
  FileLock lock(folder_ / ".lock");
  if (!lock.locked()) {
    SetError(error, lock.error());
    return std::nullopt;
  }

  std::vector<IdRange> taken;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    std::string name = entry.path().filename().string();
    // Only names made of digits alone are reservations; ".lock" and any other file are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    IdRange reserved{static_cast<uint32_t>(std::strtoul(name.c_str(), nullptr, 10)), kIdRangeSize};
    std::ifstream in(entry.path());
    std::string holder;
    std::getline(in, holder);
    // A file with an empty first line has no root to check and is removed like a dead reservation.
    // RangeAt is given this file's own range as `assumed`, so an unreadable machine keeps it.
    std::optional<IdRange> held_range = holder.empty() ? std::nullopt : RangeAt(holder, reserved);
    // The file is kept only while its machine still records a range starting at the file's number.
    // For example, file 1879048192 stays while the conf says id_first=1879048192.
    if (held_range && held_range->first == reserved.first) {
      taken.push_back(*held_range);
    } else {
      fs::remove(entry.path(), ec);  // its machine is gone or holds another range now
    }
  }
  // Machines beside this one may have been made under another registry.
  for (const auto& entry : fs::directory_iterator(root.parent_path(), ec)) {
    // Sibling machines are read straight from their configurations. Host machines record no ids,
    // so their empty ranges are skipped.
    if (entry.path() == root || !entry.is_directory(ec)) continue;
    std::optional<MachineConfig> config = ReadMachineConfig(entry.path() / "machine.conf");
    if (config && !config->ids.empty()) taken.push_back(config->ids);
  }

  uint32_t start = FirstBlockFor(root);
  for (uint32_t i = 0; i < kBlocks; ++i) {
    // Candidates wrap around the area: with start 65519, i = 1 gives (65520) % 65520 = 0, which is
    // kIdAreaFirst.
    IdRange candidate{kIdAreaFirst + ((start + i) % kBlocks) * kIdRangeSize, kIdRangeSize};
    bool clash = false;
    for (const IdRange& t : taken) clash = clash || t.Overlaps(candidate);
    if (clash || host.Uses(candidate)) continue;

    fs::path file = folder_ / std::to_string(candidate.first);
    // O_NOFOLLOW refuses to write through a symbolic link placed at the reservation's name.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    std::string text = root.string() + "\n";
    bool written = fd >= 0 && WriteFully(fd, text.data(), text.size());
    if (fd >= 0) ::close(fd);
    if (!written) {
      fs::remove(file, ec);
      SetError(error, "cannot write " + file.string());
      return std::nullopt;
    }
    // When the callback fails, the file is removed so the range is not left reserved for a machine
    // that records nothing.
    if (!record(candidate)) {
      fs::remove(file, ec);
      SetError(error, "cannot record the id range of " + root.string());
      return std::nullopt;
    }
    return candidate;
  }
  SetError(error, "no free id range is left on this host");
  return std::nullopt;
}

}  // namespace kavu::platform
