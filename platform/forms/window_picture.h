#pragma once

#include <QWidget>

namespace kavu::platform {

// Gives a top-level window, not yet shown, its own picture as its X background: the server fills
// it the moment it is mapped, before the program has had a turn to paint it (until then its
// inside would show black). Call after the window has its final size and content, before show().
// Does nothing off X11 or where the picture cannot be laid as the server holds it.
void PaintBeforeShowing(QWidget* window);

}  // namespace kavu::platform
