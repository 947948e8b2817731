#pragma once

class QWidget;

// The character height of a font of the given points on a window's display: points at the
// display's dots per inch, truncated, as a negative (character) height.
int PointsToFontHeight(const QWidget* window, int points);
int PointsToFontHeight(int points, int dpiX, int dpiY);
