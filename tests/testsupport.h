// Helpers shared by the tests.
#pragma once

#include <windows.h>

#include <string>

#include "simdomain.h"

// A domain with a few users and groups, used by most request tests:
//   ORLITH: "da" in Domain Admins, "ea" in Enterprise Admins, "helpdesk" in
//   Unlockers, "nobody" in no group; "alice" a session user, "vip" in Executives.
SimScenario SampleDomain();

// Sets the group settings record that the authorization reads.
void SetGroupSettings(const wchar_t* lpszAuthorized, const wchar_t* lpszAlwaysDeny);

std::string Narrow(const std::wstring& text);  // each unit cut to one byte
std::wstring Widen(const std::string& text);   // each byte to one unit
