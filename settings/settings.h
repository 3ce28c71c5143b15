// The two group names of the service, read from the registry by both programs.
#pragma once

#include <windows.h>

#define SECURITY_GROUPS_KEY L"Software\\Orlith Software\\Tessival Server\\Security Groups"
#define GROUP_NAME_UNITS 256
// The longest name that reads back: 256 bytes of data, stored without a null.
#define GROUP_NAME_MAX_CHARS 128

struct GROUP_SETTINGS {
    WCHAR AuthorizedAdminGroup[GROUP_NAME_UNITS];
    WCHAR AlwaysDenyUnlock[GROUP_NAME_UNITS];
};

extern GROUP_SETTINGS g_GroupSettings;

// Extra MessageBox style of the loader's failure boxes: the service adds
// MB_SERVICE_NOTIFICATION so that they reach the interactive desktop.
extern UINT g_uSettingsBoxStyle;

// Reads both names into g_GroupSettings and returns 1; on any failure shows
// two message boxes and ends the process with exit code 0.
int LoadSettings();
