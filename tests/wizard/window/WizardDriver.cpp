// Runs the wizard as the program does and walks it through unattended: Next on the welcome
// page, the PIN typed, Next on the PIN page; a picture of every page it passes (and of each
// status text the procedure shows on the way) goes into a folder, and the outcome (the result log
// or the error text) to standard output. Message boxes are printed and answered OK. Exit status 0
// when the wizard ends on the result page.
//
//   VORKZEW_PIN=PIN vorkzew_wizard_driver --shots FOLDER
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/MessageBox.h"
#include "platform/StringIds.h"
#include "wizard/WizardOutcome.h"
#include "wizard/window/PaginaPrincipal.h"
#include "wizard/window/Resources.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: VORKZEW_PIN=PIN vorkzew_wizard_driver --shots FOLDER\n");
    return 2;
}

class Pictures {
  public:
    explicit Pictures(QString folder) : folder_(std::move(folder)) { QDir().mkpath(folder_); }

    void Take(QWidget& window, const char* name) {
        const QString path = folder_ + QStringLiteral("/%1-%2.png").arg(++count_).arg(name);
        if (window.grab().save(path))
            std::printf("picture: %s\n", qPrintable(path));
        else
            std::fprintf(stderr, "cannot save %s\n", qPrintable(path));
    }

  private:
    QString folder_;
    int count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // The PIN comes from the environment: a command line is open to every local user.
    const char* pinVariable = std::getenv("VORKZEW_PIN");
    if (pinVariable == nullptr || *pinVariable == '\0') return Usage();
    std::string pin = pinVariable;
    QString shots;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--shots") && i + 1 < argc) {
            shots = QString::fromLocal8Bit(argv[++i]);
        } else {
            return Usage();
        }
    }
    if (shots.isEmpty()) return Usage();

    QApplication application(argc, argv);
    platform::ScopedMessageBoxHook boxes(
        [](void*, const std::string& text, const std::string& caption, unsigned) {
            std::printf("message box \"%s\": %s\n", caption.c_str(), text.c_str());
            return platform::IDOK;
        });

    Pictures pictures(shots);
    cPaginaPrincipal sheet(IDS_SHEET_CAPTION, nullptr, 0);
    sheet.m_psh.hInstance = &WizardResources();
    sheet.show();
    if (!QTest::qWaitForWindowExposed(&sheet)) std::fprintf(stderr, "the window did not show\n");
    QApplication::processEvents();
    pictures.Take(sheet, "welcome");

    QTest::mouseClick(sheet.NextButton(), Qt::LeftButton);
    if (sheet.GetActiveIndex() == 1) {
        QApplication::processEvents();
        pictures.Take(sheet, "pin");
        if (auto* edit = qobject_cast<QLineEdit*>(sheet.page1.GetDlgItem(IDC_PIN_EDIT))) {
            QTest::keyClicks(edit, QString::fromStdString(pin));
        }
        QApplication::processEvents();
        pictures.Take(sheet, "pin-typed");
        if (sheet.NextButton()->isEnabled()) {
            // The procedure runs inside Next and lets the window paint after each status text:
            // a picture of each new one.
            QTimer watch;
            QString lastStatus;
            QObject::connect(&watch, &QTimer::timeout, [&] {
                auto* status = qobject_cast<QLabel*>(sheet.page1.GetDlgItem(IDC_STATUS));
                if (!status || !status->isVisible() || status->text() == lastStatus) return;
                lastStatus = status->text();
                pictures.Take(sheet, "status");
            });
            watch.start(20);
            QTest::mouseClick(sheet.NextButton(), Qt::LeftButton);
            watch.stop();
        } else {
            std::fprintf(stderr, "Next stays disabled for this PIN\n");
        }
    }

    QApplication::processEvents();
    const bool done = sheet.GetActivePage() == &sheet.page3;
    pictures.Take(sheet, done                                        ? "result"
                         : sheet.GetActivePage() == &sheet.errorPage ? "error"
                                                                     : "stopped");
    if (done) {
        std::printf("result log:\n%s\n", g_resultLog[0] ? g_resultLog : "(empty)");
    } else {
        std::printf("error text:\n%s\n", g_errorText);
    }
    if (sheet.FinishButton()->isEnabled()) {
        QTest::mouseClick(sheet.FinishButton(), Qt::LeftButton);
    } else {
        sheet.reject();
    }
    return done ? 0 : 1;
}
