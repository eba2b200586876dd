#include "platform/compositing.hpp"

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

bool x11_compositor_runs(xcb_connection_t* connection) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(x11_screen_number());
  auto atom_cookie = xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.c_str());
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(connection, atom_cookie, nullptr), &std::free);
  // An atom nobody has made yet: no manager has ever claimed the selection.
  if (!atom || atom->atom == XCB_ATOM_NONE) return false;
  auto owner_cookie = xcb_get_selection_owner(connection, atom->atom);
  std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
      xcb_get_selection_owner_reply(connection, owner_cookie, nullptr), &std::free);
  return owner && owner->owner != XCB_WINDOW_NONE;
}

}  // namespace

bool window_can_be_see_through(QWindow* window) {
  if (!window || !window->format().hasAlpha()) return false;
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return true;
  return x11_compositor_runs(x11->connection());
}

}  // namespace tarvo::shell
