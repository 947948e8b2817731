#pragma once

#include "platform/qt/PropertySheet.h"
#include "wizard/window/DeletePage0.h"
#include "wizard/window/DeletePage1.h"
#include "wizard/window/DeletePage3.h"
#include "wizard/window/ErrorPage.h"

// The wizard's sheet: welcome, PIN, result and error pages, in this order.
class cPaginaPrincipal : public CPropertySheet {
  public:
    cPaginaPrincipal(unsigned captionId, QWidget* parent, unsigned selectPage);
    ~cPaginaPrincipal() override;

    cDeletePage0 page0;
    cDeletePage1 page1;
    cDeletePage3 page3;
    cErrorPage errorPage;
};
