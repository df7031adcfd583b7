#pragma once

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/desktop/ico_file.h"

namespace kavu::platform {

// A top-level window of a desktop, in the place of a window handle: the X id of the program's
// own window (the client), never of the frame the window manager puts around it.
using WindowId = uint32_t;

// Screen coordinates; right and bottom lie just outside the window.
struct WindowRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const WindowRect&) const = default;
};

struct WindowFacts {
  WindowId id = 0;
  WindowRect rect;       // the frame's rectangle, decorations included
  std::string title;     // the window's name as bytes (UTF-8)
  bool visible = false;  // shown, minimised or not; false once withdrawn or never mapped
  bool minimised = false;
  WindowId owner = 0;        // the window it is transient for; 0 for none
  bool tool_window = false;  // kept off the task list: utility, toolbar, menu, tooltip and the like
};

// The windows of one X display: a session's desktop. One connection, for one thread at a time.
class XDesktop {
 public:
  // Connects to `display` (":N"); empty means the caller's own desktop (DISPLAY).
  // With `authority`, the display's cookie comes from that Xauthority file (see ConnectDesktop).
  static std::unique_ptr<XDesktop> Open(const std::string& display, std::string* error,
                                        const std::filesystem::path& authority = {});
  ~XDesktop();
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  // Every top-level window, hidden ones too, the top of the stacking order first.
  std::vector<WindowFacts> TopLevelWindows();
  std::optional<WindowFacts> Facts(WindowId window);
  bool IsWindow(WindowId window);
  // The window's icon as the bytes of a 32 x 32 .ico file; empty when it has none.
  std::string ClassIcon(WindowId window);
  // The window that has the focus; 0 for none.
  WindowId ForegroundWindow();
  // True when a window manager runs on the display now (not merely left its marks).
  bool WindowManagerRuns();

  // Each waits (bounded) until the change shows and says whether it did.
  bool Show(WindowId window);
  bool Minimise(WindowId window);
  bool Restore(WindowId window);
  bool BringToFront(WindowId window);

  // From now on X tells this connection of every change a window report depends on: windows
  // made, shown, hidden, moved, restacked or gone, their titles and states, the focus and the
  // active window. Each window read afterwards is watched from before its first read on.
  void WatchChanges();
  // Waits up to `limit` for X to tell of such a change; true when a change came. One after a
  // quiet spell returns at once; one close on the last one's heels waits out a short spacing
  // and takes what else comes meanwhile. Without WatchChanges it only waits.
  bool WaitForChange(std::chrono::milliseconds limit);
  // Takes what X has told so far without waiting; true when a change was among it.
  bool TakeChanges();
  // How many changes X has told of so far (those taken); a broken connection counts one more
  // at each call, for a listing of its windows would not find what the last one found.
  uint64_t changes();
  // The requests this connection has sent; each call sends one more.
  uint32_t RequestsSent();

  // How long an action waits for the window manager to carry it out.
  void set_action_limit(std::chrono::milliseconds limit) { action_limit_ = limit; }

 private:
  XDesktop() = default;

  // The questions Read asks of a frame and its client, asked; the answers taken.
  struct FactsQuestions {
    xcb_window_t client = XCB_WINDOW_NONE;
    xcb_get_window_attributes_cookie_t attrs{};
    xcb_get_geometry_cookie_t geom{};
    xcb_get_property_cookie_t state{}, net_name{}, name{}, transient{}, type{}, net_state{};
  };
  FactsQuestions AskFacts(xcb_window_t frame, xcb_window_t client);
  std::optional<WindowFacts> TakeFacts(const FactsQuestions& questions);
  std::optional<WindowFacts> Read(xcb_window_t frame, xcb_window_t client);
  IconImage ReadPixmap(xcb_pixmap_t pixmap, xcb_pixmap_t mask);
  xcb_window_t FindClient(xcb_window_t top);
  // FindClient of each of `tops`, asked of the server together.
  std::vector<xcb_window_t> FindClients(const std::vector<xcb_window_t>& tops);
  xcb_window_t TopOf(xcb_window_t window);
  // The check window the root's mark names; none without a mark.
  xcb_window_t MarkedCheckWindow(xcb_get_property_cookie_t root_check);
  // The check window of the window manager that runs now: the marked one when it names itself
  // too (the root's mark outlives a manager that has gone; its check window does not).
  xcb_window_t LiveCheckWindow(xcb_window_t marked, xcb_get_property_cookie_t marked_check);
  xcb_window_t LiveCheckWindow();
  // True when the same X client made both windows.
  bool MadeBy(xcb_window_t window, xcb_window_t other) const;
  uint32_t WmState(xcb_window_t window);
  bool Viewable(xcb_window_t window);
  void SetWmState(xcb_window_t window, uint32_t state);
  template <typename F>
  bool WaitFor(F done);
  void Watch(xcb_window_t window);
  bool IsChange(const xcb_generic_event_t* event);

  xcb_connection_t* c_ = nullptr;
  xcb_ewmh_connection_t ewmh_{};
  bool ewmh_ready_ = false;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_atom_t wm_state_ = XCB_ATOM_NONE;
  xcb_atom_t wm_change_state_ = XCB_ATOM_NONE;
  std::chrono::milliseconds action_limit_ = std::chrono::seconds(3);
  bool watching_ = false;
  uint64_t changes_ = 0;
  std::unordered_set<xcb_window_t> watched_;  // windows whose changes this connection hears of
  std::chrono::steady_clock::time_point last_told_{};  // when WaitForChange last told of one
};

}  // namespace kavu::platform
