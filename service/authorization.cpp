/*
 * Decides whether an administrator may unlock another user's session. AuthorizeUnlock first checks
 * that this machine is joined to a domain. AuthorizeInDomain then requires a network logon with
 * the administrator's credentials and a freshly discovered domain controller. After that it
 * applies the group rules through IsGroupMember, which binds a group by its WinNT path and asks
 * AskGroup for the membership. Each refusal returns 0 and leaves its text in the caller's
 * 1024-unit buffer.
 */
#include "authorization.h"

#include "settings.h"

#include <dsgetdc.h>
#include <lm.h>
#include <iads.h>
#include <adshlp.h>
#include <stdio.h>
#include <strsafe.h>

// "WinNT://" + a domain name + "/" + a 255-character account name + null.
#define ADSPATH_UNITS (8 + 255 + 1 + 255 + 1)

// The refusal texts are copied or formatted into the caller's FAILURE_TEXT_UNITS buffer; StringCch
// calls cut longer results to fit.
static const WCHAR TEXT_JOIN_QUERY[] =
    L"Could not obtain domain membership information for this workstation.\r\n\r\n"
    L"Please try again or consult your system administrator.";
static const WCHAR TEXT_NOT_JOINED[] =
    L"This workstation is not joined to a domain and is unable to proceed.";
static const WCHAR TEXT_LOGON[] =
    L"The system could not log you on.  The username or password is incorrect.";
static const WCHAR TEXT_NO_DOMAIN_CONTROLLER[] =
    L"The system cannot log you on due to the following error:\r\n"
    L"The specified domain either does not exist or could not be contacted.\r\n\r\n"
    L"Please try again or consult your system administrator.";
static const WCHAR FORMAT_NOT_A_MEMBER[] =
    L"The credentials provided were not a member of the Domain Admins or Enterprise Admins "
    L"security group. \r\n%ws";
static const WCHAR TEXT_ALWAYS_DENY[] =
    L"The owner of the user session is a member of a security group that only be unlocked by "
    L"a Domain Admin or an Enterprise Admin.";
static const WCHAR FORMAT_BIND_FAILED[] =
    L"\r\nADsGetObject() failed with error %d.  Could not verify group membership for "
    L"credentials provided.";
static const WCHAR TEXT_NOT_IN_GROUP[] =
    L"The credentials provided are not a member of an authorized group for the requested action.";

// Returns 0 so that a caller can refuse and return in one statement.
static int Refuse(LPWSTR lpszFailureText, LPCWSTR lpszReason)
{
    StringCchCopyW(lpszFailureText, FAILURE_TEXT_UNITS, lpszReason);
    return 0;
}

static void PrintDiagnostic(const char* lpszLine)
{
    fputs(lpszLine, stdout);
    fflush(stdout);
}

// Fails, rather than cutting the path, when it exceeds ADSPATH_UNITS (520 units), for example with
// an over-long name.
static HRESULT FormatAdsPath(LPWSTR lpszPath, LPCWSTR lpszDomain, LPCWSTR lpszName)
{
    return StringCchPrintfW(lpszPath, ADSPATH_UNITS, L"WinNT://%ws/%ws", lpszDomain, lpszName);
}

// IsMember on a bound group. A call that fails, or cannot be made, decides
// nothing, whatever it left in the answer.
static GROUP_MEMBERSHIP AskGroup(IADsGroup* pGroup, LPCWSTR lpszDomain, LPCWSTR lpszUser)
{
    WCHAR szPath[ADSPATH_UNITS];
    if (FAILED(FormatAdsPath(szPath, lpszDomain, lpszUser)))
        return MembershipUndecided;
    // The BSTR is freed right after IsMember, before its result is tested, so every path past this
    // line releases it.
    BSTR bstrUserPath = SysAllocString(szPath);
    if (bstrUserPath == NULL)
        return MembershipUndecided;
    VARIANT_BOOL bMember = VARIANT_FALSE;
    const HRESULT hr = pGroup->IsMember(bstrUserPath, &bMember);
    SysFreeString(bstrUserPath);
    if (FAILED(hr))
        return MembershipUndecided;
    return (bMember != VARIANT_FALSE) ? MembershipConfirmed : MembershipNone;
}

GROUP_MEMBERSHIP IsGroupMember(LPCWSTR lpszDomain, LPCWSTR lpszUser, LPCWSTR lpszGroup,
                               LPWSTR lpszGroupError)
{
    WCHAR szPath[ADSPATH_UNITS];
    IADsGroup* pGroup = NULL;
    // A path that does not fit skips the bind and reports its StringCch error code through
    // FORMAT_BIND_FAILED.
    HRESULT hr = FormatAdsPath(szPath, lpszDomain, lpszGroup);
    if (SUCCEEDED(hr))
        hr = ADsGetObject(szPath, IID_IADsGroup, (void**)&pGroup);
    if (FAILED(hr)) {
        PrintDiagnostic("ADsGetObject() failed.");
        StringCchPrintfW(lpszGroupError, FAILURE_TEXT_UNITS, FORMAT_BIND_FAILED, (int)hr);
        return MembershipNone;
    }

    const GROUP_MEMBERSHIP membership = AskGroup(pGroup, lpszDomain, lpszUser);
    // The group is released before the branch, so both outcomes leave no reference.
    pGroup->Release();
    if (membership == MembershipConfirmed) {
        PrintDiagnostic("already in the group.\n");
        return membership;
    }
    // Undecided reads as "not in the group" here: membership was not confirmed.
    PrintDiagnostic("NOT in the group.\n");
    // None and Undecided get the same text; only the returned value still tells them apart.
    StringCchCopyW(lpszGroupError, FAILURE_TEXT_UNITS, TEXT_NOT_IN_GROUP);
    return membership;
}

// A network logon only proves the credentials; the token serves nothing else.
static BOOL LogonAdministrator(LPCWSTR lpszDomain, LPCWSTR lpszAdminUser, LPCWSTR lpszAdminPassword)
{
    HANDLE hToken = NULL;
    if (!LogonUserW(lpszAdminUser, lpszDomain, lpszAdminPassword, LOGON32_LOGON_NETWORK,
                    LOGON32_PROVIDER_DEFAULT, &hToken))
        return FALSE;
    CloseHandle(hToken);
    return TRUE;
}

static BOOL DomainControllerFound()
{
    PDOMAIN_CONTROLLER_INFOW pInfo = NULL;
    // DS_FORCE_REDISCOVERY asks for a fresh controller lookup instead of a cached one; any
    // returned buffer is freed whatever the result.
    const DWORD dwResult = DsGetDcNameW(NULL, NULL, NULL, NULL, DS_FORCE_REDISCOVERY, &pInfo);
    if (pInfo != NULL)
        NetApiBufferFree(pInfo);
    return dwResult == ERROR_SUCCESS;
}

// The administrator's groups grant only on a confirmed membership.
static BOOL AdminConfirmedIn(LPCWSTR lpszDomain, LPCWSTR lpszAdminUser, LPCWSTR lpszGroup,
                             LPWSTR lpszGroupError)
{
    // MembershipUndecided counts as FALSE here, so an unanswered query never grants.
    return IsGroupMember(lpszDomain, lpszAdminUser, lpszGroup, lpszGroupError) == MembershipConfirmed;
}

static int AuthorizeInDomain(LPCWSTR lpszDomain, LPCWSTR lpszAdminUser, LPCWSTR lpszAdminPassword,
                             LPCWSTR lpszSessionUser, LPWSTR lpszFailureText)
{
    // The credentials are proven before any directory query is made for the administrator.
    if (!LogonAdministrator(lpszDomain, lpszAdminUser, lpszAdminPassword))
        return Refuse(lpszFailureText, TEXT_LOGON);
    if (!DomainControllerFound())
        return Refuse(lpszFailureText, TEXT_NO_DOMAIN_CONTROLLER);

    WCHAR szGroupError[FAILURE_TEXT_UNITS];
    // Starts empty; each later IsGroupMember call overwrites it.
    ZeroMemory(szGroupError, sizeof(szGroupError));
    // Enterprise Admins is asked only when Domain Admins is not confirmed; either one grants at
    // once, without checking the deny group.
    if (AdminConfirmedIn(lpszDomain, lpszAdminUser, L"Domain Admins", szGroupError) ||
        AdminConfirmedIn(lpszDomain, lpszAdminUser, L"Enterprise Admins", szGroupError))
        return 1;

    // szGroupError now holds the text from this last call, which is the one embedded in the
    // refusal.
    if (!AdminConfirmedIn(lpszDomain, lpszAdminUser, g_GroupSettings.AuthorizedAdminGroup, szGroupError)) {
        StringCchPrintfW(lpszFailureText, FAILURE_TEXT_UNITS, FORMAT_NOT_A_MEMBER, szGroupError);
        return 0;
    }
    // A session owner who cannot be shown to be outside the deny group stays protected.
    if (IsGroupMember(lpszDomain, lpszSessionUser, g_GroupSettings.AlwaysDenyUnlock, szGroupError) !=
        MembershipNone)
        return Refuse(lpszFailureText, TEXT_ALWAYS_DENY);
    // Reached only when the administrator is confirmed in the configured group and IsGroupMember
    // returned MembershipNone for the session user in the deny group.
    return 1;
}

int AuthorizeUnlock(LPCWSTR lpszAdminUser, LPCWSTR lpszAdminPassword, LPCWSTR lpszSessionUser,
                    LPWSTR lpszFailureText)
{
    LPWSTR lpszDomain = NULL;
    NETSETUP_JOIN_STATUS joinStatus = NetSetupUnknownStatus;
    if (NetGetJoinInformation(NULL, &lpszDomain, &joinStatus) != NERR_Success)
        return Refuse(lpszFailureText, TEXT_JOIN_QUERY);

    // A non-domain join status, such as a workgroup, is refused.
    const int verdict = (joinStatus == NetSetupDomainName)
        ? AuthorizeInDomain(lpszDomain, lpszAdminUser, lpszAdminPassword, lpszSessionUser, lpszFailureText)
        : Refuse(lpszFailureText, TEXT_NOT_JOINED);
    // The join information buffer is freed whichever branch ran.
    NetApiBufferFree(lpszDomain);
    return verdict;
}
