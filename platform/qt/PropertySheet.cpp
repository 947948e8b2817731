/*
 * Runs a wizard on Qt Widgets: a dialog that shows one page at a time, and pages that build their
 * controls from dialog templates. A caller sets the resource module, adds the pages and then shows
 * the sheet; the first show event measures the pages and activates the starting one. A page is
 * built on its first activation, which attaches its window objects to the new widgets. After that
 * a button press asks the active page's handler, and its answer, or a page change it made itself,
 * decides where the sheet goes. Sheet and pages point at each other without owning, so each clears
 * the other's pointer when destroyed.
 */
#include "platform/qt/PropertySheet.h"

#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/StringTable.h"
#include "platform/WizardButtons.h"
#include "platform/qt/SecretLineEdit.h"

namespace {

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLineEdit* EditOf(QWidget* control) { return qobject_cast<QLineEdit*>(control); }

struct ButtonTexts {
    const char* back;
    const char* next;
    const char* finish;
    const char* cancel;
};

// The system draws a wizard's buttons in the user's language.
ButtonTexts ButtonTextsOf(platform::Language language) {
    // Every language other than Spanish gets the English texts. The & marks the letter that works
    // as the button's Alt shortcut.
    if (language == platform::Language::Spanish)
        return {"< &Atrás", "&Siguiente >", "Finalizar", "Cancelar"};
    return {"< &Back", "&Next >", "Finish", "Cancel"};
}

}  // namespace

// Only the first exchange attaches the window object; later ones leave it on the widget it has.
// The control is also remembered for a DDV call, which therefore has to come straight after the
// DDX call of its edit box. An id the page lacks is remembered as null.
void DDX_Control(CDataExchange* pDX, int id, CWnd& control) {
    QWidget* widget = pDX->m_pDlgWnd->GetDlgItem(id);
    if (!control.Widget()) control.Attach(widget);
    pDX->m_lastControl = widget;
}

// Does nothing when the last control is null or no edit box, as the cast then gives null.
void DDV_MaxChars(CDataExchange* pDX, int maxChars) {
    if (QLineEdit* edit = EditOf(pDX->m_lastControl)) edit->setMaxLength(maxChars);
}

CPropertyPage::CPropertyPage() { hide(); }

CPropertyPage::~CPropertyPage() {
    // Without this the sheet would keep a dangling pointer in its page list. A sheet that was
    // destroyed first has already set sheet_ to null.
    if (sheet_) sheet_->RemovePage(this);
}

void CPropertyPage::Construct(unsigned templateId, unsigned /*captionId*/, unsigned headerTitleId,
                              unsigned headerSubtitleId) {
    templateId_ = templateId;
    headerTitle_ = headerTitleId ? platform::LoadString(headerTitleId) : std::string();
    headerSubtitle_ = headerSubtitleId ? platform::LoadString(headerSubtitleId) : std::string();
}

const DialogTemplate* CPropertyPage::Template() const {
    // Null until the page is added to a sheet whose m_psh.hInstance is set. A page activated
    // without a template is still created, but has no controls.
    const ResourceModule* module = sheet_ ? sheet_->m_psh.hInstance : nullptr;
    return module ? module->loadDialogTemplate(templateId_) : nullptr;
}

// Has to run before TemplateSize and BuildControls, since both convert with the base units set
// here.
void CPropertyPage::ApplyTemplateFont() {
    const DialogTemplate* dialog = Template();
    if (!dialog) return;
    QFont font(QString::fromLatin1(dialog->fontName));
    font.setPointSize(dialog->fontPoints);
    setFont(font);
    // The dialog base units: the average width of the letters, rounded, and the height.
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The string has 52 letters, so letters / 26 is twice the average width, and adding 1 before
    // halving rounds it. With 338 pixels: 338 / 26 = 13, (13 + 1) / 2 = 7, for an average of 6.5.
    baseX_ = (letters / 26 + 1) / 2;
    baseY_ = metrics.height();
}

QRect CPropertyPage::MapDialogRect(int x, int y, int cx, int cy) const {
    // Multiplies before dividing so that little is lost; the rest is cut off. With base units 6
    // and 13, x = 7 gives 42 / 4 = 10 and y = 16 gives 208 / 8 = 26.
    return QRect(x * baseX_ / 4, y * baseY_ / 8, cx * baseX_ / 4, cy * baseY_ / 8);
}

QSize CPropertyPage::TemplateSize() const {
    const DialogTemplate* dialog = Template();
    return dialog ? MapDialogRect(0, 0, dialog->cx, dialog->cy).size() : QSize();
}

void CPropertyPage::CreatePage() {
    if (const DialogTemplate* dialog = Template()) BuildControls(*dialog);
    // Set before OnInitDialog, so that a handler that makes its own page active does not have the
    // controls built a second time.
    created_ = true;
    OnInitDialog();
}

void CPropertyPage::BuildControls(const DialogTemplate& dialog) {
    for (const ControlTemplate& c : dialog.controls) {
        QWidget* widget = nullptr;
        QRect rect = MapDialogRect(c.x, c.y, c.cx, c.cy);
        const QString text = QString::fromUtf8(c.text ? c.text : "");
        switch (c.kind) {
            case ControlKind::Static: {
                auto* label = new QLabel(text, this);
                label->setWordWrap(true);
                label->setTextFormat(Qt::PlainText);
                label->setAlignment(Qt::AlignTop |
                                    ((c.style & kCentered) ? Qt::AlignHCenter : Qt::AlignLeft));
                widget = label;
                break;
            }
            case ControlKind::Picture: {
                auto* picture = new QLabel(this);
                const QPixmap pixmap(text);
                picture->setPixmap(pixmap);
                if (c.style & kSunken) {
                    picture->setFrameStyle(QFrame::Panel | QFrame::Sunken);
                } else if (c.style & kBorder) {
                    picture->setFrameStyle(QFrame::Box | QFrame::Plain);
                }
                // A picture control takes the size of its picture, inside its frame.
                const int frame = picture->frameWidth();
                // The template's cx and cy are not used for a picture: one of 100 by 50 pixels
                // with a frame 1 pixel wide gives a control of 102 by 52.
                rect.setSize(pixmap.size() + QSize(2 * frame, 2 * frame));
                widget = picture;
                break;
            }
            case ControlKind::Edit: {
                auto* edit = (c.style & kPassword) ? new SecretLineEdit(this) : new QLineEdit(this);
                const int id = c.id;
                // textChanged also fires when the program sets the text, so OnEnChange runs for
                // SetDlgItemText as well as for typing. An OnEnChange that sets the text of its
                // own box is called again if the text differs.
                QObject::connect(edit, &QLineEdit::textChanged, this,
                                 [this, id](const QString&) { OnEnChange(id); });
                widget = edit;
                break;
            }
            case ControlKind::GroupBox: {
                auto* box = new QGroupBox(text, this);
                widget = box;
                break;
            }
        }
        widget->setGeometry(rect);
        // Without kTabStop a control keeps the focus policy of its widget class.
        widget->setFocusPolicy((c.style & kTabStop) ? Qt::StrongFocus : widget->focusPolicy());
        // A control made while its page is already shown would stay hidden otherwise.
        widget->setVisible(!(c.style & kHidden));
        // The controls inside a group box are its siblings, not its children. Lowering the box
        // keeps it from covering them, whatever their order in the template.
        if (c.kind == ControlKind::GroupBox) widget->lower();
        // Controls with IDC_STATIC cannot be found through GetDlgItem. If an id occurs twice, the
        // later control replaces the earlier one.
        if (c.id != IDC_STATIC) controls_[c.id] = widget;
    }
}

// This first exchange is what attaches the window objects named in DoDataExchange. An override has
// to call it before using them, or their calls have no widget to act on.
bool CPropertyPage::OnInitDialog() { return UpdateData(false); }
bool CPropertyPage::OnSetActive() { return true; }
LRESULT CPropertyPage::OnWizardNext() { return 0; }
LRESULT CPropertyPage::OnWizardBack() { return 0; }
bool CPropertyPage::OnWizardFinish() { return true; }
void CPropertyPage::DoDataExchange(CDataExchange*) {}
void CPropertyPage::OnEnChange(int) {}

bool CPropertyPage::UpdateData(bool saveAndValidate) {
    CDataExchange exchange(this, saveAndValidate != false);
    DoDataExchange(&exchange);
    return true;
}

QWidget* CPropertyPage::GetDlgItem(int id) const {
    const auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

void CPropertyPage::SetDlgItemText(int id, const std::string& text) {
    CWnd control;
    // The temporary handle does not own the widget, so its end leaves the control alone. For an
    // unknown id it holds null and the text is dropped.
    control.Attach(GetDlgItem(id));
    control.SetWindowText(text);
}

CPropertySheet::CPropertySheet(unsigned captionId, QWidget* parent, unsigned selectPage)
    : QDialog(parent), selectPage_(selectPage) {
    setWindowTitle(FromUtf8(platform::LoadString(captionId)));

    auto* header = new QWidget(this);
    header->setAutoFillBackground(true);
    // Both colours are set together, so that the header stays readable when the desktop theme has
    // light text on a dark window.
    QPalette palette = header->palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::WindowText, Qt::black);
    header->setPalette(palette);
    header->setFixedHeight(58);
    title_ = new QLabel(header);
    QFont titleFont = title_->font();
    titleFont.setBold(true);
    title_->setFont(titleFont);
    subtitle_ = new QLabel(header);
    subtitle_->setWordWrap(true);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(22, 10, 22, 6);
    headerLayout->setSpacing(4);
    headerLayout->addWidget(title_);
    auto* subtitleRow = new QHBoxLayout;
    subtitleRow->addSpacing(22);
    subtitleRow->addWidget(subtitle_, 1);
    headerLayout->addLayout(subtitleRow);
    headerLayout->addStretch(1);

    auto line = [this] {
        auto* frame = new QFrame(this);
        frame->setFrameShape(QFrame::HLine);
        frame->setFrameShadow(QFrame::Sunken);
        return frame;
    };

    stack_ = new QStackedWidget(this);

    const ButtonTexts texts = ButtonTextsOf(platform::UserLanguage());
    back_ = new QPushButton(QString::fromUtf8(texts.back), this);
    next_ = new QPushButton(QString::fromUtf8(texts.next), this);
    finish_ = new QPushButton(QString::fromUtf8(texts.finish), this);
    cancel_ = new QPushButton(QString::fromUtf8(texts.cancel), this);
    // An auto-default button would become the default when it gets the focus; here
    // SetWizardButtons alone chooses what Enter presses.
    for (QPushButton* button : {back_, next_, finish_, cancel_}) button->setAutoDefault(false);
    connect(back_, &QPushButton::clicked, this, [this] { OnBack(); });
    connect(next_, &QPushButton::clicked, this, [this] { OnNext(); });
    connect(finish_, &QPushButton::clicked, this, [this] { OnFinish(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(11, 0, 11, 0);
    buttons->addStretch(1);
    buttons->addWidget(back_);
    buttons->addWidget(next_);
    buttons->addWidget(finish_);
    buttons->addSpacing(8);
    buttons->addWidget(cancel_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 11);
    layout->setSpacing(0);
    layout->addWidget(header);
    layout->addWidget(line());
    layout->addWidget(stack_);
    layout->addWidget(line());
    layout->addSpacing(11);
    layout->addLayout(buttons);
    // The dialog always takes the size its layout asks for, so the fixed size given to the stack
    // in showEvent determines the sheet's size and the user cannot change it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
}

CPropertySheet::~CPropertySheet() {
    // The pages belong to whoever added them, not to the sheet's widget tree.
    for (CPropertyPage* page : pages_) {
        // Removing a page from the stack leaves it the stack's child. Without setParent(nullptr)
        // Qt would delete it along with the sheet, although its owner destroys it too.
        stack_->removeWidget(page);
        page->setParent(nullptr);
        page->sheet_ = nullptr;
    }
}

void CPropertySheet::RemovePage(CPropertyPage* page) {
    const auto it = std::find(pages_.begin(), pages_.end(), page);
    if (it == pages_.end()) return;
    const int index = static_cast<int>(it - pages_.begin());
    pages_.erase(it);
    stack_->removeWidget(page);
    page->sheet_ = nullptr;
    // Removing the active page leaves none active, and the buttons then find no page to ask.
    // Removing an earlier one shifts the index: with page 2 active, removing page 0 makes it 1.
    if (active_ == index) active_ = -1;
    if (active_ > index) --active_;
}

void CPropertySheet::AddPage(CPropertyPage* page) {
    // The order of the calls is the order of the pages for Next and Back.
    pages_.push_back(page);
    page->sheet_ = this;
    stack_->addWidget(page);
}

CPropertyPage* CPropertySheet::GetActivePage() const {
    return active_ < 0 ? nullptr : pages_[static_cast<size_t>(active_)];
}

bool CPropertySheet::SetActivePage(CPropertyPage* page) {
    for (size_t i = 0; i < pages_.size(); ++i)
        if (pages_[i] == page) return SetActivePage(static_cast<int>(i));
    return false;
}

bool CPropertySheet::SetActivePage(int index) {
    if (index < 0 || index >= GetPageCount()) return false;
    // Set even when the page is already active, so a handler can stay put by activating its own
    // page. An index out of range does not count as navigation.
    navigated_ = true;
    if (index == active_) return true;
    CPropertyPage* page = pages_[static_cast<size_t>(index)];
    // active_ still names the previous page while OnInitDialog runs; it changes only once the page
    // is built.
    if (!page->IsCreated()) page->CreatePage();
    active_ = index;
    stack_->setCurrentWidget(page);
    ShowHeaderOf(*page);
    // The page may make another one active from here; that one then stays.
    page->OnSetActive();
    return true;
}

void CPropertySheet::ShowHeaderOf(const CPropertyPage& page) {
    title_->setText(FromUtf8(page.HeaderTitle()));
    subtitle_->setText(FromUtf8(page.HeaderSubtitle()));
}

void CPropertySheet::SetWizardButtons(unsigned buttons) {
    // Finish takes the place of Next. PSWIZB_BACK | PSWIZB_FINISH enables Back and Finish and
    // hides Next; PSWIZB_DISABLEDFINISH alone shows Finish greyed out. The state carries over to
    // the next page unless that page sets its own in OnSetActive.
    const bool finishShown = (buttons & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) != 0;
    back_->setEnabled((buttons & PSWIZB_BACK) != 0);
    next_->setVisible(!finishShown);
    next_->setEnabled((buttons & PSWIZB_NEXT) != 0);
    finish_->setVisible(finishShown);
    finish_->setEnabled((buttons & PSWIZB_FINISH) != 0);
    (finishShown ? finish_ : next_)->setDefault(true);
}

// Returns QDialog::Accepted after Finish and QDialog::Rejected after Cancel.
int CPropertySheet::DoModal() { return exec(); }

void CPropertySheet::showEvent(QShowEvent* event) {
    // Only a sheet without an active page is set up here, so showing it again does not send the
    // user back to the start.
    if (active_ < 0 && !pages_.empty()) {
        QSize size;
        for (CPropertyPage* page : pages_) {
            page->ApplyTemplateFont();
            // Takes the largest width and the largest height separately: pages of 200 by 100 and
            // 150 by 120 give 200 by 120. No page then changes the size of the sheet.
            size = size.expandedTo(page->TemplateSize());
        }
        stack_->setFixedSize(size);
        SetActivePage(static_cast<int>(selectPage_));
    }
    QDialog::showEvent(event);
}

void CPropertySheet::OnNext() {
    CPropertyPage* page = GetActivePage();
    if (!page || !next_->isEnabled() || !next_->isVisible()) return;
    const int from = active_;
    // Cleared before the handler and read after it, to tell whether the handler changed the page
    // itself. In that case its return value no longer matters.
    navigated_ = false;
    const LRESULT result = page->OnWizardNext();
    if (navigated_ || result == -1) return;
    if (result == 0) {
        // On the last page from + 1 is out of range, so SetActivePage refuses it and the page
        // stays.
        SetActivePage(from + 1);
        return;
    }
    // Any other result is the template id of the page to go to; if no page has it, the sheet stays
    // where it is.
    for (CPropertyPage* other : pages_)
        if (other->TemplateId() == static_cast<unsigned>(result)) SetActivePage(other);
}

void CPropertySheet::OnBack() {
    CPropertyPage* page = GetActivePage();
    if (!page || !back_->isEnabled()) return;
    const int from = active_;
    navigated_ = false;
    const LRESULT result = page->OnWizardBack();
    if (navigated_ || result == -1) return;
    // Unlike in OnNext, a result other than 0 does not name a page: the sheet stays. On the first
    // page the index becomes -1 and is refused.
    if (result == 0) SetActivePage(from - 1);
}

void CPropertySheet::OnFinish() {
    CPropertyPage* page = GetActivePage();
    if (!page || !finish_->isEnabled()) return;
    if (page->OnWizardFinish()) accept();
}
