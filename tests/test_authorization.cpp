// The unlock decision on the simulated domain: refusal texts, the order of the
// group tests, their diagnostic lines, and what each path leaves behind.
#include <gtest/gtest.h>

#include "authorization.h"
#include "testsupport.h"

#include <dsgetdc.h>

#include <functional>
#include <map>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Expected refusal texts, compared exactly, including spacing and line breaks.
const std::wstring JOIN_QUERY =
    L"Could not obtain domain membership information for this workstation.\r\n\r\n"
    L"Please try again or consult your system administrator.";
const std::wstring NOT_JOINED = L"This workstation is not joined to a domain and is unable to proceed.";
const std::wstring LOGON = L"The system could not log you on.  The username or password is incorrect.";
const std::wstring NO_DC =
    L"The system cannot log you on due to the following error:\r\n"
    L"The specified domain either does not exist or could not be contacted.\r\n\r\n"
    L"Please try again or consult your system administrator.";
// Ends with a space and CRLF; the cases append NOT_IN_GROUP or BIND_FAILED to it to get the full
// text of a refusal after the fixed groups fail.
const std::wstring NOT_A_MEMBER =
    L"The credentials provided were not a member of the Domain Admins or Enterprise Admins security group. \r\n";
const std::wstring NOT_IN_GROUP =
    L"The credentials provided are not a member of an authorized group for the requested action.";
const std::wstring BIND_FAILED =
    L"\r\nADsGetObject() failed with error -2147022676.  Could not verify group membership for "
    L"credentials provided.";
const std::wstring ALWAYS_DENY =
    L"The owner of the user session is a member of a security group that only be unlocked by a "
    L"Domain Admin or an Enterprise Admin.";
// Written into the buffer before each decision; finding it unchanged afterwards shows
// AuthorizeUnlock wrote no failure text.
const std::wstring UNTOUCHED = L"untouched";

// Fragments of what each group test prints to stdout; a case's expected diagnostics are these
// joined in test order, so their number shows how many tests ran.
const char NOT_IN[] = "NOT in the group.\n";
const char ALREADY_IN[] = "already in the group.\n";
const char BIND[] = "ADsGetObject() failed.";

// authorizedGroup and alwaysDenyGroup default to the names most cases use; change, when set, edits
// the sample scenario before it is installed.
struct DecisionCase {
    const char* name;
    const wchar_t* admin;
    const wchar_t* password;
    const wchar_t* session;
    int verdict;
    std::wstring failureText;  // UNTOUCHED when the text must stay as handed in
    std::string diagnostics;
    const wchar_t* authorizedGroup = L"Unlockers";
    const wchar_t* alwaysDenyGroup = L"Executives";
    std::function<void(SimScenario&)> change = nullptr;
};

class Authorization : public testing::Test {
protected:
    // The ADs group lookups run through COM, so each test initializes it on its thread and
    // TearDown undoes it.
    void SetUp() override { CoInitialize(NULL); }
    void TearDown() override { CoUninitialize(); }

    int Decide(const DecisionCase& c)
    {
        SimScenario s = SampleDomain();
        if (c.change)
            c.change(s);
        // SimSetScenario also clears the journal, so SimCalls afterwards holds only this
        // decision's calls.
        SimSetScenario(s);
        SetGroupSettings(c.authorizedGroup, c.alwaysDenyGroup);
        // Zeroing the whole buffer keeps text from an earlier case from showing past the seed.
        wmemset(failureText, 0, FAILURE_TEXT_UNITS);
        wcscpy(failureText, UNTOUCHED.c_str());
        CaptureStdout();
        const int verdict = AuthorizeUnlock(c.admin, c.password, c.session, failureText);
        diagnostics = GetCapturedStdout();
        return verdict;
    }

    // Function names only, in the order they were called.
    std::vector<std::string> CalledFunctions() const
    {
        std::vector<std::string> names;
        for (const SimCall& call : SimCalls())
            names.push_back(call.function);
        return names;
    }

    WCHAR failureText[FAILURE_TEXT_UNITS];
    std::string diagnostics;
};

TEST_F(Authorization, DecisionsReasonsAndDiagnostics)
{
    // Expected stdout of refusals that come before any group test, which print nothing.
    const std::string none;
    // The diagnostics expect the tests in this order: Domain Admins, Enterprise Admins, the
    // authorized group, then the session owner in the always-deny group; e.g. helpdesk for alice
    // prints NOT_IN, NOT_IN, ALREADY_IN, NOT_IN and unlocks, while for vip the last is ALREADY_IN
    // and it refuses. A failing IsMember counts as not a member in the first three tests but as a
    // member in the deny test, whatever it leaves in its output.
    const DecisionCase cases[] = {
        { "domain admin unlocks even an always-deny session", L"da", L"pw-da", L"vip", 1, UNTOUCHED, ALREADY_IN },
        { "names compare without regard to case", L"DA", L"pw-da", L"alice", 1, UNTOUCHED, ALREADY_IN },
        { "enterprise admin after two tests", L"ea", L"pw-ea", L"vip", 1, UNTOUCHED,
          std::string(NOT_IN) + ALREADY_IN },
        { "authorized group, ordinary session", L"helpdesk", L"pw-help", L"alice", 1, UNTOUCHED,
          std::string(NOT_IN) + NOT_IN + ALREADY_IN + NOT_IN },
        { "authorized group, always-deny session", L"helpdesk", L"pw-help", L"vip", 0, ALWAYS_DENY,
          std::string(NOT_IN) + NOT_IN + ALREADY_IN + ALREADY_IN },
        { "in no group", L"nobody", L"pw-nobody", L"alice", 0, NOT_A_MEMBER + NOT_IN_GROUP,
          std::string(NOT_IN) + NOT_IN + NOT_IN },
        { "authorized group empty", L"helpdesk", L"pw-help", L"alice", 0, NOT_A_MEMBER + BIND_FAILED,
          std::string(NOT_IN) + NOT_IN + BIND, L"" },
        { "authorized group names no group", L"helpdesk", L"pw-help", L"alice", 0, NOT_A_MEMBER + BIND_FAILED,
          std::string(NOT_IN) + NOT_IN + BIND, L"No Such Group" },
        { "always-deny group empty", L"helpdesk", L"pw-help", L"vip", 1, UNTOUCHED,
          std::string(NOT_IN) + NOT_IN + ALREADY_IN + BIND, L"Unlockers", L"" },
        { "domain without the fixed groups", L"helpdesk", L"pw-help", L"alice", 1, UNTOUCHED,
          std::string(BIND) + BIND + ALREADY_IN + NOT_IN, L"Unlockers", L"Executives",
          [](SimScenario& s) { s.groups.erase(L"Domain Admins"); s.groups.erase(L"Enterprise Admins"); } },
        { "wrong password", L"da", L"PW-DA", L"alice", 0, LOGON, none },
        { "unknown administrator", L"mallory", L"pw-da", L"alice", 0, LOGON, none },
        { "workgroup machine", L"da", L"pw-da", L"alice", 0, NOT_JOINED, none, L"Unlockers", L"Executives",
          [](SimScenario& s) { s.joinStatus = NetSetupWorkgroupName; } },
        { "join query fails", L"da", L"pw-da", L"alice", 0, JOIN_QUERY, none, L"Unlockers", L"Executives",
          [](SimScenario& s) { s.joinResult = ERROR_ACCESS_DENIED; } },
        { "no domain controller", L"da", L"pw-da", L"alice", 0, NO_DC, none, L"Unlockers", L"Executives",
          [](SimScenario& s) { s.dcResult = ERROR_NO_SUCH_DOMAIN; } },
        { "failing IsMember that claims membership", L"da", L"pw-da", L"alice", 0, NOT_A_MEMBER + NOT_IN_GROUP,
          std::string(NOT_IN) + NOT_IN + NOT_IN, L"Unlockers", L"Executives",
          [](SimScenario& s) { s.isMemberResult = E_FAIL; } },
        { "failing IsMember for the deny group that claims membership", L"helpdesk", L"pw-help", L"alice", 0,
          ALWAYS_DENY, std::string(NOT_IN) + NOT_IN + ALREADY_IN + NOT_IN, L"Unlockers", L"Executives",
          [](SimScenario& s) { s.isMemberFailures[L"Executives"] = { E_FAIL, VARIANT_TRUE }; } },
        { "failing IsMember for the deny group that denies membership", L"helpdesk", L"pw-help", L"alice", 0,
          ALWAYS_DENY, std::string(NOT_IN) + NOT_IN + ALREADY_IN + NOT_IN, L"Unlockers", L"Executives",
          [](SimScenario& s) { s.isMemberFailures[L"Executives"] = { E_FAIL, VARIANT_FALSE }; } },
        { "failing IsMember for the authorized group only", L"helpdesk", L"pw-help", L"alice", 0,
          NOT_A_MEMBER + NOT_IN_GROUP, std::string(NOT_IN) + NOT_IN + NOT_IN, L"Unlockers", L"Executives",
          [](SimScenario& s) { s.isMemberFailures[L"Unlockers"] = { E_FAIL, VARIANT_TRUE }; } },
        { "domain admin never asks the failing deny group", L"da", L"pw-da", L"vip", 1, UNTOUCHED, ALREADY_IN,
          L"Unlockers", L"Executives",
          [](SimScenario& s) { s.isMemberFailures[L"Executives"] = { E_FAIL, VARIANT_FALSE }; } },
    };
    // Each case starts from a fresh scenario; the buffer and interface counts must return to zero
    // on refusals as well as on unlocks.
    for (const DecisionCase& c : cases) {
        EXPECT_EQ(c.verdict, Decide(c)) << c.name;
        EXPECT_EQ(c.failureText, std::wstring(failureText)) << c.name;
        EXPECT_EQ(c.diagnostics, diagnostics) << c.name;
        EXPECT_EQ(0, SimOutstandingBuffers()) << c.name;
        EXPECT_EQ(0, SimOutstandingInterfaces()) << c.name;
    }
}

TEST_F(Authorization, StepsRunInOrderAndStopAtTheFirstRefusal)
{
    typedef std::vector<std::string> Calls;
    // A workgroup result stops after the join query, yet its buffer is still freed.
    Decide({ "workgroup", L"da", L"pw-da", L"alice", 0, NOT_JOINED, "", L"Unlockers", L"Executives",
             [](SimScenario& s) { s.joinStatus = NetSetupWorkgroupName; } });
    EXPECT_EQ((Calls{ "NetGetJoinInformation", "NetApiBufferFree" }), CalledFunctions());

    Decide({ "wrong password", L"da", L"bad", L"alice", 0, LOGON, "" });
    // The join information buffer is freed only after LogonUserW, so it is held until the decision
    // ends.
    EXPECT_EQ((Calls{ "NetGetJoinInformation", "LogonUserW", "NetApiBufferFree" }), CalledFunctions());

    Decide({ "no dc", L"da", L"pw-da", L"alice", 0, NO_DC, "", L"Unlockers", L"Executives",
             [](SimScenario& s) { s.dcResult = ERROR_NO_SUCH_DOMAIN; } });
    EXPECT_EQ((Calls{ "NetGetJoinInformation", "LogonUserW", "DsGetDcNameW", "NetApiBufferFree" }),
              CalledFunctions());

    Decide({ "domain admin", L"da", L"pw-da", L"alice", 1, UNTOUCHED, ALREADY_IN });
    // The domain controller buffer is freed before the group bind, the join buffer last; a domain
    // admin needs one IsMember and one Release.
    EXPECT_EQ((Calls{ "NetGetJoinInformation", "LogonUserW", "DsGetDcNameW", "NetApiBufferFree", "ADsGetObject",
                      "IsMember", "Release", "NetApiBufferFree" }),
              CalledFunctions());
}

TEST_F(Authorization, LogonAndDiscoveryUseTheJoinedDomain)
{
    Decide({ "domain admin", L"da", L"pw-da", L"alice", 1, UNTOUCHED, ALREADY_IN });
    std::map<std::string, std::wstring> firstArgs;
    for (const SimCall& call : SimCalls())
        firstArgs.emplace(call.function, call.args.empty() ? L"" : call.args[0]);
    EXPECT_EQ(L"WinNT://ORLITH/Domain Admins", firstArgs["ADsGetObject"]);
    EXPECT_EQ(L"WinNT://ORLITH/da", firstArgs["IsMember"]);
    for (const SimCall& call : SimCalls()) {
        if (call.function == "LogonUserW") {
            // LogonUserW gets the user, the domain name from the join information, the password,
            // then logon type 3 and provider 0 in Number's decimal text.
            EXPECT_EQ((std::vector<std::wstring>{ L"da", L"ORLITH", L"pw-da", L"3", L"0" }),
                      std::vector<std::wstring>(call.args.begin(), call.args.begin() + 5));
        } else if (call.function == "DsGetDcNameW") {
            // DsGetDcNameW's last argument is its flags, which must be exactly
            // DS_FORCE_REDISCOVERY.
            EXPECT_EQ(std::to_wstring(DS_FORCE_REDISCOVERY), call.args.back());
        }
    }
}

TEST_F(Authorization, LongestNamesMakeWholePaths)
{
    const std::wstring admin(255, L'a');
    const std::wstring group(255, L'g');
    const std::wstring session(255, L's');
    Decide({ "longest names", admin.c_str(), L"pw", session.c_str(), 1, UNTOUCHED,
             std::string(NOT_IN) + NOT_IN + ALREADY_IN + NOT_IN, group.c_str(), group.c_str(),
             [&](SimScenario& s) {
                 s.passwords[admin] = L"pw";
                 s.groups[L"Domain Admins"].push_back(L"someone");
                 s.groups[L"Enterprise Admins"].push_back(L"someone");
                 // One group serves as both authorized and always-deny group and holds only the
                 // administrator, so the session test prints NOT_IN and the unlock succeeds.
                 s.groups[group] = { admin };
             } });
    std::vector<std::wstring> memberPaths;
    for (const SimCall& call : SimCalls())
        if (call.function == "IsMember")
            memberPaths.push_back(call.args.at(0));
    // Four group tests must run for the indexes below to exist.
    ASSERT_EQ(4u, memberPaths.size());
    // The third test asks for the administrator, the fourth for the session owner, each path
    // whole.
    EXPECT_EQ(L"WinNT://ORLITH/" + admin, memberPaths[2]);
    EXPECT_EQ(L"WinNT://ORLITH/" + session, memberPaths[3]);
}

}  // namespace
