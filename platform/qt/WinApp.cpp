/*
 * Registers the application object as it is constructed and drives its life from AfxWinMain; Qt
 * and the message-box hook exist before InitInstance and outlast ExitInstance.
 */
#include "platform/qt/WinApp.h"

#include <QApplication>

#include "platform/qt/QtMessageBox.h"

namespace {
CWinApp* g_app = nullptr;
}

CWinApp::CWinApp(const char*) { g_app = this; }

CWinApp::~CWinApp() {
    // An object that a later one has replaced must not clear the newer registration.
    if (g_app == this) g_app = nullptr;
}

bool CWinApp::InitInstance() { return true; }
int CWinApp::ExitInstance() { return 0; }

CWinApp* AfxGetApp() { return g_app; }

int AfxWinMain(int argc, char** argv) {
    QApplication application(argc, argv);
    QtMessageBoxHook boxes;
    CWinApp* app = AfxGetApp();
    if (!app) return 1;
    if (!app->InitInstance()) return app->ExitInstance();
    const int code = QApplication::exec();
    app->ExitInstance();
    return code;
}
