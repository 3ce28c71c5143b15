// The "Security Options" page: shows both group names as stored, opens the
// membership test for either edit, and has them written on OK and Apply.
#include "configurator.h"
#include "resource.h"
#include "settings.h"

#include <commctrl.h>

// A value of any size is shown whole: the buffer is zeroed and two units
// longer than the data, so the text always ends inside it. A missing value
// (size 0) or a buffer that cannot be allocated leaves the edit empty.
static void ShowValueInEdit(HKEY hKey, LPCWSTR lpszValue, HWND hEdit)
{
    DWORD cbData = 0;
    RegQueryValueExW(hKey, lpszValue, NULL, NULL, NULL, &cbData);

    const SIZE_T cbBuffer = ((SIZE_T)cbData + 2) * sizeof(WCHAR);
    WCHAR* lpszText = (WCHAR*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, cbBuffer);
    if (lpszText == NULL)
        return;
    RegQueryValueExW(hKey, lpszValue, NULL, NULL, (LPBYTE)lpszText, &cbData);
    SendMessageW(hEdit, WM_SETTEXT, 0, (LPARAM)lpszText);
    HeapFree(GetProcessHeap(), 0, lpszText);
}

// Full access although the page only reads: a key that an administrator
// cannot write stops the program before any change is typed.
static void ShowSettings(HWND hDlg)
{
    HKEY hKey = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SECURITY_GROUPS_KEY, 0, KEY_ALL_ACCESS, &hKey) != ERROR_SUCCESS)
        FailSettingsKey();
    ShowValueInEdit(hKey, L"AuthorizedAdminGroup", GetDlgItem(hDlg, IDC_AUTHORIZED_GROUP));
    ShowValueInEdit(hKey, L"AlwaysDenyUnlock", GetDlgItem(hDlg, IDC_ALWAYS_DENY_GROUP));
    RegCloseKey(hKey);
}

// A longer name, typed or pasted, would be written but never read back, and
// both programs would stop at every start.
static void LimitGroupEdits(HWND hDlg)
{
    SendDlgItemMessageW(hDlg, IDC_AUTHORIZED_GROUP, EM_LIMITTEXT, GROUP_NAME_MAX_CHARS, 0);
    SendDlgItemMessageW(hDlg, IDC_ALWAYS_DENY_GROUP, EM_LIMITTEXT, GROUP_NAME_MAX_CHARS, 0);
}

// The test reads the group name from the edit itself, so it works on the
// current text, applied or not.
static void RunGroupTest(HWND hDlg, int idEdit)
{
    g_hwndTestedGroupEdit = GetDlgItem(hDlg, idEdit);
    DialogBoxParamW(g_hInstance, MAKEINTRESOURCEW(IDD_GROUP_MEMBERSHIP_TEST), hDlg, GroupTestDialogProc, 0);
}

static INT_PTR OnCommand(HWND hDlg, WPARAM wParam)
{
    if (HIWORD(wParam) == EN_CHANGE)
        SendMessageW(GetParent(hDlg), PSM_CHANGED, (WPARAM)hDlg, 0);

    switch (LOWORD(wParam)) {
    case IDC_TEST_AUTHORIZED_GROUP:
        RunGroupTest(hDlg, IDC_AUTHORIZED_GROUP);
        return TRUE;
    case IDC_TEST_ALWAYS_DENY_GROUP:
        RunGroupTest(hDlg, IDC_ALWAYS_DENY_GROUP);
        return TRUE;
    }
    return FALSE;
}

INT_PTR CALLBACK SecurityOptionsPageProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg) {
    case WM_INITDIALOG:
        LimitGroupEdits(hDlg);
        ShowSettings(hDlg);
        return TRUE;
    case WM_COMMAND:
        return OnCommand(hDlg, wParam);
    case WM_NOTIFY:
        // FALSE leaves the notification's result at PSNRET_NOERROR.
        if (((LPNMHDR)lParam)->code == (UINT)PSN_APPLY)
            ApplySettings(GetParent(hDlg));
        return FALSE;
    }
    return FALSE;
}
