#pragma once

#include <span>

// A dialog's layout as data: its size, font and controls in dialog units (a quarter of the
// font's average character width across, an eighth of its height down).

enum class ControlKind { Static, Picture, Edit, GroupBox };

// Control styles.
constexpr unsigned kCentered = 0x1;     // text centred on each line
constexpr unsigned kHidden = 0x2;       // not visible until shown
constexpr unsigned kPassword = 0x4;     // an edit box that shows no characters
constexpr unsigned kAutoHScroll = 0x8;  // an edit box that scrolls its text sideways
constexpr unsigned kSunken = 0x10;      // a sunken frame
constexpr unsigned kBorder = 0x20;      // a thin border
constexpr unsigned kTabStop = 0x40;     // reached with the tab key

struct ControlTemplate {
    int id;  // IDC_STATIC for none
    ControlKind kind;
    int x, y, cx, cy;
    // The text of a static text or group box; the resource path of a picture.
    const char* text;
    unsigned style = 0;
};

struct DialogTemplate {
    unsigned id;
    int cx, cy;
    const char* fontName;
    int fontPoints;
    const char* caption;
    std::span<const ControlTemplate> controls;
};

// A program's resources, where a sheet finds the templates of its pages.
struct ResourceModule {
    // Null for an id the program does not have.
    const DialogTemplate* (*loadDialogTemplate)(unsigned id);
};
