#pragma once

#include "platform/qt/PropertySheet.h"

// The welcome page: what the wizard does, and Next.
class cDeletePage0 : public CPropertyPage {
  public:
    bool OnInitDialog() override;
    bool OnSetActive() override;
    LRESULT OnWizardNext() override;
    void DoDataExchange(CDataExchange* pDX) override;

  private:
    CFont captionFont;
    CStatic captionLabel;
};
