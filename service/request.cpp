#include "request.h"

#include "authorization.h"
#include "eventlog.h"
#include "messages.h"
#include "tagvalue.h"
#include "wipe.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#define FIELD_UNITS 256

static const char ENVELOPE_START[] = "<ORLITHSAS>";
static const char ENVELOPE_END[] = "</ORLITHSAS";
static const char REQUEST_START[] = "<REQUEST>";
static const char REQUEST_END[] = "</REQUEST>";
static const char WORKSTATION_START[] = "<WORKSTATION>";
static const char WORKSTATION_END[] = "</WORKSTATION>";
static const char SESSION_USER_START[] = "<SESSIONUSERNAME>";
static const char SESSION_USER_END[] = "</SESSIONUSERNAME>";
static const char ADMIN_USER_START[] = "<ADMINUSERNAME>";
static const char ADMIN_USER_END[] = "</ADMINUSERNAME>";
static const char PASSWORD_START[] = "<ADMINPASSWORD>";
static const char PASSWORD_END[] = "</ADMINPASSWORD>";
static const char PASSWORD_MASK[] = "********";

// The bytes of every ADMINPASSWORD value in the text, not only the one that
// is used: each start tag's value runs to the next end tag after it, or to
// the end of the text. Fields may nest in it or overlap it, so every console
// line masks these bytes wherever they show up.
static std::vector<bool> FindPasswordBytes(const std::string& text)
{
    std::vector<bool> secret(text.size(), false);
    for (size_t start = text.find(PASSWORD_START); start != std::string::npos;
         start = text.find(PASSWORD_START, start + 1)) {
        const size_t valueBegin = start + sizeof(PASSWORD_START) - 1;
        const size_t valueEnd = std::min(text.find(PASSWORD_END, valueBegin), text.size());
        std::fill(secret.begin() + valueBegin, secret.begin() + valueEnd, true);
    }
    return secret;
}

// How many bytes of text[begin, end) a wide form holds: up to the first zero
// byte, at most 255.
static size_t WideLength(const std::string& text, size_t begin, size_t end)
{
    const size_t zero = std::find(text.begin() + begin, text.begin() + end, '\0') - text.begin();
    return std::min(zero - begin, (size_t)FIELD_UNITS - 1);
}

// The bytes of the password that the decision uses, wherever event 5 could
// show them: every place that holds the text AuthorizeUnlock receives, its
// own place in the content's first element included. Nothing else is hidden
// there, not other elements, nor what follows a zero byte in the first one,
// so that no decoy can hide who unlocked whose session.
static std::vector<bool> FindUsedPasswordBytes(const std::string& content)
{
    std::vector<bool> used(content.size(), false);
    size_t begin = 0;
    size_t end = 0;
    FindTagValue(content, PASSWORD_START, PASSWORD_END, &begin, &end);
    const size_t length = WideLength(content, begin, end);
    for (size_t at = 0; length != 0 && at + length <= content.size(); ++at)
        if (content.compare(at, length, content, begin, length) == 0)
            std::fill(used.begin() + at, used.begin() + at + length, true);
    return used;
}

// Appends text[begin, end) with each run of secret bytes shown as one mask.
// The caller reserves room for MaskedSize() more bytes: growing would leave
// copies of the text in freed blocks.
static void AppendMasked(std::string* pShown, const std::string& text, const std::vector<bool>& secret,
                         size_t begin, size_t end)
{
    for (size_t i = begin; i < end; ++i) {
        if (!secret[i])
            *pShown += text[i];
        else if (i == begin || !secret[i - 1])
            *pShown += PASSWORD_MASK;
    }
}

// The most that AppendMasked adds for count bytes: each may start a mask.
static size_t MaskedSize(size_t count)
{
    return count * (sizeof(PASSWORD_MASK) - 1);
}

static std::string MaskRange(const std::string& text, const std::vector<bool>& secret, size_t begin,
                             size_t end)
{
    std::string shown;
    shown.reserve(MaskedSize(end - begin));
    AppendMasked(&shown, text, secret, begin, end);
    return shown;
}

std::string MaskRequestText(const std::string& requestText)
{
    const std::vector<bool> secret = FindPasswordBytes(requestText);
    return MaskRange(requestText, secret, 0, std::min(requestText.find('\0'), requestText.size()));
}

// Writes label, content[begin, end) masked (all its bytes, zeros included)
// and a line feed in one call, so that lines of requests served at the same
// time stay whole.
static void PrintField(const char* lpszLabel, const std::string& content, const std::vector<bool>& secret,
                       size_t begin, size_t end)
{
    std::string line;
    line.reserve(strlen(lpszLabel) + MaskedSize(end - begin) + 1);
    line += lpszLabel;
    AppendMasked(&line, content, secret, begin, end);
    line += '\n';
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
    WipeString(line);
}

static void PrintTaggedField(const char* lpszLabel, const std::string& content, const std::vector<bool>& secret,
                             const char* lpszStartTag, const char* lpszEndTag)
{
    size_t begin = 0;
    size_t end = 0;
    FindTagValue(content, lpszStartTag, lpszEndTag, &begin, &end);
    PrintField(lpszLabel, content, secret, begin, end);
}

static void PrintWord(const char* lpszWord)
{
    fputs(lpszWord, stdout);
    fflush(stdout);
}

// The content and the fields, with every password value masked.
static void EchoRequest(const std::string& content, const std::vector<bool>& secret)
{
    PrintField("", content, secret, 0, content.size());
    PrintTaggedField("\r\nRequest: ", content, secret, REQUEST_START, REQUEST_END);
    PrintTaggedField("Workstation: ", content, secret, WORKSTATION_START, WORKSTATION_END);
    PrintTaggedField("SessionUser: ", content, secret, SESSION_USER_START, SESSION_USER_END);
    PrintTaggedField("AdminUser: ", content, secret, ADMIN_USER_START, ADMIN_USER_END);
    PrintWord("AdminPass: ********\n");
}

// Each byte becomes the UTF-16 unit of the same value (ISO 8859-1), up to the
// first zero byte or 255 characters.
static void WidenField(const std::string& value, WCHAR* lpszWide)
{
    ZeroMemory(lpszWide, FIELD_UNITS * sizeof(WCHAR));
    const size_t length = WideLength(value, 0, value.size());
    for (size_t i = 0; i < length; ++i)
        lpszWide[i] = (unsigned char)value[i];
}

static void WidenTaggedField(const std::string& content, const char* lpszStartTag, const char* lpszEndTag,
                             WCHAR* lpszWide)
{
    std::string value = ExtractTagValue(content, lpszStartTag, lpszEndTag);
    WidenField(value, lpszWide);
    WipeString(value);
}

// The decision takes the real values, the password's included.
static int Authorize(const std::string& content, LPWSTR lpszFailureText)
{
    WCHAR szSessionUser[FIELD_UNITS];
    WCHAR szAdminUser[FIELD_UNITS];
    WCHAR szAdminPassword[FIELD_UNITS];
    WidenTaggedField(content, SESSION_USER_START, SESSION_USER_END, szSessionUser);
    WidenTaggedField(content, ADMIN_USER_START, ADMIN_USER_END, szAdminUser);
    WidenTaggedField(content, PASSWORD_START, PASSWORD_END, szAdminPassword);

    const int authorized = AuthorizeUnlock(szAdminUser, szAdminPassword, szSessionUser, lpszFailureText);
    SecureZeroMemory(szAdminPassword, sizeof(szAdminPassword));
    return authorized;
}

// A field as event 5 shows it: only the used password masked, and each
// control character as '?', since a line feed could make the event's text
// name someone else.
static void WidenEventField(const std::string& content, const std::vector<bool>& used, const char* lpszStartTag,
                            const char* lpszEndTag, WCHAR* lpszWide)
{
    size_t begin = 0;
    size_t end = 0;
    FindTagValue(content, lpszStartTag, lpszEndTag, &begin, &end);
    std::string shown = MaskRange(content, used, begin, end);
    WidenField(shown, lpszWide);
    WipeString(shown);
    for (WCHAR* lpUnit = lpszWide; *lpUnit != L'\0'; ++lpUnit)
        if (*lpUnit < 0x20 || *lpUnit == 0x7F)
            *lpUnit = L'?';
}

// Every user of the machine may read the event.
static void LogAuthorized(const std::string& content)
{
    const std::vector<bool> used = FindUsedPasswordBytes(content);
    WCHAR szSessionUser[FIELD_UNITS];
    WCHAR szWorkstation[FIELD_UNITS];
    WCHAR szAdminUser[FIELD_UNITS];
    WidenEventField(content, used, SESSION_USER_START, SESSION_USER_END, szSessionUser);
    WidenEventField(content, used, WORKSTATION_START, WORKSTATION_END, szWorkstation);
    WidenEventField(content, used, ADMIN_USER_START, ADMIN_USER_END, szAdminUser);
    LPCWSTR lpszStrings[3] = { szSessionUser, szWorkstation, szAdminUser };
    LogServiceEvent(MSG_REQUEST_AUTHORIZED, lpszStrings, 3, EVENTLOG_INFORMATION_TYPE);
}

int ProcessRequest(const std::string& requestText, LPWSTR lpszFailureText)
{
    size_t contentBegin = 0;
    size_t contentEnd = 0;
    FindTagValue(requestText, ENVELOPE_START, ENVELOPE_END, &contentBegin, &contentEnd);
    if (contentBegin == contentEnd) {
        PrintWord("NULL!");
        return 0;
    }
    std::string content = requestText.substr(contentBegin, contentEnd - contentBegin);
    // Found in the whole text, as the received line shows it: an element that
    // starts before the envelope may run into it.
    const std::vector<bool> allSecret = FindPasswordBytes(requestText);
    const std::vector<bool> secret(allSecret.begin() + contentBegin, allSecret.begin() + contentEnd);
    EchoRequest(content, secret);

    const int authorized = Authorize(content, lpszFailureText);
    if (authorized) {
        PrintWord("SUCCESS");
        LogAuthorized(content);
    } else {
        PrintWord("FAILURE");
    }
    WipeString(content);
    return authorized;
}
