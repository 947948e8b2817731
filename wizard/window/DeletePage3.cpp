/*
 * Shows the text left in g_resultLog when the page becomes active, under a 15-point heading, with
 * Finish as the button set.
 */
#include "wizard/window/DeletePage3.h"

#include "platform/StringIds.h"
#include "platform/StringTable.h"
#include "platform/WizardButtons.h"
#include "wizard/WizardOutcome.h"
#include "wizard/window/FontHeight.h"
#include "wizard/window/Resources.h"

void cDeletePage3::DoDataExchange(CDataExchange* pDX) {
    CPropertyPage::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_TITLE, titleLabel);
    DDX_Control(pDX, IDC_LOG, logLabel);
}

bool cDeletePage3::OnSetActive() {
    GetParentSheet()->SetWizardButtons(PSWIZB_FINISH);
    CreateFontOfPoints(titleFont, this, 15);
    titleLabel.SetWindowText(platform::LoadString(IDS_RESULT_HEADING));
    titleLabel.ShowWindow(SW_SHOW);
    titleLabel.SetFont(&titleFont, true);
    // An empty log, meaning a zero first byte, is replaced by a stock text, so the label does not
    // depend on the run having logged something.
    logLabel.SetWindowText(g_resultLog[0] ? std::string(g_resultLog)
                                          : platform::LoadString(IDS_RESULT_EMPTY_LOG));
    logLabel.ShowWindow(SW_SHOW);
    CreateFontOfPoints(logFont, this, 7);
    logLabel.SetFont(&logFont, true);
    return CPropertyPage::OnSetActive();
}
