#include "platform/desktop/x_display.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/base/debug_log.h"
#include "platform/base/descriptors.h"
#include "platform/desktop/child_process.h"
#include "platform/desktop/x_authority.h"
#include "platform/desktop/x_connect.h"

namespace kavu::platform {

namespace {

constexpr auto kServerStartLimit = std::chrono::seconds(15);
constexpr auto kWmStartLimit = std::chrono::seconds(15);
// How often a display looks whether its window manager still runs, and the least time between
// two starts of it.
constexpr auto kWmWatchTick = std::chrono::milliseconds(250);
constexpr auto kWmRestartPause = std::chrono::seconds(1);
// The server and its window manager end within milliseconds of SIGTERM: one that has not after
// this answers nothing and is killed.
constexpr auto kStopGrace = std::chrono::seconds(1);
constexpr int kStartTries = 20;
// How long a probe window may wait for the window manager to take it: the first, and at most.
constexpr std::chrono::milliseconds kFirstProbePatience{40};
constexpr std::chrono::milliseconds kProbePatience{300};
// Display numbers we take from: above the ones people and fixed set-ups use by hand.
constexpr int kFirstNumber = 100;
constexpr int kNumberRange = 900;

std::string TempDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

std::filesystem::path LockFile(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }
std::filesystem::path SocketFile(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The display numbers whose abstract socket someone listens on: an X client tries that socket
// first, so such a number is never ours, whoever holds it.
std::set<int> AbstractlyHeldNumbers() {
  std::set<int> held;
  std::ifstream in("/proc/net/unix");
  std::string line;
  constexpr std::string_view kPrefix = "@/tmp/.X11-unix/X";
  while (std::getline(in, line)) {
    const size_t at = line.find(kPrefix);
    if (at == std::string::npos) continue;
    const std::string digits = line.substr(at + kPrefix.size());
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), ::isdigit) &&
        digits.size() <= 6)
      held.insert(std::atoi(digits.c_str()));
  }
  return held;
}

// A lock file is an X server's when the process it names runs as the file's owner and is an X
// server: anyone may leave a file of that name, naming any process.
bool LockIsAnXServers(int number) {
  struct stat lock {};
  if (lstat(LockFile(number).c_str(), &lock) != 0) return false;
  if (!S_ISREG(lock.st_mode)) return false;
  const std::string text = ReadFile(LockFile(number));
  const long pid = std::strtol(text.c_str(), nullptr, 10);
  if (pid <= 0) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat process {};
  if (stat(proc.c_str(), &process) != 0 || process.st_uid != lock.st_uid) return false;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink(proc + "/exe", ec);
  // What cannot be read is taken for an X server: the number is left to it.
  if (ec) return true;
  const std::string name = exe.filename().string();
  return !name.empty() && name[0] == 'X';
}

// Whether display `number` can be ours: no one listens on its abstract socket, and its lock, if
// any, is an X server's or can be cleared. A lock file or socket that no X server of its owner
// stands behind is removed, so that it takes no number away.
bool ClaimNumber(int number, const std::set<int>& held) {
  if (held.count(number) != 0) return false;
  std::error_code ec;
  const bool locked =
      std::filesystem::exists(std::filesystem::symlink_status(LockFile(number), ec));
  if (locked) {
    if (LockIsAnXServers(number)) return false;
    if (unlink(LockFile(number).c_str()) != 0 && errno != ENOENT) return false;
    DebugLog("desktop", "display :" + std::to_string(number) + ": a lock of no X server removed");
  }
  // A socket file with no lock of an X server and no abstract twin is no server's.
  if (std::filesystem::exists(std::filesystem::symlink_status(SocketFile(number), ec))) {
    if (unlink(SocketFile(number).c_str()) != 0 && errno != ENOENT) return false;
  }
  return true;
}

std::string Tail(const std::string& text, size_t lines) {
  size_t pos = text.size();
  while (lines-- > 0 && pos > 0) {
    size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string::npos) return text;
    pos = nl;
  }
  return text.substr(pos == 0 ? 0 : pos + 1);
}

// The server lost the race for its number to another one.
bool LostTheNumber(const std::string& log) {
  return log.find("already active") != std::string::npos ||
         log.find("server lock") != std::string::npos ||
         log.find("Cannot establish any listening sockets") != std::string::npos;
}

xcb_window_t ReadWindowProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom) {
  auto cookie = xcb_get_property(c, 0, w, atom, XCB_ATOM_WINDOW, 0, 1);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr);
  xcb_window_t value = XCB_WINDOW_NONE;
  if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
    value = *static_cast<xcb_window_t*>(xcb_get_property_value(reply));
  }
  free(reply);
  return value;
}

xcb_atom_t Intern(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
  xcb_atom_t atom = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  free(reply);
  return atom;
}

// A window manager has come up when it names its check window on the root (the check window
// naming itself too) and a window mapped now is managed within `patience`: openbox loses the
// windows mapped while it is still starting, after its marks are set. A probe lost so is given
// up soon; each one after it waits longer (a busy machine's manager is slow to take one).
bool ManagesAWindow(xcb_connection_t* c, xcb_window_t root,
                    std::chrono::steady_clock::time_point end,
                    std::chrono::milliseconds* patience) {
  xcb_atom_t check_atom = Intern(c, "_NET_SUPPORTING_WM_CHECK");
  xcb_atom_t wm_state = Intern(c, "WM_STATE");
  xcb_window_t check = ReadWindowProperty(c, root, check_atom);
  if (check == XCB_WINDOW_NONE || ReadWindowProperty(c, check, check_atom) != check) return false;
  xcb_window_t probe = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_map_window(c, probe);
  xcb_flush(c);
  bool managed = false;
  auto probe_end = std::min(end, std::chrono::steady_clock::now() + *patience);
  *patience = std::min(*patience * 2, kProbePatience);
  while (!managed && std::chrono::steady_clock::now() < probe_end) {
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, probe, wm_state, wm_state, 0, 1), nullptr);
    managed = r != nullptr && xcb_get_property_value_length(r) >= 4;
    free(r);
    if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  xcb_destroy_window(c, probe);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return managed;
}

struct ServerStart {
  pid_t pid = -1;
  bool retry = false;  // another server took the number first
};

// The pid in a server's lock file, or -1.
pid_t LockOwner(int number) {
  std::string text = ReadFile(LockFile(number));
  return text.empty() ? -1 : static_cast<pid_t>(std::atoi(text.c_str()));
}

bool Answers(const std::string& name, const std::filesystem::path& authority) {
  std::string error;
  xcb_connection_t* c = ConnectDesktop(name, &error, authority);
  if (c == nullptr) return false;
  xcb_disconnect(c);
  return true;
}

// `authority` (when not empty) gets a new cookie for the number, which the server takes.
ServerStart StartServer(const std::filesystem::path& xvfb, int number,
                        const DisplayOptions& options, const std::filesystem::path& log,
                        const std::filesystem::path& authority, std::string* error) {
  ChildLaunch launch;
  std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                       std::to_string(options.depth);
  std::string name = ":" + std::to_string(number);
  launch.argv = {xvfb.string(), name, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  if (!options.gl) launch.argv.insert(launch.argv.end(), {"-extension", "GLX"});
  ServerStart start;
  if (!authority.empty()) {
    // The cookie of an earlier try was for another number.
    std::error_code ec;
    std::filesystem::remove(authority, ec);
    if (!NewXAuthorityFile(authority, number, error)) return start;
    launch.argv.insert(launch.argv.end(), {"-auth", authority.string()});
  }
  launch.env = EnvironmentWith({});
  launch.output = log;
  launch.parent_death_signal = SIGKILL;
  std::error_code ec;
  std::filesystem::remove(log, ec);  // what an earlier try said is not this one's reason
  start.pid = SpawnChild(launch, error);
  if (start.pid < 0) return start;
  // The server takes its number with a lock file that names it, then listens. A server that
  // answers while the lock names ours is ours; one that lost the number ends by itself.
  auto end = std::chrono::steady_clock::now() + kServerStartLimit;
  bool running = true;
  while (std::chrono::steady_clock::now() < end && (running = ChildRunning(start.pid))) {
    if (LockOwner(number) == start.pid && Answers(name, authority)) return start;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (running) StopChild(start.pid);
  std::string text = ReadFile(log);
  start.pid = -1;
  start.retry = !running && LostTheNumber(text);
  *error =
      "Xvfb " + name + (running ? " did not answer in time: " : " did not start: ") + Tail(text, 4);
  return start;
}

}  // namespace

std::unique_ptr<XDisplay> XDisplay::Start(const DisplayOptions& options, std::string* error) {
  if (options.width < 1 || options.height < 1 || options.width > 8192 || options.height > 8192) {
    *error = "display size out of range (1 to 8192)";
    return nullptr;
  }
  constexpr std::array kDepths = {8, 15, 16, 24, 30};
  if (std::find(kDepths.begin(), kDepths.end(), options.depth) == kDepths.end()) {
    *error = "display depth " + std::to_string(options.depth) + " not supported";
    return nullptr;
  }
  std::filesystem::path xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) {
    *error = "Xvfb not found";
    return nullptr;
  }
  std::filesystem::path openbox;
  if (options.window_manager) {
    openbox = FindProgram("openbox");
    if (openbox.empty()) {
      *error = "openbox not found";
      return nullptr;
    }
  }
  std::string templ = TempDirectory() + "/kavu-display-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    *error = std::string("cannot make a folder for the display: ") + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<XDisplay> display(new XDisplay());
  display->options_ = options;
  display->state_dir_ = templ;
  if (options.authorization) display->authority_ = display->state_dir_ / "Xauthority";

  // Several hosts' worth of sessions and tests pick numbers at once: each starts from its own
  // place in the range, and a server that loses a number to another moves on to the next.
  static std::atomic<int> starts{0};
  int offset = static_cast<int>((getpid() * 37 + time(nullptr) + 11 * starts++) % kNumberRange);
  int tried = 0;
  const std::set<int> held = AbstractlyHeldNumbers();
  for (int step = 0; step < kNumberRange && tried < kStartTries; ++step) {
    int number = kFirstNumber + (offset + step) % kNumberRange;
    if (!ClaimNumber(number, held)) continue;
    ++tried;
    ServerStart start = StartServer(xvfb, number, options, display->state_dir_ / "xvfb.log",
                                    display->authority_, error);
    if (start.pid > 0) {
      display->server_pid_ = start.pid;
      display->number_ = number;
      display->name_ = ":" + std::to_string(number);
      break;
    }
    if (!start.retry) return nullptr;
  }
  if (display->server_pid_ < 0) {
    if (error->empty()) *error = "no free display number";
    return nullptr;
  }
  error->clear();
  DebugMark("logon", "Xvfb " + display->name_ + " answers");
  if (!options.window_manager) return display;

  std::filesystem::path home = display->state_dir_;
  ChildLaunch wm;
  wm.argv = {openbox.string(), "--sm-disable"};
  std::vector<std::string> wm_env = {"DISPLAY=" + display->name_, "HOME=" + home.string(),
                                     "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                     "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                     "XDG_DATA_HOME=" + (home / ".local/share").string()};
  if (!display->authority_.empty()) wm_env.push_back("XAUTHORITY=" + display->authority_.string());
  wm.env = EnvironmentWith(wm_env);
  wm.output = display->state_dir_ / "openbox.log";
  wm.parent_death_signal = SIGKILL;
  display->wm_pid_ = SpawnChild(wm, error);
  if (display->wm_pid_ < 0) return nullptr;
  display->wm_launch_ = wm;

  xcb_connection_t* c = ConnectDesktop(display->name_, error, display->authority_);
  if (c == nullptr) return nullptr;
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto end = std::chrono::steady_clock::now() + kWmStartLimit;
  bool up = false;
  std::chrono::milliseconds patience = kFirstProbePatience;
  while (!up && std::chrono::steady_clock::now() < end && ChildRunning(display->wm_pid_)) {
    up = ManagesAWindow(c, root, end, &patience);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  xcb_disconnect(c);
  if (!up) {
    *error = "openbox did not start on " + display->name_ + ": " +
             Tail(ReadFile(display->state_dir_ / "openbox.log"), 4);
    return nullptr;
  }
  XDisplay* d = display.get();
  display->watcher_ = std::thread([d] { d->WatchWindowManager(); });
  return display;
}

void XDisplay::WatchWindowManager() {
  std::unique_lock<std::mutex> lock(watch_mutex_);
  auto last_start = std::chrono::steady_clock::now();
  while (!stopping_) {
    watch_changed_.wait_for(lock, kWmWatchTick);
    if (stopping_ || ChildRunning(wm_pid_) || !ChildRunning(server_pid_)) continue;
    // A window manager that dies at once is not started again faster than this.
    auto now = std::chrono::steady_clock::now();
    if (now - last_start < kWmRestartPause) continue;
    last_start = now;
    std::string error;
    wm_pid_ = SpawnChild(wm_launch_, &error);
  }
}

XDisplay::~XDisplay() { Stop(); }

void XDisplay::RemoveLeftovers(int number, pid_t server) {
  if (server <= 0 || LockOwner(number) != server) return;
  const std::string stat = ReadFile("/proc/" + std::to_string(server) + "/stat");
  const size_t close = stat.rfind(')');
  if (close != std::string::npos && stat.compare(close, 4, ") Z ") != 0) return;
  std::error_code ec;
  std::filesystem::remove(LockFile(number), ec);
  std::filesystem::remove(SocketFile(number), ec);
}

void XDisplay::Stop() {
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    stopping_ = true;
    watch_changed_.notify_all();
  }
  if (watcher_.joinable()) watcher_.join();
  // Both at once: a stop waits out one grace, not one each.
  std::vector<pid_t> children;
  for (pid_t pid : {wm_pid_.load(), server_pid_}) {
    if (pid > 0) children.push_back(pid);
  }
  StopChildren(children, kStopGrace);
  wm_pid_ = -1;
  if (server_pid_ > 0) {
    // A server that had to be killed leaves its lock and socket behind; they are ours to clear.
    if (LockOwner(number_) == server_pid_) {
      std::error_code ec;
      std::filesystem::remove(LockFile(number_), ec);
      std::filesystem::remove(SocketFile(number_), ec);
    }
  }
  server_pid_ = -1;
  if (!state_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(state_dir_, ec);
    state_dir_.clear();
    authority_.clear();
  }
}

}  // namespace kavu::platform
