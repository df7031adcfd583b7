#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavu::platform {

// A text that holds a secret (a password). Its bytes are overwritten whenever it lets them go:
// when it is destroyed, given a new value, moved from or wiped. It keeps its text in one buffer
// of its own, reserved before the text is copied in, so that no growing leaves a copy behind.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) { Assign(text); }
  SecretText(const SecretText& other) { Assign(other.view()); }
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText() { Wipe(); }

  void Assign(std::string_view text);
  // Overwrites the text and leaves it empty.
  void Wipe();

  std::string_view view() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }

  friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

// Overwrites a text's bytes, then empties it.
void WipeText(std::string* text);

}  // namespace kavu::platform
