// The service host in this process: the control handler's answer to each
// control, ServiceMain when the service control manager does not know the
// process, wmain's settings-box style, the installation when the program's
// path cannot be had whole, and the service program's manifest. The reports
// are taken from the SetServiceStatus recorder (servicestatus.cpp).
#include <gtest/gtest.h>

#include "installer.h"
#include "servicehost.h"
#include "servicename.h"
#include "servicestatus.h"
#include "settings.h"
#include "testsupport.h"

#include <algorithm>
#include <vector>

int wmain(int argc, wchar_t* argv[]);

namespace {

// The path that GetModuleFileNameW gives, as Windows gives it: NULL, the
// program's own; empty, a failure; otherwise cut to the buffer when it does
// not fit, with the buffer's size as the result.
const std::wstring* g_programPath = nullptr;

// Stands in for GetModuleFileNameW through the import slot defined below. The real function is
// fetched once by name from kernel32, because a call to GetModuleFileNameW here would come back to
// this function. While g_programPath is null, every call passes straight through.
DWORD WINAPI TestGetModuleFileNameW(HMODULE module, LPWSTR path, DWORD size)
{
    static const auto real = reinterpret_cast<decltype(&GetModuleFileNameW)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetModuleFileNameW")));
    if (g_programPath == nullptr)
        return real(module, path, size);
    if (g_programPath->empty()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    // Copies at most size - 1 units and always terminates the copy. With size 261, a 261-unit path
    // copies 260 units, counts as cut, and returns 261 with ERROR_INSUFFICIENT_BUFFER. A 260-unit
    // path copies all 260 units and returns 260 with ERROR_SUCCESS.
    const DWORD copied = (DWORD)std::min<size_t>(g_programPath->size(), size - 1);
    wmemcpy(path, g_programPath->c_str(), copied);
    path[copied] = L'\0';
    const bool cut = copied < g_programPath->size();
    SetLastError(cut ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS);
    return cut ? size : copied;
}

}  // namespace

extern "C" {
// Filling the import pointer for GetModuleFileNameW sends calls through the import, including
// those made by InstallService, to TestGetModuleFileNameW. This is how the install test feeds it
// paths.
decltype(&GetModuleFileNameW) __imp_GetModuleFileNameW = TestGetModuleFileNameW;
}

namespace {

// Only compared with the handle that the recorder stores, which shows that the handler reports
// through g_hServiceStatus.
const SERVICE_STATUS_HANDLE FAKE_STATUS_HANDLE = (SERVICE_STATUS_HANDLE)0x5e7;

// The record's path is derived from this program's own path. This GetModuleFileNameW call passes
// through TestGetModuleFileNameW, so it gives the real path only while g_programPath is null.
std::wstring RecordPath()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(NULL, path, MAX_PATH);
    return StatusRecordPath(path);
}

// Compares every field byte for byte, including the checkpoint and the wait hint, so a report that
// differs only there still fails.
bool SameStatus(const SERVICE_STATUS& a, const SERVICE_STATUS& b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// Holds one control code, the state the status must have afterwards (the accepted controls stay
// the same), and whether the stop event must end up signalled.
struct ControlCase {
    const char* name;
    DWORD control;
    DWORD stateAfter;
    bool stopEventSet;
};

TEST(ServiceCtrlHandler, StopAndShutdownReportStopPendingThenSetTheEventOthersReportTheRecordUnchanged)
{
    const DWORD ACCEPTS = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    const ControlCase cases[] = {
        { "stop", SERVICE_CONTROL_STOP, SERVICE_STOP_PENDING, true },
        { "shutdown", SERVICE_CONTROL_SHUTDOWN, SERVICE_STOP_PENDING, true },
        { "pause", SERVICE_CONTROL_PAUSE, SERVICE_RUNNING, false },
        { "continue", SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING, false },
        { "interrogate", SERVICE_CONTROL_INTERROGATE, SERVICE_RUNNING, false },
        { "user-defined 200", 200, SERVICE_RUNNING, false },
    };
    // Set once for all cases. Each case then expects exactly one entry in the record that
    // RecordPath names.
    g_bRecordStatusOnly = true;
    for (const ControlCase& c : cases) {
        // Each case starts with no record file, so the single entry counted belongs to this
        // control alone.
        DeleteFileW(RecordPath().c_str());
        g_ServiceStatus = Status(SERVICE_RUNNING, ACCEPTS);
        g_hServiceStatus = FAKE_STATUS_HANDLE;
        // Auto-reset and not signalled, so the zero-timeout wait below sees only a signal that the
        // handler gave.
        g_hStopEvent = CreateEventW(NULL, FALSE, FALSE, NULL);

        // For stop and shutdown, the status becomes STOP_PENDING with the same accepted controls,
        // and the event is signalled. For pause, continue, interrogate and 200, the status stays
        // RUNNING, yet one report is still made.
        ServiceCtrlHandler(c.control);

        const SERVICE_STATUS expected = Status(c.stateAfter, ACCEPTS);
        EXPECT_TRUE(SameStatus(expected, g_ServiceStatus)) << c.name;
        const std::vector<RecordedStatus> reports = ReadStatusRecord(RecordPath());
        ASSERT_EQ(1u, reports.size()) << c.name;
        EXPECT_EQ((ULONG_PTR)FAKE_STATUS_HANDLE, reports[0].handle) << c.name;
        EXPECT_TRUE(SameStatus(expected, reports[0].status)) << c.name << " reported state "
                                                             << reports[0].status.dwCurrentState;
        EXPECT_EQ(c.stopEventSet, WaitForSingleObject(g_hStopEvent, 0) == WAIT_OBJECT_0) << c.name;
        CloseHandle(g_hStopEvent);
        g_hStopEvent = NULL;
    }
}

TEST(ServiceMain, ReadsTheSettingsFirstAndReturnsWithoutAnyReportWhenTheHandlerCannotBeRegistered)
{
    HKEY key = NULL;
    // RegCreateKeyW also opens the key when it already exists, and both values are then
    // overwritten.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(HKEY_LOCAL_MACHINE, SECURITY_GROUPS_KEY, &key));
    const wchar_t authorized[] = L"Unlockers";
    const wchar_t deny[] = L"Executives";
    // sizeof counts the terminating null, so each value is stored with it.
    RegSetValueExW(key, L"AuthorizedAdminGroup", 0, REG_SZ, (const BYTE*)authorized, sizeof(authorized));
    RegSetValueExW(key, L"AlwaysDenyUnlock", 0, REG_SZ, (const BYTE*)deny, sizeof(deny));
    RegCloseKey(key);
    // Empties the settings in memory, so finding both names afterwards shows that ServiceMain read
    // them from the registry.
    SetGroupSettings(L"", L"");
    SimSetScenario(SampleDomain());
    DeleteFileW(RecordPath().c_str());

    // Not started by the service control manager: registration fails.
    ServiceMain(0, NULL);

    EXPECT_STREQ(L"Unlockers", g_GroupSettings.AuthorizedAdminGroup);
    EXPECT_STREQ(L"Executives", g_GroupSettings.AlwaysDenyUnlock);
    // Null handles show that neither a status handle nor a stop event was kept. An empty record
    // and no events show that nothing was reported.
    EXPECT_EQ(nullptr, g_hServiceStatus);
    EXPECT_EQ(nullptr, g_hStopEvent);
    EXPECT_TRUE(ReadStatusRecord(RecordPath()).empty());
    EXPECT_TRUE(SimEvents().empty());
}

TEST(Wmain, MakesTheSettingsBoxesServiceNotifications)
{
    // Cleared first, so any style seen afterwards was set by wmain.
    g_uSettingsBoxStyle = 0;
    wchar_t program[] = L"TessivalServer.exe";
    wchar_t command[] = L"-RUN";
    // argv ends with a null entry, as the C runtime supplies it. argc 2 counts the program and the
    // command.
    wchar_t* argv[] = { program, command, NULL };
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, wmain(2, argv));
    // The captured output is discarded; only the exit code and the style are checked.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ((UINT)MB_SERVICE_NOTIFICATION, g_uSettingsBoxStyle);
}

// The program path registered under the service's name; empty when there is
// no such service.
std::wstring RegisteredCommand()
{
    // Also returns empty when the manager or the service cannot be opened.
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager == NULL ? NULL : OpenServiceW(manager, g_szServiceName, SERVICE_QUERY_CONFIG);
    std::wstring command;
    DWORD needed = 0;
    // The first query, made with no buffer, fails and reports the size needed. The second query
    // fills a buffer of exactly that size.
    if (service != NULL && !QueryServiceConfigW(service, NULL, 0, &needed)) {
        std::vector<BYTE> buffer(needed);
        if (QueryServiceConfigW(service, (QUERY_SERVICE_CONFIGW*)buffer.data(), needed, &needed))
            command = ((const QUERY_SERVICE_CONFIGW*)buffer.data())->lpBinaryPathName;
    }
    if (service != NULL)
        CloseServiceHandle(service);
    if (manager != NULL)
        CloseServiceHandle(manager);
    return command;
}

void DeleteRegisteredService()
{
    // Does nothing when no such service exists, so it can run after every case.
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager == NULL ? NULL : OpenServiceW(manager, g_szServiceName, DELETE);
    if (service != NULL) {
        DeleteService(service);
        CloseServiceHandle(service);
    }
    if (manager != NULL)
        CloseServiceHandle(manager);
}

std::wstring PathOfLength(size_t length)
{
    const std::wstring program = L"\\TessivalServer.exe";
    // "C:\" takes 3 units and the 19-unit program name ends the path, so 'd's fill the rest. For
    // 261: 261 - 3 - 19 = 239 of them.
    return L"C:\\" + std::wstring(length - 3 - program.size(), L'd') + program;
}

// A path that did not fit the 261-unit buffer comes back cut: nothing may be
// registered under it, and it is reported as a path that cannot be had at all
// is (no words, and no failure exit code: only a failed CreateServiceW has one).
TEST(InstallService, RegistersOnlyTheProgramsWholePath)
{
    const std::string init = "Initializing... ";
    const std::string done = "\nThe process has completed successfully.";
    struct {
        const char* name;
        std::wstring path;
        std::string output;  // carriage returns left out
        std::wstring registered;
    } const cases[] = {
        { "no path", L"", init + init + done + done, L"" },
        { "261 characters, cut", PathOfLength(261), init + init + done + done, L"" },
        { "260 characters, whole", PathOfLength(260), init + init + done + "Installing service...Success!" + done,
          L"\"" + PathOfLength(260) + L"\"" },
    };
    // If a service of that name were already present, the empty-registration checks would fail,
    // and DeleteRegisteredService would remove that service.
    ASSERT_EQ(L"", RegisteredCommand()) << "a service is registered already";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_programPath = &c.path;
        testing::internal::CaptureStdout();
        const BOOL result = InstallService();
        std::string output = testing::internal::GetCapturedStdout();
        g_programPath = nullptr;
        // Carriage returns are dropped so the expected texts can use bare newlines.
        output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());

        // TRUE in every case, including the two where nothing is registered.
        EXPECT_TRUE(result);
        EXPECT_EQ(c.output, output);
        // The whole path is registered inside double quotes. The cut path and the empty path
        // register nothing.
        EXPECT_EQ(c.registered, RegisteredCommand());
        // Removed after each case so the next case starts with no service.
        DeleteRegisteredService();
    }
}

TEST(ServerProgram, ItsManifestRequiresAdministratorRights)
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(NULL, path, MAX_PATH);
    std::wstring server = path;
    // Keeps the directory with its trailing backslash and appends the server program's name. With
    // no backslash, npos + 1 is 0 and the bare name is used.
    server = server.substr(0, server.find_last_of(L'\\') + 1) + L"TessivalServer.exe";
    // Loaded as a data file, so its resources can be read without running its code.
    HMODULE module = LoadLibraryExW(server.c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, module);
    // Resource 1 of type RT_MANIFEST is the manifest that Windows reads when it starts a program.
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(nullptr, resource);
    // Copied into a string before FreeLibrary, because the resource data belongs to the mapped
    // module.
    const std::string manifest((const char*)LockResource(LoadResource(module, resource)),
                               SizeofResource(module, resource));
    FreeLibrary(module);
    EXPECT_NE(std::string::npos, manifest.find("<requestedExecutionLevel level=\"requireAdministrator\""));
}

}  // namespace
