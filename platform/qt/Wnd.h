#pragma once

#include <QFont>
#include <string>

#include "platform/qt/Afx.h"

class QWidget;

// A font description: the character height in pixels when negative (a cell height when
// positive, the default when zero); face, weight and the rest are the defaults.
struct LOGFONT {
    int lfHeight = 0;
};

// A font object: empty until created from a description.
class CFont {
  public:
    bool CreateFontIndirect(const LOGFONT* description);
    void DeleteObject() { created_ = false; }
    // The created font, or the system font when none was created.
    QFont Font() const;

  private:
    QFont font_;
    bool created_ = false;
};

// A window: a handle on a widget that some page or dialog owns.
class CWnd {
  public:
    virtual ~CWnd() = default;

    void Attach(QWidget* widget) { widget_ = widget; }
    QWidget* Widget() const { return widget_; }

    // Texts are UTF-8.
    void SetWindowText(const std::string& text);
    void ShowWindow(int command);
    void SetFont(const CFont* font, bool redraw = true);
    void UpdateWindow();

  protected:
    QWidget* widget_ = nullptr;
};

class CStatic : public CWnd {};

class CEdit : public CWnd {};
