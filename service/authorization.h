// The decision on an unlock request: domain membership of this machine, the
// administrator's logon, a reachable domain controller, then the group rules.
#pragma once

#include <windows.h>

#define FAILURE_TEXT_UNITS 1024

// Returns 1 when the administrator may unlock the session user's session;
// otherwise 0, with the reason written into lpszFailureText (1024 units).
// The calling thread must have initialised COM.
int AuthorizeUnlock(LPCWSTR lpszAdminUser, LPCWSTR lpszAdminPassword, LPCWSTR lpszSessionUser,
                    LPWSTR lpszFailureText);

// Returns 1 when ADSI confirms lpszUser as a member of lpszGroup in the domain;
// otherwise 0, with the reason written into lpszGroupError (1024 units).
int IsGroupMember(LPCWSTR lpszDomain, LPCWSTR lpszUser, LPCWSTR lpszGroup, LPWSTR lpszGroupError);
