/*
 * Seals and opens short secrets with AES-256-GCM under a 32-byte key file chosen by the scope.
 * LoadKey decides who must own the file, has MakeKey create it on a sealing first use, and then
 * has ReadKey check its type, size, mode and owner before reading the bytes into a Key that wipes
 * itself. Seal always asks for the key to be made when absent, while Open never does. Every sealed
 * value binds the scope label as associated data, so text sealed under one scope fails
 * authentication under another.
 */
#include "platform/protect/data_protection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/base/descriptors.h"

namespace kavu::platform {

namespace fs = std::filesystem;

namespace {

// Sizes as used with AES-256-GCM here; every valid sealed blob is therefore at least 12 + 16 = 28
// bytes.
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// Key bytes live only here and are wiped when it goes.
struct Key {
  unsigned char bytes[kKeyBytes];
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Lets each early return in Seal and Open free the cipher context.
struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// The label is authenticated with every sealed value; a value outside the enum gets the empty
// label.
std::string_view ScopeLabel(ProtectScope scope) {
  switch (scope) {
    case ProtectScope::kMachine:
      return "machine";
    case ProtectScope::kClient:
      return "client";
    case ProtectScope::kUser:
      return "user";
  }
  return "";
}

// Who may hold a key file: its owner, and for the client key the group that may read it.
struct KeyOwner {
  uid_t uid = 0;
  // Set only for the client scope; it widens the allowed mode from 0600 to 0640 and makes the
  // group checked.
  bool group_reads = false;
  // Compared only when group_reads is set.
  gid_t gid = 0;
};

// The uid that administers the machine (the owner of its root) and the group of its users (the
// root's group).
bool MachineOwner(const Machine& machine, uid_t* uid, gid_t* gid) {
  struct stat st {};
  // When the root cannot be examined, LoadKey reports kKeyFailed.
  if (::stat(machine.root().c_str(), &st) != 0) return false;
  *uid = st.st_uid;
  *gid = st.st_gid;
  return true;
}

// O_NOFOLLOW makes a symbolic link at the key path fail to open, which like a missing file gives
// kKeyFailed; only EACCES gives kAccessDenied.
ProtectResult ReadKey(const fs::path& file, const KeyOwner& owner, Key* key) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? ProtectResult::kAccessDenied : ProtectResult::kKeyFailed;
  struct stat st {};
  ProtectResult result = ProtectResult::kOk;
  // A key of any other size is refused. The mode mask 077 accepts 0600 only, while 037 for the
  // client key accepts 0640 but rejects 0660 (group write, 020) and 0644 (others read, 004); the
  // owner must be the expected uid or root.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != kKeyBytes) {
    result = ProtectResult::kKeyFailed;
  } else if ((st.st_mode & (owner.group_reads ? 037 : 077)) != 0 ||
             (owner.group_reads && st.st_gid != owner.gid) ||
             (st.st_uid != owner.uid && st.st_uid != 0)) {
    // A key that others could read or replace protects nothing.
    result = ProtectResult::kAccessDenied;
  } else if (!ReadFully(fd, key->bytes, kKeyBytes)) {
    // A short read also counts as a failed key.
    result = ProtectResult::kKeyFailed;
  }
  ::close(fd);
  // The descriptor is closed on every path before the result returns.
  return result;
}

// Writes a new key beside the final name and links it into place, so that two first uses at
// once end with one key that both read.
ProtectResult MakeKey(const fs::path& file, const KeyOwner& owner) {
  // mkstemp replaces the six X's with a unique suffix, so racing callers never share a temporary
  // file.
  std::string temp = file.string() + ".XXXXXX";
  int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) return ProtectResult::kKeyFailed;
  // The generated bytes are wiped when this Key leaves scope, whether or not the link succeeds.
  Key key;
  // The key is synced before it is linked, so the final name never shows a file whose bytes are
  // not yet written.
  bool ok = RAND_priv_bytes(key.bytes, kKeyBytes) == 1 && WriteFully(fd, key.bytes, kKeyBytes) &&
            ::fsync(fd) == 0;
  // Only root can give the file away; any other process stays the owner itself.
  if (ok && ::geteuid() == 0 && owner.uid != 0) {
    // Passing -1 as the group leaves the group unchanged.
    ok = ::fchown(fd, owner.uid, static_cast<gid_t>(-1)) == 0;
  }
  // The group is set before the read bit, so the key is never readable by another group.
  if (ok && owner.group_reads) {
    ok = ::fchown(fd, static_cast<uid_t>(-1), owner.gid) == 0 && ::fchmod(fd, 0640) == 0;
  }
  ::close(fd);
  // link never replaces an existing name: when another caller linked first, EEXIST is accepted,
  // this key is dropped, and both callers read the winner's file.
  if (ok && ::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(temp.c_str());
  // The temporary name has been removed on every path by now.
  return ok ? ProtectResult::kOk : ProtectResult::kKeyFailed;
}

// Returns kOk with the key filled only after ReadKey has accepted the file.
ProtectResult LoadKey(const Machine& machine, ProtectScope scope, const fs::path& file, bool create,
                      Key* key) {
  // KeyFile returns an empty path for an unsafe user name, which is refused here before any
  // directory is made.
  if (file.empty()) return ProtectResult::kKeyFailed;
  KeyOwner owner;
  // Errors from creating directories and from symlink_status are not checked here; they surface
  // when mkstemp or open then fails.
  std::error_code ec;
  if (scope == ProtectScope::kUser) {
    // A user's key belongs to whoever runs as that user.
    owner.uid = ::geteuid();
    // Only sealing makes the profile directory, so opening never creates anything.
    if (create) fs::create_directories(file.parent_path(), ec);
  } else {
    // The machine key is refused to non-administrators for reading as well as making.
    if (scope == ProtectScope::kMachine && !machine.IsAdministrator()) {
      return ProtectResult::kAccessDenied;
    }
    // Machine and client keys belong to the owner of the machine's root; the client key is also
    // tied to the root's group.
    if (!MachineOwner(machine, &owner.uid, &owner.gid)) return ProtectResult::kKeyFailed;
    owner.group_reads = scope == ProtectScope::kClient;
  }
  // Only the administrator makes the machine's keys; a user finds the client key or fails.
  if (create && !fs::exists(fs::symlink_status(file, ec))) {
    // symlink_status counts even a dangling link as present, so nothing is made over it, and
    // ReadKey then refuses the link.
    if (scope == ProtectScope::kClient && !machine.IsAdministrator()) {
      return ProtectResult::kAccessDenied;
    }
    // MakeKey also returns kOk when another caller's key won the race.
    ProtectResult made = MakeKey(file, owner);
    if (made != ProtectResult::kOk) return made;
  }
  // Read back even after making, so the key used is always the one at the final name.
  return ReadKey(file, owner, key);
}

// Four characters per started group of three bytes: a 34-byte blob (12 + 6 + 16 for a six-byte
// secret) gives 4 * 12 = 48 characters.
std::string Base64(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  // A negative count leaves an empty string.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Only text whose length is a positive multiple of four is decoded.
bool FromBase64(std::string_view text, std::vector<unsigned char>* bytes) {
  if (text.empty() || text.size() % 4 != 0) return false;
  bytes->assign(text.size() / 4 * 3, 0);
  int n = EVP_DecodeBlock(bytes->data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // A character outside the base64 alphabet makes the decoder fail.
  if (n < 0) return false;
  // The decoder counts padding as zero bytes, so it is removed here: "QQ==" decodes to 3 bytes and
  // keeps 1.
  size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  bytes->resize(static_cast<size_t>(n) - padding);
  return true;
}

}  // namespace

void WipeString(std::string& secret) {
  // The bytes are overwritten in place; clearing afterwards sets the size to zero.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

std::string CallingUserName() {
  // A non-empty KAVU_USER wins; otherwise the effective user's account name, and when there is
  // none, "user" followed by the uid, as "user1001".
  if (const char* env = std::getenv("KAVU_USER"); env != nullptr && *env != '\0') return env;
  if (struct passwd* pw = ::getpwuid(::geteuid()); pw != nullptr) return pw->pw_name;
  return "user" + std::to_string(::geteuid());
}

// The user name is resolved once here and only for kUser; other scopes ignore `user`. The Machine
// is held by reference and must outlive this object.
DataProtection::DataProtection(const Machine& machine, ProtectScope scope, std::string user)
    : machine_(machine), scope_(scope) {
  if (scope_ == ProtectScope::kUser) user_ = user.empty() ? CallingUserName() : std::move(user);
}

fs::path DataProtection::KeyFile() const {
  if (scope_ == ProtectScope::kMachine) return machine_.SystemDirectory() / "protect.key";
  if (scope_ == ProtectScope::kClient) return machine_.SystemDirectory() / "protect-client.key";
  // A name that could leave the profiles folder has no key.
  if (user_.empty() || user_ == "." || user_ == ".." ||
      user_.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return {};
  }
  // For "alice" this is ProfilesDirectory()/alice/protect.key.
  return machine_.ProfilesDirectory() / user_ / "protect.key";
}

std::string DataProtection::Describe(ProtectResult result) {
  switch (result) {
    case ProtectResult::kOk:
      return "done";
    case ProtectResult::kAccessDenied:
      return "access denied: the key is not this caller's to use";
    case ProtectResult::kNotSealed:
      return "the value is not sealed";
    case ProtectResult::kDamaged:
      return "the sealed value is damaged or was sealed with another key";
    case ProtectResult::kKeyFailed:
      return "the key cannot be made or read";
  }
  // Reached only for a value outside the enum.
  return "unknown failure";
}

ProtectResult DataProtection::Seal(std::string_view plain, std::string* sealed) const {
  Key key;
  // Sealing makes the key on first use; a key file that fails its checks stops here, leaving
  // `sealed` untouched.
  ProtectResult loaded = LoadKey(machine_, scope_, KeyFile(), /*create=*/true, &key);
  if (loaded != ProtectResult::kOk) return loaded;
  std::string_view aad = ScopeLabel(scope_);
  // Layout nonce | cipher text | tag, with the cipher text exactly as long as the plain text: six
  // bytes give 12 + 6 + 16 = 34.
  std::vector<unsigned char> blob(kNonceBytes + plain.size() + kTagBytes);
  unsigned char* nonce = blob.data();
  unsigned char* body = nonce + kNonceBytes;
  // A fresh random nonce per call, so sealing the same secret twice gives different text.
  if (RAND_bytes(nonce, kNonceBytes) != 1) return ProtectResult::kKeyFailed;
  Cipher c(EVP_CIPHER_CTX_new());
  int n = 0;
  int tail = 0;
  // The associated data goes in first with no output buffer, then the body; GCM writes as many
  // bytes as it reads, so Final adds none, and the tag is stored right after the cipher text.
  bool ok =
      c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
      EVP_EncryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(c.get(), body, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(c.get(), body + n, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) == 1;
  // Every cipher failure is reported as kKeyFailed, leaving `sealed` unchanged.
  if (!ok) return ProtectResult::kKeyFailed;
  *sealed = std::string(kSealedMarker) + Base64(blob);
  return ProtectResult::kOk;
}

ProtectResult DataProtection::Open(std::string_view sealed, std::string* plain) const {
  // Cleared first so that every failing return leaves `plain` empty.
  plain->clear();
  if (!IsSealed(sealed)) return ProtectResult::kNotSealed;
  std::vector<unsigned char> blob;
  // Malformed text is rejected before the key is touched; "AAAA" decodes to 3 bytes, under the
  // 28-byte minimum.
  if (!FromBase64(sealed.substr(kSealedMarker.size()), &blob) ||
      blob.size() < kNonceBytes + kTagBytes) {
    return ProtectResult::kDamaged;
  }
  Key key;
  // create is false, so a missing key file fails to open and gives kKeyFailed without making one.
  ProtectResult loaded = LoadKey(machine_, scope_, KeyFile(), /*create=*/false, &key);
  if (loaded != ProtectResult::kOk) return loaded;
  std::string_view aad = ScopeLabel(scope_);
  // Cannot underflow, because the size was checked above; zero is an empty secret.
  size_t body_size = blob.size() - kNonceBytes - kTagBytes;
  unsigned char* nonce = blob.data();
  unsigned char* body = nonce + kNonceBytes;
  // Decrypted straight into the caller's string, so no other copy of the secret is left behind.
  plain->assign(body_size, '\0');
  unsigned char* dest = reinterpret_cast<unsigned char*>(plain->data());
  Cipher c(EVP_CIPHER_CTX_new());
  int n = 0;
  int tail = 0;
  // The expected tag must be set before Final, which checks it against the key, nonce, scope label
  // and cipher text, and fails when any of them differs.
  bool ok =
      c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
      EVP_DecryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(c.get(), dest, &n, body, static_cast<int>(body_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, body + body_size) == 1 &&
      EVP_DecryptFinal_ex(c.get(), dest + n, &tail) == 1;
  if (!ok) {
    // Wipes whatever was decrypted before the tag check failed.
    WipeString(*plain);
    return ProtectResult::kDamaged;
  }
  return ProtectResult::kOk;
}

}  // namespace kavu::platform
