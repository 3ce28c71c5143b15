// Linked into the configurator's test build only. It makes the program's
// standard icons known to the UI driver, and writes every PSM_SETCURSEL sent
// on the program's main thread to sheetselections.txt beside the program:
// the property sheet's callback shows in nothing else.
#include "uidriver.h"

#include <commctrl.h>
#include <strsafe.h>
#include <wchar.h>

namespace {

HHOOK g_hook = NULL;
wchar_t g_recordPath[MAX_PATH];

void AppendRecord(const char* line)
{
    HANDLE file = CreateFileW(g_recordPath, FILE_APPEND_DATA, FILE_SHARE_READ, NULL, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, line, (DWORD)strlen(line), &written, NULL);
    CloseHandle(file);
}

LRESULT CALLBACK RecordSelection(int code, WPARAM wParam, LPARAM lParam)
{
    const CWPSTRUCT* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && sent->message == PSM_SETCURSEL) {
        char line[128];
        StringCchPrintfA(line, sizeof(line), "PSM_SETCURSEL %llu %lld%s\n", (unsigned long long)sent->wParam,
                         (long long)sent->lParam, IsWindowVisible(sent->hwnd) ? "" : ", sheet not shown yet");
        AppendRecord(line);
    }
    return CallNextHookEx(g_hook, code, wParam, lParam);
}

// Runs before wWinMain, on the thread that will run the sheet.
struct Probe {
    Probe()
    {
        UiPublishStandardIcons();
        GetModuleFileNameW(NULL, g_recordPath, MAX_PATH);
        wchar_t* slash = wcsrchr(g_recordPath, L'\\');
        if (slash == NULL)
            return;  // no record, which the test reports
        StringCchCopyW(slash + 1, MAX_PATH - (slash + 1 - g_recordPath), L"sheetselections.txt");
        DeleteFileW(g_recordPath);
        g_hook = SetWindowsHookExW(WH_CALLWNDPROC, RecordSelection, NULL, GetCurrentThreadId());
    }
} g_probe;

}  // namespace
