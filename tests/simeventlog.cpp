// The simulated event log: RegisterEventSourceW, ReportEventW and
// DeregisterEventSource. Each entry is recorded (SimEvents) and appended as one
// line to simeventlog.txt beside the executable; line format in SIMULATION.md.
#include "simdomain.h"

#include <cstdint>

using siminternal::Number;
using siminternal::RecordCall;
using siminternal::Text;

namespace {

// Text that SourceOf puts in place of the source name when a handle was never registered or is
// already deregistered, so that ReportEventW and DeregisterEventSource calls on such handles still
// show up in SimCalls with a readable first argument.
const wchar_t kInvalidHandle[] = L"(invalid handle)";

// Registered sources by fake handle; guarded by the simulation's mutex.
std::map<HANDLE, std::wstring>& Sources() {
    // Allocated with new and never deleted, so the map outlives static destruction and calls made
    // late in process shutdown still find it.
    static auto* sources = new std::map<HANDLE, std::wstring>;
    return *sources;
}

// Each handle is the previous one plus 4, so the first is the start value plus 4 and none repeats
// within a process; the counter is only touched from Register, which holds the simulation's lock.
HANDLE NewSourceHandle() {
    static uintptr_t next = 0x5e7e0000;
    next += 4;
    return reinterpret_cast<HANDLE>(next);
}

std::wstring SourceOf(HANDLE handle) {
    auto found = Sources().find(handle);
    return found == Sources().end() ? kInvalidHandle : found->second;
}

// Tab separates the fields of a log line and newline ends it, so both are escaped; backslash is
// doubled first so every escape can be read back, e.g. a string a<TAB>b is written as a\tb and
// a\tb as a\\tb.
std::wstring Escape(const std::wstring& text) {
    std::wstring escaped;
    for (wchar_t c : text) {
        switch (c) {
        case L'\\': escaped += L"\\\\"; break;
        case L'\t': escaped += L"\\t"; break;
        case L'\r': escaped += L"\\r"; break;
        case L'\n': escaped += L"\\n"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

// Two passes, one for the size and one for the conversion; empty text returns before either call.
std::string Utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
    std::string utf8(bytes, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), utf8.data(),
                        bytes, nullptr, nullptr);
    return utf8;
}

// Field order on the line is source, type, category, id, the user SID flag as 0 or 1, raw data
// size, then each string; e.g. source App, type 1, category 0, id 100, no SID, no data and one
// string x give App\t1\t0\t100\t0\t0\tx and a newline.
std::string Line(const SimEvent& event) {
    std::wstring line = Escape(event.source);
    for (unsigned long long field : {static_cast<unsigned long long>(event.type),
                                     static_cast<unsigned long long>(event.category),
                                     static_cast<unsigned long long>(event.id),
                                     static_cast<unsigned long long>(event.hasUserSid),
                                     static_cast<unsigned long long>(event.rawDataSize)}) {
        line += L'\t' + Number(field);
    }
    for (const std::wstring& s : event.strings) line += L'\t' + Escape(s);
    return Utf8(line) + "\n";
}

// Opens, appends and closes, so that other processes see each line at once.
// A reader that holds the file without sharing writes gets a little time.
void AppendLine(const std::string& line) {
    // Up to 50 attempts 10 ms apart, about half a second in all; any error other than a sharing
    // violation drops the line at once, though the event is already in SimEvents by then.
    for (int attempt = 0; attempt < 50; ++attempt) {
        HANDLE file = CreateFileW(SimEventLogPath().c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
            CloseHandle(file);
            return;
        }
        if (GetLastError() != ERROR_SHARING_VIOLATION) return;
        Sleep(10);
    }
}

// The functions below return a Win32 error; the caller sets it as the last
// error once the mutex is released.

DWORD Register(LPCWSTR server, LPCWSTR source, HANDLE& handle) {
    // LockForCall also loads simdomain.ini on the first simulated call if no scenario was set.
    auto lock = siminternal::LockForCall();
    // Recorded before any check, so rejected calls appear in SimCalls as well.
    RecordCall("RegisterEventSourceW", {Text(server), Text(source)});
    // A null source fails with the handle left as nullptr and nothing registered.
    if (!source) return ERROR_INVALID_PARAMETER;
    handle = NewSourceHandle();
    Sources().emplace(handle, source);
    return ERROR_SUCCESS;
}

DWORD Report(HANDLE handle, WORD type, WORD category, DWORD id, PSID sid, WORD numStrings,
             DWORD dataSize, LPCWSTR* strings, LPVOID data) {
    auto lock = siminternal::LockForCall();
    // The event and the recorded call are built even for an unknown handle, whose source then
    // reads as kInvalidHandle.
    const bool known = Sources().count(handle) > 0;
    SimEvent event;
    event.source = SourceOf(handle);
    event.type = type;
    event.category = category;
    event.id = id;
    event.hasUserSid = sid != nullptr;
    event.rawDataSize = dataSize;
    // A null strings array yields no strings whatever numStrings says; null entries become
    // L"(null)" through Text.
    for (WORD i = 0; strings && i < numStrings; ++i) event.strings.push_back(Text(strings[i]));

    // Arguments as recorded: source, type, category, id, SID flag, the requested string count,
    // data size, then the strings actually read.
    std::vector<std::wstring> args = {event.source,   Number(type),       Number(category),
                                      Number(id),     Number(sid ? 1 : 0), Number(numStrings),
                                      Number(dataSize)};
    args.insert(args.end(), event.strings.begin(), event.strings.end());
    RecordCall("ReportEventW", std::move(args));

    // An unknown handle is reported before bad parameters; only a report that passes both checks
    // reaches SimEvents and the file.
    if (!known) return ERROR_INVALID_HANDLE;
    if ((numStrings && !strings) || (dataSize && !data)) return ERROR_INVALID_PARAMETER;
    siminternal::RecordEvent(event);
    // Written while the lock is held, so lines from threads in this process never interleave.
    AppendLine(Line(event));
    return ERROR_SUCCESS;
}

DWORD Deregister(HANDLE handle) {
    auto lock = siminternal::LockForCall();
    RecordCall("DeregisterEventSource", {SourceOf(handle)});
    // erase returns 0 for a handle never registered or already deregistered, so a second
    // deregistration fails.
    if (Sources().erase(handle) == 0) return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}

// Success leaves the last error as it was; any other code is set as the last error and FALSE
// returned.
BOOL Result(DWORD error) {
    if (error == ERROR_SUCCESS) return TRUE;
    SetLastError(error);
    return FALSE;
}

// On failure the handle stays nullptr; the last error is set here, after Register has returned and
// its lock is gone.
HANDLE WINAPI SimRegisterEventSourceW(LPCWSTR server, LPCWSTR source) {
    HANDLE handle = nullptr;
    DWORD error = Register(server, source, handle);
    if (error != ERROR_SUCCESS) SetLastError(error);
    return handle;
}

BOOL WINAPI SimReportEventW(HANDLE handle, WORD type, WORD category, DWORD id, PSID sid,
                            WORD numStrings, DWORD dataSize, LPCWSTR* strings, LPVOID data) {
    return Result(Report(handle, type, category, id, sid, numStrings, dataSize, strings, data));
}

BOOL WINAPI SimDeregisterEventSource(HANDLE handle) { return Result(Deregister(handle)); }

}  // namespace

extern "C" {
// Calls to functions declared dllimport go through a pointer named __imp_ plus the function name;
// defining those pointers here sends the production code's calls to the Sim functions, and
// decltype makes any signature mismatch a compile error.
decltype(&RegisterEventSourceW) __imp_RegisterEventSourceW = SimRegisterEventSourceW;
decltype(&ReportEventW) __imp_ReportEventW = SimReportEventW;
decltype(&DeregisterEventSource) __imp_DeregisterEventSource = SimDeregisterEventSource;
}

// Lock rather than LockForCall, so counting neither loads the INI file nor is recorded.
int SimOutstandingEventSources() {
    auto lock = siminternal::Lock();
    return static_cast<int>(Sources().size());
}

std::wstring SimEventLogPath() {
    // Computed once, on the first call.
    static const std::wstring path = siminternal::BesideExecutable(L"simeventlog.txt");
    return path;
}
