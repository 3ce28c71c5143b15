// Fuzz target: the whole request path. The input is a deciphered request
// text. ProcessRequest runs on it with the console captured, and with
// AuthorizeUnlock and LogServiceEvent replaced by the recorders below (the
// Windows names come from fuzz/shim/). On every input:
// - AuthorizeUnlock receives the fields as the request format defines them,
//   computed here on their own;
// - a password that occurs nowhere else in the request reaches neither the
//   console nor the "RCEIVED" text, nor does any byte value that occurs only
//   in password values;
// - event 5 holds neither the text of the password that the decision used,
//   nor a byte value that the content holds only in that text's own place;
//   and each of its strings whose field overlaps no place that holds that
//   text shows the field's real value;
// - the "RCEIVED" text ends at the request's first zero byte.
#include "authorization.h"
#include "eventlog.h"
#include "messages.h"
#include "referencetagvalue.h"
#include "request.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

static const std::string PASSWORD_START = "<ADMINPASSWORD>";
static const std::string PASSWORD_END = "</ADMINPASSWORD>";

// The console's fixed texts. A password with none of their bytes can show up
// in the console only inside an echoed piece of the request.
static const char* const FIXED_TEXTS[] = { "\r\nRequest: ", "Workstation: ", "SessionUser: ", "AdminUser: ",
                                           "AdminPass: ",  "********",      "\n",            "SUCCESS",
                                           "FAILURE",      "NULL!" };

// What the request code handed over for the current input.
static int g_authorizeCalls;
static std::wstring g_adminUser, g_adminPassword, g_sessionUser;
static int g_eventCalls;
static std::vector<std::wstring> g_eventStrings;

// Authorizes when the session user's first unit is even, the empty name
// included, so that both verdicts occur.
int AuthorizeUnlock(LPCWSTR lpszAdminUser, LPCWSTR lpszAdminPassword, LPCWSTR lpszSessionUser, LPWSTR)
{
    ++g_authorizeCalls;
    g_adminUser = lpszAdminUser;
    g_adminPassword = lpszAdminPassword;
    g_sessionUser = lpszSessionUser;
    return lpszSessionUser[0] % 2 == 0;
}

int LogServiceEvent(DWORD dwEventId, LPCWSTR* lpszStrings, WORD wNumStrings, WORD wEventType)
{
    if (dwEventId != MSG_REQUEST_AUTHORIZED || wNumStrings != 3 || wEventType != EVENTLOG_INFORMATION_TYPE)
        abort();
    ++g_eventCalls;
    g_eventStrings.assign(lpszStrings, lpszStrings + wNumStrings);
    return 0;
}

// Byte for byte, up to the first zero byte or 255 characters.
static std::wstring Widened(const std::string& value)
{
    std::wstring wide;
    for (size_t i = 0; i < value.size() && i < 255 && value[i] != '\0'; ++i)
        wide += (wchar_t)(unsigned char)value[i];
    return wide;
}

static std::string Narrowed(const std::wstring& wide)
{
    std::string narrow;
    for (wchar_t c : wide)
        narrow += (char)c;
    return narrow;
}

static void CheckAuthorizeArguments(const std::string& text)
{
    const std::string content = ReferenceTagValue(text, "<ORLITHSAS>", "</ORLITHSAS");
    if (content.empty()) {
        if (g_authorizeCalls != 0)
            abort();
        return;
    }
    if (g_authorizeCalls != 1 ||
        g_adminUser != Widened(ReferenceTagValue(content, "<ADMINUSERNAME>", "</ADMINUSERNAME>")) ||
        g_adminPassword != Widened(ReferenceTagValue(content, PASSWORD_START, PASSWORD_END)) ||
        g_sessionUser != Widened(ReferenceTagValue(content, "<SESSIONUSERNAME>", "</SESSIONUSERNAME>")))
        abort();
}

// Every password value: each start tag's value runs to the next end tag
// after it, or to the end of the text.
static std::vector<bool> PasswordBytes(const std::string& text)
{
    std::vector<bool> secret(text.size(), false);
    for (size_t start = text.find(PASSWORD_START); start != std::string::npos;
         start = text.find(PASSWORD_START, start + 1)) {
        const size_t end = std::min(text.find(PASSWORD_END, start + PASSWORD_START.size()), text.size());
        for (size_t i = start + PASSWORD_START.size(); i < end; ++i)
            secret[i] = true;
    }
    return secret;
}

static bool HasFixedByte(const std::string& bytes)
{
    for (const char* lpszFixed : FIXED_TEXTS)
        if (bytes.find_first_of(lpszFixed) != std::string::npos)
            return true;
    return false;
}

// The password occurs in the request only among password bytes and has no
// byte of a fixed text: then no correct output can hold it.
static bool OccursNowhereElse(const std::string& text, const std::vector<bool>& secret,
                              const std::string& password)
{
    if (password.empty() || HasFixedByte(password))
        return false;
    for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 1))
        for (size_t i = at; i < at + password.size(); ++i)
            if (!secret[i])
                return false;
    return true;
}

// The byte values that the request holds only among password bytes and no
// fixed text holds: no correct output holds one, so a part of a password
// that leaks shows too.
static std::string SecretByteValues(const std::string& text, const std::vector<bool>& secret)
{
    bool inside[256] = {};
    bool outside[256] = {};
    for (size_t i = 0; i < text.size(); ++i)
        (secret[i] ? inside : outside)[(unsigned char)text[i]] = true;
    std::string values;
    for (int v = 0; v < 256; ++v)
        if (inside[v] && !outside[v] && !HasFixedByte(std::string(1, (char)v)))
            values += (char)v;
    return values;
}

static void CheckPasswordHidden(const std::string& text, const std::string& console)
{
    const std::vector<bool> secret = PasswordBytes(text);
    const std::string secretValues = SecretByteValues(text, secret);
    const std::string password = Narrowed(g_adminPassword);
    const bool checkPassword = OccursNowhereElse(text, secret, password);

    const std::string outputs[] = { console, MaskRequestText(text) };
    for (const std::string& output : outputs) {
        if (output.find_first_of(secretValues) != std::string::npos)
            abort();
        if (checkPassword && output.find(password) != std::string::npos)
            abort();
    }
}

// A value as event 5 shows it when nothing in it is masked: widened, and each
// control character as '?'.
static std::wstring EventForm(const std::string& value)
{
    std::wstring shown = Widened(value);
    for (wchar_t& c : shown)
        if (c < 0x20 || c == 0x7F)
            c = L'?';
    return shown;
}

// The content's bytes that event 5 masks: every place that holds the text
// the decision received.
static std::vector<bool> UsedPasswordBytes(const std::string& content)
{
    std::vector<bool> used(content.size(), false);
    const std::string password = Narrowed(g_adminPassword);
    for (size_t at = 0; !password.empty() && at + password.size() <= content.size(); ++at)
        if (content.compare(at, password.size(), password) == 0)
            for (size_t i = at; i < at + password.size(); ++i)
                used[i] = true;
    return used;
}

// The byte values that the content holds only in [begin, end), less the two
// that masking and control characters produce.
static std::string ByteValuesOnlyIn(const std::string& content, size_t begin, size_t end)
{
    bool inside[256] = {};
    bool outside[256] = {};
    for (size_t i = 0; i < content.size(); ++i)
        (i >= begin && i < end ? inside : outside)[(unsigned char)content[i]] = true;
    std::string values;
    for (int v = 0; v < 256; ++v)
        if (inside[v] && !outside[v] && v != '*' && v != '?')
            values += (char)v;
    return values;
}

static void CheckEventStrings(const std::string& text)
{
    if (g_eventCalls == 0)
        return;
    static const char* const FIELD_TAGS[3][2] = { { "<SESSIONUSERNAME>", "</SESSIONUSERNAME>" },
                                                  { "<WORKSTATION>", "</WORKSTATION>" },
                                                  { "<ADMINUSERNAME>", "</ADMINUSERNAME>" } };
    const std::string content = ReferenceTagValue(text, "<ORLITHSAS>", "</ORLITHSAS");
    size_t valueBegin = 0;
    size_t valueEnd = 0;
    ReferenceTagRange(content, PASSWORD_START, PASSWORD_END, &valueBegin, &valueEnd);
    const std::vector<bool> used = UsedPasswordBytes(content);
    for (int field = 0; field < 3; ++field) {
        size_t begin = 0;
        size_t end = 0;
        ReferenceTagRange(content, FIELD_TAGS[field][0], FIELD_TAGS[field][1], &begin, &end);
        if (std::find(used.begin() + begin, used.begin() + end, true) == used.begin() + end &&
            g_eventStrings[field] != EventForm(content.substr(begin, end - begin)))
            abort();
    }

    // A password with '*' or '?' could be made up of a mask or a replaced
    // control character and its neighbours.
    const std::string password = Narrowed(g_adminPassword);
    const bool checkPassword = !password.empty() && password.find_first_of("*?") == std::string::npos;
    // The used text stands at the start of the first password value.
    const std::string secretValues = ByteValuesOnlyIn(content, valueBegin, valueBegin + password.size());
    for (const std::wstring& s : g_eventStrings) {
        const std::string shown = Narrowed(s);
        if (shown.find_first_of(secretValues) != std::string::npos ||
            (checkPassword && shown.find(password) != std::string::npos))
            abort();
    }
}

// No tag holds a zero byte, so the text cut at its first zero byte has the
// same password bytes up to the cut, and must show the same.
static void CheckReceivedEndsAtFirstZero(const std::string& text)
{
    if (MaskRequestText(text) != MaskRequestText(text.substr(0, text.find('\0'))))
        abort();
}

// The console goes to an in-memory file, emptied before each input.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const int fd = memfd_create("console", 0);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
        abort();
    close(fd);
    return 0;
}

static void ClearConsole()
{
    fflush(stdout);
    if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)
        abort();
}

static std::string ReadConsole()
{
    fflush(stdout);
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0)
        abort();
    std::string console((size_t)st.st_size, '\0');
    if (pread(STDOUT_FILENO, &console[0], console.size(), 0) != (ssize_t)console.size())
        abort();
    return console;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    g_authorizeCalls = g_eventCalls = 0;
    g_eventStrings.clear();
    ClearConsole();

    WCHAR szFailureText[FAILURE_TEXT_UNITS] = {};
    const int verdict = ProcessRequest(text, szFailureText);
    const std::string console = ReadConsole();

    CheckAuthorizeArguments(text);
    if (g_eventCalls != verdict)
        abort();
    CheckPasswordHidden(text, console);
    CheckEventStrings(text);
    CheckReceivedEndsAtFirstZero(text);
    return 0;
}
