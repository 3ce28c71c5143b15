// The "Group Membership Test" dialog: is a user of the workstation's domain in
// the group named by one of the page's edits?
#include "configurator.h"
#include "resource.h"

#include <lm.h>
#include <stdio.h>
#include <strsafe.h>

HWND g_hwndTestedGroupEdit = NULL;

static const LPCWSTR JOIN_CAPTION = L"Orlith Tessival - Logon Message";
static const LPCWSTR VERDICT_CAPTION = L"Tessival Domain Group Test";

// Doubles the size asked for; where doubling would overflow, asks for
// everything at once, which is the last try.
static DWORD NextPrefMaxLen(DWORD prefmaxlen)
{
    if (prefmaxlen > MAX_PREFERRED_LENGTH / 2)
        return MAX_PREFERRED_LENGTH;
    return prefmaxlen * 2;
}

static BOOL IsMoreData(NET_API_STATUS status)
{
    return status == NERR_BufTooSmall || status == ERROR_MORE_DATA;
}

// Group names are not case-sensitive in the domain, nor in the service's own
// check: the name matches whatever its case, but blanks and a domain prefix
// still make it another name.
static int ListHasGroup(const GROUP_USERS_INFO_0* pList, DWORD dwEntriesRead, LPCWSTR lpszGroup)
{
    for (DWORD i = 0; i < dwEntriesRead; i++) {
        printf("%S\n", pList[i].grui0_name);
        if (CompareStringOrdinal(pList[i].grui0_name, -1, lpszGroup, -1, TRUE) == CSTR_EQUAL)
            return 1;
    }
    return 0;
}

int IsUserInGroup(LPCWSTR lpszServer, LPCWSTR lpszUser, LPCWSTR lpszGroup, LPWSTR lpszErrorText)
{
    DWORD prefmaxlen = 16;
    LPBYTE pList = NULL;
    DWORD dwEntriesRead = 0;
    DWORD dwTotalEntries = 0;
    NET_API_STATUS status;
    do {
        prefmaxlen = NextPrefMaxLen(prefmaxlen);
        printf("Trying with prefmaxlen == %lu bytes\n", prefmaxlen);
        if (pList != NULL) {
            NetApiBufferFree(pList);
            pList = NULL;
        }
        status = NetUserGetGroups(lpszServer, lpszUser, 0, &pList, prefmaxlen, &dwEntriesRead, &dwTotalEntries);
    } while (IsMoreData(status) && prefmaxlen != MAX_PREFERRED_LENGTH);

    if (status != NERR_Success) {
        printf("Duh! -- error %lu\n", status);
        StringCchPrintfW(lpszErrorText, SETTINGS_TEXT_UNITS, L"System Error: %lu", status);
        if (pList != NULL)
            NetApiBufferFree(pList);
        return 0;
    }
    if (pList == NULL)
        return 0;
    const int found = ListHasGroup((const GROUP_USERS_INFO_0*)pList, dwEntriesRead, lpszGroup);
    NetApiBufferFree(pList);
    return found;
}

// The domain's name on a joined workstation, to be freed with
// NetApiBufferFree; NULL (after telling the user) otherwise.
static LPWSTR GetJoinedDomainName()
{
    LPWSTR lpszName = NULL;
    NETSETUP_JOIN_STATUS joinStatus = NetSetupUnknownStatus;
    if (NetGetJoinInformation(NULL, &lpszName, &joinStatus) != NERR_Success) {
        MessageBoxW(NULL,
                    L"Could not obtain domain membership information for this workstation.\r\n\r\n"
                    L"Please try again or consult your system administrator.",
                    JOIN_CAPTION, MB_TOPMOST | MB_ICONWARNING);
        return NULL;
    }
    if (joinStatus != NetSetupDomainName) {
        MessageBoxW(NULL, L"This workstation is not joined to a domain and is unable to proceed.", JOIN_CAPTION,
                    MB_TOPMOST | MB_ICONWARNING);
        NetApiBufferFree(lpszName);
        return NULL;
    }
    return lpszName;
}

static void ShowVerdict(HWND hDlg, int verdict, LPCWSTR lpszErrorText)
{
    if (verdict == 1) {
        MessageBoxW(hDlg, L"User specified is a member of the provided domain group.", VERDICT_CAPTION,
                    MB_OK | MB_ICONINFORMATION);
        return;
    }
    WCHAR szMessage[SETTINGS_TEXT_UNITS];
    ZeroMemory(szMessage, sizeof(szMessage));
    if (lpszErrorText[0] != L'\0')
        StringCchPrintfW(szMessage, SETTINGS_TEXT_UNITS,
                         L"User specified is not a member of the provided domain group.\r\n(%ws)", lpszErrorText);
    else
        StringCchCopyW(szMessage, SETTINGS_TEXT_UNITS, L"User specified is not a member of the provided domain group.\r\n");
    MessageBoxW(hDlg, szMessage, VERDICT_CAPTION, MB_OK | MB_ICONERROR);
}

// Returns FALSE, leaving the dialog open, when the workstation is not in a domain.
static INT_PTR RunTest(HWND hDlg)
{
    WCHAR szUser[SETTINGS_TEXT_UNITS];
    ZeroMemory(szUser, sizeof(szUser));
    SendDlgItemMessageW(hDlg, IDC_TEST_USER_NAME, WM_GETTEXT, SETTINGS_TEXT_UNITS, (LPARAM)szUser);

    LPWSTR lpszDomain = GetJoinedDomainName();
    if (lpszDomain == NULL)
        return FALSE;

    WCHAR szGroup[SETTINGS_TEXT_UNITS];
    WCHAR szErrorText[SETTINGS_TEXT_UNITS];
    ZeroMemory(szGroup, sizeof(szGroup));
    ZeroMemory(szErrorText, sizeof(szErrorText));
    SendMessageW(g_hwndTestedGroupEdit, WM_GETTEXT, SETTINGS_TEXT_UNITS, (LPARAM)szGroup);

    const int verdict = IsUserInGroup(lpszDomain, szUser, szGroup, szErrorText);
    NetApiBufferFree(lpszDomain);
    ShowVerdict(hDlg, verdict, szErrorText);
    EndDialog(hDlg, IDC_RUN_TEST);
    return TRUE;
}

INT_PTR CALLBACK GroupTestDialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    (void)lParam;
    switch (uMsg) {
    case WM_INITDIALOG:
        SetFocus(GetDlgItem(hDlg, IDC_TEST_USER_NAME));
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDC_RUN_TEST)
            return RunTest(hDlg);
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(hDlg, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}
