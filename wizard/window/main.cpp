/*
 * Constructs the application object statically, before main passes control to AfxWinMain.
 */
#include "platform/qt/WinApp.h"
#include "wizard/window/KelvandorApp.h"

namespace {
CKelvandorApp theApp;
}

int main(int argc, char** argv) { return AfxWinMain(argc, argv); }
