#pragma once

// The outcome of a run, carried from the PIN page to the result and error pages: zero-terminated
// single-byte texts that the procedure writes and the pages show.
constexpr unsigned kErrorTextSize = 200;
constexpr unsigned kResultLogSize = 1500;
extern char g_errorText[kErrorTextSize];
extern char g_resultLog[kResultLogSize];
