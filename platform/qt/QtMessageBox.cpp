/*
 * Turns message-box calls into modal Qt dialogs. The hook hands each call to ShowQtMessageBox,
 * which splits the style into an icon field and a button field, runs the box and maps the pressed
 * button back to an ID. Without a QApplication, or off its thread, the caller gets 0 instead of a
 * dialog.
 */
#include "platform/qt/QtMessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

namespace {

constexpr unsigned kIconMask = 0xF0;
constexpr unsigned kTypeMask = 0x0F;

QMessageBox::Icon IconOf(unsigned style) {
    // The icon is one value in bits 4 to 7, not a set of flags, so the field is compared whole:
    // style 0x24 leaves 0x20 and gives Question.
    switch (style & kIconMask) {
        case platform::MB_ICONHAND:
            return QMessageBox::Critical;
        case platform::MB_ICONWARNING:
            return QMessageBox::Warning;
        case 0x20:
            return QMessageBox::Question;
        case 0x40:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

}  // namespace

int ShowQtMessageBox(QWidget* owner, const std::string& text, const std::string& caption,
                     unsigned style) {
    // Widgets live on the window system's thread only; elsewhere no box can be shown.
    if (!qApp || QThread::currentThread() != qApp->thread()) return 0;
    QMessageBox box(IconOf(style), QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::NoButton, owner);
    // Compared after masking, because the button choice is likewise a number in the low four bits;
    // a plain bit test would also match other choices.
    const bool yesNo = (style & kTypeMask) == platform::MB_YESNO;
    if (yesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    if (style & platform::MB_TASKMODAL) box.setWindowModality(Qt::ApplicationModal);
    const int answer = box.exec();
    if (answer == QMessageBox::Yes) return platform::IDYES;
    if (answer == QMessageBox::No) return platform::IDNO;
    if (answer == QMessageBox::Ok) return platform::IDOK;
    // Closed without a button: a Yes/No box cannot be closed that way, an OK box counts as OK.
    return yesNo ? platform::IDNO : platform::IDOK;
}

QtMessageBoxHook::QtMessageBoxHook()
    : hook_([](void* owner, const std::string& text, const std::string& caption, unsigned style) {
          // The cast is unchecked: owner must be null or have started out as a QWidget pointer.
          return ShowQtMessageBox(static_cast<QWidget*>(owner), text, caption, style);
      }) {}
