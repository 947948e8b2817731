// Walks the wizard program through unattended from inside its own process, so that tests run the
// program exactly as it is linked for users. Loaded with LD_PRELOAD into vorkzew-wizard; it knows
// the window only through its widgets, in English (LC_ALL=en_US.UTF-8):
//
//   VORKZEW_AUTOPILOT_PIN   the PIN typed into the PIN page (unset: the autopilot stays idle)
//   VORKZEW_AUTOPILOT_SHOT  where the picture of the last page goes (PNG; optional)
//
// Next on the welcome page, the PIN typed, Next on the PIN page; every message box answered with
// its first button and printed; on the page that offers Finish, the text of each visible label
// printed ("label:" lines, then the text), a picture taken, and Finish pressed.
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

QPushButton* Button(QWidget& sheet, const char* text) {
    for (QPushButton* button : sheet.findChildren<QPushButton*>())
        if (button->text() == QLatin1String(text) && button->isVisible()) return button;
    return nullptr;
}

bool Offered(const QPushButton* button) { return button != nullptr && button->isEnabled(); }

// Clicked from the event loop, not from inside the timer: the wizard's Next runs the whole
// procedure, and the timer must go on answering message boxes meanwhile.
void Press(QAbstractButton* button) {
    QMetaObject::invokeMethod(button, &QAbstractButton::click, Qt::QueuedConnection);
}

class Autopilot {
  public:
    explicit Autopilot(QString pin) : pin_(std::move(pin)) {}

    void Step() {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            if (box == answeredBox_ || box->buttons().isEmpty()) return;
            answeredBox_ = box;
            std::printf("message box: %s\n", qPrintable(box->text()));
            std::fflush(stdout);
            Press(box->buttons().first());
            return;
        }
        auto* sheet = qobject_cast<QDialog*>(modal);
        if (sheet == nullptr || done_) return;
        QPushButton* next = Button(*sheet, "&Next >");
        QPushButton* finish = Button(*sheet, "Finish");
        QLineEdit* pinEdit = nullptr;
        for (QLineEdit* edit : sheet->findChildren<QLineEdit*>())
            if (edit->isVisible() && edit->echoMode() == QLineEdit::Password) pinEdit = edit;

        if (Offered(finish)) {
            Finish(*sheet, *finish);
        } else if (pinEdit != nullptr && !typed_) {
            pinEdit->setText(pin_);
            typed_ = true;
        } else if (pinEdit != nullptr && Offered(next) && !ranProcedure_) {
            ranProcedure_ = true;
            Press(next);
        } else if (pinEdit == nullptr && Offered(next) && !leftWelcome_) {
            leftWelcome_ = true;
            Press(next);
        }
    }

  private:
    void Finish(QDialog& sheet, QPushButton& finish) {
        done_ = true;
        for (QLabel* label : sheet.findChildren<QLabel*>()) {
            if (!label->isVisible() || label->text().isEmpty()) continue;
            std::printf("label:\n%s\n", qPrintable(label->text()));
        }
        if (const char* shot = std::getenv("VORKZEW_AUTOPILOT_SHOT")) {
            if (!sheet.grab().save(QString::fromLocal8Bit(shot)))
                std::fprintf(stderr, "cannot save %s\n", shot);
        }
        std::fflush(stdout);
        Press(&finish);
    }

    QString pin_;
    // Null again once that box is gone, so that a later box at the same address is answered.
    QPointer<QMessageBox> answeredBox_;
    bool leftWelcome_ = false, typed_ = false, ranProcedure_ = false, done_ = false;
};

void StartAutopilot() {
    const char* pin = std::getenv("VORKZEW_AUTOPILOT_PIN");
    if (pin == nullptr) return;
    // The application owns the timer, and the timer's connection the autopilot.
    auto* timer = new QTimer(QCoreApplication::instance());
    auto pilot = std::make_shared<Autopilot>(QString::fromLocal8Bit(pin));
    QObject::connect(timer, &QTimer::timeout, [pilot] { pilot->Step(); });
    timer->start(50);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(StartAutopilot)
