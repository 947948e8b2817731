#pragma once

#include <memory>
#include <string>

#include "channel/ByteVector.h"
#include "platform/WizardButtons.h"

// What the orphan-key procedure asks of the PIN page's window. The page (cDeletePage1) implements
// it over the real widgets; tests implement it without a window.
class PinPageUi {
  public:
    virtual ~PinPageUi() = default;

    // The status label gets the text, becomes visible and gets the status font; the call returns
    // after about 100 ms, in which the window paints (label, animation) but takes no input, so
    // that the text can be read.
    virtual void ShowStatus(const std::string& text) = 0;
    // The status font: `points` high (the page's PointsToFontHeight), every other attribute zero.
    virtual void CreateStatusFont(int points) = 0;
    // Enables exactly the given buttons (PSWIZB_*; 0: Back and Next disabled).
    virtual void SetWizardButtons(unsigned buttons) = 0;
    // Makes the error page the sheet's active page.
    virtual void ShowErrorPage() = 0;
    // Task-modal box without owner: the text, the error caption, stop icon, OK.
    virtual void ShowErrorBox(const std::string& text) = 0;
    // The page's animation: created at the page's top left and opened on the clip; played from
    // the first to the last frame without end; stopped on its first frame.
    virtual void OpenAnimation() = 0;
    virtual void PlayAnimation() = 0;
    virtual void StopAnimation() = 0;
    // Copies the PIN edit box (at most 16 single-byte characters) into pin.
    virtual void ReadPin(SecureBytes& pin) = 0;
    // Empties both pin and the edit box.
    virtual void ClearPin(SecureBytes& pin) = 0;
    // The box owned by the page that asks for a PIN ("Debe introducir el PIN", "ERROR!").
    virtual void ShowMissingPinBox() = 0;
};

// The procedure as the PIN page drives it, one call per page handler.
class PinPageProcedure {
  public:
    virtual ~PinPageProcedure() = default;

    // The page becomes active: resets the procedure and initialises the module; the page shows
    // itself afterwards.
    virtual void OnSetActive() = 0;
    // The PIN edit box changed.
    virtual void OnEnChangePin() = 0;
    // Next: 0 lets the sheet move on (to the result page, or it stays on the error page that the
    // procedure made active); -1 keeps the PIN page.
    virtual int OnWizardNext() = 0;
};

// The orphan-key procedure working through the given window, which outlives it.
std::unique_ptr<PinPageProcedure> CreateOrphanKeyProcedure(PinPageUi& ui);
