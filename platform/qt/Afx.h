#pragma once

// The small part of a Windows class library's vocabulary that the wizard's pages are written in,
// over Qt Widgets.

// A handler's answer to a wizard button: 0 on, -1 stay.
using LRESULT = long;

constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;

// The sheet style of a wizard with a header (title and subtitle) on every page.
constexpr unsigned PSH_WIZARD97 = 0x01000000;

// A control without identifier in a dialog template.
constexpr int IDC_STATIC = -1;
