/*
 * Builds the wizard sheet from its four member pages, each constructed with its template and
 * titles before it is added.
 */
#include "wizard/window/PaginaPrincipal.h"

#include <QIcon>

#include "platform/StringIds.h"
#include "wizard/window/Resources.h"

cPaginaPrincipal::cPaginaPrincipal(unsigned captionId, QWidget* parent, unsigned selectPage)
    : CPropertySheet(captionId, parent, selectPage) {
    page0.Construct(IDD_WELCOME, 0, IDS_WELCOME_TITLE, IDS_WELCOME_SUBTITLE);
    page1.Construct(IDD_PIN, 0, IDS_PIN_TITLE, IDS_PIN_SUBTITLE);
    page3.Construct(IDD_RESULT, 0, IDS_RESULT_TITLE, IDS_RESULT_SUBTITLE);
    errorPage.Construct(IDD_ERROR, 0, IDS_ERROR_TITLE, IDS_ERROR_SUBTITLE);
    // The order sets the page indexes 0 to 3; cDeletePage1 jumps to the error page by index 3, so
    // both change together.
    AddPage(&page0);
    AddPage(&page1);
    AddPage(&page3);
    AddPage(&errorPage);
    m_psh.dwFlags |= PSH_WIZARD97;
    setWindowIcon(QIcon(QString::fromLatin1(kAppIcon)));
}

cPaginaPrincipal::~cPaginaPrincipal() = default;
