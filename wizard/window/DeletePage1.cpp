#include "wizard/window/DeletePage1.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>

#include "platform/MessageBox.h"
#include "platform/StringIds.h"
#include "platform/StringTable.h"
#include "platform/qt/SecretLineEdit.h"
#include "wizard/ErrorBox.h"
#include "wizard/window/FontHeight.h"
#include "wizard/window/Resources.h"

namespace {

constexpr int kMaxPinChars = 16;
// The sheet's pages: welcome, PIN, result, error.
constexpr int kErrorPageIndex = 3;
constexpr int kStatusPauseMs = 100;

}  // namespace

// The factory gets this object while it is still being built; `procedure` is the last member, so
// the labels, the edit control and the animation pointer are already constructed.
cDeletePage1::cDeletePage1() : procedure(CreateOrphanKeyProcedure(*this)) {}

cDeletePage1::~cDeletePage1() = default;

void cDeletePage1::DoDataExchange(CDataExchange* pDX) {
    CPropertyPage::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_STATUS, statusLabel);
    DDX_Control(pDX, IDC_PIN_EDIT, pinEdit);
    // By MFC convention a DDV call belongs to the DDX call right before it, so this line stays
    // behind the pinEdit exchange.
    DDV_MaxChars(pDX, kMaxPinChars);
}

bool cDeletePage1::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    SetDlgItemText(IDC_PIN_PROMPT, platform::LoadString(IDS_PIN_PROMPT));
    SetDlgItemText(IDC_PIN_LABEL, platform::LoadString(IDS_PIN_LABEL));
    return true;
}

bool cDeletePage1::OnSetActive() {
    procedure->OnSetActive();
    // Focus is set after the procedure's reset, and only if the edit control has a widget.
    if (pinEdit.Widget()) pinEdit.Widget()->setFocus();
    return CPropertyPage::OnSetActive();
}

void cDeletePage1::OnEnChange(int id) {
    if (id == IDC_PIN_EDIT) OnEnChangePin();
}

void cDeletePage1::OnEnChangePin() { procedure->OnEnChangePin(); }

// Back makes this same page active instead of naming the welcome page.
LRESULT cDeletePage1::OnWizardBack() {
    GetParentSheet()->SetActivePage(this);
    return 0;
}

LRESULT cDeletePage1::OnWizardNext() { return procedure->OnWizardNext(); }

// In MFC terms, false refuses to close the sheet.
bool cDeletePage1::OnWizardFinish() { return false; }

void cDeletePage1::ShowStatus(const std::string& text) {
    statusLabel.SetWindowText(text);
    statusLabel.ShowWindow(SW_SHOW);
    // Uses statusFont, so CreateStatusFont has to run before the first status text.
    statusLabel.SetFont(&statusFont, true);
    // Time to read the text: the window paints (the label, the animation) but takes no input.
    QElapsedTimer elapsed;
    elapsed.start();
    // processEvents may return as soon as the queue is empty, hence the loop; after 30 ms the next
    // call gets at most 70. Held-back user input is not dropped: Qt delivers it once events are
    // processed without this flag.
    while (elapsed.elapsed() < kStatusPauseMs) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents,
                                        static_cast<int>(kStatusPauseMs - elapsed.elapsed()));
    }
}

void cDeletePage1::CreateStatusFont(int points) { CreateFontOfPoints(statusFont, this, points); }

void cDeletePage1::SetWizardButtons(unsigned buttons) {
    GetParentSheet()->SetWizardButtons(buttons);
}

// The index depends on the order of the AddPage calls in cPaginaPrincipal, counted from 0.
void cDeletePage1::ShowErrorPage() { GetParentSheet()->SetActivePage(kErrorPageIndex); }

// The leading :: picks the free function; without it the method would call itself without end.
void cDeletePage1::ShowErrorBox(const std::string& text) { ::ShowErrorBox(text); }

void cDeletePage1::OpenAnimation() {
    // Assigning the new control destroys the one from an earlier activation, so animations do not
    // pile up.
    animation = std::make_unique<CAnimateCtrl>();
    animation->Create(this, QRect(8, 20, 30, 30));
    animation->ShowWindow(SW_SHOW);
    animation->UpdateWindow();
    animation->Open(kClip, kClipFrameMicroseconds);
}

void cDeletePage1::PlayAnimation() {
    // The first -1 stands for the last frame, the second for endless repetition.
    if (animation) animation->Play(0, -1, -1);
}

void cDeletePage1::StopAnimation() {
    if (!animation) return;
    animation->Stop();
    animation->Seek(0);
}

void cDeletePage1::ReadPin(SecureBytes& pin) {
    ByteVector& bytes = pin.get();
    WipeBytes(bytes);
    auto* edit = qobject_cast<QLineEdit*>(pinEdit.Widget());
    if (!edit) return;
    // Single-byte characters: what Latin-1 cannot hold becomes '?'. The text shares the box's
    // own buffer: there is no copy of it to zero here.
    const QString text = edit->text();
    // Sized once, so that no stray copy is left in freed memory.
    bytes.reserve(static_cast<size_t>(text.size()));
    for (QChar c : text) {
        const char16_t u = c.unicode();
        bytes.push_back(u < 0x100 ? static_cast<unsigned char>(u)
                                  : static_cast<unsigned char>('?'));
    }
}

void cDeletePage1::ClearPin(SecureBytes& pin) {
    WipeBytes(pin.get());
    if (auto* edit = dynamic_cast<SecretLineEdit*>(pinEdit.Widget()))
        edit->ClearSecret();
    else
        pinEdit.SetWindowText("");
}

void cDeletePage1::ShowMissingPinBox() {
    platform::MessageBox(static_cast<QWidget*>(this), "Debe introducir el PIN", "ERROR!",
                         platform::MB_TASKMODAL | platform::MB_ICONHAND);
}
