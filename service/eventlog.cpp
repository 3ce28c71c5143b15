/*
 * Writes entries to the Application event log under the service's name. Before each entry it
 * registers the source again, pointing EventMessageFile and CategoryMessageFile at this program's
 * path, and only then reports the entry.
 */
#include "eventlog.h"

#include "servicename.h"

#include <strsafe.h>

// Ends with a backslash, so appending the source name forms its subkey.
#define EVENTLOG_APPLICATION_KEY L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\"
#define SERVICE_CATEGORY_COUNT 2

static void SetPathValue(HKEY hKey, LPCWSTR lpszValue, LPCWSTR lpszPath)
{
    // The size is in bytes and includes the terminator; an 8-character path gives (8 + 1) * 2 =
    // 18.
    const DWORD cbPath = (lstrlenW(lpszPath) + 1) * sizeof(WCHAR);
    RegSetValueExW(hKey, lpszValue, 0, REG_EXPAND_SZ, (const BYTE*)lpszPath, cbPath);
}

static void SetDwordValue(HKEY hKey, LPCWSTR lpszValue, DWORD dwData)
{
    RegSetValueExW(hKey, lpszValue, 0, REG_DWORD, (const BYTE*)&dwData, sizeof(dwData));
}

// No result is tested: a registration that fails only loses the entry's text.
void InstallEventSource(LPCWSTR lpszSource, DWORD dwCategoryCount)
{
    WCHAR szKey[MAX_PATH];
    StringCchPrintfW(szKey, MAX_PATH, L"%ws%ws", EVENTLOG_APPLICATION_KEY, lpszSource);

    HKEY hKey = NULL;
    // Opens the key when it already exists, so repeated registration rewrites the same values.
    RegCreateKeyW(HKEY_LOCAL_MACHINE, szKey, &hKey);

    WCHAR szPath[MAX_PATH];
    // Zeroed so the buffer holds a terminated, empty path if nothing is written into it.
    ZeroMemory(szPath, sizeof(szPath));
    GetModuleFileNameW(NULL, szPath, MAX_PATH);

    SetPathValue(hKey, L"EventMessageFile", szPath);
    SetDwordValue(hKey, L"TypesSupported",
                  EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE);
    // A count of 0 leaves the category values unwritten.
    if (dwCategoryCount != 0) {
        SetPathValue(hKey, L"CategoryMessageFile", szPath);
        SetDwordValue(hKey, L"CategoryCount", dwCategoryCount);
    }
    RegCloseKey(hKey);
}

int LogServiceEvent(DWORD dwEventId, LPCWSTR* lpszStrings, WORD wNumStrings, WORD wEventType)
{
    // Registering again on every call keeps the message file pointing at the program that is
    // currently running.
    InstallEventSource(g_szServiceName, SERVICE_CATEGORY_COUNT);

    HANDLE hEventSource = RegisterEventSourceW(NULL, g_szServiceName);
    // The entry is written with category 0, no user SID and no raw data.
    ReportEventW(hEventSource, wEventType, 0, dwEventId, NULL, wNumStrings, 0, lpszStrings, NULL);
    DeregisterEventSource(hEventSource);
    return 0;
}
