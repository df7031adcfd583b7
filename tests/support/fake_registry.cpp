/*
 * Keeps an in-memory registry: each hive is a tree of Key nodes. Child keys and values are looked
 * up by upper-cased name, while each keeps the spelling it was first given, for enumeration. Every
 * public method shown locks mutex_ and reaches its key through Find. FakeEventLog, in the same
 * file, records each entry it is given.
 */
#include "tests/support/fake_registry.h"

#include "platform/base/text.h"

namespace kavu::testing {

using platform::Hive;
using platform::RegResult;
using platform::RegValue;
using platform::ToUpperAscii;

FakeRegistry::Key* FakeRegistry::Find(Hive hive, std::string_view key, bool create) {
  // The root of a hive is created on first use.
  Key* k = &hives_[hive];
  for (const std::string& part : platform::Split(key, '\\')) {
    // Empty parts are skipped, so "A\\B", "\\A\\B" and "A\\\\B" reach the same key, and an empty
    // key is the hive root.
    if (part.empty()) continue;
    auto it = k->children.find(ToUpperAscii(part));
    if (it == k->children.end()) {
      // Without `create`, the first missing part ends the search with nullptr.
      if (!create) return nullptr;
      it = k->children.emplace(ToUpperAscii(part), Key{part, {}, {}}).first;
    }
    k = &it->second;
  }
  return k;
}

RegResult FakeRegistry::OpenKey(Hive hive, std::string_view key) {
  std::lock_guard lock(mutex_);
  return Find(hive, key, false) ? platform::kErrorSuccess : platform::kErrorFileNotFound;
}

RegResult FakeRegistry::CreateKey(Hive hive, std::string_view key) {
  std::lock_guard lock(mutex_);
  // Missing parts are made with their given spelling; keys that already exist are left unchanged.
  Find(hive, key, true);
  return platform::kErrorSuccess;
}

RegResult FakeRegistry::DeleteKey(Hive hive, std::string_view key) {
  std::lock_guard lock(mutex_);
  Key* k = Find(hive, key, false);
  if (k == nullptr) return platform::kErrorFileNotFound;
  if (!k->children.empty()) return platform::kErrorAccessDenied;
  return DeleteTree(hive, key);
}

RegResult FakeRegistry::DeleteTree(Hive hive, std::string_view key) {
  std::lock_guard lock(mutex_);
  std::string path(key);
  size_t pos = path.find_last_of('\\');
  std::string parent = pos == std::string::npos ? "" : path.substr(0, pos);
  // "A\\B\\C" splits into parent "A\\B" and leaf "C". A path without a backslash has the root as
  // its parent.
  std::string leaf = pos == std::string::npos ? path : path.substr(pos + 1);
  Key* p = Find(hive, parent, false);
  // Erasing the child entry removes its whole subtree with it.
  if (p == nullptr || p->children.erase(ToUpperAscii(leaf)) == 0)
    return platform::kErrorFileNotFound;
  return platform::kErrorSuccess;
}

RegResult FakeRegistry::QueryValue(Hive hive, std::string_view key, std::string_view name,
                                   RegValue* out) {
  std::lock_guard lock(mutex_);
  // Every call is counted, including calls the hook answers and calls that fail.
  ++query_count;
  if (query_hook) {
    // A result from the hook is returned in place of the stored data.
    if (auto r = query_hook(hive, key, name)) return *r;
  }
  Key* k = Find(hive, key, false);
  if (k == nullptr) return platform::kErrorFileNotFound;
  auto it = k->values.find(ToUpperAscii(name));
  if (it == k->values.end()) return platform::kErrorFileNotFound;
  // A null `out` only tests whether the value exists.
  if (out != nullptr) *out = it->second.second;
  return platform::kErrorSuccess;
}

RegResult FakeRegistry::SetValue(Hive hive, std::string_view key, std::string_view name,
                                 const RegValue& value) {
  std::lock_guard lock(mutex_);
  Key* k = Find(hive, key, false);
  if (k == nullptr) return platform::kErrorFileNotFound;
  auto& slot = k->values[ToUpperAscii(name)];
  // The first spelling stays: setting "Port" and then "PORT" keeps the name "Port" and stores the
  // new value.
  if (slot.first.empty()) slot.first = std::string(name);
  slot.second = value;
  return platform::kErrorSuccess;
}

RegResult FakeRegistry::DeleteValue(Hive hive, std::string_view key, std::string_view name) {
  std::lock_guard lock(mutex_);
  Key* k = Find(hive, key, false);
  if (k == nullptr || k->values.erase(ToUpperAscii(name)) == 0) return platform::kErrorFileNotFound;
  return platform::kErrorSuccess;
}

RegResult FakeRegistry::EnumKeys(Hive hive, std::string_view key, std::vector<std::string>* out) {
  std::lock_guard lock(mutex_);
  // `out` is cleared even when the key is missing.
  out->clear();
  Key* k = Find(hive, key, false);
  if (k == nullptr) return platform::kErrorFileNotFound;
  for (const auto& [upper, child] : k->children) out->push_back(child.name);
  return platform::kErrorSuccess;
}

RegResult FakeRegistry::EnumValues(Hive hive, std::string_view key, std::vector<std::string>* out) {
  std::lock_guard lock(mutex_);
  out->clear();
  Key* k = Find(hive, key, false);
  if (k == nullptr) return platform::kErrorFileNotFound;
  for (const auto& [upper, v] : k->values) out->push_back(v.first);
  return platform::kErrorSuccess;
}

bool FakeEventLog::Write(const platform::EventEntry& entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(entry);
  return true;
}

std::vector<platform::EventEntry> FakeEventLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> FakeEventLog::Texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  // The strings of each entry are joined with "|", so {"a", "b"} becomes "a|b".
  for (const auto& e : entries_) texts.push_back(platform::Join(e.strings, "|"));
  return texts;
}

}  // namespace kavu::testing
