#include "settings.h"

#include <stdlib.h>
#include <strsafe.h>

GROUP_SETTINGS g_GroupSettings;
UINT g_uSettingsBoxStyle = 0;

// 256 bytes of data at most: 128 units without a null, 127 with one.
static const DWORD MAX_GROUP_VALUE_BYTES = GROUP_NAME_MAX_CHARS * sizeof(WCHAR);

static void FailSettings(LPCWSTR lpszText, HKEY hKey)
{
    MessageBoxW(NULL, lpszText, L"Orlith Tessival", MB_OK | MB_ICONERROR | g_uSettingsBoxStyle);
    if (hKey != NULL)
        RegCloseKey(hKey);
    MessageBoxW(NULL,
                L"An error occured while attempting to read settings from the registry.  "
                L"The settings were either not found or invalid.\r\n\r\nThe program will now exit.",
                L"Orlith Software - Tessival Server Configurator",
                MB_OK | MB_ICONERROR | g_uSettingsBoxStyle);
    exit(0);
}

// Reads one value into its field; the work buffer is twice the capacity asked
// for, so the text read is always followed by nulls.
static BOOL ReadGroupValue(HKEY hKey, LPCWSTR lpszValue, WCHAR* lpszField)
{
    WCHAR szWork[GROUP_NAME_UNITS];
    ZeroMemory(szWork, sizeof(szWork));
    DWORD cbData = MAX_GROUP_VALUE_BYTES;
    if (RegQueryValueExW(hKey, lpszValue, NULL, NULL, (LPBYTE)szWork, &cbData) != ERROR_SUCCESS)
        return FALSE;

    ZeroMemory(lpszField, GROUP_NAME_UNITS * sizeof(WCHAR));
    StringCchCopyW(lpszField, GROUP_NAME_UNITS, szWork);
    return TRUE;
}

int LoadSettings()
{
    HKEY hKey = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SECURITY_GROUPS_KEY, 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        FailSettings(L"Could not open registry to query information for Security Groups.", NULL);

    if (!ReadGroupValue(hKey, L"AlwaysDenyUnlock", g_GroupSettings.AlwaysDenyUnlock) ||
        !ReadGroupValue(hKey, L"AuthorizedAdminGroup", g_GroupSettings.AuthorizedAdminGroup))
        FailSettings(L"Security Groups information is missing from registry", hKey);

    RegCloseKey(hKey);
    return 1;
}
