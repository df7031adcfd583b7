/*
 * Finds and opens shared libraries named the Windows way for an emulated machine. ResolveLibrary
 * turns a name into a file: a name with a folder goes through the machine's path map, and a bare
 * name is looked for only in the machine's system directory. LoadLibrary opens that file with
 * dlopen and hands the handle to a Library. The Library owns the handle, closes it on Free,
 * destruction or move-assignment, and looks up exports with dlsym.
 */
#include "platform/loader/library.h"

#include <dlfcn.h>

#include <system_error>
#include <utility>

#include "platform/base/debug_log.h"
#include "platform/base/text.h"
#include "platform/machine/path_map.h"

namespace kavu::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "loader";

bool IsBareName(std::string_view name) {
  // A slash or backslash, or a colon in second place such as in "C:x.dll", makes the name a path
  // rather than a bare name.
  return name.find_first_of("\\/") == std::string_view::npos &&
         !(name.size() >= 2 && name[1] == ':');
}

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}

}  // namespace

Library::~Library() { Free(); }

Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed before the other object's handle is taken, so it is not
    // left open.
    Free();
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

void Library::Free() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

void* Library::GetProcAddress(std::string_view name, std::string* error) const {
  if (handle_ == nullptr) {
    *error = "no library loaded";
    return nullptr;
  }
  // Clears any error still pending from an earlier dl call before the lookup.
  dlerror();
  void* address = dlsym(handle_, std::string(name).c_str());
  if (address == nullptr) {
    *error = "library " + path_.filename().string() + " has no export " + std::string(name);
  }
  return address;
}

fs::path ResolveLibrary(const Machine& machine, std::string_view name, std::string* error) {
  if (name.empty()) {
    *error = "no library name";
    return {};
  }
  if (!IsBareName(name)) {
    std::error_code ec;
    fs::path path = machine.MapPath(name, fs::current_path(ec));
    if (IsFile(path)) return fs::absolute(path, ec);
    *error = "library " + std::string(name) + " not found at " + path.string();
    return {};
  }
  // "NAME.DLL" and "NAME" stand for libname.so; any other name is a file name of its own.
  std::string stem(name);
  // "MSGINA.DLL" gives dll true and stem "MSGINA", which is looked for as libmsgina.so. "QUELLAN"
  // has no dot, so it also counts as dll and keeps its stem. "PLAIN.SO" leaves dll false and is
  // looked for only under its own name.
  size_t dot = stem.rfind('.');
  bool dll = dot == std::string::npos || EqualsNoCase(stem.substr(dot), ".dll");
  if (dot != std::string::npos && dll) stem.resize(dot);
  fs::path dir = machine.SystemDirectory();
  if (dll) {
    fs::path so = MatchComponent(dir, "lib" + ToLowerAscii(stem) + ".so");
    if (IsFile(so)) return so;
  }
  // DLL names reach this step too when their lib<name>.so is missing, so a file named exactly
  // "X.DLL" is still found.
  fs::path same = MatchComponent(dir, name);
  if (IsFile(same)) return same;
  *error = "library " + std::string(name) + " not found in " + dir.string();
  return {};
}

Library LoadLibrary(const Machine& machine, std::string_view name, std::string* error) {
  Library library;
  fs::path path = ResolveLibrary(machine, name, error);
  if (path.empty()) return library;
  // A path with a slash in it keeps dlopen from searching anywhere.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = "cannot load library " + std::string(name) + ": " + (why != nullptr ? why : "");
    return library;
  }
  DebugLog(kLog, "loaded " + std::string(name) + " from " + path.string());
  // LoadLibrary, as a friend, fills the private fields only after dlopen succeeds, so an unloaded
  // Library never carries a path.
  library.handle_ = handle;
  library.path_ = path;
  return library;
}

}  // namespace kavu::platform
