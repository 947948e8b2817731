/*
 * Declares a page that is both a sheet page and the PinPageUi its procedure talks to. Events enter
 * through the CPropertyPage overrides and go on to `procedure`, which answers through the
 * PinPageUi overrides, and these act on the widgets held here.
 */
#pragma once

#include <memory>

#include "platform/qt/AnimateCtrl.h"
#include "platform/qt/PropertySheet.h"
#include "wizard/PinPageUi.h"

// The PIN page: the window of the orphan-key procedure, which runs in its handlers.
class cDeletePage1 : public CPropertyPage, public PinPageUi {
  public:
    cDeletePage1();
    ~cDeletePage1() override;

    bool OnInitDialog() override;
    bool OnSetActive() override;
    LRESULT OnWizardBack() override;
    LRESULT OnWizardNext() override;
    bool OnWizardFinish() override;
    void DoDataExchange(CDataExchange* pDX) override;
    void OnEnChange(int id) override;
    void OnEnChangePin();

    // The procedure's window.
    void ShowStatus(const std::string& text) override;
    void CreateStatusFont(int points) override;
    void SetWizardButtons(unsigned buttons) override;
    void ShowErrorPage() override;
    void ShowErrorBox(const std::string& text) override;
    void OpenAnimation() override;
    void PlayAnimation() override;
    void StopAnimation() override;
    void ReadPin(SecureBytes& pin) override;
    void ClearPin(SecureBytes& pin) override;
    void ShowMissingPinBox() override;

    // For tests that watch the page.
    const CAnimateCtrl* Animation() const { return animation.get(); }

  private:
    // Labels are given this font's address, so it has to stay alive as long as statusLabel uses
    // it.
    CFont statusFont;
    CStatic statusLabel;
    CEdit pinEdit;
    std::unique_ptr<CAnimateCtrl> animation;
    // Declared last: it is built after the widgets it works on and destroyed before them.
    std::unique_ptr<PinPageProcedure> procedure;
};
