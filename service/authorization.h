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

// What a membership test found out.
typedef enum _GROUP_MEMBERSHIP {
    MembershipNone,       // not a member, or the group could not be bound
    MembershipConfirmed,  // ADSI confirmed the membership
    MembershipUndecided   // the group was bound, but IsMember gave no answer
} GROUP_MEMBERSHIP;

// Asks ADSI whether lpszUser is a member of lpszGroup in the domain. Anything
// but MembershipConfirmed leaves its reason in lpszGroupError (1024 units).
GROUP_MEMBERSHIP IsGroupMember(LPCWSTR lpszDomain, LPCWSTR lpszUser, LPCWSTR lpszGroup,
                               LPWSTR lpszGroupError);
