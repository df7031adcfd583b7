#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavu::platform {

// Windows compares names without regard to case; these fold ASCII letters only, as the
// programs' own upper-case comparisons do.
std::string ToUpperAscii(std::string_view s);
std::string ToLowerAscii(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);

std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string_view Trim(std::string_view s);

// UTF-8 and UTF-16 (the wide texts of the Windows interfaces). What is not valid in the source
// (a stray byte, a cut sequence, an unpaired surrogate) becomes U+FFFD.
std::u16string Utf16FromUtf8(std::string_view s);
std::string Utf8FromUtf16(std::u16string_view s);

}  // namespace kavu::platform
