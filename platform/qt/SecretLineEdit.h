#pragma once

#include <QLineEdit>

// The edit box of a password: it shows no characters and keeps no copy of what was typed but
// its current text. QLineEdit records every typed character in its undo history and gives each
// text it replaces back as it was; this box edits only by replacing its whole text, which
// empties the history, and zeroes each text it replaced. Pasting goes the same way; the context
// menu, drops and input methods, which would edit behind its back, are off.
class SecretLineEdit : public QLineEdit {
  public:
    explicit SecretLineEdit(QWidget* parent);

    // Empties the box, zeroing the text it held.
    void ClearSecret();

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    // The text becomes `next` with the cursor at `cursor`; the old text is zeroed.
    void Replace(const QString& next, int cursor);
    void InsertAtCursor(const QString& typed);
    void Remove(bool before);
};
