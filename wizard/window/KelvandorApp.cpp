#include "wizard/window/KelvandorApp.h"

#include "platform/StringIds.h"
#include "wizard/window/PaginaPrincipal.h"
#include "wizard/window/Resources.h"

bool CKelvandorApp::InitInstance() {
    AfxEnableControlContainer();
    cPaginaPrincipal sheet(IDS_SHEET_CAPTION, nullptr, 0);
    // The pages' templates and pictures are the program's own.
    sheet.m_psh.hInstance = &WizardResources();
    m_pMainWnd = &sheet;
    sheet.DoModal();
    m_pMainWnd = nullptr;
    // No message loop: the program ends with the wizard, whichever button closed it.
    return false;
}
