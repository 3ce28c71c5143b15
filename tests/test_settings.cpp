// The settings loader, run in a child process of this test (the same program
// with "--load-settings FILE"), because on failure it shows two message boxes
// and ends the process. The child fills the record with '#' first, so that a
// field the loader did not touch, or did not clear, shows; an exit handler
// writes the record to FILE, also when the loader ends the process. The child
// makes its standard icons known, so that the boxes' icons can be told apart.
#include <gtest/gtest.h>

#include "settings.h"
#include "uidriver.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

// Returned only when LoadSettings comes back. A failing loader ends the process itself, which the
// failure test expects to give exit code 0, so the two outcomes can be told apart.
const int CHILD_LOADED_EXIT_CODE = 3;
// Set by the child before WriteRecord is registered; the exit handler has no other way to learn
// the file name.
const char* g_szRecordFile = nullptr;

// Writes the raw bytes of g_GroupSettings. If the file cannot be opened, nothing is written, and
// the parent's ReadRecord then reports the record as absent.
void WriteRecord()
{
    FILE* file = fopen(g_szRecordFile, "wb");
    if (file == nullptr)
        return;
    fwrite(&g_GroupSettings, sizeof(g_GroupSettings), 1, file);
    fclose(file);
}

int LoadSettingsChild(const char* recordFile)
{
    // Order matters here. The file name is set and the fields are filled before the exit handler
    // is registered. The handler is registered before LoadSettings, so it runs whether the loader
    // ends the process or main returns.
    g_szRecordFile = recordFile;
    // Every unit becomes '#' with no null, so any unit the loader leaves alone stays visible in
    // the record.
    wmemset(g_GroupSettings.AuthorizedAdminGroup, L'#', GROUP_NAME_UNITS);
    wmemset(g_GroupSettings.AlwaysDenyUnlock, L'#', GROUP_NAME_UNITS);
    atexit(WriteRecord);
    // Done before LoadSettings, so the loader's boxes already carry icons the parent can name.
    UiPublishStandardIcons();
    LoadSettings();
    return CHILD_LOADED_EXIT_CODE;
}

// ------------------------------------------------------------------- values

struct Value {
    const wchar_t* name;
    DWORD type;
    std::vector<BYTE> data;
};

// Raw UTF-16 bytes with no terminator: for example, 128 units give 256 bytes.
std::vector<BYTE> Bytes(const std::wstring& units)
{
    const BYTE* begin = (const BYTE*)units.data();
    return std::vector<BYTE>(begin, begin + units.size() * sizeof(wchar_t));
}

std::vector<BYTE> Sz(const std::wstring& text)  // with its terminating null
{
    // For example, Sz(L"Unlockers") is 10 units, or 20 bytes.
    return Bytes(text + L'\0');
}

// Wine stores two more bytes when the two after the data are zero: give it
// a buffer whose next unit is not, and check what was stored.
void SetExactValue(HKEY key, const Value& value)
{
    // Two 0xFF bytes follow the data, but only the data's size is passed, so RegSetValueExW is
    // given exactly the intended bytes.
    std::vector<BYTE> buffer = value.data;
    buffer.push_back(0xFF);
    buffer.push_back(0xFF);
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(key, value.name, 0, value.type, buffer.data(), (DWORD)value.data.size()));
    DWORD stored = 0;
    // A query with no data buffer returns the stored size, which must equal the size that was
    // given.
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, value.name, NULL, NULL, NULL, &stored));
    ASSERT_EQ(value.data.size(), stored) << "value " << value.name;
}

void WriteSettingsKey(bool keyExists, const std::vector<Value>& values)
{
    // Results are ignored because the key may not exist. After both calls the key is gone, and it
    // is created again only when keyExists is true.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, SECURITY_GROUPS_KEY);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, SECURITY_GROUPS_KEY);
    if (!keyExists)
        return;
    HKEY key = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(HKEY_LOCAL_MACHINE, SECURITY_GROUPS_KEY, &key));
    for (const Value& value : values)
        SetExactValue(key, value);
    RegCloseKey(key);
}

// -------------------------------------------------------------- the record

const std::wstring UNTOUCHED(GROUP_NAME_UNITS, L'#');

// A loaded field: the text, then nulls to the end.
std::wstring Loaded(const std::wstring& text)
{
    // Example: Loaded(L"Executives") is those 10 units followed by GROUP_NAME_UNITS - 10 nulls, so
    // every unit past the text must be null, not '#'.
    return text + std::wstring(GROUP_NAME_UNITS - text.size(), L'\0');
}

struct Record {
    bool present = false;
    std::wstring authorized;
    std::wstring alwaysDeny;
};

// present is true only when a whole GROUP_SETTINGS was read. A missing file leaves both strings
// empty.
Record ReadRecord(const std::string& path)
{
    Record record;
    GROUP_SETTINGS settings;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return record;
    record.present = fread(&settings, sizeof(settings), 1, file) == 1;
    fclose(file);
    record.authorized.assign(settings.AuthorizedAdminGroup, GROUP_NAME_UNITS);
    record.alwaysDeny.assign(settings.AlwaysDenyUnlock, GROUP_NAME_UNITS);
    return record;
}

std::string Shown(const std::wstring& field)  // for failure messages
{
    std::string shown;
    // Trailing nulls are cut off, embedded nulls are shown as '0', and non-ASCII units as '?'. So
    // "Help\0Desk" followed by nulls shows as "Help0Desk", and an all-null field shows as ""
    // because npos + 1 is 0.
    for (wchar_t c : field.substr(0, field.find_last_not_of(L'\0') + 1))
        shown += c == 0 ? '0' : c < 128 ? (char)c : '?';
    return shown;
}

// --------------------------------------------------------------- the child

const wchar_t OPEN_FAILURE[] = L"Could not open registry to query information for Security Groups.";
const wchar_t READ_FAILURE[] = L"Security Groups information is missing from registry";
const wchar_t SECOND_TEXT[] =
    L"An error occured while attempting to read settings from the registry.  The settings were either not "
    L"found or invalid.\r\n\r\nThe program will now exit.";

struct ChildRun {
    // Stays 0xFFFF when the child cannot be started, since RunLoader then returns early.
    DWORD exitCode = 0xFFFF;
    std::vector<UiMessageBox> boxes;
    Record record;
};

std::string RecordFilePath()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(NULL, path, MAX_PATH);
    std::string s = path;
    // The record file sits beside this test program.
    return s.substr(0, s.find_last_of('\\') + 1) + "test_settings.record";
}

// False when the child ends, or shows nothing for some seconds, first.
bool WaitBoxOrExit(const UiProcess& child, UiMessageBox* box)
{
    // 60 slices of 50 ms give about three seconds. A box is looked for before the exit check, so a
    // box shown just before the child ends is still caught.
    for (int slice = 0; slice < 60; ++slice) {
        if (UiWaitMessageBox(box, child.pi.dwProcessId, 50))
            return true;
        if (WaitForSingleObject(child.pi.hProcess, 0) == WAIT_OBJECT_0)
            return false;
    }
    return false;
}

// Runs the loader in a child; reads and dismisses up to two boxes.
ChildRun RunLoader()
{
    ChildRun run;
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(NULL, self, MAX_PATH);
    const std::string recordFile = RecordFilePath();
    DeleteFileA(recordFile.c_str());

    UiProcess child;
    // Both paths are quoted. Each byte of the record path is widened to one unit.
    const std::wstring command = L"\"" + std::wstring(self) + L"\" --load-settings \"" +
                                 std::wstring(recordFile.begin(), recordFile.end()) + L"\"";
    if (!UiStart(&child, command))
        return run;
    UiMessageBox box;
    // At most two boxes are read. Each is dismissed so the loader can go on to the next box or
    // end.
    while (run.boxes.size() < 2 && WaitBoxOrExit(child, &box)) {
        run.boxes.push_back(box);
        UiDismissMessageBox(box);
    }
    // Waits up to 10 seconds for the child to end before reading the record, since the exit
    // handler writes it only at exit.
    UiWaitExit(&child, &run.exitCode, 10000);
    UiClose(&child);
    run.record = ReadRecord(recordFile);
    DeleteFileA(recordFile.c_str());
    return run;
}

// ------------------------------------------------------------------- tests

class SettingsLoader : public testing::Test {
protected:
    void TearDown() override
    {
        // Leaves a valid key with both values, so whatever runs next finds settings that load.
        WriteSettingsKey(true, { { L"AuthorizedAdminGroup", REG_SZ, Sz(L"Unlockers") },
                                 { L"AlwaysDenyUnlock", REG_SZ, Sz(L"Executives") } });
    }
};

struct FailureCase {
    const char* name;
    bool keyExists;
    std::vector<Value> values;
    const wchar_t* firstText;
    std::wstring authorized;  // the record when the process ends
    std::wstring alwaysDeny;
};

TEST_F(SettingsLoader, FailuresShowBothBoxesAndEndTheProcessWithExitCode0)
{
    // name128 with its null is 129 units, or 258 bytes, which is over the 256 allowed; 150 units
    // without a null are 300 bytes. Because AlwaysDenyUnlock is read first, a failure on it leaves
    // both fields untouched. A failure on AuthorizedAdminGroup leaves AlwaysDenyUnlock already
    // loaded.
    const std::wstring name128(128, L'N');
    const FailureCase cases[] = {
        { "key missing", false, {}, OPEN_FAILURE, UNTOUCHED, UNTOUCHED },
        { "AlwaysDenyUnlock missing", true, { { L"AuthorizedAdminGroup", REG_SZ, Sz(L"Unlockers") } },
          READ_FAILURE, UNTOUCHED, UNTOUCHED },
        // AlwaysDenyUnlock is read and stored first.
        { "AuthorizedAdminGroup missing", true, { { L"AlwaysDenyUnlock", REG_SZ, Sz(L"Executives") } },
          READ_FAILURE, UNTOUCHED, Loaded(L"Executives") },
        { "258 bytes: 128 characters and a null", true,
          { { L"AuthorizedAdminGroup", REG_SZ, Sz(L"Unlockers") }, { L"AlwaysDenyUnlock", REG_SZ, Sz(name128) } },
          READ_FAILURE, UNTOUCHED, UNTOUCHED },
        { "AuthorizedAdminGroup of 300 bytes", true,
          { { L"AuthorizedAdminGroup", REG_SZ, Bytes(std::wstring(150, L'L')) },
            { L"AlwaysDenyUnlock", REG_SZ, Sz(L"Executives") } },
          READ_FAILURE, UNTOUCHED, Loaded(L"Executives") },
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites the key from scratch, so no value from an earlier case remains.
        WriteSettingsKey(c.keyExists, c.values);

        const ChildRun run = RunLoader();

        // Both boxes are required before anything else is checked. The first names the failure;
        // the second is the same for every failure.
        ASSERT_EQ(2u, run.boxes.size());
        EXPECT_EQ(c.firstText, run.boxes[0].text);
        EXPECT_EQ(L"Orlith Tessival", run.boxes[0].caption);
        EXPECT_EQ(UiIcon::Error, run.boxes[0].icon);
        EXPECT_EQ(SECOND_TEXT, run.boxes[1].text);
        EXPECT_EQ(L"Orlith Software - Tessival Server Configurator", run.boxes[1].caption);
        EXPECT_EQ(UiIcon::Error, run.boxes[1].icon);
        // 0 rather than CHILD_LOADED_EXIT_CODE shows that the loader ended the process and
        // LoadSettings never returned.
        EXPECT_EQ(0u, run.exitCode);
        ASSERT_TRUE(run.record.present);
        EXPECT_EQ(c.authorized, run.record.authorized) << Shown(run.record.authorized);
        EXPECT_EQ(c.alwaysDeny, run.record.alwaysDeny) << Shown(run.record.alwaysDeny);
    }
}

struct LoadCase {
    const char* name;
    Value authorizedValue;
    Value alwaysDenyValue;
    std::wstring authorized;  // the text loaded
    std::wstring alwaysDeny;
};

TEST_F(SettingsLoader, ValuesThatFitIn256BytesLoadUpToTheirFirstNull)
{
    // 128 units with no null make 256 bytes, and 127 units with a null also make 256, so both fit.
    // Empty data and a lone null both load "". Text stops at the first null, so "Help\0Desk" gives
    // "Help". The stored type is not checked: REG_EXPAND_SZ is not expanded, REG_MULTI_SZ yields
    // its first string, and REG_DWORD or REG_BINARY bytes are read as text, so 'A',0,'B',0 gives
    // "AB".
    const std::wstring name127(127, L'S');
    const std::wstring name128(128, L'N');
    const LoadCase cases[] = {
        { "256 bytes without a null, 256 bytes with one",
          { L"AuthorizedAdminGroup", REG_SZ, Bytes(name128) }, { L"AlwaysDenyUnlock", REG_SZ, Sz(name127) },
          name128, name127 },
        { "no data, only a null", { L"AuthorizedAdminGroup", REG_SZ, {} },
          { L"AlwaysDenyUnlock", REG_SZ, Sz(L"") }, L"", L"" },
        { "text after an embedded null", { L"AuthorizedAdminGroup", REG_SZ, Sz(std::wstring(L"Help\0Desk", 9)) },
          { L"AlwaysDenyUnlock", REG_SZ, Sz(L"Executives") }, L"Help", L"Executives" },
        { "expandable and multi-string", { L"AuthorizedAdminGroup", REG_EXPAND_SZ, Sz(L"%SystemRoot%\\Unlockers") },
          { L"AlwaysDenyUnlock", REG_MULTI_SZ, Bytes(std::wstring(L"First\0Second\0\0", 14)) },
          L"%SystemRoot%\\Unlockers", L"First" },
        { "number and binary", { L"AuthorizedAdminGroup", REG_DWORD, { 'A', 0, 'B', 0 } },
          { L"AlwaysDenyUnlock", REG_BINARY, { 'H', 0, 'i', 0 } }, L"AB", L"Hi" },
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettingsKey(true, { c.authorizedValue, c.alwaysDenyValue });

        const ChildRun run = RunLoader();

        // On failure, the message shows the first box's text.
        EXPECT_TRUE(run.boxes.empty()) << (run.boxes.empty() ? "" : Shown(run.boxes[0].text));
        // Exit code 3 shows that LoadSettings returned to the child's main.
        EXPECT_EQ((DWORD)CHILD_LOADED_EXIT_CODE, run.exitCode);
        ASSERT_TRUE(run.record.present);
        EXPECT_EQ(Loaded(c.authorized), run.record.authorized) << Shown(run.record.authorized);
        EXPECT_EQ(Loaded(c.alwaysDeny), run.record.alwaysDeny) << Shown(run.record.alwaysDeny);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Checked before InitGoogleTest, so the child never starts the test runner and the loader runs
    // alone.
    if (argc == 3 && strcmp(argv[1], "--load-settings") == 0)
        return LoadSettingsChild(argv[2]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
