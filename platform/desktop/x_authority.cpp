/*
 * Reads and writes Xauthority files. Each entry is a 16-bit family followed by four
 * length-prefixed strings (address, display number, protocol name, secret), with every number
 * big-endian. EncodeXAuthority and DecodeXAuthority handle that layout. WriteXAuthorityFile builds
 * two entries around one cookie and writes them into a file it creates itself. NewXAuthorityFile
 * fills that cookie from getrandom, and ReadXCookie decodes a file and picks the cookie for a
 * display number. Each buffer that held a cookie goes through WipeXCookie before it is dropped, on
 * failure paths as well.
 */
#include "platform/desktop/x_authority.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kavu::platform {

namespace {

// The file names only a few small entries.
constexpr size_t kFileLimit = 64 * 1024;

// High byte first: 256 becomes the bytes 01 00.
void PutU16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xFF));
}

// With fewer than two bytes left this fails without consuming anything.
bool TakeU16(std::string_view* in, uint16_t* v) {
  if (in->size() < 2) return false;
  *v = static_cast<uint16_t>(static_cast<uint8_t>((*in)[0]) << 8 | static_cast<uint8_t>((*in)[1]));
  in->remove_prefix(2);
  return true;
}

// Reads a length, then that many bytes; a length beyond what remains fails the whole field.
bool TakeField(std::string_view* in, std::string* field) {
  uint16_t n = 0;
  if (!TakeU16(in, &n) || in->size() < n) return false;
  field->assign(in->substr(0, n));
  in->remove_prefix(n);
  return true;
}

// For family 256, address "h", number "0", name "n" and data "ab" this appends 01 00 00 01 68 00
// 01 30 00 01 6E 00 02 61 62, which is 15 bytes.
void AppendEntry(std::string* out, uint16_t family, std::string_view address,
                 std::string_view number, std::string_view name, std::string_view data) {
  PutU16(out, family);
  for (std::string_view field : {address, number, name, data}) {
    PutU16(out, static_cast<uint16_t>(field.size()));
    out->append(field);
  }
}

std::string HostName() {
  char name[256] = {};
  // Asking for one byte less than the buffer keeps its zeroed last byte as a terminator even for a
  // cut name; a failure gives an empty address.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

std::string EncodeXAuthority(const std::vector<XAuthorityEntry>& entries) {
  std::string out;
  for (const XAuthorityEntry& e : entries)
    AppendEntry(&out, e.family, e.address, e.number, e.name, e.data);
  return out;
}

std::optional<std::vector<XAuthorityEntry>> DecodeXAuthority(std::string_view bytes) {
  std::vector<XAuthorityEntry> entries;
  // Entries are taken until nothing is left; a partial entry at the end rejects the whole input,
  // including the whole entries before it.
  while (!bytes.empty()) {
    XAuthorityEntry e;
    if (!TakeU16(&bytes, &e.family) || !TakeField(&bytes, &e.address) ||
        !TakeField(&bytes, &e.number) || !TakeField(&bytes, &e.name) ||
        !TakeField(&bytes, &e.data)) {
      // The cookies already decoded and the one partly decoded are wiped before the vector goes.
      for (XAuthorityEntry& x : entries) WipeXCookie(&x.data);
      WipeXCookie(&e.data);
      return std::nullopt;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

bool WriteXAuthorityFile(const std::filesystem::path& path, int number, std::string_view cookie,
                         std::optional<XAuthorityOwner> owner, std::string* error) {
  const std::string display = std::to_string(number);
  const std::string host = HostName();
  // Made once at its full size: no copy of the cookie is left behind by a growing buffer.
  std::string bytes;
  // Per entry, 10 bytes of family and lengths plus its fields, and the host only in the first
  // entry; sizeof kXCookieName counts the NUL, so this reserves one byte more per entry than is
  // used.
  bytes.reserve(2 * (10 + display.size() + sizeof kXCookieName + cookie.size()) + host.size());
  AppendEntry(&bytes, kXFamilyLocal, host, display, kXCookieName, cookie);
  AppendEntry(&bytes, kXFamilyWild, "", display, kXCookieName, cookie);
  // O_EXCL fails when the path exists and O_NOFOLLOW when it is a symbolic link, so only a file
  // this call created is written.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (!ok) *error = "cannot make " + path.string() + ": " + std::strerror(errno);
  // The mode asked for, whatever the umask took away.
  if (ok && fchmod(fd, 0600) != 0) {
    ok = false;
    *error = "cannot protect " + path.string() + ": " + std::strerror(errno);
  }
  // When fchown fails, ok stays false and the file made above is unlinked before returning.
  if (ok && owner && fchown(fd, owner->uid, owner->gid) != 0) {
    ok = false;
    *error = "cannot give " + path.string() + " to uid " + std::to_string(owner->uid) + ": " +
             std::strerror(errno);
  }
  // A short write counts as a failure, the same as an error.
  if (ok && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ok = false;
    *error = "cannot write " + path.string() + ": " + std::strerror(errno);
  }
  // Wiped whether or not the steps above succeeded.
  WipeXCookie(&bytes);
  // A close error is reported only when nothing failed before, so the first error message is kept.
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    *error = "cannot write " + path.string() + ": " + std::strerror(errno);
  }
  // Unlinked only when this call opened it; after a failed open the path may be a file it never
  // made.
  if (!ok && fd >= 0) unlink(path.c_str());
  return ok;
}

bool NewXAuthorityFile(const std::filesystem::path& path, int number, std::string* error) {
  std::string cookie(kXCookieSize, '\0');
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so it is called until the cookie is full; EINTR
  // retries the call.
  while (got < cookie.size()) {
    ssize_t n = getrandom(cookie.data() + got, cookie.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      WipeXCookie(&cookie);
      *error = std::string("no random cookie: ") + std::strerror(errno);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  bool ok = WriteXAuthorityFile(path, number, cookie, std::nullopt, error);
  WipeXCookie(&cookie);
  return ok;
}

std::string ReadXCookie(const std::filesystem::path& path, int number) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  // At most kFileLimit bytes are read; a longer file is cut, and decoding then fails unless the
  // cut falls between entries.
  std::string bytes(kFileLimit, '\0');
  size_t got = 0;
  for (;;) {
    ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == bytes.size()) break;
  }
  close(fd);
  std::optional<std::vector<XAuthorityEntry>> entries =
      DecodeXAuthority(std::string_view(bytes).substr(0, got));
  WipeXCookie(&bytes);
  std::string cookie;
  if (!entries) return cookie;
  const std::string display = std::to_string(number);
  for (XAuthorityEntry& e : *entries) {
    // The first matching entry wins: its name must be kXCookieName and its number the display's or
    // empty. Number 3 matches "3" or ""; -1 from XDisplayNumber becomes "-1", which only an empty
    // number matches.
    if (cookie.empty() && e.name == kXCookieName && (e.number == display || e.number.empty()))
      cookie = e.data;
    // The returned cookie is a separate string, so the data of every entry can be wiped.
    WipeXCookie(&e.data);
  }
  return cookie;
}

int XDisplayNumber(std::string_view display) {
  // "host:12.0" leaves "12"; at most nine digits keep n within int (999999999). An empty part,
  // more than nine digits or any non-digit gives -1.
  size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return -1;
  std::string_view rest = display.substr(colon + 1);
  rest = rest.substr(0, rest.find('.'));
  if (rest.empty() || rest.size() > 9) return -1;
  int n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

void WipeXCookie(std::string* cookie) {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler does not drop; clear then leaves
  // the size zero.
  if (!cookie->empty()) OPENSSL_cleanse(cookie->data(), cookie->size());
  cookie->clear();
}

}  // namespace kavu::platform
