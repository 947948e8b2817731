#include "wizard/window/FontHeight.h"

#include <QWidget>

int PointsToFontHeight(int points, int dpiX, int dpiY) {
    // x goes with y through the device-to-logical conversion, which is the identity for a window.
    const int x = points * dpiX / 72;
    const int y = points * dpiY / 72;
    static_cast<void>(x);
    return -y;
}

int PointsToFontHeight(const QWidget* window, int points) {
    return PointsToFontHeight(points, window->logicalDpiX(), window->logicalDpiY());
}
