#pragma once

#include "platform/qt/Afx.h"

class QWidget;

// The application object: one per program, a static built before main. The start-up runs its
// InitInstance once the window system is up; InitInstance returning false ends the program
// without a message loop.
class CWinApp {
  public:
    explicit CWinApp(const char* appName = nullptr);
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    virtual bool InitInstance();
    virtual int ExitInstance();

    QWidget* m_pMainWnd = nullptr;
};

CWinApp* AfxGetApp();
// Nothing to do here: every control the pages use is a widget of the toolkit.
inline void AfxEnableControlContainer() {}

// The program's start-up: the window system, the message box that shows dialogs, then the
// application object's InitInstance (and, when it returns true, the message loop). Returns the
// process's exit code.
int AfxWinMain(int argc, char** argv);
