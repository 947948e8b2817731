#pragma once

#include <QDialog>
#include <QWidget>
#include <map>
#include <string>
#include <vector>

#include "platform/qt/Afx.h"
#include "platform/qt/DialogTemplate.h"
#include "platform/qt/Wnd.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class CPropertySheet;
class CPropertyPage;

// The direction of a data exchange between a page's controls and its members.
class CDataExchange {
  public:
    CDataExchange(CPropertyPage* page, bool saveAndValidate)
        : m_pDlgWnd(page), m_bSaveAndValidate(saveAndValidate) {}

    CPropertyPage* m_pDlgWnd;
    bool m_bSaveAndValidate;
    QWidget* m_lastControl = nullptr;
};

// Binds a control of the page to a window object.
void DDX_Control(CDataExchange* pDX, int id, CWnd& control);
// Limits the edit box of the last exchange to maxChars characters: it takes no more.
void DDV_MaxChars(CDataExchange* pDX, int maxChars);

// A page of a wizard: the controls of its dialog template, built when the page first becomes
// active, and the handlers the sheet calls.
class CPropertyPage : public QWidget {
  public:
    CPropertyPage();
    ~CPropertyPage() override;

    // The page's template and header texts, as string ids (0: none).
    void Construct(unsigned templateId, unsigned captionId, unsigned headerTitleId,
                   unsigned headerSubtitleId);

    virtual bool OnInitDialog();
    virtual bool OnSetActive();
    // 0: on to the next page; -1: stay on this page.
    virtual LRESULT OnWizardNext();
    // 0: back to the previous page; -1: stay on this page.
    virtual LRESULT OnWizardBack();
    // true lets the wizard close.
    virtual bool OnWizardFinish();
    virtual void DoDataExchange(CDataExchange* pDX);
    // The change notification of an edit box of the page.
    virtual void OnEnChange(int id);

    bool UpdateData(bool saveAndValidate = true);
    QWidget* GetDlgItem(int id) const;
    void SetDlgItemText(int id, const std::string& text);
    CPropertySheet* GetParentSheet() const { return sheet_; }

    unsigned TemplateId() const { return templateId_; }
    const std::string& HeaderTitle() const { return headerTitle_; }
    const std::string& HeaderSubtitle() const { return headerSubtitle_; }
    bool IsCreated() const { return created_; }
    // Dialog units to pixels in the page's font.
    QRect MapDialogRect(int x, int y, int cx, int cy) const;
    QSize TemplateSize() const;

  private:
    friend class CPropertySheet;
    const DialogTemplate* Template() const;
    // Takes the template's font and the dialog base units it gives.
    void ApplyTemplateFont();
    // Builds the controls of the template; runs OnInitDialog.
    void CreatePage();
    void BuildControls(const DialogTemplate& dialog);

    CPropertySheet* sheet_ = nullptr;
    unsigned templateId_ = 0;
    std::string headerTitle_;
    std::string headerSubtitle_;
    bool created_ = false;
    int baseX_ = 6;
    int baseY_ = 13;
    std::map<int, QWidget*> controls_;
};

// A wizard: a header with the active page's title and subtitle, the pages one at a time, and
// the Back, Next, Finish and Cancel buttons.
class CPropertySheet : public QDialog {
  public:
    CPropertySheet(unsigned captionId, QWidget* parent, unsigned selectPage);
    ~CPropertySheet() override;

    void AddPage(CPropertyPage* page);
    // A page that goes away before its sheet leaves it.
    void RemovePage(CPropertyPage* page);
    int GetPageCount() const { return static_cast<int>(pages_.size()); }
    CPropertyPage* GetPage(int index) const { return pages_.at(static_cast<size_t>(index)); }
    CPropertyPage* GetActivePage() const;
    int GetActiveIndex() const { return active_; }
    // Makes a page active: builds it the first time, then its OnSetActive. Making the active
    // page active again does nothing.
    bool SetActivePage(int index);
    bool SetActivePage(CPropertyPage* page);
    // Enables exactly the given buttons (PSWIZB_*); Cancel stays enabled.
    void SetWizardButtons(unsigned buttons);

    // Shows the sheet and runs it until a button closes it.
    int DoModal();

    // The sheet's buttons, for tests that press them.
    QPushButton* BackButton() const { return back_; }
    QPushButton* NextButton() const { return next_; }
    QPushButton* FinishButton() const { return finish_; }
    QPushButton* CancelButton() const { return cancel_; }

    struct {
        unsigned dwFlags = 0;
        // Where the pages' templates come from.
        const ResourceModule* hInstance = nullptr;
    } m_psh;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void OnNext();
    void OnBack();
    void OnFinish();
    void ShowHeaderOf(const CPropertyPage& page);

    std::vector<CPropertyPage*> pages_;
    unsigned selectPage_;
    int active_ = -1;
    // Set when a page makes another page (or itself) active inside a button handler: the sheet
    // then stays where the handler left it.
    bool navigated_ = false;
    QLabel* title_;
    QLabel* subtitle_;
    QStackedWidget* stack_;
    QPushButton* back_;
    QPushButton* next_;
    QPushButton* finish_;
    QPushButton* cancel_;
};
