#include "platform/desktop/x_desktop.h"

#include <poll.h>
#include <xcb/xcb_icccm.h>
#include <xcb/xcb_image.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/desktop/ico_file.h"
#include "platform/desktop/x_connect.h"

namespace kavu::platform {

namespace {

constexpr uint32_t kWithdrawn = 0;
constexpr uint32_t kNormal = 1;
constexpr uint32_t kIconic = 3;
constexpr uint32_t kNoState = 0xFFFFFFFF;  // no WM_STATE property
constexpr int kIconSize = 32;
// A frame holds the client a level or two down (the window manager's own windows between).
constexpr int kFrameDepth = 3;

// What this connection hears of on the root and on each window it reads.
constexpr uint32_t kRootEvents = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY |
                                 XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_FOCUS_CHANGE;
constexpr uint32_t kWindowEvents =
    XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_FOCUS_CHANGE;
// A change after a quiet spell is told at once. Changes close on each other's heels (a window
// manager framing, placing and marking a window, a window dragged) are told at most this often:
// what comes meanwhile joins the next telling.
constexpr auto kChangeSpacing = std::chrono::milliseconds(20);

struct FreeReply {
  void operator()(void* p) const { free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

xcb_atom_t Intern(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

xcb_get_property_cookie_t AskProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom,
                                      uint32_t longs = 1024) {
  return xcb_get_property(c, 0, w, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, longs);
}

Reply<xcb_get_property_reply_t> Property(xcb_connection_t* c, xcb_get_property_cookie_t k) {
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, k, nullptr));
  if (r && r->type == XCB_ATOM_NONE) r.reset();
  return r;
}

std::vector<uint32_t> Longs(const xcb_get_property_reply_t* r) {
  if (r == nullptr || r->format != 32) return {};
  const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
  int n = xcb_get_property_value_length(r) / 4;
  return std::vector<uint32_t>(v, v + n);
}

std::string Bytes(const xcb_get_property_reply_t* r) {
  if (r == nullptr || r->format != 8) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(r)),
                     static_cast<size_t>(xcb_get_property_value_length(r)));
}

// WM_NAME of type STRING is Latin-1; our text is UTF-8.
std::string Latin1ToUtf8(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
      out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
  }
  return out;
}

// Picks the picture nearest the size we send from a _NET_WM_ICON list (width, height, pixels,
// repeated): an exact match, else the smallest larger one, else the largest.
IconImage PickIcon(const std::vector<uint32_t>& data) {
  IconImage best;
  auto better = [](const IconImage& have, int w, int h) {
    if (have.width == 0) return true;
    if (have.width == kIconSize && have.height == kIconSize) return false;
    if (w == kIconSize && h == kIconSize) return true;
    bool have_big = have.width >= kIconSize && have.height >= kIconSize;
    bool big = w >= kIconSize && h >= kIconSize;
    if (big != have_big) return big;
    return big ? w * h < have.width * have.height : w * h > have.width * have.height;
  };
  size_t i = 0;
  while (i + 2 <= data.size()) {
    uint32_t w = data[i], h = data[i + 1];
    if (w == 0 || h == 0 || w > 1024 || h > 1024 || data.size() - i - 2 < size_t{w} * h) break;
    if (better(best, static_cast<int>(w), static_cast<int>(h))) {
      best.width = static_cast<int>(w);
      best.height = static_cast<int>(h);
      best.argb.assign(data.begin() + static_cast<long>(i) + 2,
                       data.begin() + static_cast<long>(i + 2 + size_t{w} * h));
    }
    i += 2 + size_t{w} * h;
  }
  return best;
}

}  // namespace

std::unique_ptr<XDesktop> XDesktop::Open(const std::string& display, std::string* error,
                                         const std::filesystem::path& authority) {
  std::unique_ptr<XDesktop> d(new XDesktop());
  d->c_ = ConnectDesktop(display, error, authority);
  if (d->c_ == nullptr) return nullptr;
  d->root_ = xcb_setup_roots_iterator(xcb_get_setup(d->c_)).data->root;
  d->ewmh_ready_ =
      xcb_ewmh_init_atoms_replies(&d->ewmh_, xcb_ewmh_init_atoms(d->c_, &d->ewmh_), nullptr) != 0;
  d->wm_state_ = Intern(d->c_, "WM_STATE");
  d->wm_change_state_ = Intern(d->c_, "WM_CHANGE_STATE");
  if (!d->ewmh_ready_ || d->wm_state_ == XCB_ATOM_NONE) {
    *error = "cannot read the window properties of the desktop " + display;
    return nullptr;
  }
  return d;
}

XDesktop::~XDesktop() {
  // The ewmh helper owns no connection of its own; the wipe frees its screen list.
  if (ewmh_ready_) xcb_ewmh_connection_wipe(&ewmh_);
  if (c_ != nullptr) xcb_disconnect(c_);
}

uint32_t XDesktop::WmState(xcb_window_t window) {
  auto r = Property(c_, AskProperty(c_, window, wm_state_, 2));
  std::vector<uint32_t> v = Longs(r.get());
  return v.empty() ? kNoState : v[0];
}

bool XDesktop::Viewable(xcb_window_t window) {
  Reply<xcb_get_window_attributes_reply_t> a(
      xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr));
  return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
}

std::vector<xcb_window_t> XDesktop::FindClients(const std::vector<xcb_window_t>& tops) {
  // Breadth first below each frame, for the window the window manager marked with WM_STATE;
  // the questions of a level go out for all the frames together, so that a scan waits for the
  // server once per level, not once per window and level.
  std::vector<xcb_window_t> clients(tops.size(), XCB_WINDOW_NONE);
  std::vector<std::vector<xcb_window_t>> levels(tops.size());
  for (size_t t = 0; t < tops.size(); ++t) levels[t] = {tops[t]};
  for (int depth = 0; depth <= kFrameDepth; ++depth) {
    std::vector<std::vector<xcb_get_property_cookie_t>> asks(tops.size());
    std::vector<std::vector<xcb_query_tree_cookie_t>> trees(tops.size());
    for (size_t t = 0; t < tops.size(); ++t) {
      for (xcb_window_t w : levels[t]) asks[t].push_back(AskProperty(c_, w, wm_state_, 2));
      // Asked with the marks: the next level is known without a further wait.
      if (depth < kFrameDepth)
        for (xcb_window_t w : levels[t]) trees[t].push_back(xcb_query_tree(c_, w));
    }
    bool more = false;
    for (size_t t = 0; t < tops.size(); ++t) {
      for (size_t i = 0; i < asks[t].size(); ++i) {
        if (clients[t] == XCB_WINDOW_NONE && Property(c_, asks[t][i]))
          clients[t] = levels[t][i];
        else if (clients[t] != XCB_WINDOW_NONE)
          xcb_discard_reply(c_, asks[t][i].sequence);
      }
      std::vector<xcb_window_t> next;
      for (xcb_query_tree_cookie_t k : trees[t]) {
        if (clients[t] != XCB_WINDOW_NONE) {
          xcb_discard_reply(c_, k.sequence);
          continue;
        }
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, k, nullptr));
        if (!tree) continue;
        xcb_window_t* kids = xcb_query_tree_children(tree.get());
        next.insert(next.end(), kids, kids + xcb_query_tree_children_length(tree.get()));
      }
      levels[t] = clients[t] == XCB_WINDOW_NONE ? std::move(next) : std::vector<xcb_window_t>{};
      more = more || !levels[t].empty();
    }
    if (!more) break;
  }
  return clients;
}

xcb_window_t XDesktop::FindClient(xcb_window_t top) { return FindClients({top}).front(); }

xcb_window_t XDesktop::TopOf(xcb_window_t window) {
  xcb_window_t w = window;
  for (int guard = 0; guard < 16 && w != XCB_WINDOW_NONE; ++guard) {
    Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
    if (!t) return XCB_WINDOW_NONE;
    if (t->parent == root_ || t->parent == XCB_WINDOW_NONE) return t->parent == root_ ? w : 0;
    w = t->parent;
  }
  return XCB_WINDOW_NONE;
}

XDesktop::FactsQuestions XDesktop::AskFacts(xcb_window_t frame, xcb_window_t client) {
  FactsQuestions q;
  q.client = client;
  q.attrs = xcb_get_window_attributes(c_, frame);
  q.geom = xcb_get_geometry(c_, frame);
  q.state = AskProperty(c_, client, wm_state_, 2);
  q.net_name = AskProperty(c_, client, ewmh_._NET_WM_NAME);
  q.name = AskProperty(c_, client, XCB_ATOM_WM_NAME);
  q.transient = AskProperty(c_, client, XCB_ATOM_WM_TRANSIENT_FOR, 1);
  q.type = AskProperty(c_, client, ewmh_._NET_WM_WINDOW_TYPE, 32);
  q.net_state = AskProperty(c_, client, ewmh_._NET_WM_STATE, 32);
  return q;
}

std::optional<WindowFacts> XDesktop::Read(xcb_window_t frame, xcb_window_t client) {
  return TakeFacts(AskFacts(frame, client));
}

std::optional<WindowFacts> XDesktop::TakeFacts(const FactsQuestions& q) {
  const xcb_window_t client = q.client;
  Reply<xcb_get_window_attributes_reply_t> attrs(
      xcb_get_window_attributes_reply(c_, q.attrs, nullptr));
  Reply<xcb_get_geometry_reply_t> geom(xcb_get_geometry_reply(c_, q.geom, nullptr));
  auto state = Property(c_, q.state);
  auto net_name = Property(c_, q.net_name);
  auto name = Property(c_, q.name);
  auto transient = Property(c_, q.transient);
  auto type = Property(c_, q.type);
  auto net_state = Property(c_, q.net_state);
  if (!attrs || !geom) return std::nullopt;

  WindowFacts f;
  f.id = client;
  int32_t border = geom->border_width;
  f.rect.left = geom->x;
  f.rect.top = geom->y;
  f.rect.right = geom->x + geom->width + 2 * border;
  f.rect.bottom = geom->y + geom->height + 2 * border;

  if (net_name && net_name->format == 8 && xcb_get_property_value_length(net_name.get()) > 0) {
    f.title = Bytes(net_name.get());
  } else if (name) {
    f.title = name->type == XCB_ATOM_STRING ? Latin1ToUtf8(Bytes(name.get())) : Bytes(name.get());
  }

  std::vector<uint32_t> st = Longs(state.get());
  uint32_t wm_state = st.empty() ? kNoState : st[0];
  std::vector<uint32_t> net = Longs(net_state.get());
  auto has_state = [&](xcb_atom_t a) { return std::find(net.begin(), net.end(), a) != net.end(); };
  bool viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
  f.minimised = wm_state == kIconic ||
                (wm_state != kWithdrawn && has_state(ewmh_._NET_WM_STATE_HIDDEN) && !viewable);
  f.visible =
      wm_state == kNoState ? viewable : (wm_state == kIconic || (wm_state == kNormal && viewable));

  std::vector<uint32_t> owner = Longs(transient.get());
  if (!owner.empty() && owner[0] != root_) f.owner = owner[0];

  // A window kept off the task list: the window types that stand for palettes, menus and
  // notes, and every window that bypasses the window manager (menus and tooltips do).
  f.tool_window = attrs->override_redirect != 0 || has_state(ewmh_._NET_WM_STATE_SKIP_TASKBAR);
  for (xcb_atom_t t : Longs(type.get())) {
    if (t == ewmh_._NET_WM_WINDOW_TYPE_NORMAL || t == ewmh_._NET_WM_WINDOW_TYPE_DIALOG ||
        t == ewmh_._NET_WM_WINDOW_TYPE_SPLASH) {
      break;
    }
    if (t == ewmh_._NET_WM_WINDOW_TYPE_UTILITY || t == ewmh_._NET_WM_WINDOW_TYPE_TOOLBAR ||
        t == ewmh_._NET_WM_WINDOW_TYPE_MENU || t == ewmh_._NET_WM_WINDOW_TYPE_DROPDOWN_MENU ||
        t == ewmh_._NET_WM_WINDOW_TYPE_POPUP_MENU || t == ewmh_._NET_WM_WINDOW_TYPE_TOOLTIP ||
        t == ewmh_._NET_WM_WINDOW_TYPE_NOTIFICATION || t == ewmh_._NET_WM_WINDOW_TYPE_COMBO ||
        t == ewmh_._NET_WM_WINDOW_TYPE_DND) {
      f.tool_window = true;
      break;
    }
  }
  return f;
}

bool XDesktop::MadeBy(xcb_window_t window, xcb_window_t other) const {
  // The server hands each client a range of ids of its own: the bits outside the mask.
  const uint32_t owner_bits = ~xcb_get_setup(c_)->resource_id_mask;
  return other != XCB_WINDOW_NONE && (window & owner_bits) == (other & owner_bits);
}

xcb_window_t XDesktop::MarkedCheckWindow(xcb_get_property_cookie_t root_check) {
  xcb_window_t check = XCB_WINDOW_NONE;
  if (xcb_ewmh_get_supporting_wm_check_reply(&ewmh_, root_check, &check, nullptr) == 0) {
    return XCB_WINDOW_NONE;
  }
  return check;
}

xcb_window_t XDesktop::LiveCheckWindow(xcb_window_t marked,
                                       xcb_get_property_cookie_t marked_check) {
  xcb_window_t self = XCB_WINDOW_NONE;
  if (xcb_ewmh_get_supporting_wm_check_reply(&ewmh_, marked_check, &self, nullptr) == 0) {
    return XCB_WINDOW_NONE;
  }
  if (marked == XCB_WINDOW_NONE || self != marked) return XCB_WINDOW_NONE;
  return marked;
}

xcb_window_t XDesktop::LiveCheckWindow() {
  const xcb_window_t marked = MarkedCheckWindow(xcb_ewmh_get_supporting_wm_check(&ewmh_, root_));
  if (marked == XCB_WINDOW_NONE) return XCB_WINDOW_NONE;
  return LiveCheckWindow(marked, xcb_ewmh_get_supporting_wm_check(&ewmh_, marked));
}

std::vector<WindowFacts> XDesktop::TopLevelWindows() {
  std::vector<WindowFacts> out;
  // Every step asks about all the windows before it reads the first answer.
  const xcb_query_tree_cookie_t tree = xcb_query_tree(c_, root_);
  const xcb_get_property_cookie_t check_k = xcb_ewmh_get_supporting_wm_check(&ewmh_, root_);
  Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c_, tree, nullptr));
  // The window manager's check window is shown (off the screen) but is no window of the desktop.
  const xcb_window_t marked = MarkedCheckWindow(check_k);
  // Whether it names itself is read after the clients: no further wait.
  std::optional<xcb_get_property_cookie_t> self_k;
  if (marked != XCB_WINDOW_NONE) self_k = xcb_ewmh_get_supporting_wm_check(&ewmh_, marked);
  if (!t) {
    if (self_k) xcb_discard_reply(c_, self_k->sequence);
    return out;
  }
  xcb_window_t* kids = xcb_query_tree_children(t.get());
  int n = xcb_query_tree_children_length(t.get());
  // The tree lists the bottom of the stack first.
  std::vector<xcb_window_t> tops;
  for (int i = n - 1; i >= 0; --i) {
    if (kids[i] == marked) continue;
    Watch(kids[i]);
    tops.push_back(kids[i]);
  }
  std::vector<xcb_window_t> clients = FindClients(tops);
  const xcb_window_t check =
      self_k ? LiveCheckWindow(marked, *self_k) : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
  std::vector<FactsQuestions> asks;
  for (size_t i = 0; i < tops.size(); ++i) {
    if (clients[i] == XCB_WINDOW_NONE) {
      // The window manager's own top-level holding no client: a frame whose client has gone
      // or is not yet in, or one of its menus. A plain top-level is its own client.
      if (MadeBy(tops[i], check)) continue;
      clients[i] = tops[i];
    }
    Watch(clients[i]);
    asks.push_back(AskFacts(tops[i], clients[i]));
  }
  for (const FactsQuestions& q : asks) {
    if (auto f = TakeFacts(q)) out.push_back(std::move(*f));
  }
  return out;
}

std::optional<WindowFacts> XDesktop::Facts(WindowId window) {
  xcb_window_t top = TopOf(window);
  if (top == XCB_WINDOW_NONE) return std::nullopt;
  xcb_window_t client = FindClient(top);
  if (client == XCB_WINDOW_NONE) {
    if (MadeBy(top, LiveCheckWindow())) return std::nullopt;
    client = top;
  }
  // A window below a frame that is not the frame's client is no top-level window.
  if (client != window) return std::nullopt;
  return Read(top, client);
}

bool XDesktop::IsWindow(WindowId window) { return Facts(window).has_value(); }

std::string XDesktop::ClassIcon(WindowId window) {
  auto icon = Property(c_, AskProperty(c_, window, ewmh_._NET_WM_ICON, 1 << 20));
  IconImage picked = PickIcon(Longs(icon.get()));
  if (picked.width == 0) {
    // Older programs give a pixmap (and a mask) in their hints instead.
    xcb_icccm_wm_hints_t hints;
    if (xcb_icccm_get_wm_hints_reply(c_, xcb_icccm_get_wm_hints(c_, window), &hints, nullptr) ==
            0 ||
        (hints.flags & XCB_ICCCM_WM_HINT_ICON_PIXMAP) == 0 || hints.icon_pixmap == XCB_NONE) {
      return {};
    }
    picked =
        ReadPixmap(hints.icon_pixmap,
                   (hints.flags & XCB_ICCCM_WM_HINT_ICON_MASK) != 0 ? hints.icon_mask : XCB_NONE);
    if (picked.width == 0) return {};
  }
  return EncodeIco(ScaleIcon(picked, kIconSize));
}

IconImage XDesktop::ReadPixmap(xcb_pixmap_t pixmap, xcb_pixmap_t mask) {
  IconImage out;
  Reply<xcb_get_geometry_reply_t> g(
      xcb_get_geometry_reply(c_, xcb_get_geometry(c_, pixmap), nullptr));
  if (!g || g->width == 0 || g->height == 0 || g->width > 1024 || g->height > 1024) return out;
  auto grab = [&](xcb_pixmap_t p, uint8_t depth) {
    return xcb_image_get(c_, p, 0, 0, g->width, g->height, depth == 1 ? 1 : ~0u,
                         depth == 1 ? XCB_IMAGE_FORMAT_XY_PIXMAP : XCB_IMAGE_FORMAT_Z_PIXMAP);
  };
  xcb_image_t* image = grab(pixmap, g->depth);
  if (image == nullptr) return out;
  xcb_image_t* bits = mask != XCB_NONE ? grab(mask, 1) : nullptr;
  out.width = g->width;
  out.height = g->height;
  out.argb.resize(static_cast<size_t>(g->width) * g->height);
  for (int y = 0; y < g->height; ++y) {
    for (int x = 0; x < g->width; ++x) {
      uint32_t v = xcb_image_get_pixel(image, x, y);
      // A bitmap icon is drawn black on white, as window managers show it.
      uint32_t rgb = g->depth == 1 ? (v != 0 ? 0x000000 : 0xFFFFFF) : (v & 0xFFFFFF);
      bool opaque = bits == nullptr || xcb_image_get_pixel(bits, x, y) != 0;
      out.argb[static_cast<size_t>(y) * g->width + x] = rgb | (opaque ? 0xFF000000u : 0u);
    }
  }
  if (bits != nullptr) xcb_image_destroy(bits);
  xcb_image_destroy(image);
  return out;
}

bool XDesktop::WindowManagerRuns() { return LiveCheckWindow() != XCB_WINDOW_NONE; }

WindowId XDesktop::ForegroundWindow() {
  if (WindowManagerRuns()) {
    xcb_window_t active = XCB_WINDOW_NONE;
    if (xcb_ewmh_get_active_window_reply(&ewmh_, xcb_ewmh_get_active_window(&ewmh_, 0), &active,
                                         nullptr) == 0 ||
        active == XCB_WINDOW_NONE) {
      return 0;
    }
    return IsWindow(active) ? active : 0;
  }
  Reply<xcb_get_input_focus_reply_t> focus(
      xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  if (!focus || focus->focus == XCB_WINDOW_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
      focus->focus == root_) {
    return 0;
  }
  xcb_window_t top = TopOf(focus->focus);
  if (top == XCB_WINDOW_NONE) return 0;
  xcb_window_t client = FindClient(top);
  return client != XCB_WINDOW_NONE ? client : top;
}

void XDesktop::WatchChanges() {
  if (watching_) return;
  watching_ = true;
  xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &kRootEvents);
  xcb_flush(c_);
}

void XDesktop::Watch(xcb_window_t window) {
  // Asked before the window is read: a change after the read is told.
  if (!watching_ || !watched_.insert(window).second) return;
  xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &kWindowEvents);
}

bool XDesktop::IsChange(const xcb_generic_event_t* event) {
  // One another client sent tells of nothing the server changed (a window manager's
  // ConfigureNotify to its client after moving the frame).
  if ((event->response_type & 0x80) != 0) return false;
  switch (event->response_type & 0x7F) {
    case XCB_DESTROY_NOTIFY:
      watched_.erase(reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window);
      return true;
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY:
    case XCB_CONFIGURE_NOTIFY:
    case XCB_REPARENT_NOTIFY:
    case XCB_GRAVITY_NOTIFY:
    case XCB_CIRCULATE_NOTIFY:
    case XCB_FOCUS_IN:
    case XCB_FOCUS_OUT:
      return true;
    case XCB_PROPERTY_NOTIFY: {
      const xcb_atom_t atom = reinterpret_cast<const xcb_property_notify_event_t*>(event)->atom;
      return atom == XCB_ATOM_WM_NAME || atom == ewmh_._NET_WM_NAME || atom == wm_state_ ||
             atom == ewmh_._NET_WM_STATE || atom == ewmh_._NET_ACTIVE_WINDOW ||
             atom == ewmh_._NET_SUPPORTING_WM_CHECK;
    }
    default:
      // Errors (a window gone before it was watched) and windows made but not yet shown.
      return false;
  }
}

bool XDesktop::TakeChanges() {
  bool changed = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
    if (IsChange(event)) {
      changed = true;
      ++changes_;
    }
    free(event);
  }
  return changed;
}

uint64_t XDesktop::changes() {
  if (xcb_connection_has_error(c_) != 0) ++changes_;
  return changes_;
}

uint32_t XDesktop::RequestsSent() { return xcb_no_operation(c_).sequence; }

bool XDesktop::WaitForChange(std::chrono::milliseconds limit) {
  using std::chrono::steady_clock;
  const steady_clock::time_point end = steady_clock::now() + limit;
  // Readable within `wait`; a connection that broke only waits.
  auto readable = [&](steady_clock::duration wait) {
    if (wait <= steady_clock::duration::zero()) return false;
    if (!watching_ || xcb_connection_has_error(c_) != 0) {
      std::this_thread::sleep_for(wait);
      return false;
    }
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 60000))) > 0;
  };
  bool changed = watching_ && TakeChanges();
  while (!changed) {
    if (!readable(end - steady_clock::now())) return false;
    changed = TakeChanges();
  }
  const steady_clock::time_point next = last_told_ + kChangeSpacing;
  while (readable(next - steady_clock::now())) TakeChanges();
  last_told_ = steady_clock::now();
  return true;
}

template <typename F>
bool XDesktop::WaitFor(F done) {
  auto end = std::chrono::steady_clock::now() + action_limit_;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end || xcb_connection_has_error(c_) != 0) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void XDesktop::SetWmState(xcb_window_t window, uint32_t state) {
  uint32_t value[2] = {state, XCB_WINDOW_NONE};
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, wm_state_, wm_state_, 32, 2, value);
}

bool XDesktop::Show(WindowId window) {
  if (!IsWindow(window)) return false;
  xcb_map_window(c_, window);
  xcb_flush(c_);
  return WaitFor([&] { return Viewable(window); });
}

bool XDesktop::Minimise(WindowId window) {
  if (!IsWindow(window)) return false;
  if (WindowManagerRuns()) {
    // The ICCCM request: the window manager iconifies and marks the window itself.
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = window;
    m.type = wm_change_state_;
    m.data.data32[0] = kIconic;
    xcb_send_event(c_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&m));
  } else {
    // Without a window manager we keep the state ourselves, as one would.
    SetWmState(window, kIconic);
    xcb_unmap_window(c_, window);
  }
  xcb_flush(c_);
  return WaitFor([&] { return WmState(window) == kIconic && !Viewable(window); });
}

bool XDesktop::Restore(WindowId window) {
  if (!IsWindow(window)) return false;
  if (WindowManagerRuns()) {
    xcb_ewmh_request_change_active_window(&ewmh_, 0, window, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                          XCB_CURRENT_TIME, XCB_WINDOW_NONE);
    xcb_map_window(c_, window);
  } else {
    SetWmState(window, kNormal);
    xcb_map_window(c_, window);
  }
  xcb_flush(c_);
  return WaitFor([&] {
    uint32_t s = WmState(window);
    return (s == kNormal || s == kNoState) && Viewable(window);
  });
}

bool XDesktop::BringToFront(WindowId window) {
  if (!IsWindow(window)) return false;
  xcb_window_t top = TopOf(window);
  if (WindowManagerRuns()) {
    xcb_ewmh_request_change_active_window(&ewmh_, 0, window, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                          XCB_CURRENT_TIME, XCB_WINDOW_NONE);
  } else {
    uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_, top, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  }
  xcb_flush(c_);
  // A window that takes no focus (input hint false) is only raised.
  xcb_icccm_wm_hints_t hints;
  bool takes_focus =
      xcb_icccm_get_wm_hints_reply(c_, xcb_icccm_get_wm_hints(c_, window), &hints, nullptr) == 0 ||
      (hints.flags & XCB_ICCCM_WM_HINT_INPUT) == 0 || hints.input != 0;
  return WaitFor([&] {
    if (takes_focus) return ForegroundWindow() == window;
    for (const WindowFacts& f : TopLevelWindows()) {
      if (f.visible && !f.minimised) return f.id == window;
    }
    return false;
  });
}

}  // namespace kavu::platform
