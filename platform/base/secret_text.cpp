#include "platform/base/secret_text.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace kavu::platform {

namespace {

// Room that a password fits in, so that a short text never lives in the object itself: the
// buffer is then the one place its bytes are, and the one place that is wiped.
constexpr size_t kRoom = 64;

}  // namespace

void WipeText(std::string* text) {
  if (!text->empty()) OPENSSL_cleanse(text->data(), text->size());
  text->clear();
}

SecretText::SecretText(SecretText&& other) noexcept {
  // A moved std::string may copy a short text and leave the bytes in `other`: copy, then wipe.
  Assign(other.view());
  other.Wipe();
}

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) Assign(other.view());
  return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    Assign(other.view());
    other.Wipe();
  }
  return *this;
}

void SecretText::Assign(std::string_view text) {
  Wipe();
  if (text_.capacity() < std::max(text.size(), kRoom)) {
    // The old buffer is empty and wiped; a new one is reserved before anything is copied.
    std::string fresh;
    fresh.reserve(std::max(text.size(), kRoom));
    text_.swap(fresh);
  }
  text_.assign(text);
}

void SecretText::Wipe() {
  if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

}  // namespace kavu::platform
