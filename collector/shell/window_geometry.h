#pragma once
// Window sizes are given outer (frame included); Qt sizes the client area.
// The frame of a fixed window on the desktops this runs on is taken as 3
// pixels on each side and a 23-pixel title bar, so that the controls stand
// where the window design puts them.

#include <QGuiApplication>
#include <QScreen>
#include <QSize>
#include <QWidget>

namespace collector {

inline constexpr int kFrameSide = 3;
inline constexpr int kTitleBar = 23;

inline QSize clientSizeFor(QSize outer) {
    return {outer.width() - 2 * kFrameSide, outer.height() - 2 * kFrameSide - kTitleBar};
}

// Places `window` at the centre of its screen's available area.
inline void centreOnScreen(QWidget* window) {
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect r(QPoint(0, 0), window->size());
    r.moveCenter(screen->availableGeometry().center());
    window->move(r.topLeft());
}

}  // namespace collector
