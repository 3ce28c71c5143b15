// Recorder of the service's status reports, for the test builds: every
// SetServiceStatus of a program linked with servicestatus.cpp is appended to
// servicestatus.txt beside its executable, then passed on to the real function.
// One line per report, in decimal:
//   handle type state controls win32exit specificexit checkpoint waithint
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

// True: record only, do not call the real function (tests in a process that
// the service control manager does not know, with a made-up status handle).
extern bool g_bRecordStatusOnly;

struct RecordedStatus {
    unsigned long long handle = 0;
    SERVICE_STATUS status = {};
};

// The report the service should make: type SERVICE_WIN32, exit codes,
// checkpoint and wait hint all 0.
inline SERVICE_STATUS Status(DWORD state, DWORD controls)
{
    SERVICE_STATUS s = {};
    s.dwServiceType = SERVICE_WIN32;
    s.dwCurrentState = state;
    s.dwControlsAccepted = controls;
    return s;
}

// The record file of a program whose executable is at exePath.
inline std::wstring StatusRecordPath(const std::wstring& exePath)
{
    return exePath.substr(0, exePath.find_last_of(L"\\/") + 1) + L"servicestatus.txt";
}

// The reports recorded so far; empty when there is no file.
inline std::vector<RecordedStatus> ReadStatusRecord(const std::wstring& path)
{
    std::vector<RecordedStatus> records;
    FILE* file = _wfopen(path.c_str(), L"r");
    if (file == nullptr)
        return records;
    RecordedStatus r;
    SERVICE_STATUS& s = r.status;
    while (fscanf(file, "%llu %lu %lu %lu %lu %lu %lu %lu", &r.handle, &s.dwServiceType, &s.dwCurrentState,
                  &s.dwControlsAccepted, &s.dwWin32ExitCode, &s.dwServiceSpecificExitCode, &s.dwCheckPoint,
                  &s.dwWaitHint) == 8)
        records.push_back(r);
    fclose(file);
    return records;
}
