// IsUserInGroup in process, against the simulated domain: every list that
// NetUserGetGroups hands out is released, whatever the verdict.
#include <gtest/gtest.h>

#include "configurator.h"
#include "simdomain.h"

#include <string>

namespace {

// Builds the simulated domain: alice has a password but no group lists her, while busy belongs to
// Unlockers and to twelve numbered groups, so busy's list is long and alice's is empty. The
// argument is the status the simulated NetUserGetGroups reports.
SimScenario Domain(NET_API_STATUS userGroupsStatus = 0)
{
    SimScenario s;
    s.passwords = { { L"alice", L"pw" } };
    s.groups = { { L"Unlockers", { L"busy" } } };
    // i runs from 1 to 12, giving "Group 101" through "Group 112"; the "Group 103" case is the
    // third of these.
    for (int i = 1; i <= 12; i++)
        s.groups[L"Group " + std::to_wstring(100 + i)] = { L"busy" };
    s.userGroupsStatus = userGroupsStatus;
    return s;
}

TEST(IsUserInGroup, ReleasesEveryListItIsGiven)
{
    // verdict is IsUserInGroup's return, 1 for a member and 0 otherwise. errorText must match
    // exactly; it stays empty when the answer is simply "not a member". ghost is not in the
    // scenario, so that lookup fails and the text carries the failing status number.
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
        // Each case installs its own scenario, so the status chosen for one case never leaks into
        // the next.
        SimSetScenario(Domain(c.status));
        WCHAR errorText[SETTINGS_TEXT_UNITS] = {};
        // Whatever IsUserInGroup prints is captured and dropped at the next step, which keeps it
        // out of the test output.
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.verdict, IsUserInGroup(L"ORLITH", c.user, c.group, errorText));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.errorText, errorText);
        // Checked for every row, including the failing ones, so a list left unreleased on an error
        // path fails here.
        EXPECT_EQ(0, SimOutstandingBuffers());
    }
}

// As the domain does: case does not count, anything else does.
TEST(IsUserInGroup, MatchesTheGroupNameWhateverItsCase)
{
    struct {
        const char* name;
        const wchar_t* group;
        int verdict;
    } const cases[] = {
        { "as listed", L"Unlockers", 1 },
        { "lower case", L"unlockers", 1 },
        { "upper case", L"UNLOCKERS", 1 },
        { "case beyond ASCII", L"\u00E9QUIPE", 1 },
        { "a prefix of the name", L"Unlocker", 0 },
        { "longer than the name", L"Unlockers2", 0 },
        { "trailing blank", L"unlockers ", 0 },
        { "domain prefix", L"ORLITH\\unlockers", 0 },
    };
    // The accented group is stored with an accented capital and looked up with an accented lower
    // letter, so ASCII-only case folding would miss it.
    SimScenario domain = Domain();
    domain.groups[L"\u00C9quipe"] = { L"busy" };
    // Set once outside the loop, since no case here changes the domain or its status.
    SimSetScenario(domain);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WCHAR errorText[SETTINGS_TEXT_UNITS] = {};
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.verdict, IsUserInGroup(L"ORLITH", L"busy", c.group, errorText));
        testing::internal::GetCapturedStdout();
        // A non-match is not an error: the text stays empty whatever the verdict.
        EXPECT_STREQ(L"", errorText);
    }
}

}  // namespace
