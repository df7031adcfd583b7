/*
 * Keeps an application event log as one tab-separated line per entry in a file under the machine's
 * "eventlog" data directory, and sends each entry to syslog as well. Write escapes the source and
 * strings so that tabs and newlines inside them cannot split fields or entries. ReadAll splits
 * each line on tabs and unescapes the fields again. Field order is time, source, type number,
 * category, id, then the strings.
 */
#include "platform/eventlog/event_log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include "platform/base/text.h"

namespace kavu::platform {

namespace {

// Backslash is escaped first, so "a\tb" with a real tab becomes a, backslash, t, b, and Unescape
// restores it exactly.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A lone backslash at the end is kept as is; an unknown escape such as backslash-x yields just x.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char n = s[++i];
    out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
  }
  return out;
}

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// kInformation, and any type value not listed, fall through to LOG_INFO.
int SyslogPriority(EventType type) {
  switch (type) {
    case EventType::kError:
      return LOG_ERR;
    case EventType::kWarning:
      return LOG_WARNING;
    case EventType::kInformation:
      break;
  }
  return LOG_INFO;
}

}  // namespace

std::string EventEntry::Text() const { return Join(strings, " "); }

FileEventLog::FileEventLog(const Machine& machine)
    : file_((machine.DataDirectory("eventlog") / "application.log").string()) {}

bool FileEventLog::Write(const EventEntry& entry) {
  std::string line = Now() + "\t" + Escape(entry.source) + "\t" +
                     std::to_string(static_cast<int>(entry.type)) + "\t" +
                     std::to_string(entry.category) + "\t" + std::to_string(entry.id);
  for (const std::string& s : entry.strings) line += "\t" + Escape(s);
  line += "\n";
  syslog(LOG_USER | SyslogPriority(entry.type), "%s: %s", entry.source.c_str(),
         entry.Text().c_str());
  // The file is opened for each entry and appended to; if the open fails, syslog has already
  // received the entry but false is returned.
  int fd = open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as a failure.
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return ok;
}

std::vector<EventEntry> FileEventLog::ReadAll(const Machine& machine) {
  std::vector<EventEntry> entries;
  std::ifstream in(machine.DataDirectory("eventlog") / "application.log");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = Split(line, '\t');
    // Lines with fewer than the five fixed fields are skipped; the time stays as text.
    if (f.size() < 5) continue;
    EventEntry e;
    e.time = f[0];
    e.source = Unescape(f[1]);
    e.type = static_cast<EventType>(std::atoi(f[2].c_str()));
    e.category = static_cast<uint16_t>(std::atoi(f[3].c_str()));
    e.id = static_cast<uint32_t>(std::strtoul(f[4].c_str(), nullptr, 10));
    for (size_t i = 5; i < f.size(); ++i) e.strings.push_back(Unescape(f[i]));
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace kavu::platform
