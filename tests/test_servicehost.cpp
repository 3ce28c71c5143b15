// The service host in this process: the control handler's answer to each
// control, ServiceMain when the service control manager does not know the
// process, wmain's settings-box style, and the service program's manifest. The reports are taken from the
// SetServiceStatus recorder (servicestatus.cpp).
#include <gtest/gtest.h>

#include "servicehost.h"
#include "servicestatus.h"
#include "settings.h"
#include "testsupport.h"

int wmain(int argc, wchar_t* argv[]);

namespace {

const SERVICE_STATUS_HANDLE FAKE_STATUS_HANDLE = (SERVICE_STATUS_HANDLE)0x5e7;

std::wstring RecordPath()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(NULL, path, MAX_PATH);
    return StatusRecordPath(path);
}

bool SameStatus(const SERVICE_STATUS& a, const SERVICE_STATUS& b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}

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
    g_bRecordStatusOnly = true;
    for (const ControlCase& c : cases) {
        DeleteFileW(RecordPath().c_str());
        g_ServiceStatus = Status(SERVICE_RUNNING, ACCEPTS);
        g_hServiceStatus = FAKE_STATUS_HANDLE;
        g_hStopEvent = CreateEventW(NULL, FALSE, FALSE, NULL);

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
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(HKEY_LOCAL_MACHINE, SECURITY_GROUPS_KEY, &key));
    const wchar_t authorized[] = L"Unlockers";
    const wchar_t deny[] = L"Executives";
    RegSetValueExW(key, L"AuthorizedAdminGroup", 0, REG_SZ, (const BYTE*)authorized, sizeof(authorized));
    RegSetValueExW(key, L"AlwaysDenyUnlock", 0, REG_SZ, (const BYTE*)deny, sizeof(deny));
    RegCloseKey(key);
    SetGroupSettings(L"", L"");
    SimSetScenario(SampleDomain());
    DeleteFileW(RecordPath().c_str());

    // Not started by the service control manager: registration fails.
    ServiceMain(0, NULL);

    EXPECT_STREQ(L"Unlockers", g_GroupSettings.AuthorizedAdminGroup);
    EXPECT_STREQ(L"Executives", g_GroupSettings.AlwaysDenyUnlock);
    EXPECT_EQ(nullptr, g_hServiceStatus);
    EXPECT_EQ(nullptr, g_hStopEvent);
    EXPECT_TRUE(ReadStatusRecord(RecordPath()).empty());
    EXPECT_TRUE(SimEvents().empty());
}

TEST(Wmain, MakesTheSettingsBoxesServiceNotifications)
{
    g_uSettingsBoxStyle = 0;
    wchar_t program[] = L"TessivalServer.exe";
    wchar_t command[] = L"-RUN";
    wchar_t* argv[] = { program, command, NULL };
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, wmain(2, argv));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ((UINT)MB_SERVICE_NOTIFICATION, g_uSettingsBoxStyle);
}

TEST(ServerProgram, ItsManifestRequiresAdministratorRights)
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(NULL, path, MAX_PATH);
    std::wstring server = path;
    server = server.substr(0, server.find_last_of(L'\\') + 1) + L"TessivalServer.exe";
    HMODULE module = LoadLibraryExW(server.c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, module);
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(nullptr, resource);
    const std::string manifest((const char*)LockResource(LoadResource(module, resource)),
                               SizeofResource(module, resource));
    FreeLibrary(module);
    EXPECT_NE(std::string::npos, manifest.find("<requestedExecutionLevel level=\"requireAdministrator\""));
}

}  // namespace
