#include "platform/qt/Wnd.h"

#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>
#include <algorithm>

bool CFont::CreateFontIndirect(const LOGFONT* description) {
    if (!description) return false;
    font_ = QFont();
    // A negative height is the character height, which is Qt's pixel size; a positive one is the
    // cell height, of which the character takes about seven eighths.
    const int height = description->lfHeight;
    if (height < 0) font_.setPixelSize(-height);
    if (height > 0) font_.setPixelSize(std::max(1, height * 7 / 8));
    created_ = true;
    return true;
}

QFont CFont::Font() const {
    return created_ ? font_ : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
}

void CWnd::SetWindowText(const std::string& text) {
    const QString qtext = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    if (auto* label = qobject_cast<QLabel*>(widget_))
        label->setText(qtext);
    else if (auto* edit = qobject_cast<QLineEdit*>(widget_))
        edit->setText(qtext);
    else if (widget_)
        widget_->setWindowTitle(qtext);
}

void CWnd::ShowWindow(int command) {
    if (widget_) widget_->setVisible(command != SW_HIDE);
}

void CWnd::SetFont(const CFont* font, bool redraw) {
    if (!widget_) return;
    widget_->setFont(font ? font->Font() : CFont().Font());
    if (redraw) widget_->update();
}

void CWnd::UpdateWindow() {
    if (widget_) widget_->repaint();
}
