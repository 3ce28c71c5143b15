#include "installer.h"

#include "servicename.h"

#include <stdio.h>
#include <strsafe.h>

// STANDARD_RIGHTS_REQUIRED with query and change config, query status,
// enumerate dependents, start and stop: enough to stop and delete.
#define UNINSTALL_ACCESS 0xF003F

// Time the service is given to stop before it is deleted.
#define UNINSTALL_STOP_WAIT_MS 3000

// GetModuleFileNameW gets one unit more than MAX_PATH.
#define SERVICE_PATH_UNITS (MAX_PATH + 1)

static WCHAR g_szServiceDescription[] =
    L"Orlith Software - Tessival Server \r\n\r\n"
    L"Orlith Software Tessival Server enables the unlocking of locked user workstations "
    L"for auditing or technical support.  This service authenticates and logs access from "
    L"domain workstations.  \r\n\r\n"
    L"For more information, visit http://www.orlith-software.example/tessival";

static const char SUCCESS_TEXT[] = "\r\nThe process has completed successfully.";

// Stops a registered service and deletes it if it was stopped already; a
// running service only gets the stop request and stays registered.
static void StopAndDeleteService(SC_HANDLE hService)
{
    SERVICE_STATUS statusBefore;
    SERVICE_STATUS statusAfter;
    printf("Preparing to uninstall service... ");
    if (!QueryServiceStatus(hService, &statusBefore))
        return;

    ControlService(hService, SERVICE_CONTROL_STOP, &statusAfter);
    Sleep(UNINSTALL_STOP_WAIT_MS);
    if (statusBefore.dwCurrentState == SERVICE_STOPPED)
        DeleteService(hService);
}

void UninstallService()
{
    printf("Initializing... ");
    SC_HANDLE hManager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    if (hManager != NULL) {
        SC_HANDLE hService = OpenServiceW(hManager, g_szServiceName, UNINSTALL_ACCESS);
        if (hService != NULL) {
            StopAndDeleteService(hService);
            CloseServiceHandle(hService);
        }
        CloseServiceHandle(hManager);
    }
    printf("%s", SUCCESS_TEXT);
}

// Creates the service; NULL (and the reason printed) when it could not.
static SC_HANDLE CreateTessivalService(SC_HANDLE hManager, LPCWSTR lpszPath)
{
    // Quoted: unquoted, a path with spaces would let "C:\Program.exe" and the
    // like run in the service's place.
    WCHAR szCommand[SERVICE_PATH_UNITS + 2];
    StringCchPrintfW(szCommand, ARRAYSIZE(szCommand), L"\"%ls\"", lpszPath);

    printf("Installing service...");
    SC_HANDLE hService = CreateServiceW(hManager, g_szServiceName, g_szServiceName, SERVICE_ALL_ACCESS,
                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                        szCommand, NULL, NULL, NULL, NULL, NULL);
    if (hService == NULL)
        printf("CreateService failed, GLE=%d.", (int)GetLastError());
    else
        printf("Success!");
    return hService;
}

// The program's full path; FALSE when there is none, or when it did not fit
// and came back cut to the buffer's size: a cut path names no program.
static BOOL GetProgramPath(LPWSTR lpszPath)
{
    const DWORD cchPath = GetModuleFileNameW(NULL, lpszPath, SERVICE_PATH_UNITS);
    return cchPath != 0 && cchPath < SERVICE_PATH_UNITS;
}

// Also reaches a service registered earlier under the name.
static void SetServiceDescription(SC_HANDLE hManager)
{
    SC_HANDLE hService = OpenServiceW(hManager, g_szServiceName, SERVICE_ALL_ACCESS);
    if (hService == NULL)
        return;

    SERVICE_DESCRIPTIONW description;
    description.lpDescription = g_szServiceDescription;
    ChangeServiceConfig2W(hService, SERVICE_CONFIG_DESCRIPTION, &description);
    CloseServiceHandle(hService);
}

BOOL InstallService()
{
    BOOL bCreated = TRUE;
    printf("Initializing... ");
    UninstallService();

    SC_HANDLE hManager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CREATE_SERVICE);
    if (hManager != NULL) {
        WCHAR szPath[SERVICE_PATH_UNITS];
        SC_HANDLE hService = NULL;
        if (GetProgramPath(szPath)) {
            hService = CreateTessivalService(hManager, szPath);
            bCreated = hService != NULL;
        }
        SetServiceDescription(hManager);
        if (hService != NULL)
            CloseServiceHandle(hService);
        CloseServiceHandle(hManager);
    }
    printf("%s", SUCCESS_TEXT);
    return bCreated;
}
