#pragma once

// The wizard's resources: dialog templates, pictures and the clip.
struct ResourceModule;
// The program's own resources, for the sheet's instance.
const ResourceModule& WizardResources();

constexpr unsigned IDD_WELCOME = 129;
constexpr unsigned IDD_PIN = 133;
constexpr unsigned IDD_ERROR = 136;
constexpr unsigned IDD_RESULT = 139;

constexpr const char* kAppIcon = ":/wizard/icon128.png";
constexpr const char* kPinIcon = ":/wizard/icon138.png";
constexpr const char* kSmallBitmap = ":/wizard/bitmap142.bmp";
constexpr const char* kLargeBitmap = ":/wizard/bitmap144.bmp";
// 26 frames of 119 x 119 pixels, 166,667 microseconds each.
constexpr const char* kClip = ":/wizard/clip140.png";
constexpr int kClipFrameMicroseconds = 166667;

// Controls of the pages.
constexpr int IDC_PIN_EDIT = 1000;
constexpr int IDC_STATUS = 1002;
constexpr int IDC_TITLE = 1002;
constexpr int IDC_LOG = 1003;
constexpr int IDC_ERROR_TEXT = 1003;
constexpr int IDC_CAPTION = 1004;
constexpr int IDC_ERROR_INTRO = 1005;
constexpr int IDC_ERROR_OUTCOME = 1006;
constexpr int IDC_PURPOSE = 1007;
constexpr int IDC_IRREVERSIBLE = 1008;
constexpr int IDC_CANCEL_HINT = 1009;
constexpr int IDC_PIN_PROMPT = 1010;
constexpr int IDC_PIN_LABEL = 1011;
