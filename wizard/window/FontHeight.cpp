#include "wizard/window/FontHeight.h"

#include <QWidget>

#include "platform/qt/Wnd.h"

// The horizontal resolution is taken as the platform call takes it; only the vertical one sets
// the height, the device-to-logical conversion being the identity for a window.
int PointsToFontHeight(int points, int /*dpiX*/, int dpiY) { return -(points * dpiY / 72); }

int PointsToFontHeight(const QWidget* window, int points) {
    return PointsToFontHeight(points, window->logicalDpiX(), window->logicalDpiY());
}

void CreateFontOfPoints(CFont& font, const QWidget* window, int points) {
    LOGFONT description;
    description.lfHeight = PointsToFontHeight(window, points);
    font.DeleteObject();
    font.CreateFontIndirect(&description);
}
