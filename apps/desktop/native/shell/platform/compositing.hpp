#pragma once
// Whether the desktop blends windows with their background: only then does a transparent part of
// a window show what lies behind it; without a compositing manager it shows black.

class QWindow;

namespace tarvo::shell {

// True where a compositing manager runs (on X11: the `_NET_WM_CM_S<screen>` selection has an
// owner; other window systems always composite) and `window`'s surface has an alpha channel.
// Asked again each time, as a compositor may start or stop while the program runs.
bool window_can_be_see_through(QWindow* window);

}  // namespace tarvo::shell
