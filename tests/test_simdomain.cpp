// The simulated domain and event log, as the other tests rely on them.
#include <gtest/gtest.h>

#include <activeds.h>
#include <dsgetdc.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "simdomain.h"

namespace {

using Args = std::vector<std::wstring>;
using Names = std::vector<std::wstring>;

// ORLITH, joined. alice is in two groups; carol only in a group (no password);
// Bob has a password and no group.
SimScenario Domain() {
    // Admins lists "ALICE" in capitals, yet the user-groups tests still find alice in it, so
    // member names match without regard to case. "Empty" has no members and serves where a group
    // must exist but hold no one.
    SimScenario s;
    s.passwords = {{L"alice", L"Tab\tpw"}, {L"Bob", L"hunter2"}};
    s.groups = {{L"Operators", {L"alice", L"carol"}}, {L"Admins", {L"ALICE"}}, {L"Empty", {}}};
    return s;
}

std::vector<std::string> Functions() {
    // Names of all journaled calls, in the order they were made.
    std::vector<std::string> names;
    for (const SimCall& call : SimCalls()) names.push_back(call.function);
    return names;
}

Args LastArgs(const char* function) {
    // Arguments of the last journaled call to function, or empty when there was none. The tests
    // expect numbers as decimal text and null strings as "(null)".
    Args args;
    for (const SimCall& call : SimCalls()) {
        if (call.function == function) args = call.args;
    }
    return args;
}

// Frees the BSTR when it leaves scope, so a failed expectation does not leak it.
struct Bstr {
    explicit Bstr(const wchar_t* s) : value(SysAllocString(s)) {}
    ~Bstr() { SysFreeString(value); }
    BSTR value;
};

std::wstring TempDirectory(const wchar_t* name) {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    // The process id keeps the directories of concurrent runs apart. A CreateDirectoryW failure
    // because the folder exists is ignored.
    std::wstring dir = temp + std::wstring(name) + std::to_wstring(GetCurrentProcessId()) + L"\\";
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

void WriteFile(const std::wstring& path, const std::string& content) {
    // Binary mode, so the "\r\n" in the content reaches the file unchanged.
    std::ofstream(std::filesystem::path(path), std::ios::binary) << content;
}

class SimDomain : public testing::Test {
protected:
    // Setting the scenario also empties the journal, so each test's records start empty.
    void SetUp() override { SimSetScenario(Domain()); }
    // Every buffer, interface, event source and token that a test obtained must be given back by
    // the end of the test.
    void TearDown() override {
        EXPECT_EQ(0, SimOutstandingBuffers());
        EXPECT_EQ(0, SimOutstandingInterfaces());
        EXPECT_EQ(0, SimOutstandingEventSources());
        EXPECT_EQ(0, SimOutstandingTokens());
    }
    // Starts from Domain() each time, so changes made for one case do not carry into the next. A
    // null change simply restores Domain().
    void Change(const std::function<void(SimScenario&)>& change) {
        SimScenario s = Domain();
        if (change) change(s);
        SimSetScenario(s);
    }
};

TEST_F(SimDomain, JoinInformationHandsOutTheNameUnlessTheQueryFails) {
    struct Case {
        const char* name;
        NET_API_STATUS result;
        NETSETUP_JOIN_STATUS status;
        const wchar_t* domain;
    };
    const Case cases[] = {
        {"joined", NERR_Success, NetSetupDomainName, L"ORLITH"},
        {"workgroup", NERR_Success, NetSetupWorkgroupName, L"WORKGROUP"},
        {"query fails", ERROR_ACCESS_DENIED, NetSetupDomainName, L"ORLITH"},
    };
    for (const Case& c : cases) {
        // Each case replaces the whole join answer: result, status and name.
        Change([&](SimScenario& s) {
            s.joinResult = c.result;
            s.joinStatus = c.status;
            s.domainName = c.domain;
        });
        LPWSTR name = nullptr;
        NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
        ASSERT_EQ(c.result, NetGetJoinInformation(L"server", &name, &status)) << c.name;
        EXPECT_EQ(Args{L"server"}, LastArgs("NetGetJoinInformation")) << c.name;
        // A failed query leaves name null and status unchanged.
        if (c.result != NERR_Success) {
            EXPECT_EQ(nullptr, name) << c.name;
            EXPECT_EQ(NetSetupUnknownStatus, status) << c.name;
            continue;
        }
        ASSERT_NE(nullptr, name) << c.name;
        EXPECT_EQ(c.domain, std::wstring(name)) << c.name;
        EXPECT_EQ(c.status, status) << c.name;
        // The name is a buffer that the simulation counts as outstanding until NetApiBufferFree is
        // called.
        EXPECT_EQ(1, SimOutstandingBuffers()) << c.name;
        EXPECT_EQ(NERR_Success, NetApiBufferFree(name)) << c.name;
        // NetApiBufferFree records, as its argument, the name of the function that handed out the
        // buffer.
        EXPECT_EQ(Args{L"NetGetJoinInformation"}, LastArgs("NetApiBufferFree")) << c.name;
    }
}

TEST_F(SimDomain, BufferFreeAcceptsOnlyOutstandingBuffers) {
    LPWSTR name = nullptr;
    NETSETUP_JOIN_STATUS status;
    ASSERT_EQ(NERR_Success, NetGetJoinInformation(nullptr, &name, &status));
    wchar_t notOurs[4];
    // A pointer that was never handed out is refused. Freeing the same buffer twice is also
    // refused, and a null pointer succeeds. All five free attempts are journaled, refused ones
    // included.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, NetApiBufferFree(notOurs));
    EXPECT_EQ(NERR_Success, NetApiBufferFree(name));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, NetApiBufferFree(name));  // twice
    EXPECT_EQ(NERR_Success, NetApiBufferFree(nullptr));
    EXPECT_EQ((std::vector<std::string>{"NetGetJoinInformation", "NetApiBufferFree",
                                        "NetApiBufferFree", "NetApiBufferFree", "NetApiBufferFree"}),
              Functions());
}

TEST_F(SimDomain, LogonNeedsTheJoinedDomainAKnownUserAndTheExactPassword) {
    struct Case {
        const char* name;
        const wchar_t* user;
        const wchar_t* domain;
        const wchar_t* password;
        bool succeeds;
        // Left null for cases that keep Domain() unchanged.
        std::function<void(SimScenario&)> change = nullptr;
    };
    // Names and domains match regardless of case, but passwords must match exactly, so a changed
    // case or a trailing space fails. carol has no password, so even an empty one fails. A
    // workgroup machine or a failed join query refuses alice's right password.
    const Case cases[] = {
        {"right password", L"alice", L"ORLITH", L"Tab\tpw", true},
        {"names without regard to case", L"ALICE", L"orlith", L"Tab\tpw", true},
        {"password case matters", L"alice", L"ORLITH", L"tab\tpw", false},
        {"password compared whole", L"alice", L"ORLITH", L"Tab\tpw ", false},
        {"member without password", L"carol", L"ORLITH", L"", false},
        {"unknown user", L"mallory", L"ORLITH", L"Tab\tpw", false},
        {"other domain", L"alice", L"OTHER", L"Tab\tpw", false},
        {"no domain", L"alice", nullptr, L"Tab\tpw", false},
        {"workgroup", L"alice", L"ORLITH", L"Tab\tpw", false,
         [](SimScenario& s) { s.joinStatus = NetSetupWorkgroupName; }},
        {"join query fails", L"alice", L"ORLITH", L"Tab\tpw", false,
         [](SimScenario& s) { s.joinResult = ERROR_ACCESS_DENIED; }},
    };
    for (const Case& c : cases) {
        Change(c.change);
        // Preset to INVALID_HANDLE_VALUE so the check below shows that a failure writes null.
        HANDLE token = INVALID_HANDLE_VALUE;
        SetLastError(0);
        BOOL ok = LogonUserW(c.user, c.domain, c.password, LOGON32_LOGON_NETWORK,
                             LOGON32_PROVIDER_DEFAULT, &token);
        EXPECT_EQ(c.succeeds, ok != FALSE) << c.name;
        // In the recorded arguments, a null domain appears as "(null)", followed by the logon type
        // and the provider in decimal, 3 and 0.
        EXPECT_EQ((Args{c.user, c.domain ? c.domain : L"(null)", c.password, L"3", L"0"}),
                  LastArgs("LogonUserW"))
            << c.name;
        if (ok) {
            // A token counts as outstanding until it is closed, after which the count returns to
            // 0.
            EXPECT_EQ(1, SimOutstandingTokens()) << c.name;
            EXPECT_TRUE(CloseHandle(token)) << c.name;
            EXPECT_EQ(0, SimOutstandingTokens()) << c.name;
        } else {
            EXPECT_EQ(DWORD(ERROR_LOGON_FAILURE), GetLastError()) << c.name;
            EXPECT_EQ(nullptr, token) << c.name;
        }
    }
}

TEST_F(SimDomain, DomainControllerFromTheScenario) {
    const ULONG flags = DS_FORCE_REDISCOVERY | DS_DIRECTORY_SERVICE_REQUIRED;
    for (DWORD result : {DWORD(ERROR_SUCCESS), DWORD(ERROR_NO_SUCH_DOMAIN)}) {
        Change([&](SimScenario& s) { s.dcResult = result; });
        PDOMAIN_CONTROLLER_INFOW info = nullptr;
        ASSERT_EQ(result, DsGetDcNameW(nullptr, L"ORLITH", nullptr, nullptr, flags, &info));
        // The flags are recorded as a single decimal number.
        EXPECT_EQ((Args{L"(null)", L"ORLITH", L"(null)", L"(null)", std::to_wstring(flags)}),
                  LastArgs("DsGetDcNameW"));
        if (result != ERROR_SUCCESS) {
            EXPECT_EQ(nullptr, info);
            continue;
        }
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(L"ORLITH", std::wstring(info->DomainName));
        // The controller name begins with two backslashes.
        EXPECT_EQ(0, wcsncmp(info->DomainControllerName, L"\\\\", 2));
        EXPECT_EQ(1, SimOutstandingBuffers());
        EXPECT_EQ(NERR_Success, NetApiBufferFree(info));
    }
}

TEST_F(SimDomain, BindingFindsGroupsOfTheDomainOnly) {
    const HRESULT notFound = HRESULT_FROM_WIN32(NERR_GroupNotFound);
    struct Case {
        const wchar_t* path;
        const IID* iid;
        HRESULT result;
    };
    // Group names and domains match without regard to case, and a ",group" suffix is accepted. A
    // user's name, an empty name or another domain gives notFound. Asking a group for IADsUser
    // gives E_NOINTERFACE, while an unknown name asked for IADsUser still gives notFound.
    const Case cases[] = {
        {L"WinNT://ORLITH/Admins", &IID_IADsGroup, S_OK},
        {L"WinNT://orlith/ADMINS", &IID_IADsGroup, S_OK},
        {L"WinNT://ORLITH/Empty,group", &IID_IADsGroup, S_OK},
        {L"WinNT://ORLITH/alice", &IID_IADsGroup, notFound},
        {L"WinNT://ORLITH/", &IID_IADsGroup, notFound},
        {L"WinNT://OTHER/Admins", &IID_IADsGroup, notFound},
        {L"WinNT://ORLITH/Admins", &IID_IADsUser, E_NOINTERFACE},
        {L"WinNT://ORLITH/Nobody", &IID_IADsUser, notFound},
    };
    // Pins notFound to its numeric value as a check on HRESULT_FROM_WIN32.
    EXPECT_EQ(HRESULT(0x800708AC), notFound);
    for (const Case& c : cases) {
        const std::string name(c.path, c.path + wcslen(c.path));
        // Preset to a non-null value so the test can see that a failure writes null.
        void* object = reinterpret_cast<void*>(1);
        ASSERT_EQ(c.result, ADsGetObject(c.path, *c.iid, &object)) << name;
        EXPECT_EQ(c.path, LastArgs("ADsGetObject").at(0)) << name;
        if (FAILED(c.result)) {
            EXPECT_EQ(nullptr, object) << name;
            continue;
        }
        EXPECT_EQ(1, SimOutstandingInterfaces()) << name;
        // Release returning 0 means the last reference is gone, and the interface no longer counts
        // as outstanding.
        EXPECT_EQ(0u, static_cast<IADsGroup*>(object)->Release()) << name;
    }
}

TEST_F(SimDomain, GroupAnswersMembershipAndCountsReferences) {
    IADsGroup* group = nullptr;
    ASSERT_EQ(S_OK, ADsGetObject(L"WinNT://ORLITH/Operators", IID_IADsGroup,
                                 reinterpret_cast<void**>(&group)));
    struct Case {
        const wchar_t* path;
        VARIANT_BOOL member;
    };
    const Case cases[] = {
        {L"WinNT://ORLITH/alice", VARIANT_TRUE},
        {L"WinNT://orlith/CAROL", VARIANT_TRUE},
        {L"WinNT://ORLITH/carol,user", VARIANT_TRUE},
        {L"WinNT://ORLITH/Bob", VARIANT_FALSE},
        {L"WinNT://OTHER/alice", VARIANT_FALSE},
        {L"WinNT://ORLITH/", VARIANT_FALSE},
        {L"alice", VARIANT_FALSE},
    };
    for (const Case& c : cases) {
        Bstr path(c.path);
        // 7 is neither VARIANT_TRUE nor VARIANT_FALSE, so the check shows that IsMember wrote an
        // answer.
        VARIANT_BOOL member = 7;
        EXPECT_EQ(S_OK, group->IsMember(path.value, &member));
        EXPECT_EQ(c.member, member) << std::string(c.path, c.path + wcslen(c.path));
        EXPECT_EQ(Args{c.path}, LastArgs("IsMember"));
    }

    IADs* ads = nullptr;
    // QueryInterface adds a second reference to the same object.
    ASSERT_EQ(S_OK, group->QueryInterface(IID_IADs, reinterpret_cast<void**>(&ads)));
    // Cleared so the journal holds only the two Release calls.
    SimClearRecords();
    // The first Release leaves one reference, and the object still counts as one outstanding
    // interface until the second Release.
    EXPECT_EQ(1u, group->Release());
    EXPECT_EQ(1, SimOutstandingInterfaces());
    EXPECT_EQ(0u, ads->Release());
    EXPECT_EQ((std::vector<std::string>{"Release", "Release"}), Functions());
}

TEST_F(SimDomain, FailingMembershipTestClaimsMembership) {
    // With isMemberResult failing, IsMember returns the failure and answers true, even for Bob,
    // who is in no group.
    Change([](SimScenario& s) { s.isMemberResult = E_FAIL; });
    IADsGroup* group = nullptr;
    ASSERT_EQ(S_OK, ADsGetObject(L"WinNT://ORLITH/Empty", IID_IADsGroup,
                                 reinterpret_cast<void**>(&group)));
    Bstr path(L"WinNT://ORLITH/Bob");
    VARIANT_BOOL member = VARIANT_FALSE;
    EXPECT_EQ(E_FAIL, group->IsMember(path.value, &member));
    EXPECT_EQ(VARIANT_TRUE, member);
    group->Release();
}

TEST_F(SimDomain, MembershipTestFailsForListedGroupsOnly) {
    struct Case {
        const wchar_t* group;
        HRESULT allGroups;  // isMemberResult
        HRESULT result;
        VARIANT_BOOL member;
    };
    // A listed group's entry gives its result, plus its answer when it has one. Operators returns
    // E_FAIL and false although alice belongs to it; Admins, listed with no answer, gives true.
    // Empty, listed with S_OK, is answered normally, so false. The lower-case "admins" path still
    // finds the Admins entry. A failing isMemberResult overrides the list, so Operators then gives
    // E_UNEXPECTED and true.
    const Case cases[] = {
        {L"WinNT://ORLITH/Operators", S_OK, E_FAIL, VARIANT_FALSE},  // alice is a member
        {L"WinNT://ORLITH/admins", S_OK, E_ACCESSDENIED, VARIANT_TRUE},
        {L"WinNT://ORLITH/Empty", S_OK, S_OK, VARIANT_FALSE},
        {L"WinNT://ORLITH/Operators", E_UNEXPECTED, E_UNEXPECTED, VARIANT_TRUE},
    };
    for (const Case& c : cases) {
        Change([&](SimScenario& s) {
            s.isMemberResult = c.allGroups;
            s.isMemberFailures = {{L"Operators", {E_FAIL, VARIANT_FALSE}},
                                  {L"Admins", {E_ACCESSDENIED}},
                                  {L"Empty", {S_OK, VARIANT_TRUE}}};
        });
        const std::string name(c.group, c.group + wcslen(c.group));
        IADsGroup* group = nullptr;
        ASSERT_EQ(S_OK, ADsGetObject(c.group, IID_IADsGroup, reinterpret_cast<void**>(&group)))
            << name;
        Bstr path(L"WinNT://ORLITH/alice");
        VARIANT_BOOL member = 7;
        EXPECT_EQ(c.result, group->IsMember(path.value, &member)) << name;
        EXPECT_EQ(c.member, member) << name;
        group->Release();
    }
}

TEST_F(SimDomain, RecordLimitStopsTheJournal) {
    // The limit caps the journal and the event list separately. With 1, four calls and two reports
    // leave one call and one event; with 0, neither list has any entries.
    for (DWORD limit : {0u, 1u}) {
        Change([limit](SimScenario& s) { s.recordLimit = limit; });
        HANDLE source = RegisterEventSourceW(nullptr, L"Sim Test Source");
        ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr);
        ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 2, nullptr, 0, 0, nullptr, nullptr);
        DeregisterEventSource(source);
        EXPECT_EQ(limit, SimCalls().size());
        EXPECT_EQ(limit, SimEvents().size());
    }
}

TEST_F(SimDomain, UserGroupsFailures) {
    struct Case {
        const wchar_t* user;
        DWORD level;
        NET_API_STATUS forced;
        NET_API_STATUS result;
    };
    // Only level 0 is served, and an unknown user gives NERR_UserNotFound. A forced status is
    // returned even for alice. Every failure leaves buffer null and read at 0, although both were
    // preset to other values.
    const Case cases[] = {
        {L"alice", 1, 0, ERROR_INVALID_LEVEL},
        {L"mallory", 0, 0, NERR_UserNotFound},
        {L"alice", 0, ERROR_MORE_DATA, ERROR_MORE_DATA},
        {L"alice", 0, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        Change([&](SimScenario& s) { s.userGroupsStatus = c.forced; });
        LPBYTE buffer = reinterpret_cast<LPBYTE>(1);
        DWORD read = 9, total = 9;
        EXPECT_EQ(c.result, NetUserGetGroups(nullptr, c.user, c.level, &buffer,
                                             MAX_PREFERRED_LENGTH, &read, &total));
        EXPECT_EQ(nullptr, buffer);
        EXPECT_EQ(0u, read);
    }
}

// alice is in Admins and Operators: in map order, whatever the scenario's order.
TEST_F(SimDomain, UserGroupsInMapOrderWithinPreferredLength) {
    // Each group takes one GROUP_USERS_INFO_0 plus its name with the null: "Admins" adds 14 bytes
    // and "Operators" adds 20.
    const DWORD first = sizeof(GROUP_USERS_INFO_0) + sizeof(L"Admins");
    const DWORD both = first + sizeof(GROUP_USERS_INFO_0) + sizeof(L"Operators");
    struct Case {
        const wchar_t* user;
        DWORD maxBytes;
        NET_API_STATUS result;
        Names groups;
        DWORD total;
    };
    // Both groups need exactly both bytes. One byte less keeps only Admins with ERROR_MORE_DATA,
    // as does exactly first, while first - 1 gives NERR_BufTooSmall with no buffer. total stays 2
    // throughout. A user in no group succeeds even with a limit of 0.
    const Case cases[] = {
        {L"ALICE", MAX_PREFERRED_LENGTH, NERR_Success, {L"Admins", L"Operators"}, 2},
        {L"alice", both, NERR_Success, {L"Admins", L"Operators"}, 2},
        {L"alice", both - 1, ERROR_MORE_DATA, {L"Admins"}, 2},
        {L"alice", first, ERROR_MORE_DATA, {L"Admins"}, 2},
        {L"alice", first - 1, NERR_BufTooSmall, {}, 2},
        {L"carol", MAX_PREFERRED_LENGTH, NERR_Success, {L"Operators"}, 1},
        {L"Bob", MAX_PREFERRED_LENGTH, NERR_Success, {}, 0},
        {L"Bob", 0, NERR_Success, {}, 0},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.user, c.user + wcslen(c.user)) + " within " +
                                 std::to_string(c.maxBytes);
        LPBYTE buffer = nullptr;
        DWORD read = 9, total = 9;
        ASSERT_EQ(c.result, NetUserGetGroups(L"dc", c.user, 0, &buffer, c.maxBytes, &read, &total))
            << name;
        // The arguments are server, user, level and limit, with MAX_PREFERRED_LENGTH written as
        // its decimal value.
        EXPECT_EQ((Args{L"dc", c.user, L"0", std::to_wstring(c.maxBytes)}),
                  LastArgs("NetUserGetGroups"))
            << name;
        EXPECT_EQ(c.total, total) << name;
        ASSERT_EQ(c.groups.size(), read) << name;
        if (c.result == NERR_BufTooSmall) {
            EXPECT_EQ(nullptr, buffer) << name;
            continue;
        }
        ASSERT_NE(nullptr, buffer) << name;
        auto* records = reinterpret_cast<GROUP_USERS_INFO_0*>(buffer);
        for (DWORD i = 0; i < read; ++i) {
            EXPECT_EQ(c.groups[i], records[i].grui0_name) << name;
            // Each name's terminating null must end within the limit, or within both when there is
            // no limit, which shows that the names lie inside the allowed size of the returned
            // buffer.
            const LPBYTE end = reinterpret_cast<LPBYTE>(records[i].grui0_name + c.groups[i].size() + 1);
            EXPECT_LE(end - buffer, static_cast<ptrdiff_t>(c.maxBytes == MAX_PREFERRED_LENGTH ? both
                                                                                            : c.maxBytes))
                << name;
        }
        EXPECT_EQ(NERR_Success, NetApiBufferFree(buffer)) << name;
    }
}

TEST_F(SimDomain, EventSourcesRecordEntries) {
    HANDLE source = RegisterEventSourceW(nullptr, L"Sim Test Source");
    ASSERT_NE(nullptr, source);
    EXPECT_EQ(1, SimOutstandingEventSources());
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof(sid);
    // A real SID is created so the event can record that one was passed.
    ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, sid, &sidSize));
    const wchar_t* strings[] = {L"one", L"two\tlines\n"};
    const BYTE data[3] = {1, 2, 3};
    EXPECT_TRUE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 2, 0xC0000005, sid, 2, sizeof(data),
                             strings, const_cast<BYTE*>(data)));
    EXPECT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 7, nullptr, 0, 0, nullptr,
                             nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));
    // After deregistration the handle is refused: ReportEventW fails with ERROR_INVALID_HANDLE,
    // and a second DeregisterEventSource also fails.
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 8, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(DeregisterEventSource(source));

    const std::vector<SimEvent> events = SimEvents();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(L"Sim Test Source", events[0].source);
    EXPECT_EQ(EVENTLOG_WARNING_TYPE, events[0].type);
    EXPECT_EQ(2, events[0].category);
    EXPECT_EQ(0xC0000005u, events[0].id);
    EXPECT_TRUE(events[0].hasUserSid);
    EXPECT_EQ((Names{L"one", L"two\tlines\n"}), events[0].strings);
    EXPECT_EQ(3u, events[0].rawDataSize);
    EXPECT_FALSE(events[1].hasUserSid);
    EXPECT_TRUE(events[1].strings.empty());
    // Refused calls are journaled too, giving six calls but only two events.
    EXPECT_EQ((std::vector<std::string>{"RegisterEventSourceW", "ReportEventW", "ReportEventW",
                                        "DeregisterEventSource", "ReportEventW",
                                        "DeregisterEventSource"}),
              Functions());
    // The second call's arguments are: source, type, category, the id 0xC0000005 written in
    // decimal as 3221225477, 1 for a SID, the string count, the data size, then each string.
    EXPECT_EQ((Args{L"Sim Test Source", L"2", L"2", L"3221225477", L"1", L"2", L"3", L"one",
                    L"two\tlines\n"}),
              SimCalls().at(1).args);
}

TEST_F(SimDomain, ClearingKeepsTheScenarioSettingReplacesIt) {
    HANDLE source = RegisterEventSourceW(nullptr, L"Sim Test Source");
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    DeregisterEventSource(source);
    // Clearing empties the journal and the event list but keeps the scenario, so Bob can still log
    // on.
    SimClearRecords();
    EXPECT_TRUE(SimCalls().empty());
    EXPECT_TRUE(SimEvents().empty());

    HANDLE token = nullptr;
    ASSERT_TRUE(LogonUserW(L"Bob", L"ORLITH", L"hunter2", 3, 0, &token));  // scenario kept
    CloseHandle(token);
    // Setting a scenario also empties the journal. A default SimScenario has no passwords, so the
    // same logon now fails.
    SimSetScenario(SimScenario());
    EXPECT_TRUE(SimCalls().empty());
    EXPECT_FALSE(LogonUserW(L"Bob", L"ORLITH", L"hunter2", 3, 0, &token));
}

TEST_F(SimDomain, ScenarioFiles) {
    const std::wstring dir = TempDirectory(L"simdomain-ini-");
    const std::wstring named = dir + L"named.ini", numbered = dir + L"numbered.ini",
                       invalid = dir + L"invalid.ini", badAnswer = dir + L"badanswer.ini";
    // Keys and values split at the first '=', so alice's password is "a=b c". Member lists are
    // split at commas with spaces trimmed, and "None=" makes a group with no members.
    WriteFile(named,
              "[Join]\r\nStatus=NetSetupDomainName\r\nName=FromFile\r\n"
              "[Passwords]\r\nalice=a=b c\r\n"
              "[Groups]\r\nStaff= alice , Bob\r\nNone=\r\n"
              "[IsMember]\r\nResult=0x80004005\r\n");
    // Results may be decimal or 0x hex. An IsMemberFailures entry is a result, optionally followed
    // by a comma and an answer word that is matched without regard to case.
    WriteFile(numbered,
              "[Join]\r\nResult=0\r\nStatus=2\r\n[DomainController]\r\nResult=0x54B\r\n"
              "[UserGroups]\r\nResult=234\r\n[Records]\r\nLimit=0\r\n"
              "[Groups]\r\nStaff=alice\r\nGuests=alice\r\n"
              "[IsMemberFailures]\r\nStaff=0x80070005 , variant_false\r\nGuests=0x80004005\r\n");
    // Both files are refused: one has a number with trailing letters, the other an unknown answer
    // word.
    WriteFile(invalid, "[Join]\r\nResult=12abc\r\n");
    WriteFile(badAnswer, "[IsMemberFailures]\r\nStaff=0x80004005, maybe\r\n");

    ASSERT_TRUE(SimLoadScenarioFile(named));
    HANDLE token = nullptr;
    // The domain name from the file also matches in lower case.
    EXPECT_TRUE(LogonUserW(L"alice", L"fromfile", L"a=b c", 3, 0, &token));
    CloseHandle(token);
    IADsGroup* group = nullptr;
    EXPECT_EQ(S_OK, ADsGetObject(L"WinNT://FromFile/None", IID_IADsGroup,
                                 reinterpret_cast<void**>(&group)));
    if (group) {
        Bstr path(L"WinNT://FromFile/alice");
        VARIANT_BOOL member = VARIANT_FALSE;
        EXPECT_EQ(E_FAIL, group->IsMember(path.value, &member));
        EXPECT_EQ(VARIANT_TRUE, member);
        group->Release();
    }
    LPBYTE buffer = nullptr;
    DWORD read = 0, total = 0;
    // "bob" finds Staff although the file lists Bob, so names read from files also match without
    // regard to case.
    ASSERT_EQ(NERR_Success,
              NetUserGetGroups(nullptr, L"bob", 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total));
    ASSERT_EQ(1u, read);
    EXPECT_EQ(L"Staff", std::wstring(reinterpret_cast<GROUP_USERS_INFO_0*>(buffer)->grui0_name));
    NetApiBufferFree(buffer);

    // Loading a second file replaces the first scenario. Keys it leaves out fall back to defaults,
    // so the join name returns to the default.
    ASSERT_TRUE(SimLoadScenarioFile(numbered));
    LPWSTR name = nullptr;
    NETSETUP_JOIN_STATUS status;
    ASSERT_EQ(NERR_Success, NetGetJoinInformation(nullptr, &name, &status));
    EXPECT_EQ(L"ORLITH", std::wstring(name));  // the default
    EXPECT_EQ(NetSetupWorkgroupName, status);
    NetApiBufferFree(name);
    PDOMAIN_CONTROLLER_INFOW info = nullptr;
    EXPECT_EQ(DWORD(ERROR_NO_SUCH_DOMAIN), DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, 0, &info));
    EXPECT_EQ(DWORD(ERROR_MORE_DATA),
              NetUserGetGroups(nullptr, L"x", 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total));
    struct Failing {
        const wchar_t* group;
        HRESULT result;
        VARIANT_BOOL member;
    };
    // Staff gives its result with the false answer written in the file. Guests, listed with a
    // result only, answers true.
    for (const Failing& f : {Failing{L"WinNT://ORLITH/Staff", E_ACCESSDENIED, VARIANT_FALSE},
                             Failing{L"WinNT://ORLITH/Guests", E_FAIL, VARIANT_TRUE}}) {
        IADsGroup* failing = nullptr;
        ASSERT_EQ(S_OK, ADsGetObject(f.group, IID_IADsGroup, reinterpret_cast<void**>(&failing)));
        Bstr path(L"WinNT://ORLITH/alice");
        VARIANT_BOOL member = 7;
        EXPECT_EQ(f.result, failing->IsMember(path.value, &member));
        EXPECT_EQ(f.member, member);
        failing->Release();
    }
    EXPECT_TRUE(SimCalls().empty());  // Records.Limit=0

    // Each failed load leaves the last good scenario in force, as the DsGetDcNameW check below
    // shows.
    EXPECT_FALSE(SimLoadScenarioFile(invalid));
    EXPECT_FALSE(SimLoadScenarioFile(badAnswer));
    EXPECT_FALSE(SimLoadScenarioFile(dir + L"missing.ini"));
    EXPECT_EQ(DWORD(ERROR_NO_SUCH_DOMAIN), DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, 0, &info));

    for (const std::wstring& file : {named, numbered, invalid, badAnswer}) DeleteFileW(file.c_str());
    RemoveDirectoryW(dir.c_str());
}

TEST_F(SimDomain, ConcurrentCallsAreAllRecorded) {
    const int threads = 8, rounds = 4000;
    // Manual-reset and set only after all threads exist, so the threads start their calls
    // together.
    HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([start] {
            WaitForSingleObject(start, INFINITE);
            for (int i = 0; i < rounds; ++i) {
                LPWSTR name = nullptr;
                NETSETUP_JOIN_STATUS status;
                if (NetGetJoinInformation(nullptr, &name, &status) == NERR_Success) {
                    NetApiBufferFree(name);
                }
            }
        });
    }
    SetEvent(start);
    for (std::thread& worker : workers) worker.join();
    CloseHandle(start);
    // Each round journals two calls, so 8 × 4000 × 2 = 64000 entries; any fewer would mean entries
    // were lost.
    EXPECT_EQ(size_t(threads * rounds * 2), SimCalls().size());
}

// The child: this program, copied into a folder of its own beside a
// simdomain.ini, without SimSetScenario. Runs only when started by the test below.
const char kChildVariable[] = "SIMDOMAIN_TEST_CHILD";
// How the child's first string must appear in the log: tab, carriage return and line feed become
// backslash escapes, and a backslash is doubled.
const wchar_t kChildEscaped[] = L"tab\\there\\r\\nline\\\\end";
// 4 threads of 25 entries each give 100 log lines, and the ids t * 100 + i are all distinct.
const int kChildThreads = 4, kChildEntries = 25;

TEST(SimChild, LoadsTheScenarioAndWritesEntriesBesideItsExecutable) {
    // Without the variable this test is skipped, so a normal run does nothing here.
    if (!getenv(kChildVariable)) GTEST_SKIP() << "started by ScenarioAndEventFilesBesideTheExecutable";
    LPWSTR name = nullptr;
    NETSETUP_JOIN_STATUS status;
    ASSERT_EQ(NERR_Success, NetGetJoinInformation(nullptr, &name, &status));
    // The name comes from the simdomain.ini beside the child, since no scenario was set in code.
    EXPECT_EQ(L"CHILDDOM", std::wstring(name));
    NetApiBufferFree(name);
    std::vector<std::thread> workers;
    for (int t = 0; t < kChildThreads; ++t) {
        workers.emplace_back([t] {
            HANDLE source = RegisterEventSourceW(nullptr, L"Child");
            for (int i = 0; i < kChildEntries; ++i) {
                // The second string is non-ASCII, to check that it reaches the file as UTF-8.
                const wchar_t* strings[] = {L"tab\there\r\nline\\end", L"\u00E9\u20AC"};
                ReportEventW(source, EVENTLOG_ERROR_TYPE, 1, t * 100 + i, nullptr, 2, 0, strings,
                             nullptr);
            }
            DeregisterEventSource(source);
        });
    }
    for (std::thread& worker : workers) worker.join();
}

TEST(SimFiles, ScenarioAndEventFilesBesideTheExecutable) {
    const std::wstring dir = TempDirectory(L"simdomain-child-");
    const std::wstring child = dir + L"child.exe";
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // Copied into a folder of its own, so the simdomain.ini written next to it is the one found,
    // and the log lands there too.
    ASSERT_TRUE(CopyFileW(self, child.c_str(), FALSE));
    WriteFile(dir + L"simdomain.ini", "[Join]\r\nName=CHILDDOM\r\n");
    // An old log would add extra lines, so it is removed first.
    DeleteFileW((dir + L"simeventlog.txt").c_str());

    std::wstring command =
        L"\"" + child + L"\" --gtest_filter=SimChild.*";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    // Set only around CreateProcessW: the child inherits it, while this process's later tests do
    // not see it.
    SetEnvironmentVariableA(kChildVariable, "1");
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        dir.c_str(), &startup, &process);
    SetEnvironmentVariableA(kChildVariable, nullptr);
    ASSERT_TRUE(started);
    // Allows up to 60 seconds for the child to finish.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.hProcess, 60000));
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // 0 means the child's tests passed.
    EXPECT_EQ(0u, exitCode);

    std::vector<std::string> lines;
    {
        std::ifstream log(std::filesystem::path(dir + L"simeventlog.txt"), std::ios::binary);
        for (std::string line; std::getline(log, line);) lines.push_back(line);
    }
    std::vector<std::string> expected;
    for (int t = 0; t < kChildThreads; ++t) {
        for (int i = 0; i < kChildEntries; ++i) {
            std::ostringstream line;
            // Tab-separated fields: source, type, category, id, two zero fields, then both
            // strings. The second string's bytes are its UTF-8 form.
            line << "Child\t1\t1\t" << t * 100 + i << "\t0\t0\t"
                 << std::string(kChildEscaped, kChildEscaped + wcslen(kChildEscaped))
                 << "\t\xC3\xA9\xE2\x82\xAC";
            expected.push_back(line.str());
        }
    }
    // Threads write in any order, so both lists are sorted before they are compared.
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, lines);

    for (const wchar_t* file : {L"child.exe", L"simdomain.ini", L"simeventlog.txt"}) {
        DeleteFileW((dir + file).c_str());
    }
    RemoveDirectoryW(dir.c_str());
}

}  // namespace
