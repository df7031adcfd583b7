#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavu::pellow {

// Our programs and libraries carry their version in the ELF section ".kavuver" (the build puts
// it into each of them): the line "KVER", a translation line "T" and the language and code page
// as eight hexadecimal digits, then one line per string, "S", the same eight digits, the key and
// the text, separated by tabs.
inline constexpr const char* kVersionSection = ".kavuver";

// The value of `key` ("\VarFileInfo\Translation" or "\StringFileInfo\<lang><cp>\<name>") in a
// resource's text; nullopt when it is not there or the text is not a resource.
std::optional<std::string> VersionResourceValue(std::string_view resource, std::string_view key);

// The resource section of an ELF file, read with every offset checked against the file;
// nullopt when the file is not such a program or carries none.
std::optional<std::string> ReadVersionResource(const std::filesystem::path& file);

// The text of `key` in the file's version resource, through its first translation; empty when
// there is none.
std::string GetFileVersionString(const std::filesystem::path& file, std::string_view key);

}  // namespace kavu::pellow
