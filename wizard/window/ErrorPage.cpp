/*
 * Shows the text found in g_errorText when the page becomes active, with Finish as the button set.
 */
#include "wizard/window/ErrorPage.h"

#include "platform/StringIds.h"
#include "platform/StringTable.h"
#include "platform/WizardButtons.h"
#include "wizard/WizardOutcome.h"
#include "wizard/window/Resources.h"

void cErrorPage::DoDataExchange(CDataExchange* pDX) {
    CPropertyPage::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_ERROR_TEXT, errorLabel);
}

bool cErrorPage::OnSetActive() {
    GetParentSheet()->SetWizardButtons(PSWIZB_FINISH);
    errorLabel.SetWindowText(platform::LoadString(IDS_ERROR_PAGE_PREFIX));
    errorLabel.ShowWindow(SW_SHOW);
    errorLabel.SetFont(&font, true);
    // Addresses the control that errorLabel is bound to, so this text takes the place of the
    // prefix set above.
    SetDlgItemText(IDC_ERROR_TEXT, g_errorText);
    return CPropertyPage::OnSetActive();
}
