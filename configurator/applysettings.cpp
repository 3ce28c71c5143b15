// Writes both group names from the page to the registry on OK and Apply, then
// has the settings loader read them back as a check.
#include "configurator.h"
#include "resource.h"
#include "settings.h"

#include <commctrl.h>
#include <stdio.h>
#include <stdlib.h>

void FailSettingsKey()
{
    printf("Error reading program settings from the registry.\r\n\r\nThe program will now exit.\r\n");
    MessageBoxW(NULL, L"Error reading program settings from the registry.\r\n\r\nThe program will now exit.",
                L"Orlith Software", MB_OK | MB_ICONERROR | MB_SERVICE_NOTIFICATION);
    exit(-1);
}

// Stores the edit's text without its terminating null: 2 bytes a character,
// so 128 characters take exactly 256 bytes. The edit takes no more than 128
// when typed or pasted; text set into it by a message is not limited, and
// only its first 128 characters are stored, so that the name reads back.
static void WriteGroupValue(HKEY hKey, HWND hPage, int idEdit, LPCWSTR lpszValue)
{
    WCHAR szText[SETTINGS_TEXT_UNITS];
    ZeroMemory(szText, sizeof(szText));
    SendDlgItemMessageW(hPage, idEdit, WM_GETTEXT, GROUP_NAME_MAX_CHARS + 1, (LPARAM)szText);
    const int cchText = lstrlenW(szText);

    // RegSetValueExW adds the terminator to a REG_SZ whose next unit is null;
    // a non-null unit there keeps the stored size at exactly 2 x cchText.
    szText[cchText] = L'\xFFFF';
    RegSetValueExW(hKey, lpszValue, 0, REG_SZ, (const BYTE*)szText, cchText * sizeof(WCHAR));
}

void ApplySettings(HWND hSheet)
{
    HKEY hKey = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SECURITY_GROUPS_KEY, 0, KEY_ALL_ACCESS, &hKey) != ERROR_SUCCESS)
        FailSettingsKey();

    HWND hPage = (HWND)SendMessageW(hSheet, PSM_INDEXTOHWND, 0, 0);
    WriteGroupValue(hKey, hPage, IDC_AUTHORIZED_GROUP, L"AuthorizedAdminGroup");
    WriteGroupValue(hKey, hPage, IDC_ALWAYS_DENY_GROUP, L"AlwaysDenyUnlock");
    RegCloseKey(hKey);

    // Ends the process with the loader's messages when a value does not read back.
    LoadSettings();
}
