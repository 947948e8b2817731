#pragma once

#include <string>

#include "platform/MessageBox.h"

class QWidget;

// Shows one message box as a dialog: the owner window (null: none), the icon and buttons of
// the style (OK or Yes/No), modal for the whole application when task-modal. Returns the
// answer (IDOK, IDYES, IDNO), 0 when no dialog can be shown.
int ShowQtMessageBox(QWidget* owner, const std::string& text, const std::string& caption,
                     unsigned style);

// Every message box of the process becomes a dialog while this object lives.
class QtMessageBoxHook {
  public:
    QtMessageBoxHook();

  private:
    platform::ScopedMessageBoxHook hook_;
};
