/*
 * Reads version text from a program: first from a named ELF section, with every offset checked
 * against the file's size, and otherwise from the PE reader. VersionResourceValue then looks keys
 * up in that text. GetFileVersionString joins the two steps: it reads the resource, takes its
 * translation line, and looks the requested key up under that translation. Every failure along the
 * way gives an empty string, never an error.
 */
#include "console/version_resource.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "console/pe_version_resource.h"

namespace kavu::pellow {
namespace {

// A resource is a few short lines; anything larger is not ours.
constexpr uint64_t kMaxResource = 64 * 1024;
// The cap keeps a forged section count from sizing a huge vector; 4096 headers of 64 bytes each
// are at most 256 KiB.
constexpr uint16_t kMaxSections = 4096;

// The offset is checked first, so that size minus offset cannot wrap; a read that would run past
// the end fails without seeking.
bool ReadAt(std::ifstream& in, uint64_t size, uint64_t offset, void* out, uint64_t length) {
  if (offset > size || length > size - offset) return false;
  in.seekg(static_cast<std::streamoff>(offset));
  return static_cast<bool>(in.read(static_cast<char*>(out), static_cast<std::streamsize>(length)));
}

}  // namespace

std::optional<std::string> VersionResourceValue(std::string_view resource, std::string_view key) {
  if (!resource.starts_with("KVER\n")) return std::nullopt;
  // The five bytes skipped are "KVER" and its newline.
  std::string_view rest = resource.substr(5);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The first "T" line answers the translation key; other keys pass over "T" lines, because they
    // do not start with "S\t".
    if (line.starts_with("T\t") && key == "\\VarFileInfo\\Translation") {
      return std::string(line.substr(2));
    }
    if (!line.starts_with("S\t")) continue;
    line.remove_prefix(2);
    const size_t tab1 = line.find('\t');
    const size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    // For "S\t040904E4\tFileVersion\t1.2.3", the tabs fall at 8 and 20, giving
    // "\StringFileInfo\040904E4\FileVersion" with the value "1.2.3"; anything after the second
    // tab, tabs included, belongs to the value.
    const std::string full = "\\StringFileInfo\\" + std::string(line.substr(0, tab1)) + "\\" +
                             std::string(line.substr(tab1 + 1, tab2 - tab1 - 1));
    if (full == key) return std::string(line.substr(tab2 + 1));
  }
  return std::nullopt;
}

std::optional<std::string> ReadVersionResource(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  // The file's size bounds every ReadAt below, so no header field can point outside the file.
  const uint64_t size = std::filesystem::file_size(file, ec);
  if (ec) return std::nullopt;
  Elf64_Ehdr header;
  // The checks require a 64-bit file whose section headers have exactly Elf64_Shdr's size, and a
  // name-table index below the count, which also rejects a file with no sections at all.
  if (!ReadAt(in, size, 0, &header, sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum > kMaxSections ||
      header.e_shstrndx >= header.e_shnum) {
    return std::nullopt;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!ReadAt(in, size, header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) {
    return std::nullopt;
  }
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  // The terminating zero is compared too, so with 9 bytes for ".kavuver" a longer name such as
  // ".kavuverx" does not match.
  const size_t wanted = std::strlen(kVersionSection) + 1;
  for (const Elf64_Shdr& section : sections) {
    char name[16] = {};
    // The name must lie wholly inside the section-name table; sh_name is checked before the
    // subtraction so that it cannot wrap.
    if (section.sh_name > names.sh_size || wanted > names.sh_size - section.sh_name ||
        !ReadAt(in, size, names.sh_offset + section.sh_name, name, wanted) ||
        std::memcmp(name, kVersionSection, wanted) != 0) {
      continue;
    }
    // The first section with the name decides: if it has no bytes in the file, or is larger than
    // 64 KiB, the result is nullopt without searching further.
    if (section.sh_type == SHT_NOBITS || section.sh_size > kMaxResource) return std::nullopt;
    std::string data(section.sh_size, '\0');
    if (!ReadAt(in, size, section.sh_offset, data.data(), data.size())) return std::nullopt;
    // Zero padding after the text is cut off; a section of "KVER\n" followed by three zeros gives
    // five bytes.
    data.resize(std::strlen(data.c_str()));  // the text runs to its first zero
    return data;
  }
  return std::nullopt;
}

// The ELF reader is tried first and the PE reader only when it finds nothing; without a
// translation, the key is looked up bare and so finds no string line.
std::string GetFileVersionString(const std::filesystem::path& file, std::string_view key) {
  if (file.empty()) return "";
  std::optional<std::string> resource = ReadVersionResource(file);
  if (!resource) resource = ReadPeVersionResource(file);
  if (!resource) return "";
  std::string full(key);
  if (auto translation = VersionResourceValue(*resource, "\\VarFileInfo\\Translation")) {
    full = "\\StringFileInfo\\" + *translation + "\\" + std::string(key);
  }
  return VersionResourceValue(*resource, full).value_or("");
}

}  // namespace kavu::pellow
