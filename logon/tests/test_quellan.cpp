// A session library for the tests of its wrappers: answers made from the session id, so that
// a test sees which session was asked. KAVU_QUELLAN_PARTIAL builds one with only
// mysessionid and session_state; KAVU_QUELLAN_NO_PROGRAM answers no initial program.
#include <cstdint>
#include <string>

namespace {
thread_local std::string text;
[[maybe_unused]] const char* Answer(std::string s) {
  text = std::move(s);
  return text.c_str();
}
}  // namespace

extern "C" {

int32_t mysessionid() { return 5; }
int32_t session_state(int32_t session) { return session == 5 ? 0 : 4; }

#ifndef KAVU_QUELLAN_PARTIAL
const char* client_name(int32_t session) { return Answer("PC-" + std::to_string(session)); }
const char* application_name(int32_t session) { return Answer("App" + std::to_string(session)); }
const char* initial_program(int32_t session) {
#ifdef KAVU_QUELLAN_NO_PROGRAM
  (void)session;
  return nullptr;
#else
  return Answer("notepad " + std::to_string(session));
#endif
}
const char* working_directory(int32_t session) { return Answer("C:\\w" + std::to_string(session)); }
const char* client_ip_address(int32_t session) {
  return Answer("10.0.0." + std::to_string(session));
}
#endif
}
