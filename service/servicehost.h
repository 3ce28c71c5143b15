// The service entry and the control handler that the service control manager
// drives.
#pragma once

#include <windows.h>

// The one status record; every report passes it whole.
extern SERVICE_STATUS g_ServiceStatus;
extern SERVICE_STATUS_HANDLE g_hServiceStatus;
// Signalled by the control handler on stop and shutdown.
extern HANDLE g_hStopEvent;
// Manual-reset; created by wmain before the dispatcher starts and signalled by
// ServiceMain once the stopped entry is in the event log, so that the process
// does not end while that entry is still being written.
extern HANDLE g_hServiceEndedEvent;

// Reads the settings, reports start-pending then running, logs the start,
// starts the pipe listener and waits for the stop event; then reports
// stop-pending and stopped and logs the stop.
void WINAPI ServiceMain(DWORD dwArgc, LPWSTR* lpszArgv);

// Stop and shutdown: report stop-pending and set the stop event. Any other
// control: report the record unchanged.
void WINAPI ServiceCtrlHandler(DWORD dwCtrl);
