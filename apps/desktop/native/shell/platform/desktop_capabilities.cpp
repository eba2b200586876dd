#include "platform/desktop_capabilities.hpp"

#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace tarvo::shell {

namespace {

// The X11 screen of the display Qt uses, as DISPLAY names it (":0.1" is screen 1).
int x11_screen_number() {
  int screen = 0;
  char* host = nullptr;
  int display = 0;
  if (xcb_parse_display(std::getenv("DISPLAY"), &host, &display, &screen) == 0) return 0;
  std::free(host);
  return screen;
}

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// An atom that exists already; none where nobody has ever made it.
xcb_atom_t existing_atom(xcb_connection_t* connection, const std::string& name) {
  auto cookie = xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.c_str());
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

xcb_connection_t* x11_connection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

// The window a property of type WINDOW on `window` names, none without one.
xcb_window_t window_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
  auto cookie = xcb_get_property(connection, 0, window, property, XCB_ATOM_WINDOW, 0, 1);
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, nullptr), &std::free);
  if (!reply || xcb_get_property_value_length(reply.get()) < 4) return XCB_WINDOW_NONE;
  return *static_cast<xcb_window_t*>(xcb_get_property_value(reply.get()));
}

bool x11_compositor_runs(xcb_connection_t* connection) {
  const xcb_atom_t selection = existing_atom(connection, "_NET_WM_CM_S" + std::to_string(x11_screen_number()));
  if (selection == XCB_ATOM_NONE) return false;
  auto owner_cookie = xcb_get_selection_owner(connection, selection);
  Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(connection, owner_cookie, nullptr),
                                               &std::free);
  return owner && owner->owner != XCB_WINDOW_NONE;
}

bool x11_window_manager_runs(xcb_connection_t* connection) {
  const xcb_atom_t check = existing_atom(connection, "_NET_SUPPORTING_WM_CHECK");
  if (check == XCB_ATOM_NONE) return false;
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = x11_screen_number(); i > 0 && roots.rem > 1; --i) xcb_screen_next(&roots);
  // A manager that has gone leaves the root's property behind: its window must still name itself.
  const xcb_window_t wm = window_property(connection, roots.data->root, check);
  return wm != XCB_WINDOW_NONE && window_property(connection, wm, check) == wm;
}

}  // namespace

bool window_can_be_see_through(QWindow* window) {
  if (!window || !window->format().hasAlpha()) return false;
  auto* connection = x11_connection();
  return !connection || x11_compositor_runs(connection);
}

bool window_manager_frames_windows() {
  auto* connection = x11_connection();
  return !connection || x11_window_manager_runs(connection);
}

}  // namespace tarvo::shell
