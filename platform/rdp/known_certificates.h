#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace kavu::platform {

// The certificate fingerprint seen first for each target, one "target fingerprint" line per
// target in a file of the user's, so that a changed certificate is noticed on a later
// connection. Target names compare without regard to case.
class KnownCertificates {
 public:
  explicit KnownCertificates(std::filesystem::path file) : file_(std::move(file)) {}

  enum class Verdict { kFirstUse, kKnown, kChanged };

  // Looks `target` up; a first use is kept at once.
  Verdict Check(const std::string& target, const std::string& fingerprint,
                std::string* known_fingerprint);
  // Keeps `fingerprint` for `target` in place of the one known.
  bool Remember(const std::string& target, const std::string& fingerprint);

 private:
  std::optional<std::string> Find(const std::string& target) const;

  std::filesystem::path file_;
  static std::mutex mutex_;  // writers of one process
};

}  // namespace kavu::platform
