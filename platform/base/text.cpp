/*
 * Provides ASCII-only case folding, splitting, joining and trimming of byte strings, and
 * conversion between UTF-8 and UTF-16. Utf16FromUtf8 decodes one code point at a time with
 * NextCodePoint and writes a surrogate pair for code points above U+FFFF. Utf8FromUtf16 joins
 * surrogate pairs and encodes each code point with AppendUtf8. Invalid input in either direction
 * becomes U+FFFD.
 */
#include "platform/base/text.h"

namespace kavu::platform {

namespace {
// Only a-z and A-Z change; every other byte, including those at or above 0x80, is left as it is.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Compares upper-cased bytes, so "abc" equals "ABC", but non-ASCII bytes must match exactly.
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// Empty parts are kept, and n separators always give n+1 parts: "a,,b" gives "a", "", "b", and an
// empty text gives one empty part.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Only space, tab, CR and LF are removed; the result views s's characters, so it must not outlive
// them.
std::string_view Trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

namespace {
constexpr char32_t kReplacement = 0xFFFD;

// The next code point of `s` from `i`, moving `i` past it.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  // Bytes are read as unsigned so the comparisons with 0x80 and the bit masks work where char is
  // signed.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int length = 0;
  char32_t cp = 0;
  char32_t least = 0;
  // The lead byte gives the sequence length and the smallest code point that length may encode,
  // used below to refuse overlong forms: C0 AF decodes to 0x2F, which is below 0x80, so it is
  // replaced.
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, least = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, least = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, least = 0x10000;
  } else {
    // A continuation byte (10xxxxxx) or F8 to FF as a lead consumes one byte and yields one
    // replacement.
    ++i;
    return kReplacement;
  }
  size_t k = i + 1;
  for (; k < i + length; ++k) {
    if (k >= s.size() || (byte(k) & 0xC0) != 0x80) {
      // i stops at the missing or wrong byte so it is decoded next: "\xE2\x82b" gives one U+FFFD
      // and then 'b'.
      i = k;
      return kReplacement;
    }
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  i = k;
  // The whole sequence is consumed before the check, so an overlong form, a value above U+10FFFF
  // or a surrogate such as ED A0 80 (0xD800) gives one replacement.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

// Expects cp no greater than 0x10FFFF; both callers in this file pass only such values.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace

std::u16string Utf16FromUtf8(std::string_view s) {
  std::u16string out;
  // Each UTF-8 byte yields at most one UTF-16 unit (a 4-byte sequence yields 2 units), so s.size()
  // units are always enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = NextCodePoint(s, i);
    if (cp >= 0x10000) {
      // For U+1F600, cp - 0x10000 is 0xF600: the high unit is 0xD800 + 0x3D = 0xD83D and the low
      // unit is 0xDC00 + 0x200 = 0xDE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf8FromUtf16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char32_t u = s[i];
    // A high surrogate followed by a low one is combined, and both units are consumed; any other
    // surrogate, alone or out of order, becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

}  // namespace kavu::platform
