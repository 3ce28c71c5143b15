// Takes the place of advapi32's SetServiceStatus import in the test builds (see
// servicestatus.h): records the report, then calls the real function.
#include "servicestatus.h"

#include <mutex>

// When true, RecordSetServiceStatus writes the record and returns TRUE at once, without looking up
// advapi32.
bool g_bRecordStatusOnly = false;

namespace {

// Guards the open, append and close of the record file, so reports made from several threads at
// once go in one after another.
std::mutex g_recordMutex;

std::wstring OwnPath()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(NULL, path, MAX_PATH);
    return path;
}

void AppendRecord(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* s)
{
    char line[256];
    // The fields go out in the same order and decimal form that ReadStatusRecord scans back, one
    // report per line.
    int length = snprintf(line, sizeof(line), "%llu %lu %lu %lu %lu %lu %lu %lu\n",
                          (unsigned long long)(ULONG_PTR)handle, s->dwServiceType, s->dwCurrentState,
                          s->dwControlsAccepted, s->dwWin32ExitCode, s->dwServiceSpecificExitCode,
                          s->dwCheckPoint, s->dwWaitHint);
    std::lock_guard<std::mutex> lock(g_recordMutex);
    HANDLE file = CreateFileW(StatusRecordPath(OwnPath()).c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, line, (DWORD)length, &written, NULL);
    CloseHandle(file);
}

BOOL WINAPI RecordSetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status)
{
    AppendRecord(handle, status);
    if (g_bRecordStatusOnly)
        return TRUE;
    // The real function is looked up by name on each call, because the import pointer below leads
    // here and not to advapi32; if no export is found, the report fails with FALSE.
    FARPROC found = GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "SetServiceStatus");
    auto real = reinterpret_cast<decltype(&SetServiceStatus)>(reinterpret_cast<void*>(found));
    return real != nullptr && real(handle, status);
}

}  // namespace

extern "C" {
// Calls that go through the program's SetServiceStatus import pointer reach
// RecordSetServiceStatus, which passes them on.
decltype(&SetServiceStatus) __imp_SetServiceStatus = RecordSetServiceStatus;
}
