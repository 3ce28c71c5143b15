// The service program's test build (bin/simulated/TessivalServer.exe) under
// the real service control manager of Wine: the console commands, installation
// and removal, one run from start to stop with requests through the real pipe,
// and the two starts that end the process early. The statuses the service
// reports come from its SetServiceStatus recorder (servicestatus.txt), its
// event-log entries from simeventlog.txt, both beside the program.
//
// Under Wine a service installed for automatic start starts with every new
// Wine session, so every test leaves no service registered.
#include <gtest/gtest.h>

#include "pipeserver.h"
#include "servicename.h"
#include "servicestatus.h"
#include "settings.h"
#include "uidriver.h"

#include <stdio.h>

#include <memory>
#include <sstream>
#include <thread>

namespace {

// ------------------------------------------------------------------ texts

// What the program prints with printf, as it reaches a pipe: standard output
// is in text mode, so each \n goes out as \r\n.
std::string Console(const std::string& printed)
{
    // Copies the text one character at a time and widens only '\n', so "a\nb" becomes "a\r\nb" and
    // an existing "\r\n" becomes "\r\r\n".
    std::string out;
    for (char c : printed)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

const std::string INIT = "Initializing... ";
const std::string PREPARE = "Preparing to uninstall service... ";
// Passed through Console, the leading "\r\n" becomes "\r\r\n", which is what printf of "\r\n"
// gives on a text-mode stream.
const std::string DONE = Console("\r\nThe process has completed successfully.");
const std::string BANNER = Console(
    "\n\n\n\nOrlith Software - Tessival Server Service\n"
    "Copyright (C) Orlith Software. All rights reserved.\n"
    "http://www.orlith-software.example/tessival\n"
    "\n\n");
// Compared with what the manager reports after an install and after an install over an existing
// registration.
const std::wstring DESCRIPTION =
    L"Orlith Software - Tessival Server \r\n\r\nOrlith Software Tessival Server enables the unlocking of "
    L"locked user workstations for auditing or technical support.  This service authenticates and logs "
    L"access from domain workstations.  \r\n\r\nFor more information, visit "
    L"http://www.orlith-software.example/tessival";

// The uninstall run time is checked against this pause with 100 ms of slack; STOP_TIMEOUT_MS
// bounds WaitForState and WaitForExit.
const DWORD UNINSTALL_PAUSE_MS = 3000;
const DWORD STOP_TIMEOUT_MS = 10000;

// ------------------------------------------------------------------ paths

std::wstring BinDir()
{
    // Takes the running test program's full path and keeps everything up to and including the last
    // backslash, so names can be appended directly; with no backslash, npos + 1 wraps to 0 and the
    // result is empty.
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(NULL, path, MAX_PATH);
    std::wstring s = path;
    return s.substr(0, s.find_last_of(L'\\') + 1);
}

// The test build is installed from a folder with spaces, as under Program
// Files: where an unquoted program path would be a hazard.
std::wstring InstallDir()
{
    // Ends in a backslash, so ServerPath and BesideServer only need to append a file name.
    wchar_t programFiles[MAX_PATH] = {};
    GetEnvironmentVariableW(L"ProgramFiles", programFiles, MAX_PATH);
    return std::wstring(programFiles) + L"\\Orlith Software\\Tessival Server\\";
}

std::wstring ServerPath()
{
    return InstallDir() + L"TessivalServer.exe";
}

std::wstring BesideServer(const wchar_t* name)
{
    return InstallDir() + name;
}

std::string Narrow(const std::wstring& s)
{
    // Truncates each wchar_t to a char, so it only reads correctly for ASCII; it is used for trace
    // labels.
    return std::string(s.begin(), s.end());
}

// --------------------------------------------------------------- programs

struct ProgramRun {
    // 0xDEAD stays when no exit code was read: RunProgram returns a default ProgramRun when the
    // start fails, and Finish's TerminateProcess uses the same value.
    DWORD exitCode = 0xDEAD;
    std::string out;
    ULONGLONG ms = 0;
};

// A console program with its standard output read through a pipe.
struct Started {
    // The read end of the output pipe and the time taken just before CreateProcessW; Finish closes
    // all three handles.
    PROCESS_INFORMATION pi = {};
    HANDLE out = NULL;
    ULONGLONG start = 0;
};

bool Start(const std::wstring& program, const std::wstring& args, Started* started)
{
    // Inheritable, so the child receives the pipe's write end and the NUL handle.
    SECURITY_ATTRIBUTES sa = { sizeof(sa), NULL, TRUE };
    HANDLE write = NULL;
    if (!CreatePipe(&started->out, &write, &sa, 0))
        return false;
    // Only the write end should reach the child; the read end stays with this process.
    SetHandleInformation(started->out, HANDLE_FLAG_INHERIT, 0);
    // Standard error goes to NUL, so only standard output is compared.
    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, NULL);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write;
    si.hStdError = nul;
    // The program path is quoted because the install folder has spaces.
    std::wstring line = L"\"" + program + L"\"" + (args.empty() ? L"" : L" " + args);
    started->start = GetTickCount64();
    const BOOL ok = CreateProcessW(NULL, &line[0], NULL, NULL, TRUE, 0, NULL, NULL, &si, &started->pi);
    // The parent's copy of the write end must be closed, or ReadFile in Finish never sees end of
    // file while this process still holds a writer.
    CloseHandle(write);
    CloseHandle(nul);
    return ok != FALSE;
}

ProgramRun Finish(Started* started, DWORD timeoutMs = 30000)
{
    ProgramRun run;
    char buffer[4096];
    DWORD got = 0;
    // Reads until every write end is closed, before waiting on the process, so a child whose
    // output fills the pipe buffer cannot stall waiting for a reader.
    while (ReadFile(started->out, buffer, sizeof(buffer), &got, NULL) && got > 0)
        run.out.append(buffer, got);
    // On timeout the process is killed with 0xDEAD, so the exit-code expectation fails visibly.
    if (WaitForSingleObject(started->pi.hProcess, timeoutMs) != WAIT_OBJECT_0)
        TerminateProcess(started->pi.hProcess, 0xDEAD);
    run.ms = GetTickCount64() - started->start;
    GetExitCodeProcess(started->pi.hProcess, &run.exitCode);
    CloseHandle(started->out);
    CloseHandle(started->pi.hProcess);
    CloseHandle(started->pi.hThread);
    return run;
}

ProgramRun RunProgram(const std::wstring& program, const std::wstring& args)
{
    Started started;
    if (!Start(program, args, &started))
        return ProgramRun();
    return Finish(&started);
}

ProgramRun RunServer(const std::wstring& args)
{
    return RunProgram(ServerPath(), args);
}

// ---------------------------------------------------- service control manager

struct ScDeleter {
    // unique_ptr does not call the deleter for a null handle, so failed opens need no special
    // case.
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ScHandle = std::unique_ptr<std::remove_pointer<SC_HANDLE>::type, ScDeleter>;

ScHandle OpenTessival(DWORD access = SERVICE_ALL_ACCESS)
{
    // The manager handle is closed on return; only the service handle is handed out.
    ScHandle manager(OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS));
    if (!manager)
        return ScHandle();
    return ScHandle(OpenServiceW(manager.get(), g_szServiceName, access));
}

bool Registered()
{
    return OpenTessival(SERVICE_QUERY_STATUS) != nullptr;
}

SERVICE_STATUS_PROCESS QueryStatus()
{
    // Zeroed when the service cannot be opened, so dwProcessId is 0 and dwCurrentState matches no
    // SERVICE_* state; waiting on an unregistered service therefore times out.
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    ScHandle service = OpenTessival(SERVICE_QUERY_STATUS);
    if (service)
        QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, (BYTE*)&status, sizeof(status), &needed);
    return status;
}

bool WaitForState(DWORD state, DWORD timeoutMs = STOP_TIMEOUT_MS)
{
    // Checks the state before sleeping, so a state already reached returns at once; otherwise it
    // polls every 20 ms until the deadline.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (QueryStatus().dwCurrentState != state) {
        if (GetTickCount64() > deadline)
            return false;
        Sleep(20);
    }
    return true;
}

// Stops and deletes whatever is registered under the name, without the pause
// of -uninstall.
void RemoveService()
{
    ScHandle service = OpenTessival();
    if (!service)
        return;
    // A process that ended by itself cannot take the stop: no wait then.
    SERVICE_STATUS status;
    // Failure here, as when the service is already stopped, skips the wait.
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status))
        WaitForState(SERVICE_STOPPED);
    DeleteService(service.get());
    // DeleteService only marks the service; it disappears once every handle is closed, so the
    // handle is released and Registered polled for up to 250 × 20 ms = 5 s.
    service.reset();
    for (int i = 0; i < 250 && Registered(); ++i)
        Sleep(20);
}

// The service's process, opened while it runs.
HANDLE OpenServiceProcess()
{
    const DWORD pid = QueryStatus().dwProcessId;
    // SYNCHRONIZE allows the wait and query rights allow reading the exit code; pid 0 means no
    // running process.
    return pid == 0 ? NULL : OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
}

DWORD WaitForExit(HANDLE process)
{
    // Returns 0xDEAD if the process has not ended within STOP_TIMEOUT_MS; the handle is closed
    // either way, so callers must not use it afterwards.
    DWORD exitCode = 0xDEAD;
    if (WaitForSingleObject(process, STOP_TIMEOUT_MS) == WAIT_OBJECT_0)
        GetExitCodeProcess(process, &exitCode);
    CloseHandle(process);
    return exitCode;
}

QUERY_SERVICE_CONFIGW* QueryConfig(SC_HANDLE service, std::vector<BYTE>* buffer)
{
    DWORD needed = 0;
    // The first call only learns the size; the returned structure's strings point into buffer,
    // which must outlive it.
    QueryServiceConfigW(service, NULL, 0, &needed);
    buffer->assign(needed, 0);
    if (!QueryServiceConfigW(service, (QUERY_SERVICE_CONFIGW*)buffer->data(), needed, &needed))
        return nullptr;
    return (QUERY_SERVICE_CONFIGW*)buffer->data();
}

std::wstring QueryDescription(SC_HANDLE service)
{
    DWORD needed = 0;
    // Same two-call pattern; the distinct fallback texts show in a failed comparison what was
    // found instead.
    QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, NULL, 0, &needed);
    std::vector<BYTE> buffer(needed, 0);
    if (!QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, buffer.data(), needed, &needed))
        return L"(no description)";
    const SERVICE_DESCRIPTIONW* d = (const SERVICE_DESCRIPTIONW*)buffer.data();
    return d->lpDescription ? d->lpDescription : L"(null)";
}

// ------------------------------------------------------------ the records

const wchar_t EVENT_SOURCE_KEY[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Orlith Tessival Server";

// A REG_EXPAND_SZ value as stored, or a note of what is there instead.
std::wstring ReadExpandString(const wchar_t* key, const wchar_t* value)
{
    wchar_t data[MAX_PATH * 2] = {};
    // One wchar_t is held back and data starts zeroed, so the string stays terminated;
    // RRF_NOEXPAND returns %variables% unexpanded.
    DWORD type = 0, size = sizeof(data) - sizeof(wchar_t);
    const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_ANY | RRF_NOEXPAND, &type, data, &size);
    if (status != ERROR_SUCCESS)
        return L"(error " + std::to_wstring(status) + L")";
    // An error or wrong type comes back as readable text, so an EXPECT_EQ against a path shows the
    // cause.
    return type == REG_EXPAND_SZ ? data : L"(type " + std::to_wstring(type) + L")";
}

std::vector<SERVICE_STATUS> ReportedStatuses()
{
    std::vector<SERVICE_STATUS> statuses;
    for (const RecordedStatus& r : ReadStatusRecord(BesideServer(L"servicestatus.txt")))
        statuses.push_back(r.status);
    return statuses;
}

std::string Describe(const std::vector<SERVICE_STATUS>& statuses)
{
    std::ostringstream text;
    // Used only in failure messages, so a mismatch prints every field of every status.
    for (const SERVICE_STATUS& s : statuses)
        text << "[type " << s.dwServiceType << " state " << s.dwCurrentState << " controls "
             << s.dwControlsAccepted << " exit " << s.dwWin32ExitCode << "/" << s.dwServiceSpecificExitCode
             << " checkpoint " << s.dwCheckPoint << " hint " << s.dwWaitHint << "] ";
    return text.str();
}

bool SameStatuses(const std::vector<SERVICE_STATUS>& a, const std::vector<SERVICE_STATUS>& b)
{
    // Compares whole SERVICE_STATUS records byte for byte, checkpoint and wait hint included, in
    // order; the empty check avoids calling memcmp with a possibly null data().
    return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

// simeventlog.txt: one entry a line, tab-separated: source, type, category,
// id, user SID present, raw data size, then the insertion strings.
std::vector<std::string> LoggedEvents()
{
    std::vector<std::string> events;
    FILE* file = _wfopen(BesideServer(L"simeventlog.txt").c_str(), L"r");
    // A missing log reads as no entries, which the early-exit tests expect.
    if (file == nullptr)
        return events;
    char line[2048];
    while (fgets(line, sizeof(line), file) != nullptr) {
        std::string s = line;
        // Drops the line ending so entries compare as whole tab-separated lines.
        events.push_back(s.substr(0, s.find_last_not_of("\r\n") + 1));
    }
    fclose(file);
    return events;
}

// Fields follow the order described above LoggedEvents; the two entries differ only in the id
// field.
const std::string STARTED_EVENT = "Orlith Tessival Server\t4\t0\t3\t0\t0";
const std::string STOPPED_EVENT = "Orlith Tessival Server\t4\t0\t4\t0\t0";

// ---------------------------------------------------------------- fixture

void WriteSettings(const wchar_t* authorized, const wchar_t* alwaysDeny)
{
    HKEY key = NULL;
    // A failed ASSERT in this helper returns only from the helper; the calling test goes on.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(HKEY_LOCAL_MACHINE, SECURITY_GROUPS_KEY, &key));
    // The byte count includes the terminating null.
    RegSetValueExW(key, L"AuthorizedAdminGroup", 0, REG_SZ, (const BYTE*)authorized,
                   (lstrlenW(authorized) + 1) * sizeof(wchar_t));
    RegSetValueExW(key, L"AlwaysDenyUnlock", 0, REG_SZ, (const BYTE*)alwaysDeny,
                   (lstrlenW(alwaysDeny) + 1) * sizeof(wchar_t));
    RegCloseKey(key);
}

void WriteDomain()
{
    FILE* file = _wfopen(BesideServer(L"simdomain.ini").c_str(), L"w");
    ASSERT_NE(nullptr, file);
    // helpdesk is in Unlockers, the authorized group, and vip in Executives, the always-deny
    // group, matching the settings that SetUp writes.
    fputs("[Join]\nName=ORLITH\n"
          "[Passwords]\nda=pw-da\nhelpdesk=pw-help\nalice=pw-alice\nvip=pw-vip\n"
          "[Groups]\nDomain Admins=da\nUnlockers=helpdesk\nExecutives=vip\n",
          file);
    fclose(file);
}

class ServiceProgram : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Runs once for the suite: clears any leftover registration, creates the parent folder and
        // then the install folder, and copies the test build over any earlier copy.
        RemoveService();
        const std::wstring dir = InstallDir();
        // Searching from size() - 2 skips the trailing backslash, so "X\A\B\" yields "X\A".
        CreateDirectoryW(dir.substr(0, dir.find_last_of(L'\\', dir.size() - 2)).c_str(), NULL);
        CreateDirectoryW(dir.c_str(), NULL);
        ASSERT_TRUE(CopyFileW((BinDir() + L"simulated\\TessivalServer.exe").c_str(), ServerPath().c_str(), FALSE));
    }

    void SetUp() override
    {
        // Every test starts with nothing registered, the standard settings and domain, and no
        // status or event records from earlier runs.
        RemoveService();
        WriteSettings(L"Unlockers", L"Executives");
        WriteDomain();
        DeleteFileW(BesideServer(L"servicestatus.txt").c_str());
        DeleteFileW(BesideServer(L"simeventlog.txt").c_str());
    }

    void TearDown() override
    {
        RemoveService();
        // Restores the settings that the missing-settings test deletes.
        WriteSettings(L"Unlockers", L"Executives");
    }

    static void Install()
    {
        // A failed ASSERT returns from Install only, so callers continue.
        ASSERT_EQ(0u, RunServer(L"-install").exitCode);
        ASSERT_TRUE(Registered());
    }

    // Starts the service and opens its process.
    static HANDLE StartTessival()
    {
        // Returns NULL if the open, the start, or the wait for SERVICE_RUNNING fails; callers
        // assert on it.
        ScHandle service = OpenTessival();
        if (!service || !StartServiceW(service.get(), 0, NULL))
            return NULL;
        if (!WaitForState(SERVICE_RUNNING))
            return NULL;
        return OpenServiceProcess();
    }
};

// ------------------------------------------------------------------ tests

TEST_F(ServiceProgram, RunInAnyCasePrintsOnlyTheBanner)
{
    // The switch is matched in any letter case, and "-Run -install" shows that a later argument is
    // ignored: nothing gets registered.
    for (const wchar_t* args : { L"-run", L"-RUN", L"-rUn", L"-Run -install" }) {
        SCOPED_TRACE(Narrow(args));
        const ProgramRun run = RunServer(args);
        EXPECT_EQ(BANNER, run.out);
        EXPECT_EQ(0u, run.exitCode);
    }
    EXPECT_FALSE(Registered());
}

// Under Wine the dispatcher may take about ten seconds to give up: the
// programs run side by side.
TEST_F(ServiceProgram, AnyOtherFirstArgumentStartsTheDispatcherWhichFailsFromAConsole)
{
    // All programs start before any is finished, so their waits overlap instead of adding up; each
    // still gets Finish's 30 s limit.
    const wchar_t* argsList[] = { L"", L"run", L"/run", L"--run", L"/install", L"-uninstal", L"-installs" };
    std::vector<Started> started(std::size(argsList));
    for (size_t i = 0; i < started.size(); ++i)
        ASSERT_TRUE(Start(ServerPath(), argsList[i], &started[i]));
    for (size_t i = 0; i < started.size(); ++i) {
        SCOPED_TRACE(Narrow(argsList[i]));
        const ProgramRun run = Finish(&started[i]);
        EXPECT_EQ(BANNER, run.out);
        EXPECT_EQ(0u, run.exitCode);
    }
    EXPECT_FALSE(Registered());
}

TEST_F(ServiceProgram, UninstallWithNoServiceRegisteredDoesNotPause)
{
    const ProgramRun run = RunServer(L"-UNINSTALL");
    EXPECT_EQ(INIT + DONE, run.out);
    EXPECT_EQ(0u, run.exitCode);
    // Well under the uninstall pause, showing that no pause is taken when nothing is registered.
    EXPECT_LT(run.ms, 2000u);
}

TEST_F(ServiceProgram, InstallStartServeStopAndUninstall)
{
    // A first installation runs the uninstall step on nothing.
    const ProgramRun install = RunServer(L"-Install");
    // Install runs the uninstall step first: two INIT lines and that step's DONE come before the
    // install's own line.
    EXPECT_EQ(INIT + INIT + DONE + "Installing service...Success!" + DONE, install.out);
    EXPECT_EQ(0u, install.exitCode);

    ScHandle service = OpenTessival();
    ASSERT_TRUE(service);
    std::vector<BYTE> buffer;
    const QUERY_SERVICE_CONFIGW* config = QueryConfig(service.get(), &buffer);
    ASSERT_NE(nullptr, config);
    EXPECT_EQ((DWORD)SERVICE_WIN32_OWN_PROCESS, config->dwServiceType);
    EXPECT_EQ((DWORD)SERVICE_AUTO_START, config->dwStartType);
    EXPECT_EQ((DWORD)SERVICE_ERROR_IGNORE, config->dwErrorControl);
    // The registered command line is quoted, unlike the event message file values checked below.
    EXPECT_EQ(L"\"" + ServerPath() + L"\"", config->lpBinaryPathName);
    EXPECT_STREQ(L"", config->lpLoadOrderGroup);
    EXPECT_EQ(0u, config->dwTagId);
    EXPECT_EQ(L'\0', config->lpDependencies[0]);
    EXPECT_STREQ(L"LocalSystem", config->lpServiceStartName);
    EXPECT_STREQ(L"Orlith Tessival Server", config->lpDisplayName);
    EXPECT_EQ(DESCRIPTION, QueryDescription(service.get()));

    // The service registers its event source when it starts.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, EVENT_SOURCE_KEY);
    HANDLE process = StartTessival();
    ASSERT_NE(nullptr, process);

    // Controls other than stop and shutdown report the record unchanged.
    // (Pause and continue are refused by the manager itself: the service does
    // not accept them. test_servicehost calls the handler with them.)
    for (DWORD control : { (DWORD)SERVICE_CONTROL_INTERROGATE, (DWORD)200 }) {
        SERVICE_STATUS status = {};
        EXPECT_TRUE(ControlService(service.get(), control, &status)) << control;
        EXPECT_EQ((DWORD)SERVICE_RUNNING, status.dwCurrentState) << control;
    }

    // testclient writes its lines in binary mode.
    const ProgramRun authorized = RunProgram(BinDir() + L"testclient.exe", L"WS01 alice helpdesk pw-help");
    // Lines end in plain \n, so the text is not passed through Console.
    EXPECT_EQ(std::string("CONNECTED\nANSWER 64 <ORLITHSAS><RESPONSE>SUCCESS</RESPONSE></ORLITHSAS>\n"), authorized.out);
    // The message files are named by the plain path: those are file names, not command lines.
    for (const wchar_t* value : { L"EventMessageFile", L"CategoryMessageFile" })
        EXPECT_EQ(ServerPath(), ReadExpandString(EVENT_SOURCE_KEY, value)) << Narrow(value);
    // vip belongs to Executives, the always-deny group, so the request is refused even though
    // helpdesk is authorized.
    const ProgramRun refused = RunProgram(BinDir() + L"testclient.exe", L"WS02 vip helpdesk pw-help");
    EXPECT_EQ(std::string("CONNECTED\nANSWER 208 <ORLITHSAS><RESPONSE>FAIL</RESPONSE><DESCRIPTION>The owner of the user session "
                      "is a member of a security group that only be unlocked by a Domain Admin or an Enterprise "
                      "Admin.</DESCRIPTION></ORLITHSAS>\n"),
              refused.out);

    SERVICE_STATUS status = {};
    EXPECT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
    // Stopping ends the service's process with exit code 0, and the manager then reports
    // SERVICE_STOPPED.
    EXPECT_EQ(0u, WaitForExit(process));
    EXPECT_EQ((DWORD)SERVICE_STOPPED, QueryStatus().dwCurrentState);

    const DWORD ACCEPTS = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    const std::vector<SERVICE_STATUS> expected = {
        Status(SERVICE_START_PENDING, 0),       Status(SERVICE_RUNNING, ACCEPTS),
        Status(SERVICE_RUNNING, ACCEPTS),       Status(SERVICE_RUNNING, ACCEPTS),
        Status(SERVICE_STOP_PENDING, ACCEPTS),  Status(SERVICE_STOP_PENDING, ACCEPTS),
        Status(SERVICE_STOPPED, 0),
    };
    const std::vector<SERVICE_STATUS> reported = ReportedStatuses();
    EXPECT_TRUE(SameStatuses(expected, reported)) << Describe(reported);
    // Only the authorized request adds an entry, carrying user, workstation and helper; the
    // refused one logs nothing.
    EXPECT_EQ((std::vector<std::string>{ STARTED_EVENT, "Orlith Tessival Server\t4\t0\t5\t0\t0\talice\tWS01\thelpdesk",
                                         STOPPED_EVENT }),
              LoggedEvents());

    // A stopped service is asked to stop all the same, and deleted.
    service.reset();
    const ProgramRun uninstall = RunServer(L"-uninstall");
    EXPECT_EQ(INIT + PREPARE + DONE, uninstall.out);
    EXPECT_EQ(0u, uninstall.exitCode);
    // The pause is taken even though the service is already stopped.
    EXPECT_GE(uninstall.ms, UNINSTALL_PAUSE_MS - 100);
    EXPECT_FALSE(Registered());
}

TEST_F(ServiceProgram, UninstallOnlyStopsARunningServiceAndInstallOverItKeepsItsRegistration)
{
    Install();
    HANDLE process = StartTessival();
    ASSERT_NE(nullptr, process);

    const ProgramRun uninstall = RunServer(L"-uninstall");
    EXPECT_EQ(INIT + PREPARE + DONE, uninstall.out);
    EXPECT_GE(uninstall.ms, UNINSTALL_PAUSE_MS - 100);
    EXPECT_EQ(0u, WaitForExit(process));
    // Uninstall of a running service only stops it: the registration remains.
    EXPECT_TRUE(Registered());
    EXPECT_EQ((DWORD)SERVICE_STOPPED, QueryStatus().dwCurrentState);

    // Change the registration, then install over the running service: its
    // uninstall step stops it, the name is taken, the description comes back.
    {
        ScHandle service = OpenTessival();
        // Changing the start type and description shows afterward which of them the next install
        // rewrites.
        ASSERT_TRUE(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE,
                                         NULL, NULL, NULL, NULL, NULL, NULL, NULL));
        wchar_t stale[] = L"stale";
        SERVICE_DESCRIPTIONW description = { stale };
        ASSERT_TRUE(ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description));
    }
    process = StartTessival();
    ASSERT_NE(nullptr, process);

    const ProgramRun install = RunServer(L"-install");
    // Install's uninstall step stops the service; CreateService then fails because the name is
    // taken, and the program exits with 1.
    EXPECT_EQ(INIT + INIT + PREPARE + DONE + "Installing service...CreateService failed, GLE=1073." + DONE,
              install.out);
    EXPECT_EQ(1u, install.exitCode);
    EXPECT_EQ(0u, WaitForExit(process));
    {
        ScHandle service = OpenTessival();
        ASSERT_TRUE(service);
        std::vector<BYTE> buffer;
        const QUERY_SERVICE_CONFIGW* config = QueryConfig(service.get(), &buffer);
        ASSERT_NE(nullptr, config);
        // The start type set above survives, while the description is written back.
        EXPECT_EQ((DWORD)SERVICE_DEMAND_START, config->dwStartType);
        EXPECT_EQ(DESCRIPTION, QueryDescription(service.get()));
    }

    // Stopped now: the second uninstall deletes it.
    const ProgramRun second = RunServer(L"-uninstall");
    EXPECT_EQ(INIT + PREPARE + DONE, second.out);
    EXPECT_FALSE(Registered());
    EXPECT_EQ((std::vector<std::string>{ STARTED_EVENT, STOPPED_EVENT, STARTED_EVENT, STOPPED_EVENT }),
              LoggedEvents());
}

// The settings loader's boxes come before any report. Wine runs services in a
// window station of their own: the boxes are driven there. (On Windows they
// are service notifications, on the interactive desktop.)
std::vector<UiMessageBox> DismissServiceBoxes(DWORD processId)
{
    std::vector<UiMessageBox> boxes;
    // A fresh thread owns no windows, so SetThreadDesktop can take the other desktop; the process
    // window station is restored before the thread ends.
    std::thread driver([&] {
        HWINSTA own = GetProcessWindowStation();
        HWINSTA services = OpenWindowStationW(L"__wineservice_winstation", FALSE, GENERIC_ALL);
        HDESK desktop = NULL;
        if (services != NULL && SetProcessWindowStation(services)) {
            desktop = OpenDesktopW(L"Default", 0, FALSE, GENERIC_ALL);
            SetThreadDesktop(desktop);
        }
        UiMessageBox box;
        // At most two boxes, each waited for up to 5000 ms, and each is dismissed so the service
        // can go on.
        while (boxes.size() < 2 && UiWaitMessageBox(&box, processId, 5000)) {
            boxes.push_back(box);
            UiDismissMessageBox(box);
        }
        SetProcessWindowStation(own);
        if (desktop != NULL)
            CloseDesktop(desktop);
        if (services != NULL)
            CloseWindowStation(services);
    });
    driver.join();
    return boxes;
}

TEST_F(ServiceProgram, MissingSettingsEndTheServiceBeforeAnyReportOrEntry)
{
    Install();
    // The tree delete removes subkeys and values; the key itself is then deleted.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, SECURITY_GROUPS_KEY);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, SECURITY_GROUPS_KEY);

    ScHandle service = OpenTessival();
    // StartServiceW runs on its own thread because the service stops at its boxes before it
    // reports anything, and the call may wait meanwhile.
    std::thread starter([&] { StartServiceW(service.get(), 0, NULL); });
    HANDLE process = NULL;
    // Polls up to 250 × 20 ms = 5 s for the process id to appear.
    for (int i = 0; i < 250 && process == NULL; ++i, Sleep(20))
        process = OpenServiceProcess();
    std::vector<UiMessageBox> boxes;
    DWORD exitCode = 0xDEAD;
    // The asserts wait until after the join, because a joinable std::thread destroyed by an early
    // return would end the program.
    if (process != NULL) {
        boxes = DismissServiceBoxes(GetProcessId(process));
        exitCode = WaitForExit(process);
    }
    starter.join();

    ASSERT_NE(nullptr, process);
    ASSERT_EQ(2u, boxes.size());
    EXPECT_EQ(L"Could not open registry to query information for Security Groups.", boxes[0].text);
    EXPECT_EQ(L"Orlith Tessival", boxes[0].caption);
    EXPECT_EQ(L"An error occured while attempting to read settings from the registry.  The settings were either "
              L"not found or invalid.\r\n\r\nThe program will now exit.",
              boxes[1].text);
    EXPECT_EQ(L"Orlith Software - Tessival Server Configurator", boxes[1].caption);
    EXPECT_EQ(0u, exitCode);
    EXPECT_TRUE(ReportedStatuses().empty()) << Describe(ReportedStatuses());
    EXPECT_TRUE(LoggedEvents().empty());
}

TEST_F(ServiceProgram, AListenerFailureEndsTheProcessAfterTheStartEntryWithNothingMore)
{
    Install();
    // An instance that admits no other: the listener cannot create its own.
    HANDLE taken = CreateNamedPipeW(PIPE_NAME, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                    1, 1024, 1024, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, taken);

    ScHandle service = OpenTessival();
    ASSERT_TRUE(StartServiceW(service.get(), 0, NULL));
    HANDLE process = OpenServiceProcess();
    ASSERT_NE(nullptr, process);
    EXPECT_EQ(0u, WaitForExit(process));
    // The pipe stays held until the service's process has exited.
    CloseHandle(taken);

    const DWORD ACCEPTS = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    // Only the start statuses are recorded: no stop-pending or stopped report follows the failure.
    const std::vector<SERVICE_STATUS> expected = { Status(SERVICE_START_PENDING, 0), Status(SERVICE_RUNNING, ACCEPTS) };
    EXPECT_TRUE(SameStatuses(expected, ReportedStatuses())) << Describe(ReportedStatuses());
    EXPECT_EQ(std::vector<std::string>{ STARTED_EVENT }, LoggedEvents());
}

}  // namespace
