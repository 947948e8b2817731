// PLACEHOLDER until the orphan-key procedure lands: the PIN page reports on the error page that
// the procedure is not available. The procedure's own source replaces this file.
#include <cstdio>

#include "wizard/PinPageUi.h"
#include "wizard/WizardOutcome.h"

namespace {

class ProcedureNotAvailable : public PinPageProcedure {
  public:
    explicit ProcedureNotAvailable(PinPageUi& ui) : ui_(ui) {}

    void OnSetActive() override {
        std::snprintf(g_errorText, kErrorTextSize, "%s",
                      "The orphan-key procedure is not available in this build.");
        g_resultLog[0] = '\0';
        ui_.SetWizardButtons(0);
        ui_.ShowErrorPage();
    }
    void OnEnChangePin() override {}
    int OnWizardNext() override { return -1; }

  private:
    PinPageUi& ui_;
};

}  // namespace

std::unique_ptr<PinPageProcedure> CreateOrphanKeyProcedure(PinPageUi& ui) {
    return std::make_unique<ProcedureNotAvailable>(ui);
}
