// Simulated domain and event log for the tests. Linked only into test
// executables and the test builds of the programs: it replaces the domain and
// event-log functions of netapi32, advapi32 and activeds at link time, so the
// production code calls the real Windows names unchanged.
#pragma once

#include <windows.h>
#include <lm.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

struct SimLess {  // names compare without regard to case, as in a domain
    bool operator()(const std::wstring& a, const std::wstring& b) const;
};

// A failing IADsGroup::IsMember: what it returns and what it leaves in its output.
struct SimIsMemberFailure {
    HRESULT result = E_FAIL;  // 0 (S_OK): no failure
    VARIANT_BOOL answer = VARIANT_TRUE;
};

struct SimScenario {
    NET_API_STATUS joinResult = 0;                       // NetGetJoinInformation's result
    NETSETUP_JOIN_STATUS joinStatus = NetSetupDomainName;
    std::wstring domainName = L"ORLITH";
    DWORD dcResult = 0;                                  // DsGetDcNameW's result
    std::map<std::wstring, std::wstring, SimLess> passwords;             // user -> password
    std::map<std::wstring, std::vector<std::wstring>, SimLess> groups;   // group -> members
    NET_API_STATUS userGroupsStatus = 0;  // nonzero: NetUserGetGroups returns it, no buffer
    // Nonzero: IADsGroup::IsMember returns it for every group and leaves
    // VARIANT_TRUE in its output.
    HRESULT isMemberResult = S_OK;
    // Group -> the failure of IsMember for that group only; isMemberResult,
    // when nonzero, comes first.
    std::map<std::wstring, SimIsMemberFailure, SimLess> isMemberFailures;
    // At most this many calls and this many events are recorded (SimCalls,
    // SimEvents); 0 records none, so that a long run does not grow the journal.
    DWORD recordLimit = 0xFFFFFFFF;
};

// One recorded call: the function's name and its arguments as text.
struct SimCall {
    std::string function;
    std::vector<std::wstring> args;
};

// One recorded ReportEventW.
struct SimEvent {
    std::wstring source;
    WORD type = 0;
    WORD category = 0;
    DWORD id = 0;
    bool hasUserSid = false;
    std::vector<std::wstring> strings;
    DWORD rawDataSize = 0;
};

// Replaces the scenario and clears the recorded calls and events. Without a
// call, the first simulated function loads simdomain.ini beside the executable.
void SimSetScenario(const SimScenario& scenario);
// Reads an INI file (format in tests/SIMULATION.md); when it exists and is
// valid, replaces the scenario as SimSetScenario does. Otherwise returns false
// and changes nothing.
bool SimLoadScenarioFile(const std::wstring& iniPath);

std::vector<SimCall> SimCalls();
std::vector<SimEvent> SimEvents();
void SimClearRecords();

// Buffers handed out by NetGetJoinInformation, DsGetDcNameW and NetUserGetGroups
// and not yet freed, plus group interfaces not yet released.
int SimOutstandingBuffers();
int SimOutstandingInterfaces();
// Event sources registered and not yet deregistered.
int SimOutstandingEventSources();
// Tokens handed out by LogonUserW and not yet closed with CloseHandle.
int SimOutstandingTokens();

// The file ReportEventW appends to: simeventlog.txt beside the executable.
std::wstring SimEventLogPath();

// Shared by simdomain.cpp and simeventlog.cpp only.
namespace siminternal {
std::unique_lock<std::mutex> Lock();
// Locks the simulation's one mutex; loads simdomain.ini on the first call.
std::unique_lock<std::mutex> LockForCall();
// The caller holds the lock.
void RecordCall(const char* function, std::vector<std::wstring> args);
void RecordEvent(const SimEvent& event);
// Argument text: NULL becomes L"(null)"; numbers in decimal.
std::wstring Text(const wchar_t* s);
std::wstring Number(unsigned long long n);
std::wstring BesideExecutable(const wchar_t* fileName);
}  // namespace siminternal
