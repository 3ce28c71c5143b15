#include "request.h"

#include "authorization.h"
#include "eventlog.h"
#include "messages.h"
#include "tagvalue.h"

#include <stdio.h>

#define FIELD_UNITS 256

static const char PASSWORD_START[] = "<ADMINPASSWORD>";
static const char PASSWORD_END[] = "</ADMINPASSWORD>";
static const char PASSWORD_MASK[] = "********";

std::string MaskPassword(const std::string& text)
{
    std::string masked;
    std::string::size_type pos = 0;
    for (;;) {
        const std::string::size_type start = text.find(PASSWORD_START, pos);
        if (start == std::string::npos)
            return masked.append(text, pos, std::string::npos);

        const std::string::size_type valueBegin = start + sizeof(PASSWORD_START) - 1;
        masked.append(text, pos, valueBegin - pos).append(PASSWORD_MASK);
        const std::string::size_type end = text.find(PASSWORD_END, valueBegin);
        if (end == std::string::npos)
            return masked;
        pos = end;
    }
}

// Writes label, value (all its bytes, zeros included) and a line feed in one
// call, so that lines of requests served at the same time stay whole.
static void PrintField(const char* lpszLabel, const std::string& value)
{
    const std::string line = lpszLabel + value + "\n";
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

static void PrintWord(const char* lpszWord)
{
    fputs(lpszWord, stdout);
    fflush(stdout);
}

// Each byte becomes the UTF-16 unit of the same value (ISO 8859-1), up to the
// first zero byte or 255 characters.
static void WidenField(const std::string& value, WCHAR* lpszWide)
{
    ZeroMemory(lpszWide, FIELD_UNITS * sizeof(WCHAR));
    for (std::string::size_type i = 0; i < value.size() && i < FIELD_UNITS - 1; ++i) {
        if (value[i] == '\0')
            break;
        lpszWide[i] = (unsigned char)value[i];
    }
}

int ProcessRequest(const std::string& requestText, LPWSTR lpszFailureText)
{
    const std::string content = ExtractTagValue(requestText, "<ORLITHSAS>", "</ORLITHSAS");
    if (content.empty()) {
        PrintWord("NULL!");
        return 0;
    }
    PrintField("", MaskPassword(content));

    const std::string request = ExtractTagValue(content, "<REQUEST>", "</REQUEST>");
    const std::string workstation = ExtractTagValue(content, "<WORKSTATION>", "</WORKSTATION>");
    const std::string sessionUser = ExtractTagValue(content, "<SESSIONUSERNAME>", "</SESSIONUSERNAME>");
    const std::string adminUser = ExtractTagValue(content, "<ADMINUSERNAME>", "</ADMINUSERNAME>");
    const std::string adminPassword = ExtractTagValue(content, PASSWORD_START, PASSWORD_END);

    PrintField("\r\nRequest: ", request);
    PrintField("Workstation: ", workstation);
    PrintField("SessionUser: ", sessionUser);
    PrintField("AdminUser: ", adminUser);
    PrintField("AdminPass: ", PASSWORD_MASK);

    WCHAR szWorkstation[FIELD_UNITS];
    WCHAR szSessionUser[FIELD_UNITS];
    WCHAR szAdminUser[FIELD_UNITS];
    WCHAR szAdminPassword[FIELD_UNITS];
    WidenField(workstation, szWorkstation);
    WidenField(sessionUser, szSessionUser);
    WidenField(adminUser, szAdminUser);
    WidenField(adminPassword, szAdminPassword);

    const int authorized = AuthorizeUnlock(szAdminUser, szAdminPassword, szSessionUser, lpszFailureText);
    SecureZeroMemory(szAdminPassword, sizeof(szAdminPassword));
    if (!authorized) {
        PrintWord("FAILURE");
        return 0;
    }

    PrintWord("SUCCESS");
    LPCWSTR lpszStrings[3] = { szSessionUser, szWorkstation, szAdminUser };
    LogServiceEvent(MSG_REQUEST_AUTHORIZED, lpszStrings, 3, EVENTLOG_INFORMATION_TYPE);
    return 1;
}
