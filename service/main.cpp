// TessivalServer: the command line, and the hand-over of the service to the
// service control manager.
#include "installer.h"
#include "servicehost.h"
#include "servicename.h"
#include "settings.h"

#include <stdio.h>

// How long the main thread waits, after the dispatcher has returned, for
// ServiceMain to finish writing its stopped entry.
#define SERVICE_END_WAIT_MS 5000

static void PrintBanner()
{
    printf("%s", "\n\n\n\nOrlith Software - Tessival Server Service\n"
                 "Copyright (C) Orlith Software. All rights reserved.\n"
                 "http://www.orlith-software.example/tessival\n"
                 "\n\n");
}

// Blocks while the service runs; fails at once (after some seconds under
// Wine) when the program was not started by the service control manager.
static void RunServiceDispatcher()
{
    // The table's name field is not const; the dispatcher only reads it.
    SERVICE_TABLE_ENTRYW dispatchTable[] = {
        { const_cast<LPWSTR>(g_szServiceName), ServiceMain },
        { NULL, NULL },
    };

    g_hServiceEndedEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (StartServiceCtrlDispatcherW(dispatchTable))
        WaitForSingleObject(g_hServiceEndedEvent, SERVICE_END_WAIT_MS);
}

int wmain(int argc, wchar_t* argv[])
{
    // In session 0 the settings loader's boxes must reach the interactive desktop.
    g_uSettingsBoxStyle = MB_SERVICE_NOTIFICATION;

    if (argc >= 2 && lstrcmpiW(argv[1], L"-install") == 0)
        return InstallService() ? 0 : 1;
    if (argc >= 2 && lstrcmpiW(argv[1], L"-uninstall") == 0) {
        UninstallService();
        return 0;
    }
    if (argc >= 2 && lstrcmpiW(argv[1], L"-run") == 0) {
        PrintBanner();
        return 0;
    }

    RunServiceDispatcher();
    PrintBanner();
    return 0;
}
