#pragma once

// libquellan.so, loaded as "QUELLAN.DLL": facts about the terminal-services sessions of this
// machine (KAVU_ROOT), for the programs and logon libraries that run in them.
//
// Texts: every text export returns a pointer into a buffer of its own, one per export and per
// thread, that stays valid until the same thread calls the same export again, also after the
// library has been freed (the buffers belong to the thread, which keeps the library's code
// mapped until it ends). A caller that loads the library, calls one export, copies the text
// and frees the library again, on every call, is thus always safe. Texts are never null,
// except initial_program's, which is null when the session has none.
//
// A session that is not there, or a terminal server that does not answer, gives -1 for the
// numbers and the empty text for the texts (initial_program: null).

#ifdef __cplusplus
extern "C" {
#endif

// The session of the calling process (KAVU_SESSION in its environment), 0 for the console
// (no session named), -1 when the entry is not a session number.
int mysessionid(void);
// The session's connect state as the system's value (0 active, 1 connected, 4 disconnected,
// ...). The terminal server is asked again only once the machine's session table changed.
int session_state(int session_id);
// The client device's name.
const char* client_name(int session_id);
// The published application's name: the file name of the session's initial program, without
// its folder and its arguments ("xterm" for "/usr/bin/xterm -T x"); empty without one.
const char* application_name(int session_id);
// The command line the client asked the session to run; null when it asked for none.
const char* initial_program(int session_id);
// The folder the initial program starts in.
const char* working_directory(int session_id);
// The client's address: an IPv4 address in dotted decimal form ("10.1.2.3"), an IPv6 address
// in its usual text form; empty when the session has no client address (the console).
const char* client_ip_address(int session_id);

#ifdef __cplusplus
}
#endif

// The exports' types, for callers that look them up by name.
typedef int QuellanSessionIdFn(void);
typedef int QuellanStateFn(int);
typedef const char* QuellanTextFn(int);
