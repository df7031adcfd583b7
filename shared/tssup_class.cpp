/*
 * Answers session queries for this machine and for sibling machines under the same parent folder.
 * OpenServer turns a name into a handle: 0 is this machine, a positive n is the n-th sibling
 * opened so far, kept in others_, and -1 is a failure. Server maps a handle back to a Machine, and
 * every query reads that machine's SessionTable afresh. EnumerateSessions refills the public
 * SessionIds, leaving it empty for a handle that maps to nothing.
 */
#include "shared/tssup_class.h"

#include <optional>

#include "platform/base/text.h"
#include "platform/sessions/session_table.h"

namespace kavu::shared {

TS_Supp::TS_Supp(const platform::Machine& machine) : machine_(machine) {}

TS_Supp::THandle TS_Supp::OpenServer(const std::string& server_name) {
  std::string name = server_name;
  while (!name.empty() && name[0] == '\\') name.erase(0, 1);
  if (name.empty() || platform::EqualsNoCase(name, machine_.name())) return kThisServer;
  // The other machines of an emulated farm lie beside this one.
  if (name.find('/') != std::string::npos || name == "." || name == "..") return kInvalidServer;
  // The folder is tried as given, then in upper and in lower case, and the machine opened must
  // report the same name, ignoring case.
  for (const std::string& candidate :
       {name, platform::ToUpperAscii(name), platform::ToLowerAscii(name)}) {
    std::optional<platform::Machine> other =
        platform::Machine::Open(machine_.root().parent_path() / candidate);
    if (other && platform::EqualsNoCase(other->name(), name)) {
      // Each successful open appends a new entry, even for a server opened before, so repeated
      // opens give new handles.
      others_.push_back(*other);
      // The handle is the new size: the first sibling gets 1, which Server maps to others_[0].
      return static_cast<THandle>(others_.size());
    }
  }
  return kInvalidServer;
}

const platform::Machine* TS_Supp::Server(THandle server) const {
  if (server == kThisServer) return &machine_;
  // A negative handle other than 0, or one past the end of others_, gives nullptr.
  if (server > 0 && static_cast<size_t>(server) <= others_.size())
    return &others_[static_cast<size_t>(server) - 1];
  return nullptr;
}

void TS_Supp::EnumerateSessions(THandle server) {
  SessionIds.clear();
  const platform::Machine* m = Server(server);
  if (m == nullptr) return;
  for (const platform::SessionInfo& s : platform::SessionTable(*m).List())
    SessionIds.push_back(s.id);
}

std::optional<platform::SessionInfo> TS_Supp::Session(THandle server, uint32_t session_id) const {
  const platform::Machine* m = Server(server);
  if (m == nullptr) return std::nullopt;
  return platform::SessionTable(*m).Find(session_id);
}

int TS_Supp::QueryConnectState(THandle server, uint32_t session_id) {
  std::optional<platform::SessionInfo> s = Session(server, session_id);
  // Returns the state's numeric value, or -1 when the server or session is not found.
  return s ? static_cast<int>(s->state) : -1;
}

std::string TS_Supp::QueryUserName(THandle server, uint32_t session_id) {
  std::optional<platform::SessionInfo> s = Session(server, session_id);
  return s ? s->user : "";
}

std::string TS_Supp::QueryDomainName(THandle server, uint32_t session_id) {
  std::optional<platform::SessionInfo> s = Session(server, session_id);
  return s ? s->domain : "";
}

}  // namespace kavu::shared
