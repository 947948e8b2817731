/*
 * Defines the zero-initialised storage of both texts, so each reads as empty until written.
 */
#include "wizard/WizardOutcome.h"

char g_errorText[kErrorTextSize];
char g_resultLog[kResultLogSize];
