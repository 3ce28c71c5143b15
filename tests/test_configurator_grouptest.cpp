// IsUserInGroup in process, against the simulated domain: every list that
// NetUserGetGroups hands out is released, whatever the verdict.
#include <gtest/gtest.h>

#include "configurator.h"
#include "simdomain.h"

#include <string>

namespace {

SimScenario Domain(NET_API_STATUS userGroupsStatus = 0)
{
    SimScenario s;
    s.passwords = { { L"alice", L"pw" } };
    s.groups = { { L"Unlockers", { L"busy" } } };
    for (int i = 1; i <= 12; i++)
        s.groups[L"Group " + std::to_wstring(100 + i)] = { L"busy" };
    s.userGroupsStatus = userGroupsStatus;
    return s;
}

TEST(IsUserInGroup, ReleasesEveryListItIsGiven)
{
    struct {
        const char* name;
        NET_API_STATUS status;
        const wchar_t* user;
        const wchar_t* group;
        int verdict;
        std::wstring errorText;
    } const cases[] = {
        { "found after several tries", 0, L"busy", L"Unlockers", 1, L"" },
        { "found on the way", 0, L"busy", L"Group 103", 1, L"" },
        { "not in the list", 0, L"busy", L"Executives", 0, L"" },
        { "no groups", 0, L"alice", L"Unlockers", 0, L"" },
        { "unknown user", 0, L"ghost", L"Unlockers", 0, L"System Error: 2221" },
        { "more data to the end", ERROR_MORE_DATA, L"busy", L"Unlockers", 0, L"System Error: 234" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimSetScenario(Domain(c.status));
        WCHAR errorText[SETTINGS_TEXT_UNITS] = {};
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.verdict, IsUserInGroup(L"ORLITH", c.user, c.group, errorText));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.errorText, errorText);
        EXPECT_EQ(0, SimOutstandingBuffers());
    }
}

}  // namespace
