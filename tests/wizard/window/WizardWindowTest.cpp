// The wizard's real widgets on the offscreen platform: page order, buttons, PIN entry, texts in
// each language, the pages' fonts, and a picture of every page for a person to look at.
#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <cstring>
#include <memory>
#include <thread>

extern "C" {
#include <p11-kit/pkcs11.h>
}

#include "cardsim/PcscRig.h"
#include "cardsim/Profile.h"
#include "platform/MessageBox.h"
#include "platform/StringIds.h"
#include "platform/StringTable.h"
#include "platform/UserLocale.h"
#include "platform/qt/QtMessageBox.h"
#include "wizard/WizardOutcome.h"
#include "wizard/window/FontHeight.h"
#include "wizard/window/KelvandorApp.h"
#include "wizard/window/PaginaPrincipal.h"
#include "wizard/window/Resources.h"

namespace {

// The values are the sheet's page indexes, as GetActiveIndex() returns them and SetActivePage()
// takes them, so they must follow the order in which the sheet holds its pages. The member names
// do not line up with them: kResult is 2 but its page is sheet.page3, and kError is 3 for
// sheet.errorPage.
enum Page { kWelcome = 0, kPin = 1, kResult = 2, kError = 3 };

// The string is looked up at the moment of the call, so a test that expects a certain language
// sets its UserLocale before calling this.
QString Text(unsigned id) { return QString::fromStdString(platform::LoadString(id)); }

// If the control is absent or is not a QLabel, the result is a marker holding the id. A comparison
// then fails with that id in its message, where a null pointer would have crashed the test.
QString LabelText(const CPropertyPage& page, int id) {
    auto* label = qobject_cast<QLabel*>(page.GetDlgItem(id));
    return label ? label->text() : QStringLiteral("<no label %1>").arg(id);
}

// Null if the control is not a QLineEdit.
QLineEdit* PinEdit(const cPaginaPrincipal& sheet) {
    return qobject_cast<QLineEdit*>(sheet.page1.GetDlgItem(IDC_PIN_EDIT));
}

// What the sheet's buttons offer: enabled and shown.
struct Buttons {
    // next and finish mean enabled and visible together; back means enabled alone. finishShown
    // separates a Finish button that is hidden from one that is shown but disabled.
    bool back, next, finish, finishShown;
    // QCOMPARE compares two Buttons values with this, so one check covers all four flags.
    bool operator==(const Buttons&) const = default;
};
// isVisible() is also false while the sheet itself is hidden, so the result says something about a
// page only while the wizard is on screen.
Buttons ButtonsOf(const cPaginaPrincipal& sheet) {
    return {sheet.BackButton()->isEnabled(),
            sheet.NextButton()->isEnabled() && sheet.NextButton()->isVisible(),
            sheet.FinishButton()->isEnabled() && sheet.FinishButton()->isVisible(),
            sheet.FinishButton()->isVisible()};
}

// A sheet as the application builds it, shown, over a reader with a card whose PIN is not the
// one the tests type.
struct ShownWizard {
    // With 9876 on the card, the digits the tests type, such as 1234, fail at login, so a run over
    // this card ends on the error page.
    ShownWizard()
        : ShownWizard(cardsim::Profile(cardsim::CardType::kTcVork3)
                          .Pin("9876")
                          .TokenInformation("Card under test")
                          .Build()) {}
    // Takes over a share of the card, so a caller may keep its own pointer to the same one.
    explicit ShownWizard(std::shared_ptr<cardsim::Card> card) {
        // The reader and its card are in place before the sheet shows, and so before the PIN page
        // can initialise the module and look for them.
        rig.AddReader("Reader 0");
        rig.Insert("Reader 0", std::move(card));
        sheet.m_psh.hInstance = &WizardResources();
        sheet.show();
        // A window that is not exposed in time gives a warning and no failure; the checks of the
        // test itself then decide.
        if (!QTest::qWaitForWindowExposed(&sheet)) qWarning("the wizard was not exposed");
    }
    // The PIN page initialises the module, and a wizard closed with Cancel leaves it so; the
    // next wizard starts from a module at rest, as a new process would.
    ~ShownWizard() { C_Finalize(nullptr); }
    // A copy would finalise the module a second time and share the one simulated reader setup, so
    // copying is ruled out.
    ShownWizard(const ShownWizard&) = delete;
    ShownWizard& operator=(const ShownWizard&) = delete;
    // Declared before the sheet and therefore destroyed after it. The destructor body runs ahead
    // of both, so C_Finalize still finds the simulated readers in place.
    cardsim::ScopedPcscRig rig;
    cPaginaPrincipal sheet{IDS_SHEET_CAPTION, nullptr, 0};
};

// The environment variable wins when it is set and not empty; otherwise the pictures go below the
// current directory. The folder is not created here but in Grab().
QString ShotsFolder() {
    const QByteArray dir = qgetenv("VORKZEW_WIZARD_SHOTS");
    return dir.isEmpty() ? QDir::currentPath() + QStringLiteral("/wizard-shots")
                         : QString::fromLocal8Bit(dir);
}

// An existing picture of the same name is overwritten, so names must differ between tests and
// languages. A failed QVERIFY here marks the test as failed but returns from this helper alone:
// the calling test goes on. The same holds for the two Check functions below.
void Grab(QWidget& window, const QString& name) {
    QDir().mkpath(ShotsFolder());
    QVERIFY(window.grab().save(ShotsFolder() + QLatin1Char('/') + name + QStringLiteral(".png")));
}

// Every text of a page fits its label: the lines it wraps into, at the label's font, are no
// taller than the label, and it lies inside the page.
void CheckTextsFit(const CPropertyPage& page) {
    // The search goes through all levels of children, not just the page's own.
    for (QLabel* label : page.findChildren<QLabel*>()) {
        // Labels on a page that is not showing count as invisible and are skipped, so call this
        // while the page is the active one; otherwise it passes without having measured anything.
        if (!label->isVisible() || label->text().isEmpty()) continue;
        // The rectangle has the label's width and far more height than any text needs, so the text
        // wraps as in the label but is never limited in height. Three lines of 15 pixels give a
        // needed height of 45, which fails in a label 40 high.
        const QRect needed =
            label->fontMetrics().boundingRect(QRect(0, 0, label->width(), 10000),
                                              Qt::TextWordWrap | label->alignment(), label->text());
        // The width matters even with wrapping: a single word longer than the label cannot be
        // broken and sticks out at the side.
        QVERIFY2(needed.height() <= label->height() && needed.width() <= label->width(),
                 qPrintable(QStringLiteral("\"%1\" needs %2x%3, has %4x%5")
                                .arg(label->text())
                                .arg(needed.width())
                                .arg(needed.height())
                                .arg(label->width())
                                .arg(label->height())));
        QVERIFY(page.rect().contains(label->geometry()));
    }
}

// Text and picture controls of a page do not overlap one another (a group box frames some).
void CheckNothingOverlaps(const CPropertyPage& page) {
    // Direct children are enough, since a widget nested in another would always intersect its own
    // parent. Hidden controls may share a place with visible ones and are left out.
    QList<QWidget*> controls;
    for (QWidget* w : page.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (w->isVisible() && !qobject_cast<QGroupBox*>(w)) controls.append(w);
    // Starting j at i + 1 compares each pair once and no control with itself. Controls that merely
    // touch pass: one covering x 0 to 9 does not intersect one that starts at x 10.
    for (int i = 0; i < controls.size(); ++i)
        for (int j = i + 1; j < controls.size(); ++j)
            QVERIFY2(!controls[i]->geometry().intersects(controls[j]->geometry()),
                     qPrintable(QStringLiteral("%1 and %2 overlap")
                                    .arg(controls[i]->metaObject()->className())
                                    .arg(controls[j]->metaObject()->className())));
}

}  // namespace

// Qt Test runs each private slot as a test. Those that drive the wizard through ShownWizard get a
// new sheet, card and module state, but g_resultLog and g_errorText are global and keep their
// contents from one test to the next, so a test that relies on them fills or clears them first, or
// lets a run do it.
class WizardWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void pagesFollowInOrderWithTheirButtons() {
        UserLocale locale("en_US.UTF-8");
        ShownWizard w;
        cPaginaPrincipal& sheet = w.sheet;
        QCOMPARE(sheet.windowTitle(), Text(IDS_SHEET_CAPTION));
        QCOMPARE(sheet.GetActiveIndex(), int(kWelcome));
        // In order: Back disabled, Next on offer, Finish neither enabled nor shown.
        QCOMPARE(ButtonsOf(sheet), (Buttons{false, true, false, false}));
        QVERIFY(sheet.CancelButton()->isEnabled());

        QTest::mouseClick(sheet.NextButton(), Qt::LeftButton);
        QCOMPARE(sheet.GetActiveIndex(), int(kPin));
        QCOMPARE(ButtonsOf(sheet), (Buttons{false, false, false, false}));
        QVERIFY(sheet.CancelButton()->isEnabled());

        // Next only once the PIN has 4 characters, and a 17th cannot be typed.
        QLineEdit* pin = PinEdit(sheet);
        QVERIFY(pin);
        QCOMPARE(pin->echoMode(), QLineEdit::Password);
        QTest::keyClicks(pin, QStringLiteral("123"));
        QVERIFY(!ButtonsOf(sheet).next);
        QTest::keyClicks(pin, QStringLiteral("4"));
        QVERIFY(ButtonsOf(sheet).next);
        // Going from four characters back to three must disable Next again, so the check has to
        // follow each edit and not just the first time the length is reached.
        QTest::keyClick(pin, Qt::Key_Backspace);
        QVERIFY(!ButtonsOf(sheet).next);
        // The box holds "123" and 16 more are typed, 19 in all. The first 13 of them fit, which
        // gives the 16 characters expected below; the last three are dropped.
        QTest::keyClicks(pin, QStringLiteral("4567890123456789"));
        QCOMPARE(pin->text(), QStringLiteral("1234567890123456"));
        QVERIFY(ButtonsOf(sheet).next);

        // The PIN is refused: the error page, Finish only, and the PIN typed is gone.
        QTest::mouseClick(sheet.NextButton(), Qt::LeftButton);
        // The whole procedure runs inside the click, so the page it ended on can be checked at
        // once, without waiting.
        QCOMPARE(sheet.GetActiveIndex(), int(kError));
        QVERIFY(pin->text().isEmpty());
        QCOMPARE(ButtonsOf(sheet), (Buttons{false, false, true, true}));
        // Checked first, because the comparison that follows would also hold if both texts were
        // empty.
        QVERIFY(!QString::fromUtf8(g_errorText).isEmpty());
        QCOMPARE(LabelText(sheet.errorPage, IDC_ERROR_TEXT), QString::fromUtf8(g_errorText));
        QVERIFY(sheet.CancelButton()->isEnabled());

        QTest::mouseClick(sheet.FinishButton(), Qt::LeftButton);
        QVERIFY(!sheet.isVisible());
        QCOMPARE(sheet.result(), int(QDialog::Accepted));
    }

    // The whole road on a card with orphan keys: welcome, PIN, the procedure, the result page
    // showing the log of what went.
    void aWholeRunEndsOnTheResultPageWithItsLog() {
        UserLocale locale("en_US.UTF-8");
        // This card accepts 1234, unlike the default card of ShownWizard, so the run gets past the
        // login.
        ShownWizard w(cardsim::NamedProfile("orphans"));
        cPaginaPrincipal& sheet = w.sheet;
        QTest::mouseClick(sheet.NextButton(), Qt::LeftButton);
        QCOMPARE(sheet.GetActiveIndex(), int(kPin));
        QTest::keyClicks(PinEdit(sheet), QStringLiteral("1234"));
        QTest::mouseClick(sheet.NextButton(), Qt::LeftButton);
        QCOMPARE(sheet.GetActiveIndex(), int(kResult));
        QCOMPARE(ButtonsOf(sheet), (Buttons{false, false, true, true}));
        const QString log = QString::fromUtf8(g_resultLog);
        QVERIFY(log.contains(QStringLiteral("Key #3: 03")));
        QVERIFY(log.contains(QStringLiteral("Key #4: 04")));
        // The label must show the log unchanged, line breaks included.
        QCOMPARE(LabelText(sheet.page3, IDC_LOG), log);
        Grab(sheet, QStringLiteral("whole-run-result"));
        QTest::mouseClick(sheet.FinishButton(), Qt::LeftButton);
        QVERIFY(!sheet.isVisible());
    }

    // Whatever the login gives, and when the run ends before it, the PIN box is empty
    // afterwards, and at no time does it keep the characters typed in an undo history (shown with
    // the characters visible, where the box would offer undo if it had one).
    void thePinLeavesNeitherTheBoxNorAHistoryWhateverTheRunGives() {
        UserLocale locale("en_US.UTF-8");
        struct Case {
            const char* what;
            std::shared_ptr<cardsim::Card> card;
            bool cardLeaves;
            Page endsOn;
        };
        // Each case ends the run at another point: after a login that works, at a login that is
        // refused, and with the card gone before the login. The PIN typed is 1234 in all of them.
        const Case cases[] = {
            {"login", cardsim::NamedProfile("orphans"), false, kResult},
            {"wrong PIN", cardsim::Profile(cardsim::CardType::kTcVork3).Pin("9876").Build(), false,
             kError},
            {"no card", cardsim::Profile(cardsim::CardType::kTcVork3).Build(), true, kError},
        };
        // Each pass destroys its wizard at the end, which finalises the module, so the cases do
        // not affect one another.
        for (const Case& c : cases) {
            ShownWizard w(c.card);
            cPaginaPrincipal& sheet = w.sheet;
            QTest::mouseClick(sheet.NextButton(), Qt::LeftButton);
            QLineEdit* pin = PinEdit(sheet);
            QVERIFY(pin);
            pin->setEchoMode(QLineEdit::Normal);
            // Typing five characters and erasing one makes both an insertion and a deletion,
            // either of which could leave an undo step, and the box ends with the 1234 that the
            // first card accepts.
            QTest::keyClicks(pin, QStringLiteral("12345"));
            QTest::keyClick(pin, Qt::Key_Backspace);
            QCOMPARE(pin->text(), QStringLiteral("1234"));
            QVERIFY2(!pin->isUndoAvailable(), c.what);
            // The card goes after the PIN page has opened and the PIN is typed, so the run itself
            // is what meets the empty reader.
            if (c.cardLeaves) w.rig.Remove("Reader 0");
            QTest::mouseClick(sheet.NextButton(), Qt::LeftButton);
            // QVERIFY2 rather than QCOMPARE, so that a failure names the case.
            QVERIFY2(sheet.GetActiveIndex() == int(c.endsOn), c.what);
            QVERIFY2(pin->text().isEmpty(), c.what);
            QVERIFY2(!pin->isUndoAvailable(), c.what);
            QTest::mouseClick(sheet.FinishButton(), Qt::LeftButton);
        }
    }

    // A module that cannot be initialised: the error box, then the error page, whose Finish
    // closes the wizard.
    void aModuleThatCannotBeInitialisedEndsOnTheErrorPageWithFinish() {
        UserLocale locale("en_US.UTF-8");
        ShownWizard w;
        std::vector<std::string> boxes;
        // Answers the box at once. A real modal box would block inside the click on Next below.
        platform::ScopedMessageBoxHook hook(
            [&](void*, const std::string& text, const std::string&, unsigned) {
                boxes.push_back(text);
                return platform::IDOK;
            });
        // The failure is brought about by initialising the module ahead of the wizard: its own
        // attempt then finds the module already initialised. The destructor of ShownWizard
        // finalises it again.
        QCOMPARE(C_Initialize(nullptr), CKR_OK);
        QTest::mouseClick(w.sheet.NextButton(), Qt::LeftButton);
        QCOMPARE(boxes.size(), size_t{1});
        // The wizard goes from the welcome page straight to the error page, with no stop on the
        // PIN page.
        QCOMPARE(w.sheet.GetActiveIndex(), int(kError));
        QCOMPARE(LabelText(w.sheet.errorPage, IDC_ERROR_TEXT),
                 QStringLiteral("No se ha podido cargar ninguna librería PKCS11 válida."));
        QCOMPARE(ButtonsOf(w.sheet), (Buttons{false, false, true, true}));
        QTest::mouseClick(w.sheet.FinishButton(), Qt::LeftButton);
        QVERIFY(!w.sheet.isVisible());
        QCOMPARE(w.sheet.result(), int(QDialog::Accepted));
    }

    void cancelClosesTheWizardFromThePinPage() {
        ShownWizard w;
        QTest::mouseClick(w.sheet.NextButton(), Qt::LeftButton);
        QCOMPARE(w.sheet.GetActiveIndex(), int(kPin));
        QTest::mouseClick(w.sheet.CancelButton(), Qt::LeftButton);
        QVERIFY(!w.sheet.isVisible());
        QCOMPARE(w.sheet.result(), int(QDialog::Rejected));
    }

    void nextWithoutPinShowsTheMissingPinBoxAndStays() {
        ShownWizard w;
        QTest::mouseClick(w.sheet.NextButton(), Qt::LeftButton);
        int boxes = 0;
        void* seenOwner = nullptr;
        std::string seen;
        unsigned seenStyle = 0;
        // Installed after the first Next, so the count covers just the boxes that the direct call
        // of the handler brings up.
        platform::ScopedMessageBoxHook hook(
            [&](void* owner, const std::string& text, const std::string& caption, unsigned style) {
                ++boxes;
                seenOwner = owner;
                // Joined into one string so that a single comparison checks both caption and text.
                seen = caption + "|" + text;
                seenStyle = style;
                return platform::IDOK;
            });
        // Next is disabled without a PIN; the page's handler is what would run.
        QCOMPARE(w.sheet.page1.OnWizardNext(), LRESULT(-1));
        QCOMPARE(boxes, 1);
        // The owner arrives as a void pointer, so the page is converted to QWidget* first: with a
        // class of several bases, the address of the page and that of its QWidget part may differ.
        QCOMPARE(seenOwner, static_cast<void*>(static_cast<QWidget*>(&w.sheet.page1)));
        QCOMPARE(seen, std::string("ERROR!|Debe introducir el PIN"));
        QCOMPARE(seenStyle, 0x2010u);
        // The -1 returned by the handler is the refusal to move on, so the PIN page stays active.
        QCOMPARE(w.sheet.GetActiveIndex(), int(kPin));
    }

    void thePinPagePlaysItsClipAndStopsItOnTheFirstFrame() {
        ShownWizard w;
        QTest::mouseClick(w.sheet.NextButton(), Qt::LeftButton);
        const CAnimateCtrl* clip = w.sheet.page1.Animation();
        QVERIFY(clip);
        QCOMPARE(clip->FrameCount(), 26);
        // Opening the clip sized the control to its frames, at the page's top left.
        const QRect inner = clip->Widget()->contentsRect();
        // contentsRect() leaves out any frame around the widget, so this compares the picture area
        // with the clip's frames.
        QCOMPARE(inner.size(), QSize(119, 119));
        QCOMPARE(clip->Widget()->pos(), QPoint(8, 20));
        w.sheet.page1.PlayAnimation();
        // Waits up to two seconds for the clip to move on. Without that, the frame 0 expected
        // after the stop could simply mean that it never played.
        QTRY_VERIFY_WITH_TIMEOUT(clip->CurrentFrame() >= 2, 2000);
        w.sheet.page1.StopAnimation();
        QVERIFY(!clip->IsPlaying());
        QCOMPARE(clip->CurrentFrame(), 0);
    }

    void resultPageShowsTheLogOrSaysNothingWasDeleted() {
        UserLocale locale("en_US.UTF-8");
        ShownWizard w;
        // A run in an earlier test may have left a log here. It is cleared before the page is
        // activated, since activation is when the page reads it.
        std::memset(g_resultLog, 0, kResultLogSize);
        w.sheet.SetActivePage(kResult);
        QCOMPARE(ButtonsOf(w.sheet), (Buttons{false, false, true, true}));
        QCOMPARE(LabelText(w.sheet.page3, IDC_LOG), Text(IDS_RESULT_EMPTY_LOG));
        QCOMPARE(LabelText(w.sheet.page3, IDC_TITLE), Text(IDS_RESULT_HEADING));
        // Title at 15 points, log at 7, as the display's resolution gives them.
        QCOMPARE(w.sheet.page3.GetDlgItem(IDC_TITLE)->font().pixelSize(),
                 -PointsToFontHeight(&w.sheet.page3, 15));
        // PointsToFontHeight gives a negative height while pixelSize() is positive, hence the
        // minus sign: at 96 dpi, 7 points give -9 and the font is 9 pixels high.
        QCOMPARE(w.sheet.page3.GetDlgItem(IDC_LOG)->font().pixelSize(),
                 -PointsToFontHeight(&w.sheet.page3, 7));

        std::snprintf(g_resultLog, kResultLogSize, "%s", "PRIVATE Keys found:\t 1\nKey #1: 45 \n");
        // The page is already active, so its handler is called directly to make it read the new
        // log.
        w.sheet.page3.OnSetActive();
        QCOMPARE(LabelText(w.sheet.page3, IDC_LOG),
                 QStringLiteral("PRIVATE Keys found:\t 1\nKey #1: 45 \n"));
    }

    void errorPageShowsTheErrorTextBelowItsFixedTexts() {
        // The empty text shows that the page copes without any detail, the other that a line break
        // inside the text survives.
        for (const char* text : {"", "Failed on getting list of Slots.\nError 0x00000000"}) {
            ShownWizard w;
            // Written before the page is activated, for the same reason as the log of the result
            // page.
            std::snprintf(g_errorText, kErrorTextSize, "%s", text);
            w.sheet.SetActivePage(kError);
            QCOMPARE(LabelText(w.sheet.errorPage, IDC_ERROR_TEXT), QString::fromUtf8(text));
            QCOMPARE(LabelText(w.sheet.errorPage, IDC_ERROR_INTRO),
                     QStringLiteral("Se ha producido un error durante el proceso de "
                                    "actualización de certificados y claves."));
            QCOMPARE(LabelText(w.sheet.errorPage, IDC_ERROR_OUTCOME),
                     QStringLiteral("No se ha podido completar la operación."));
        }
    }

    // Qt Test calls this first and then runs the test of the same name once per row. The column
    // names and types must match the QFETCH lines there.
    void everyPageSpeaksTheUsersLanguage_data() {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("welcomeTitle");
        QTest::addColumn<QString>("cancel");
        QTest::newRow("es") << "es_ES.UTF-8"
                            << "Bienvenido a Kelvandor"
                            << "Cancelar";
        QTest::newRow("en_GB") << "en_GB.UTF-8"
                               << "Wellcome to the Kelvandor"
                               << "Cancel";
        QTest::newRow("en_US") << "en_US.UTF-8"
                               << "Wellcome to the Kelvandor"
                               << "Cancel";
    }

    void everyPageSpeaksTheUsersLanguage() {
        QFETCH(QString, lang);
        QFETCH(QString, welcomeTitle);
        QFETCH(QString, cancel);
        // Set before the wizard is built, so that the sheet and its pages take their texts in this
        // language.
        UserLocale locale(lang.toUtf8().constData());
        ShownWizard w;
        cPaginaPrincipal& sheet = w.sheet;
        QCOMPARE(sheet.CancelButton()->text(), cancel);

        // Welcome: header, three texts, the caption at 16 points.
        QCOMPARE(sheet.page0.HeaderTitle(), welcomeTitle.toStdString());
        QCOMPARE(sheet.page0.HeaderSubtitle(), platform::LoadString(IDS_WELCOME_SUBTITLE));
        QCOMPARE(LabelText(sheet.page0, IDC_PURPOSE), Text(IDS_WELCOME_PURPOSE));
        QCOMPARE(LabelText(sheet.page0, IDC_IRREVERSIBLE), Text(IDS_WELCOME_IRREVERSIBLE));
        QCOMPARE(LabelText(sheet.page0, IDC_CANCEL_HINT), Text(IDS_WELCOME_CANCEL_HINT));
        QCOMPARE(LabelText(sheet.page0, IDC_CAPTION), Text(IDS_WELCOME_CAPTION));
        QCOMPARE(sheet.page0.GetDlgItem(IDC_CAPTION)->font().pixelSize(),
                 -PointsToFontHeight(&sheet.page0, 16));
        CheckTextsFit(sheet.page0);
        CheckNothingOverlaps(sheet.page0);
        // The language in the name keeps the rows from overwriting each other's pictures.
        Grab(sheet, QStringLiteral("1-welcome-") + lang);

        // PIN page, with a status text as the procedure shows it.
        QTest::mouseClick(sheet.NextButton(), Qt::LeftButton);
        QCOMPARE(sheet.page1.HeaderTitle(), platform::LoadString(IDS_PIN_TITLE));
        QCOMPARE(sheet.page1.HeaderSubtitle(), platform::LoadString(IDS_PIN_SUBTITLE));
        QCOMPARE(LabelText(sheet.page1, IDC_PIN_PROMPT), Text(IDS_PIN_PROMPT));
        QCOMPARE(LabelText(sheet.page1, IDC_PIN_LABEL), Text(IDS_PIN_LABEL));
        QVERIFY(!sheet.page1.GetDlgItem(IDC_STATUS)->isVisible());
        QTest::keyClicks(PinEdit(sheet), QStringLiteral("1234"));
        // The font and the status are set by direct calls, so the page looks as it does during a
        // run without the procedure starting.
        sheet.page1.CreateStatusFont(17);
        sheet.page1.ShowStatus(platform::LoadString(IDS_STATUS_CHECKING_CERTS));
        QVERIFY(sheet.page1.GetDlgItem(IDC_STATUS)->isVisible());
        QCOMPARE(LabelText(sheet.page1, IDC_STATUS), Text(IDS_STATUS_CHECKING_CERTS));
        QCOMPARE(sheet.page1.GetDlgItem(IDC_STATUS)->font().pixelSize(),
                 -PointsToFontHeight(&sheet.page1, 17));
        CheckTextsFit(sheet.page1);
        CheckNothingOverlaps(sheet.page1);
        Grab(sheet, QStringLiteral("2-pin-") + lang);

        // Result page with a log of two keys found and one destroyed.
        std::snprintf(
            g_resultLog, kResultLogSize, "%s 2\n%s#1: 45 \n%s#2: 46 \n%s 46 \n%s 1\n%s#1: 45 \n",
            platform::LoadString(IDS_LOG_PRIVATE_FOUND).c_str(),
            platform::LoadString(IDS_LOG_KEY).c_str(), platform::LoadString(IDS_LOG_KEY).c_str(),
            platform::LoadString(IDS_LOG_DESTROYED).c_str(),
            platform::LoadString(IDS_LOG_PUBLIC_FOUND).c_str(),
            platform::LoadString(IDS_LOG_KEY).c_str());
        // Jumps past the procedure; the log was filled just above so that the page has text to
        // measure.
        sheet.SetActivePage(kResult);
        QCOMPARE(sheet.page3.HeaderTitle(), platform::LoadString(IDS_RESULT_TITLE));
        QCOMPARE(sheet.page3.HeaderSubtitle(), platform::LoadString(IDS_RESULT_SUBTITLE));
        CheckTextsFit(sheet.page3);
        CheckNothingOverlaps(sheet.page3);
        Grab(sheet, QStringLiteral("3-result-") + lang);

        // Error page with the longest kind of error text.
        std::snprintf(g_errorText, kErrorTextSize, "%sError 0x%08X",
                      platform::LoadString(IDS_ERR_FIND_FINAL).c_str(), 0x000000B3u);
        sheet.SetActivePage(kError);
        QCOMPARE(sheet.errorPage.HeaderTitle(), platform::LoadString(IDS_ERROR_TITLE));
        QCOMPARE(sheet.errorPage.HeaderSubtitle(), platform::LoadString(IDS_ERROR_SUBTITLE));
        CheckTextsFit(sheet.errorPage);
        CheckNothingOverlaps(sheet.errorPage);
        Grab(sheet, QStringLiteral("4-error-") + lang);
    }

    void theApplicationShowsTheSheetModallyAndEndsWhenItCloses() {
        cardsim::ScopedPcscRig rig;
        CKelvandorApp app;
        QString shownTitle;
        bool modal = false;
        // InitInstance() blocks until the wizard closes, so the checks are queued beforehand and
        // run from within its modal loop.
        QTimer::singleShot(100, [&] {
            auto* sheet = dynamic_cast<cPaginaPrincipal*>(QApplication::activeModalWidget());
            QVERIFY(sheet);
            modal = sheet->isModal();
            shownTitle = sheet->windowTitle();
            QCOMPARE(app.m_pMainWnd, static_cast<QWidget*>(sheet));
            // Closing the sheet here is what lets InitInstance() return.
            QTest::mouseClick(sheet->CancelButton(), Qt::LeftButton);
        });
        // FALSE: no message loop follows, so the program ends with the wizard.
        QVERIFY(!app.InitInstance());
        QVERIFY(modal);
        QCOMPARE(shownTitle, Text(IDS_SHEET_CAPTION));
        // The main window pointer is cleared once the sheet has closed and does not dangle.
        QCOMPARE(app.m_pMainWnd, nullptr);
    }

    void fontHeightFollowsTheDisplaysResolution() {
        // The height is points * dpi / 72, cut towards zero and negated. For 17 points at 96 dpi
        // that is 22.67, so -22 and not -23; for 16 at 120 it is 26.67, so -26.
        const struct {
            int points, dpi, height;
        } cases[] = {{16, 96, -21},  {17, 96, -22},  {15, 96, -20},  {7, 96, -9},
                     {16, 120, -26}, {17, 120, -28}, {15, 120, -25}, {7, 120, -11}};
        for (const auto& c : cases) QCOMPARE(PointsToFontHeight(c.points, c.dpi, c.dpi), c.height);
    }

    void messageBoxesBecomeDialogsThatAnswer() {
        QtMessageBoxHook dialogs;
        const struct {
            unsigned style;
            QMessageBox::StandardButton press;
            int answer;
        } cases[] = {
            {platform::MB_YESNO | platform::MB_ICONWARNING, QMessageBox::Yes, platform::IDYES},
            {platform::MB_YESNO | platform::MB_ICONWARNING, QMessageBox::No, platform::IDNO},
            {platform::MB_TASKMODAL | platform::MB_ICONHAND, QMessageBox::Ok, platform::IDOK}};
        for (const auto& c : cases) {
            // Queued before the box opens, because MessageBox() does not return until a button is
            // pressed. Capturing c by reference works since the timer fires while this pass of the
            // loop is still waiting.
            QTimer::singleShot(50, [&] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                QVERIFY(box);
                QCOMPARE(box->text(), QStringLiteral("¿Seguro?"));
                QCOMPARE(box->windowTitle(), QStringLiteral("Título"));
                box->button(c.press)->click();
            });
            QCOMPARE(platform::MessageBox(nullptr, "¿Seguro?", "Título", c.style), c.answer);
        }
        // Away from the window system's thread no box can be shown.
        int answer = -1;
        std::thread other(
            [&] { answer = platform::MessageBox(nullptr, "t", "c", platform::MB_YESNO); });
        // Joining first makes sure the other thread has written the answer before it is read. It
        // started at -1, so the 0 must come from the call.
        other.join();
        QCOMPARE(answer, 0);
    }
};

QTEST_MAIN(WizardWindowTest)
#include "WizardWindowTest.moc"
