/*
 * Hands the text to the platform's message box and reports nothing back to the caller.
 */
#include "wizard/ErrorBox.h"

#include "platform/MessageBox.h"
#include "platform/StringIds.h"
#include "platform/StringTable.h"

void ShowErrorBox(const std::string& text) {
    platform::MessageBox(nullptr, text, platform::LoadString(IDS_ERROR_BOX_CAPTION),
                         platform::MB_TASKMODAL | platform::MB_ICONHAND);
}
