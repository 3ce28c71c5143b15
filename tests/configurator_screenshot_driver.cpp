// Puts the running configurator into the states that scripts/screenshots
// photographs, one step per run, and prints the rectangle to capture as
// "WIDTHxHEIGHT+X+Y". Steps: sheet, membership-test, close. Exit code 1 when
// the expected window does not appear.
#include "uidriver.h"

#include <stdio.h>

#include <string>

namespace {

// These are the window captions the driver waits for, and they must equal the running
// configurator's titles.
const wchar_t kSheetCaption[] = L"Orlith Software - Tessival Configurator";
const wchar_t kTestCaption[] = L"Group Membership Test";
// These are control identifiers in the sheet's page and in the test dialog, and they must match
// the configurator's own.
const int kTestAuthorized = 3;
const int kUserNameEdit = 1000;

int Fail(const char* what)
{
    fprintf(stderr, "configurator_screenshot_driver: %s\n", what);
    return 1;
}

void PrintRect(HWND hwnd)
{
    RECT r = {};
    GetWindowRect(hwnd, &r);
    printf("%ldx%ld+%ld+%ld\n", r.right - r.left, r.bottom - r.top, r.left, r.top);
}

// The page is the sheet's first child of the standard dialog class, and the test button is looked
// up there rather than on the sheet.
HWND Page(HWND sheet) { return FindWindowExW(sheet, NULL, L"#32770", NULL); }

int ShowSheet(HWND sheet)
{
    // The sheet is moved to 16,16 without resizing, so every run captures the same screen area.
    SetWindowPos(sheet, HWND_TOP, 16, 16, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    UiSync(sheet);
    PrintRect(sheet);
    return 0;
}

int ShowMembershipTest(HWND sheet)
{
    UiClick(GetDlgItem(Page(sheet), kTestAuthorized));
    HWND dialog = UiWaitWindow(kTestCaption);
    if (dialog == NULL)
        return Fail("no membership test dialog");
    UiType(GetDlgItem(dialog, kUserNameEdit), L"helpdesk");
    UiSync(dialog);
    PrintRect(dialog);
    return 0;
}

int Close(HWND sheet)
{
    // A test dialog left open by the earlier step is cancelled first, and the driver waits for it
    // to close before the sheet's Cancel is pressed.
    HWND dialog = UiWaitWindow(kTestCaption, 0, 0);
    if (dialog != NULL) {
        UiClick(GetDlgItem(dialog, IDCANCEL));
        UiWaitClosed(dialog);
    }
    // Cancelling the sheet must raise a notice box, and if none appears the step fails with exit
    // code 1.
    UiClick(GetDlgItem(sheet, IDCANCEL));
    UiMessageBox notice;
    if (!UiWaitMessageBox(&notice))
        return Fail("no restart notice");
    UiDismissMessageBox(notice);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2)
        return Fail("usage: configurator_screenshot_driver sheet|membership-test|close");
    // The sheet is awaited before the step is read, so an unknown step still waits for the
    // configurator first.
    HWND sheet = UiWaitWindow(kSheetCaption, 0, 30000);
    if (sheet == NULL)
        return Fail("no property sheet");
    const std::wstring step = argv[1];
    if (step == L"sheet")
        return ShowSheet(sheet);
    if (step == L"membership-test")
        return ShowMembershipTest(sheet);
    if (step == L"close")
        return Close(sheet);
    return Fail("unknown step");
}
