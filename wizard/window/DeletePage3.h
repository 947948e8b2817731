#pragma once

#include "platform/qt/PropertySheet.h"

// The result page: the log of a run, and Finish.
class cDeletePage3 : public CPropertyPage {
  public:
    bool OnSetActive() override;
    void DoDataExchange(CDataExchange* pDX) override;

  private:
    CFont titleFont;
    CFont logFont;
    CStatic titleLabel;
    CStatic logLabel;
};
