// PLACEHOLDER until the orphan-key procedure lands: the PIN page takes a PIN as the procedure
// will (Next from the 4th character, the missing-PIN box), and Next then reports on the error
// page that the procedure is not available. The procedure's own source replaces this file.
#include <cstdio>
#include <cstring>

#include "wizard/PinPageUi.h"
#include "wizard/WizardOutcome.h"

namespace {

class ProcedureNotAvailable : public PinPageProcedure {
  public:
    explicit ProcedureNotAvailable(PinPageUi& ui) : ui_(ui) {}

    void OnSetActive() override {
        std::memset(g_errorText, 0, kErrorTextSize);
        std::memset(g_resultLog, 0, kResultLogSize);
        ui_.SetWizardButtons(PSWIZB_DISABLEDFINISH);
        ui_.SetWizardButtons(0);
        ui_.OpenAnimation();
    }

    void OnEnChangePin() override {
        ui_.ReadPin(pin_);
        ui_.SetWizardButtons(pin_.get().size() >= 4 ? PSWIZB_NEXT : 0);
    }

    int OnWizardNext() override {
        ui_.CreateStatusFont(17);
        ui_.PlayAnimation();
        if (pin_.get().empty()) {
            ui_.ShowMissingPinBox();
            return -1;
        }
        ui_.StopAnimation();
        std::snprintf(g_errorText, kErrorTextSize, "%s",
                      "The orphan-key procedure is not available in this build.");
        ui_.ShowErrorPage();
        return 0;
    }

  private:
    PinPageUi& ui_;
    SecureBytes pin_;
};

}  // namespace

std::unique_ptr<PinPageProcedure> CreateOrphanKeyProcedure(PinPageUi& ui) {
    return std::make_unique<ProcedureNotAvailable>(ui);
}
