#include "servicehost.h"

#include "eventlog.h"
#include "messages.h"
#include "pipeserver.h"
#include "servicename.h"
#include "settings.h"

SERVICE_STATUS g_ServiceStatus;
SERVICE_STATUS_HANDLE g_hServiceStatus = NULL;
HANDLE g_hStopEvent = NULL;
HANDLE g_hServiceEndedEvent = NULL;

// Results of SetServiceStatus are not tested: the service goes on as if every
// report had been taken.
static void ReportServiceState(DWORD dwCurrentState)
{
    g_ServiceStatus.dwCurrentState = dwCurrentState;
    SetServiceStatus(g_hServiceStatus, &g_ServiceStatus);
}

// Steps up to the running report. The stop event exists before the service
// says it accepts stop, so the handler always finds it.
static BOOL StartServiceHost()
{
    ZeroMemory(&g_ServiceStatus, sizeof(g_ServiceStatus));
    g_ServiceStatus.dwServiceType = SERVICE_WIN32;
    g_ServiceStatus.dwCurrentState = SERVICE_STOPPED;

    g_hServiceStatus = RegisterServiceCtrlHandlerW(g_szServiceName, ServiceCtrlHandler);
    if (g_hServiceStatus == NULL)
        return FALSE;

    ReportServiceState(SERVICE_START_PENDING);
    g_hStopEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    g_ServiceStatus.dwControlsAccepted |= SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    ReportServiceState(SERVICE_RUNNING);
    return TRUE;
}

// The listener is never stopped: it ends with the process.
static void StartPipeListener()
{
    HANDLE hThread = CreateThread(NULL, 0, PipeServerThread, NULL, 0, NULL);
    if (hThread != NULL)
        CloseHandle(hThread);
}

static void StopServiceHost()
{
    ReportServiceState(SERVICE_STOP_PENDING);
    CloseHandle(g_hStopEvent);
    g_ServiceStatus.dwControlsAccepted &= ~(DWORD)(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    g_hStopEvent = NULL;
    ReportServiceState(SERVICE_STOPPED);
}

void WINAPI ServiceMain(DWORD dwArgc, LPWSTR* lpszArgv)
{
    (void)dwArgc;
    (void)lpszArgv;

    LoadSettings();
    if (!StartServiceHost())
        return;

    LogServiceEvent(MSG_SERVICE_STARTED, NULL, 0, EVENTLOG_INFORMATION_TYPE);
    StartPipeListener();

    // A failed wait (no stop event) goes straight on to the stop sequence.
    WaitForSingleObject(g_hStopEvent, INFINITE);
    StopServiceHost();

    LogServiceEvent(MSG_SERVICE_STOPPED, NULL, 0, EVENTLOG_INFORMATION_TYPE);
    SetEvent(g_hServiceEndedEvent);
}

void WINAPI ServiceCtrlHandler(DWORD dwCtrl)
{
    switch (dwCtrl) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        // Report first, then wake ServiceMain.
        ReportServiceState(SERVICE_STOP_PENDING);
        SetEvent(g_hStopEvent);
        break;
    default:
        // Pause, continue, interrogate and any other control.
        SetServiceStatus(g_hServiceStatus, &g_ServiceStatus);
        break;
    }
}
