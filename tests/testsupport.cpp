/*
 * Builds the simulated domain that most request tests share, resets the global group settings
 * record that authorization reads, and converts strings between narrow and wide forms one unit at
 * a time.
 */
#include "testsupport.h"

#include "settings.h"

#include <strsafe.h>

SimScenario SampleDomain()
{
    SimScenario s;
    s.domainName = L"ORLITH";
    s.passwords = { { L"da", L"pw-da" }, { L"ea", L"pw-ea" }, { L"helpdesk", L"pw-help" },
                    { L"nobody", L"pw-nobody" }, { L"alice", L"pw-alice" }, { L"vip", L"pw-vip" } };
    s.groups = { { L"Domain Admins", { L"da" } },
                 { L"Enterprise Admins", { L"ea" } },
                 { L"Unlockers", { L"helpdesk" } },
                 { L"Executives", { L"vip" } } };
    return s;
}

void SetGroupSettings(const wchar_t* lpszAuthorized, const wchar_t* lpszAlwaysDeny)
{
    // Zeroing first clears every field of the record, so only the two names copied next carry any
    // value; each copy is cut to fit GROUP_NAME_UNITS.
    ZeroMemory(&g_GroupSettings, sizeof(g_GroupSettings));
    StringCchCopyW(g_GroupSettings.AuthorizedAdminGroup, GROUP_NAME_UNITS, lpszAuthorized);
    StringCchCopyW(g_GroupSettings.AlwaysDenyUnlock, GROUP_NAME_UNITS, lpszAlwaysDeny);
}

std::string Narrow(const std::wstring& text)
{
    std::string narrow;
    // Only the low byte of each unit is kept, so units above 0xFF lose their high bits.
    for (wchar_t c : text)
        narrow += (char)(unsigned char)c;
    return narrow;
}

std::wstring Widen(const std::string& text)
{
    std::wstring wide;
    // Going through unsigned char maps byte 0xE9 to unit 0x00E9 rather than a sign-extended
    // 0xFFE9.
    for (char c : text)
        wide += (wchar_t)(unsigned char)c;
    return wide;
}
