#pragma once
// What the desktop does for the program's windows. Both are asked again each time, as a
// compositing or window manager may start or stop while the program runs.

class QWindow;

namespace tarvo::shell {

// Whether transparent parts of `window` show what lies behind it: only where a compositing manager
// runs (on X11: the `_NET_WM_CM_S<screen>` selection has an owner; other window systems always
// composite) and the window's surface has an alpha channel. Elsewhere they show black.
bool window_can_be_see_through(QWindow* window);

// Whether a window manager draws title bars and borders (on X11: the root window names a
// `_NET_SUPPORTING_WM_CHECK` window that names itself; other window systems always frame).
bool window_manager_frames_windows();

}  // namespace tarvo::shell
