#include "platform/qt/SecretLineEdit.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <algorithm>

#include "platform/WipingAllocator.h"

namespace {

// Zeroes the characters of a text that no one else shares (writing to a shared one would copy
// it first and zero only the copy).
void Zero(QString& text) {
    if (!text.isEmpty() && text.isDetached())
        platform::WipeMemory(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
}

bool Printable(const QString& text) {
    if (text.isEmpty()) return false;
    for (const QChar c : text)
        if (!c.isPrint()) return false;
    return true;
}

}  // namespace

SecretLineEdit::SecretLineEdit(QWidget* parent) : QLineEdit(parent) {
    setEchoMode(QLineEdit::Password);
    setContextMenuPolicy(Qt::NoContextMenu);
    setAcceptDrops(false);
    setAttribute(Qt::WA_InputMethodEnabled, false);
}

void SecretLineEdit::ClearSecret() { Replace(QString(), 0); }

void SecretLineEdit::Replace(const QString& next, int cursor) {
    QString old = text();
    setText(next);
    setCursorPosition(cursor);
    // The box holds the new text now: the old one is ours alone.
    Zero(old);
}

// Both edits build the new text in one buffer of its final size, so that no growing copy is
// left behind, and let go of the current text before replacing it, so that it can be zeroed.
void SecretLineEdit::InsertAtCursor(const QString& typed) {
    QString next;
    int cursor = 0;
    {
        const QString current = text();
        const int start = hasSelectedText() ? selectionStart() : cursorPosition();
        const int removed = hasSelectedText() ? static_cast<int>(selectedText().size()) : 0;
        const int room = maxLength() - (static_cast<int>(current.size()) - removed);
        const QStringView kept = QStringView(typed).left(std::max(room, 0));
        if (kept.isEmpty() && removed == 0) return;
        next.reserve(current.size() - removed + kept.size());
        next.append(QStringView(current).left(start));
        next.append(kept);
        next.append(QStringView(current).mid(start + removed));
        cursor = start + static_cast<int>(kept.size());
    }
    Replace(next, cursor);
}

void SecretLineEdit::Remove(bool before) {
    QString next;
    int start = cursorPosition();
    {
        const QString current = text();
        int count = 1;
        if (hasSelectedText()) {
            start = selectionStart();
            count = static_cast<int>(selectedText().size());
        } else if (before) {
            if (start == 0) return;
            --start;
        } else if (start >= current.size()) {
            return;
        }
        next.reserve(current.size() - count);
        next.append(QStringView(current).left(start));
        next.append(QStringView(current).mid(start + count));
    }
    Replace(next, start);
}

void SecretLineEdit::keyPressEvent(QKeyEvent* event) {
    if (isReadOnly()) return QLineEdit::keyPressEvent(event);
    if (event->matches(QKeySequence::Paste)) {
        QString pasted = QGuiApplication::clipboard()->text();
        InsertAtCursor(pasted);
        Zero(pasted);
        return event->accept();
    }
    if (event->matches(QKeySequence::Undo) || event->matches(QKeySequence::Redo) ||
        event->matches(QKeySequence::Cut) || event->matches(QKeySequence::Copy))
        return event->accept();
    if (event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete) {
        Remove(event->key() == Qt::Key_Backspace);
        return event->accept();
    }
    const Qt::KeyboardModifiers commands = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    if (!(event->modifiers() & commands) && Printable(event->text())) {
        InsertAtCursor(event->text());
        return event->accept();
    }
    QLineEdit::keyPressEvent(event);
}
