#pragma once

#include "platform/qt/PropertySheet.h"

// The error page: what went wrong, and Finish.
class cErrorPage : public CPropertyPage {
  public:
    bool OnSetActive() override;
    void DoDataExchange(CDataExchange* pDX) override;

  private:
    // Never created: the error text draws in the system font.
    CFont font;
    CStatic errorLabel;
};
