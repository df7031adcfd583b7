/*
 * Keeps one "target fingerprint" line per target in a plain text file and tells whether a
 * presented fingerprint matches the kept one. Check reads the file through Find and appends a line
 * on first use, while Remember rewrites the whole file with that target's line replaced. Both take
 * the one mutex shared by every instance; Find takes none and relies on its callers. Targets are
 * lowercased on write and lookup, and fingerprints compare exactly.
 */
#include "platform/rdp/known_certificates.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

namespace kavu::platform {

std::mutex KnownCertificates::mutex_;

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A name or fingerprint that would break the line format is never written.
bool Writable(const std::string& s) {
  return !s.empty() &&
         std::none_of(s.begin(), s.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; });
}

}  // namespace

// Reads the file from the start on each call, and a missing file gives no lines and so nullopt.
// The first line whose first field equals the lowercased target wins, and lines with fewer than
// two fields are skipped.
std::optional<std::string> KnownCertificates::Find(const std::string& target) const {
  std::ifstream in(file_);
  std::string line;
  const std::string key = Lower(target);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, fingerprint;
    if (fields >> name >> fingerprint && name == key) return fingerprint;
  }
  return std::nullopt;
}

KnownCertificates::Verdict KnownCertificates::Check(const std::string& target,
                                                    const std::string& fingerprint,
                                                    std::string* known_fingerprint) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<std::string> known = Find(target);
  // kFirstUse is returned whether or not the line could be written, so a target that fails
  // Writable is first-use on every call.
  if (!known) {
    std::ofstream out(file_, std::ios::app);
    if (Writable(target) && Writable(fingerprint))
      out << Lower(target) << ' ' << fingerprint << '\n';
    return Verdict::kFirstUse;
  }
  // Filled only when a line exists; on kFirstUse the caller's string is left as it was.
  if (known_fingerprint != nullptr) *known_fingerprint = *known;
  return *known == fingerprint ? Verdict::kKnown : Verdict::kChanged;
}

bool KnownCertificates::Remember(const std::string& target, const std::string& fingerprint) {
  if (!Writable(target) || !Writable(fingerprint)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> kept;
  {
    std::ifstream in(file_);
    std::string line;
    const std::string key = Lower(target);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string name;
      // Keeps every other target's line as it stood; blank lines drop out because `fields >> name`
      // fails on them.
      if (fields >> name && name != key) kept.push_back(line);
    }
  }
  // The replaced entry moves to the end of the file.
  kept.push_back(Lower(target) + ' ' + fingerprint);
  // Written beside the file and renamed over it, so that a reader never sees half a file.
  std::filesystem::path temp = file_;
  temp += ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const std::string& line : kept) out << line << '\n';
    // A failed flush leaves the ".new" file behind and the old file untouched.
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, file_, ec);
  // On a failed rename the old file keeps its contents and false is returned.
  return !ec;
}

}  // namespace kavu::platform
