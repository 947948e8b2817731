#pragma once

#include <string>

// The wizard's error box: a task-modal message box without owner window showing the text under
// the error caption (loaded at each call), with the stop icon and an OK button.
void ShowErrorBox(const std::string& text);
