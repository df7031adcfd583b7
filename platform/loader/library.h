#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/machine/machine.h"

namespace kavu::platform {

// A shared library loaded by its Windows name. Freed when the object goes.
class Library {
 public:
  Library() = default;
  ~Library();
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }

  // The address of an export; null with `error` set when the library has none of that name.
  void* GetProcAddress(std::string_view name, std::string* error) const;
  template <typename F>
  F* GetProc(std::string_view name, std::string* error) const {
    return reinterpret_cast<F*>(GetProcAddress(name, error));
  }
  void Free();

 private:
  friend Library LoadLibrary(const Machine&, std::string_view, std::string*);
  void* handle_ = nullptr;
  std::filesystem::path path_;
};

// Where a library name leads on the machine. A bare name ("MSGINA.DLL", "kavu.dll", "QUELLAN")
// is looked for in the system directory only, without regard to case, as the file
// lib<name>.so or a file of the name itself; a name with a folder in it is mapped by the
// machine's path rules and used as it is. Empty with `error` set when there is no such file.
std::filesystem::path ResolveLibrary(const Machine& machine, std::string_view name,
                                     std::string* error);

// Loads the library the name resolves to; an unloaded Library with `error` set when it is
// missing or cannot be loaded.
Library LoadLibrary(const Machine& machine, std::string_view name, std::string* error);

}  // namespace kavu::platform
