/*
 * Describes the wizard's four dialogs as constant tables and finds them by number. Each control
 * table feeds one row of kTemplates, which LoadDialogTemplate searches; WizardResources hands out
 * that lookup wrapped in a ResourceModule. All of it is static data, so returned pointers and
 * references stay valid while the program runs.
 */
#include "wizard/window/Resources.h"

#include <iterator>

#include "platform/qt/Afx.h"
#include "platform/qt/DialogTemplate.h"

namespace {

using K = ControlKind;

constexpr const char* kFont = "MS Sans Serif";
constexpr const char* kCaption = "Talleres Brunvik";

// Pictures share IDC_STATIC, so that id can't single one out; the empty texts have their own ids.
const ControlTemplate kWelcome[] = {
    {IDC_STATIC, K::Picture, 15, 54, 63, 70, kLargeBitmap, kSunken | kBorder},
    {IDC_PURPOSE, K::Static, 89, 16, 230, 26, ""},
    {IDC_IRREVERSIBLE, K::Static, 89, 52, 230, 20, ""},
    {IDC_CANCEL_HINT, K::Static, 89, 85, 230, 20, ""},
    {IDC_STATIC, K::Picture, 28, 8, 36, 37, kSmallBitmap},
    {IDC_CAPTION, K::Static, 7, 134, 312, 16, "Versión", kCentered},
};

// The status line starts hidden, and the edit masks what is typed.
const ControlTemplate kPin[] = {
    {IDC_PIN_PROMPT, K::Static, 100, 15, 219, 26, ""},
    {IDC_STATIC, K::Picture, 101, 54, 20, 20, kPinIcon},
    {IDC_PIN_LABEL, K::Static, 133, 50, 118, 8, ""},
    {IDC_PIN_EDIT, K::Edit, 133, 62, 77, 12, "", kPassword | kBorder | kTabStop | kAutoHScroll},
    {IDC_STATUS, K::Static, 15, 107, 297, 26, "Estado...", kCentered | kHidden},
    {IDC_STATIC, K::GroupBox, 7, 93, 312, 44, ""},
};

const ControlTemplate kError[] = {
    {IDC_ERROR_INTRO, K::Static, 90, 18, 229, 19,
     "Se ha producido un error durante el proceso de actualización de certificados y claves."},
    {IDC_ERROR_OUTCOME, K::Static, 90, 48, 229, 14, "No se ha podido completar la operación."},
    {IDC_ERROR_TEXT, K::Static, 96, 78, 216, 74, "", kCentered},
    {IDC_STATIC, K::Picture, 15, 54, 63, 70, kLargeBitmap, kSunken | kBorder},
    {IDC_STATIC, K::Picture, 28, 8, 36, 37, kSmallBitmap},
    {IDC_STATIC, K::GroupBox, 90, 67, 229, 92, "Info"},
};

// Control ids are unique only within a dialog: IDC_TITLE is 1002, like IDC_STATUS on the PIN page,
// and IDC_LOG equals IDC_ERROR_TEXT.
const ControlTemplate kResult[] = {
    {IDC_TITLE, K::Static, 86, 8, 235, 32, "", kCentered},
    {IDC_STATIC, K::Picture, 15, 54, 47, 57, kLargeBitmap, kSunken | kBorder},
    {IDC_STATIC, K::Picture, 24, 8, 27, 30, kSmallBitmap},
    {IDC_LOG, K::Static, 94, 53, 220, 100, ""},
    {IDC_STATIC, K::GroupBox, 87, 43, 234, 117, "Info"},
};

const DialogTemplate kTemplates[] = {
    {IDD_WELCOME, 326, 166, kFont, 8, kCaption, kWelcome},
    {IDD_PIN, 326, 165, kFont, 8, kCaption, kPin},
    {IDD_ERROR, 326, 166, kFont, 8, kCaption, kError},
    {IDD_RESULT, 328, 167, kFont, 8, kCaption, kResult},
};

// Scans in table order, so 133 yields the second row; an id without a row yields null.
const DialogTemplate* LoadDialogTemplate(unsigned id) {
    for (const DialogTemplate& t : kTemplates)
        if (t.id == id) return &t;
    return nullptr;
}

const ResourceModule kWizardResources = {LoadDialogTemplate};

}  // namespace

const ResourceModule& WizardResources() { return kWizardResources; }
