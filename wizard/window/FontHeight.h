#pragma once

class CFont;
class QWidget;

// The character height of a font of the given points on a window's display: points at the
// display's dots per inch, truncated, as a negative (character) height.
int PointsToFontHeight(const QWidget* window, int points);
int PointsToFontHeight(int points, int dpiX, int dpiY);

// Makes `font` anew as a font of the given points on the window's display, every other attribute
// zero.
void CreateFontOfPoints(CFont& font, const QWidget* window, int points);
