// The event source's registration in the (Wine) registry, the entries that
// reach the event log, and the message table of the built service program.
#include <gtest/gtest.h>

#include "eventlog.h"
#include "messages.h"
#include "testsupport.h"

#include <map>

namespace {

// The data that each RegSetValueExW of this process was given, by value name.
// Wine stores a terminator after a REG_EXPAND_SZ whose next unit is null even
// when the count leaves it out, so the count is checked where it is passed.
std::map<std::wstring, std::vector<BYTE>> g_passedData;

// Keeps the exact bytes and count each caller passed, before the registry can add anything, then
// forwards the call unchanged. A NULL name is recorded under the empty key.
LONG WINAPI RecordRegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD bytes)
{
    g_passedData[name != NULL ? name : L""].assign(data, data + bytes);
    // The real function is found through GetProcAddress, not through the import, because the
    // import now points back here. It is looked up once, on the first call.
    static const auto real = reinterpret_cast<decltype(&RegSetValueExW)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "RegSetValueExW")));
    return real(key, name, reserved, type, data, bytes);
}

}  // namespace

extern "C" {
// Calls in this program that go through this import pointer now reach RecordRegSetValueExW,
// including the writes LogServiceEvent makes.
decltype(&RegSetValueExW) __imp_RegSetValueExW = RecordRegSetValueExW;
}

namespace {

// The last part of each key is the source name that logged events carry.
const wchar_t SOURCE_KEY[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Orlith Tessival Server";
const wchar_t OTHER_SOURCE_KEY[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tessival Test Source";

struct RegValue {
    bool present = false;
    DWORD type = 0;
    std::vector<BYTE> data;
};

// RRF_NOEXPAND returns a REG_EXPAND_SZ exactly as stored, and RRF_RT_ANY accepts every type. A
// failed read, including one over 1024 bytes, leaves present false and data empty.
RegValue ReadValue(const wchar_t* key, const wchar_t* name)
{
    RegValue value;
    BYTE buffer[1024];
    DWORD size = sizeof(buffer);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_ANY | RRF_NOEXPAND, &value.type, buffer, &size) ==
        ERROR_SUCCESS) {
        value.present = true;
        value.data.assign(buffer, buffer + size);
    }
    return value;
}

// The terminator is included: a 4-unit path gives (4 + 1) * 2 = 10 bytes.
std::vector<BYTE> PathBytes(const std::wstring& path)
{
    const BYTE* begin = (const BYTE*)path.c_str();
    return std::vector<BYTE>(begin, begin + (path.size() + 1) * sizeof(wchar_t));
}

// The value's bytes are in memory order, as RegGetValueW returns a REG_DWORD.
std::vector<BYTE> DwordBytes(DWORD value)
{
    return std::vector<BYTE>((BYTE*)&value, (BYTE*)&value + sizeof(value));
}

std::wstring ModulePath(HMODULE module)
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(module, path, MAX_PATH);
    return path;
}

std::wstring ServerProgramPath()
{
    std::wstring path = ModulePath(NULL);
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"TessivalServer.exe";
}

TEST(EventLog, FirstEntryRegistersTheSourceWithThisProgramAsMessageFile)
{
    // The key is deleted first, so the registration checked below can only come from this first
    // event.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, SOURCE_KEY);
    SimSetScenario(SampleDomain());
    g_passedData.clear();

    LogServiceEvent(MSG_SERVICE_STARTED, NULL, 0, EVENTLOG_INFORMATION_TYPE);

    const std::wstring path = ModulePath(NULL);
    // The passed data and count are checked apart from the stored value, because the stored value
    // may gain a terminator that the caller never counted.
    EXPECT_EQ(PathBytes(path), g_passedData[L"EventMessageFile"]) << "the count includes the terminator";
    EXPECT_EQ(PathBytes(path), g_passedData[L"CategoryMessageFile"]) << "the count includes the terminator";
    const RegValue messageFile = ReadValue(SOURCE_KEY, L"EventMessageFile");
    const RegValue categoryFile = ReadValue(SOURCE_KEY, L"CategoryMessageFile");
    const RegValue types = ReadValue(SOURCE_KEY, L"TypesSupported");
    const RegValue count = ReadValue(SOURCE_KEY, L"CategoryCount");
    EXPECT_EQ((DWORD)REG_EXPAND_SZ, messageFile.type);
    EXPECT_EQ(PathBytes(path), messageFile.data);
    EXPECT_EQ((DWORD)REG_EXPAND_SZ, categoryFile.type);
    EXPECT_EQ(PathBytes(path), categoryFile.data);
    EXPECT_EQ((DWORD)REG_DWORD, types.type);
    // 7 is error (1) | warning (2) | information (4).
    EXPECT_EQ(DwordBytes(7), types.data);
    EXPECT_EQ((DWORD)REG_DWORD, count.type);
    // Two categories, matching the two category entries that open the message table.
    EXPECT_EQ(DwordBytes(2), count.data);

    const std::vector<SimEvent> events = SimEvents();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(L"Orlith Tessival Server", events[0].source);
    EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, events[0].type);
    EXPECT_EQ(0, events[0].category);
    // MSG_SERVICE_STARTED reaches the log as id 3, the third entry of the table checked below.
    EXPECT_EQ(3u, events[0].id);
    EXPECT_FALSE(events[0].hasUserSid);
    EXPECT_TRUE(events[0].strings.empty());
    EXPECT_EQ(0u, events[0].rawDataSize);
}

TEST(EventLog, EveryEntryRewritesTheMessageFilePath)
{
    HKEY key = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(HKEY_LOCAL_MACHINE, SOURCE_KEY, &key));
    // A stale path is planted; the next event must overwrite it with this program's path.
    const wchar_t moved[] = L"C:\\old\\place\\TessivalServer.exe";
    RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, (const BYTE*)moved, sizeof(moved));
    RegCloseKey(key);
    SimSetScenario(SampleDomain());

    const wchar_t* strings[3] = { L"alice", L"WS01", L"da" };
    LogServiceEvent(MSG_REQUEST_AUTHORIZED, strings, 3, EVENTLOG_INFORMATION_TYPE);

    EXPECT_EQ(PathBytes(ModulePath(NULL)), ReadValue(SOURCE_KEY, L"EventMessageFile").data);
    ASSERT_EQ(1u, SimEvents().size());
    EXPECT_EQ((std::vector<std::wstring>{ L"alice", L"WS01", L"da" }), SimEvents()[0].strings);
}

TEST(EventLog, NoCategoriesWritesOnlyTheMessageFileAndTypes)
{
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, OTHER_SOURCE_KEY);
    // With a category count of 0 no category values are written, which the last two checks
    // confirm.
    InstallEventSource(L"Tessival Test Source", 0);
    EXPECT_TRUE(ReadValue(OTHER_SOURCE_KEY, L"EventMessageFile").present);
    EXPECT_EQ(DwordBytes(7), ReadValue(OTHER_SOURCE_KEY, L"TypesSupported").data);
    EXPECT_FALSE(ReadValue(OTHER_SOURCE_KEY, L"CategoryMessageFile").present);
    EXPECT_FALSE(ReadValue(OTHER_SOURCE_KEY, L"CategoryCount").present);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, OTHER_SOURCE_KEY);
}

struct MessageCase {
    DWORD id;
    std::string stored;      // the 8-bit entry as the table holds it
    std::wstring formatted;  // what the event viewer shows, with %r applied
};

// stored is the entry without its null padding. In formatted, each %r becomes a bare carriage
// return, so "\r\n%r\r\n" shows as "\r\n\r\r\n", and %1 to %3 take the insertion strings of the
// format test.
const MessageCase MESSAGES[] = {
    { 1, "First category event\r\n", L"First category event\r\n" },
    { 2, "Second category event\r\n", L"Second category event\r\n" },
    { 3, "Orlith Tessival Server has started successfully.\r\n%r\r\n",
      L"Orlith Tessival Server has started successfully.\r\n\r\r\n" },
    { 4, "Orlith Tessival Server has stopped.\r\n%r\r\n", L"Orlith Tessival Server has stopped.\r\n\r\r\n" },
    { 5,
      "Orlith Tessival Server has processed and authorized the following access request:\r\n%r\r\n"
      "Session Username: [%1]\r\nWorkstation: [%2]\r\nAdmin Username: [%3]\r\n%r\r\n",
      L"Orlith Tessival Server has processed and authorized the following access request:\r\n\r\r\n"
      L"Session Username: [alice]\r\nWorkstation: [WS\u00E9]\r\nAdmin Username: [da]\r\n\r\r\n" },
};

TEST(MessageTable, ServerProgramHoldsOneBlockOfFive8BitEntries)
{
    HMODULE module = LoadLibraryExW(ServerProgramPath().c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, module) << "cannot load " << Narrow(ServerProgramPath());
    // 1033 is English (United States), the language the table must be stored under.
    HRSRC resource = FindResourceExW(module, RT_MESSAGETABLE, MAKEINTRESOURCEW(1), 1033);
    ASSERT_NE(nullptr, resource);
    const BYTE* table = (const BYTE*)LockResource(LoadResource(module, resource));
    const MESSAGE_RESOURCE_DATA* data = (const MESSAGE_RESOURCE_DATA*)table;
    ASSERT_EQ(1u, data->NumberOfBlocks);
    EXPECT_EQ(1u, data->Blocks[0].LowId);
    EXPECT_EQ(5u, data->Blocks[0].HighId);

    const BYTE* entry = table + data->Blocks[0].OffsetToEntries;
    for (const MessageCase& m : MESSAGES) {
        const MESSAGE_RESOURCE_ENTRY* e = (const MESSAGE_RESOURCE_ENTRY*)entry;
        EXPECT_EQ(0, e->Flags) << m.id;
        // Each entry's Length covers its 4-byte header (Length and Flags) and its padded text, so
        // Length - 4 is the text with its padding.
        EXPECT_EQ(0, e->Length % 4) << m.id;
        const std::string text((const char*)e->Text, e->Length - 4);
        EXPECT_EQ(m.stored, text.substr(0, text.find('\0'))) << m.id;
        // Everything after the text must be null padding, so the entry holds no text beyond what
        // is expected.
        EXPECT_EQ(std::string(text.size() - m.stored.size(), '\0'), text.substr(m.stored.size())) << m.id;
        // Entries are consecutive; Length moves the cursor to the next one. This walk relies on
        // ids 1 to 5 being stored in that order.
        entry += e->Length;
    }
    FreeLibrary(module);
}

TEST(MessageTable, FormatMessageGivesTheTextsWithInsertionStrings)
{
    HMODULE module = LoadLibraryExW(ServerProgramPath().c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, module);
    const wchar_t* strings[3] = { L"alice", L"WS\u00E9", L"da" };
    for (const MessageCase& m : MESSAGES) {
        wchar_t text[512] = {};
        const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module,
                                            m.id, 1033, text, 512, (va_list*)strings);
        // The returned length excludes the terminator, so it equals the expected text's size.
        EXPECT_EQ(m.formatted.size(), length) << m.id;
        EXPECT_EQ(m.formatted, std::wstring(text)) << m.id;
    }
    FreeLibrary(module);
}

}  // namespace
