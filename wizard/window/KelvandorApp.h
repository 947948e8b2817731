#pragma once

#include "platform/qt/WinApp.h"

// The wizard program: shows the sheet modally, and the process ends when it closes.
class CKelvandorApp : public CWinApp {
  public:
    bool InitInstance() override;
};
