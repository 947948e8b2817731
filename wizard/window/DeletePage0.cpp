/*
 * Fills the first page's labels: three texts are set once when the dialog is initialised, while
 * the caption, its 16-point font and the button state are set again on each activation.
 */
#include "wizard/window/DeletePage0.h"

#include "platform/StringIds.h"
#include "platform/StringTable.h"
#include "platform/WizardButtons.h"
#include "wizard/window/FontHeight.h"
#include "wizard/window/Resources.h"

void cDeletePage0::DoDataExchange(CDataExchange* pDX) {
    CPropertyPage::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_CAPTION, captionLabel);
}

bool cDeletePage0::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    SetDlgItemText(IDC_PURPOSE, platform::LoadString(IDS_WELCOME_PURPOSE));
    SetDlgItemText(IDC_IRREVERSIBLE, platform::LoadString(IDS_WELCOME_IRREVERSIBLE));
    SetDlgItemText(IDC_CANCEL_HINT, platform::LoadString(IDS_WELCOME_CANCEL_HINT));
    return true;
}

bool cDeletePage0::OnSetActive() {
    GetParentSheet()->SetWizardButtons(PSWIZB_NEXT);
    // The font is made before SetFont hands it to the label; CreateFontOfPoints deletes the
    // previous one first, so coming back to the page is fine.
    CreateFontOfPoints(captionFont, this, 16);
    captionLabel.SetWindowText(platform::LoadString(IDS_WELCOME_CAPTION));
    captionLabel.ShowWindow(SW_SHOW);
    captionLabel.SetFont(&captionFont, true);
    return CPropertyPage::OnSetActive();
}

LRESULT cDeletePage0::OnWizardNext() { return 0; }
