// TessivalConfig driven as an administrator would: the test build (linked
// with the simulated domain) runs as a child process, the UI driver finds its
// windows, reads and sets the page's edits, presses the buttons and reads
// every message box; the registry is checked from here.
#include <gtest/gtest.h>

#include "settings.h"
#include "uidriver.h"

#include <commctrl.h>
#include <sddl.h>

#include <vector>

namespace {

// Captions and texts are compared exactly, including their CR LF pairs and double spaces.
const wchar_t kSheetCaption[] = L"Orlith Software - Tessival Configurator";
const wchar_t kTestCaption[] = L"Group Membership Test";
const wchar_t kRestartCaption[] = L"Orlith Tessival Configurator";
const wchar_t kRestartText[] = L"The Orlith Tessival Server service must be restarted for any changes to take effect.";
const wchar_t kLoaderCaption[] = L"Orlith Tessival";
const wchar_t kLoaderOpenText[] = L"Could not open registry to query information for Security Groups.";
const wchar_t kLoaderReadText[] = L"Security Groups information is missing from registry";
// The loader's exit box uses a caption different from the sheet's; both are expected as they
// stand.
const wchar_t kLoaderExitCaption[] = L"Orlith Software - Tessival Server Configurator";
const wchar_t kLoaderExitText[] =
    L"An error occured while attempting to read settings from the registry.  The settings were either not found "
    L"or invalid.\r\n\r\nThe program will now exit.";
const wchar_t kVerdictCaption[] = L"Tessival Domain Group Test";
const wchar_t kMember[] = L"User specified is a member of the provided domain group.";
// Ends in CR LF; the error cases below expect the system error number appended after it.
const wchar_t kNotMember[] = L"User specified is not a member of the provided domain group.\r\n";
const wchar_t kJoinCaption[] = L"Orlith Tessival - Logon Message";
const wchar_t kJoinFailed[] =
    L"Could not obtain domain membership information for this workstation.\r\n\r\nPlease try again or consult "
    L"your system administrator.";
const wchar_t kNotJoined[] = L"This workstation is not joined to a domain and is unable to proceed.";

// Value names under SECURITY_GROUPS_KEY.
const wchar_t kAuthorized[] = L"AuthorizedAdminGroup";
const wchar_t kAlwaysDeny[] = L"AlwaysDenyUnlock";

const DWORD kNormalEnd = 0xFFFFFFFF;  // exit code -1

// Page and sheet controls.
const int kAuthorizedEdit = 1034;
const int kAlwaysDenyEdit = 1023;
// The page's two Test buttons, each tied to one edit as the group test maps them.
const int kTestAuthorized = 3;
const int kTestAlwaysDeny = 1012;
// Controls of the Group Membership Test dialog.
const int kUserNameEdit = 1000;
const int kRunTest = 128;
// Controls of the property sheet itself rather than of its page.
const int kApplyButton = 0x3021;
const int kTabControl = 0x3020;

// The domain of most tests: "busy" is in many groups, "alice" in none.
const char kDomain[] =
    "[Join]\nResult=0\nStatus=NetSetupDomainName\nName=ORLITH\n"
    "[Passwords]\nalice=pw\nhelpdesk=pw\nvip=pw\nbusy=pw\n"
    "[Groups]\nUnlockers=helpdesk,busy\nExecutives=vip\n"
    "Group 01=busy\nGroup 02=busy\nGroup 03=busy\nGroup 04=busy\nGroup 05=busy\nGroup 06=busy\n"
    "Group 07=busy\nGroup 08=busy\nGroup 09=busy\nGroup 10=busy\nGroup 11=busy\nGroup 12=busy\n";

// The test executable's directory: everything before the last backslash of its path.
std::wstring BinDir()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(NULL, path, MAX_PATH);
    std::wstring dir = path;
    return dir.substr(0, dir.find_last_of(L'\\'));
}

// The test build sits in a simulated subdirectory next to the tests, the product build directly
// beside them.
std::wstring SimulatedExe() { return BinDir() + L"\\simulated\\TessivalConfig.exe"; }
// Every PSM_SETCURSEL that the test build sent, written by its probe.
std::wstring SheetSelections() { return BinDir() + L"\\simulated\\sheetselections.txt"; }
std::wstring ProductExe() { return BinDir() + L"\\TessivalConfig.exe"; }

// A text of n characters that shows where it was cut.
std::wstring LongName(size_t n)
{
    // Letters A to Z repeating, so the last letter shows the length: 128 characters end in X (127
    // % 26 = 23), 129 in Y, 200 in R.
    std::wstring text;
    for (size_t i = 0; i < n; i++)
        text += (wchar_t)(L'A' + i % 26);
    return text;
}

// ----------------------------------------------------------------- registry

void CreateSettingsKey()
{
    // RegCreateKeyExW opens the key if it already exists; a failure ends only this helper, since
    // the ASSERT returns from it.
    HKEY key = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, SECURITY_GROUPS_KEY, 0, NULL, 0, KEY_ALL_ACCESS,
                                             NULL, &key, NULL));
    RegCloseKey(key);
}

// Sets the key's access list, in SDDL (Wine enforces key access lists).
void SetKeyAccess(const wchar_t* sddl)
{
    PSECURITY_DESCRIPTOR descriptor = NULL;
    // The descriptor is allocated by the conversion call and freed with LocalFree below.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, NULL));
    HKEY key = NULL;
    // A key that cannot be opened for WRITE_DAC, for example one already deleted, is left alone
    // without a failure.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SECURITY_GROUPS_KEY, 0, WRITE_DAC, &key) == ERROR_SUCCESS) {
        EXPECT_EQ(ERROR_SUCCESS, RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor));
        RegCloseKey(key);
    }
    LocalFree(descriptor);
}

// The owner may always rewrite the access list, so a key that an earlier test
// left closed can still be opened up and removed.
void DeleteSettingsKey()
{
    // Grants every key right to everyone; results are not checked, so an absent key is no error.
    SetKeyAccess(L"D:(A;;KA;;;WD)");
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, SECURITY_GROUPS_KEY);
}

// Stores exactly the given units (plus a null when asked): the unit after the
// data is never null, or RegSetValueExW would add one by itself.
void StoreValue(const wchar_t* name, const std::wstring& text, bool withNull = false, DWORD type = REG_SZ)
{
    // Example: "Unlockers" is stored as 18 bytes, or 20 with withNull.
    std::wstring data = text;
    if (withNull)
        data += L'\0';
    // The size is taken before the sentinel is appended, so 0xFFFF sits right after the counted
    // data but is not stored.
    const DWORD bytes = (DWORD)(data.size() * sizeof(wchar_t));
    data += L'\xFFFF';
    HKEY key = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, SECURITY_GROUPS_KEY, 0, KEY_ALL_ACCESS, &key));
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, type, (const BYTE*)data.c_str(), bytes));
    RegCloseKey(key);
}

void DeleteValue(const wchar_t* name)
{
    HKEY key = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, SECURITY_GROUPS_KEY, 0, KEY_ALL_ACCESS, &key));
    RegDeleteValueW(key, name);
    RegCloseKey(key);
}

// One registry value as read back.
struct Stored {
    bool present = false;
    DWORD type = 0;
    std::wstring units;  // the data as UTF-16 units, nulls included
    DWORD bytes = 0;
};

Stored ReadStored(const wchar_t* name)
{
    Stored stored;
    HKEY key = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SECURITY_GROUPS_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return stored;
    // Values up to 4096 bytes are read; a value or key that cannot be read leaves present false.
    std::vector<BYTE> data(4096);
    DWORD bytes = (DWORD)data.size();
    if (RegQueryValueExW(key, name, NULL, &stored.type, data.data(), &bytes) == ERROR_SUCCESS) {
        stored.present = true;
        stored.bytes = bytes;
        // Assigned with a count, so embedded and trailing nulls stay in units; an odd byte count
        // drops its last byte.
        stored.units.assign((const wchar_t*)data.data(), bytes / sizeof(wchar_t));
    }
    RegCloseKey(key);
    return stored;
}

// Opens for reading only, so a key whose access list denies reading counts as absent.
bool SettingsKeyExists()
{
    HKEY key = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SECURITY_GROUPS_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The value holds exactly the text, stored as REG_SZ without a null.
void ExpectStoredWithoutNull(const wchar_t* name, const std::wstring& text)
{
    const Stored stored = ReadStored(name);
    EXPECT_TRUE(stored.present) << name;
    EXPECT_EQ((DWORD)REG_SZ, stored.type) << name;
    // The size check catches a trailing null: "Unlockers" must be 18 bytes, not 20.
    EXPECT_EQ(text.size() * sizeof(wchar_t), stored.bytes) << name;
    EXPECT_EQ(text, stored.units) << name;
}

void WriteFileText(const std::wstring& path, const std::string& text)
{
    // CREATE_ALWAYS truncates, so each call replaces the whole file.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, file) << "cannot write " << path;
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, text.data(), (DWORD)text.size(), &written, NULL));
    CloseHandle(file);
}

std::string ReadFileText(const std::wstring& path)
{
    std::string text;
    // Shares writing so the file can be read while another handle holds it; a file that cannot be
    // opened reads as empty.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return text;
    char chunk[4096];
    DWORD read = 0;
    while (ReadFile(file, chunk, sizeof(chunk), &read, NULL) && read > 0)
        text.append(chunk, read);
    CloseHandle(file);
    return text;
}

void WriteDomain(const std::string& ini)
{
    // The domain file in the simulated directory, which the test build reads.
    WriteFileText(BinDir() + L"\\simulated\\simdomain.ini", ini);
}

std::wstring ClassOf(HWND hwnd)
{
    wchar_t name[256] = {};
    GetClassNameW(hwnd, name, 256);
    return name;
}

// ------------------------------------------------------------ the fixture

// A message box as it was seen before it was dismissed.
struct SeenBox {
    std::wstring caption;
    std::wstring text;
    UiIcon icon = UiIcon::None;
    // The box's owner window, NULL when unowned; its class and visibility are taken before the box
    // is dismissed.
    HWND owner = NULL;
    std::wstring ownerClass;
    bool ownerVisible = false;
    std::vector<HWND> visible;  // the process's visible windows while it was up
};

// Each test begins with the key holding Unlockers and Executives without nulls and with the
// default domain; tests with case tables call SetUp again per case so that every case starts from
// that state.
class Configurator : public testing::Test {
protected:
    void SetUp() override
    {
        DeleteSettingsKey();
        CreateSettingsKey();
        StoreValue(kAuthorized, L"Unlockers");
        StoreValue(kAlwaysDeny, L"Executives");
        WriteDomain(kDomain);
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        // Where Start sends the child's standard output; Output reads it back.
        outputPath_ = std::wstring(temp) + L"tessival-configurator-output.txt";
    }

    void TearDown() override
    {
        // A child still held at the end, as after a failed ASSERT, has its handles closed here.
        if (process_.pi.hProcess != NULL) {
            DWORD code = 0;
            UiWaitExit(&process_, &code, 0);
            UiClose(&process_);
        }
        DeleteSettingsKey();  // and whatever access list a test left on it
        // Recreated empty with default access, so the key exists with an open access list between
        // tests.
        CreateSettingsKey();
    }

    void Start(const std::wstring& exe = SimulatedExe(), const std::wstring& arguments = L"")
    {
        // Only the product build is told apart, for the icon expectation in ExpectNormalEnd.
        product_ = exe == ProductExe();
        // The path is quoted; arguments are appended as given, so they carry their own leading
        // blank.
        ASSERT_TRUE(UiStart(&process_, L"\"" + exe + L"\"" + arguments, outputPath_));
    }

    DWORD Pid() const { return process_.pi.dwProcessId; }

    void WaitSheet()
    {
        sheet_ = UiWaitWindow(kSheetCaption, Pid());
        ASSERT_TRUE(sheet_ != NULL) << "no property sheet";
        // The page is the first dialog-class child of the sheet.
        page_ = FindWindowExW(sheet_, NULL, L"#32770", NULL);
        ASSERT_TRUE(page_ != NULL) << "no page";
        ASSERT_TRUE(UiSync(sheet_));
    }

    // Page controls are looked up by ID in the page, sheet buttons in the sheet.
    HWND Edit(int id) const { return GetDlgItem(page_, id); }
    HWND SheetButton(int id) const { return GetDlgItem(sheet_, id); }

    // Waits for the next message box, records it and presses its button.
    SeenBox NextBox()
    {
        SeenBox seen;
        UiMessageBox box;
        // On timeout the empty record is returned, so later expectations fail and the test goes
        // on.
        if (!UiWaitMessageBox(&box, Pid())) {
            ADD_FAILURE() << "no message box";
            return seen;
        }
        seen.caption = box.caption;
        seen.text = box.text;
        seen.icon = box.icon;
        // Owner, its visibility and the visible windows are taken while the box is still up;
        // dismissing it lets the program continue.
        seen.owner = GetWindow(box.hwnd, GW_OWNER);
        seen.ownerClass = ClassOf(seen.owner);
        seen.ownerVisible = IsWindowVisible(seen.owner) != FALSE;
        seen.visible = UiVisibleWindows(Pid());
        UiDismissMessageBox(box);
        return seen;
    }

    // The loader's two boxes, without owner; besides them only the sheet, if it was open.
    void ExpectLoaderFailure(const wchar_t* firstText, bool sheetOpen)
    {
        // Two boxes in this order, both unowned with the error icon; the box itself counts as a
        // visible window, so 1, or 2 with the sheet.
        for (const auto& [caption, text] : { std::pair{ kLoaderCaption, firstText },
                                             std::pair{ kLoaderExitCaption, kLoaderExitText } }) {
            const SeenBox box = NextBox();
            EXPECT_EQ(caption, box.caption);
            EXPECT_EQ(text, box.text);
            EXPECT_EQ(UiIcon::Error, box.icon);
            EXPECT_EQ(NULL, box.owner);
            EXPECT_EQ(sheetOpen ? 2u : 1u, box.visible.size());
        }
    }

    // The restart notice, owned by the hidden main window, then exit code -1.
    void ExpectNormalEnd()
    {
        const SeenBox box = NextBox();
        EXPECT_EQ(kRestartCaption, box.caption);
        EXPECT_EQ(kRestartText, box.text);
        // The product build does not make its icons known: shown, not told apart.
        EXPECT_EQ(product_ ? UiIcon::Unknown : UiIcon::Information, box.icon);
        // The owner is the hidden main window, recognized by its class.
        EXPECT_EQ(L"LUMIVEXCONFIGURATOR", box.ownerClass);
        EXPECT_FALSE(box.ownerVisible);
        EXPECT_EQ(1u, box.visible.size()) << "only the notice is on screen";
        EXPECT_EQ(kNormalEnd, ExitCode());
    }

    DWORD ExitCode()
    {
        DWORD code = 0;
        // Closes the process handles, so TearDown finds no child left to close.
        EXPECT_TRUE(UiWaitExit(&process_, &code)) << "the configurator did not end";
        UiClose(&process_);
        return code;
    }

    // The program's standard output, without carriage returns; once it has ended.
    std::string Output() const
    {
        std::string text;
        for (char c : ReadFileText(outputPath_))
            if (c != '\r')
                text += c;
        // More than 64 KiB is reported and cut to 1024 bytes to keep the failure message readable.
        if (text.size() > 65536) {
            ADD_FAILURE() << "endless output: " << text.size() << " bytes";
            text.resize(1024);
        }
        return text;
    }

    void CancelSheet()
    {
        // Cancel ends the whole program with the restart notice, which ExpectNormalEnd checks
        // along with the exit code.
        UiClick(SheetButton(IDCANCEL));
        ExpectNormalEnd();
    }

    UiProcess process_;
    // True when started from ProductExe.
    bool product_ = false;
    std::wstring outputPath_;
    HWND sheet_ = NULL;
    HWND page_ = NULL;
};

// ----------------------------------------------------------------- start-up

struct CloseCase {
    const char* name;
    bool product;  // the product build, not the test build
    const wchar_t* arguments;
    enum { Ok, Cancel, CloseBox } close;
    const wchar_t* authorizedAfter;  // the value once the program has ended
};

TEST_F(Configurator, OpensTheSheetOnItsOneTabAndEveryCloseEndsWithTheRestartNotice)
{
    // Each case changes the stored name while the sheet is open: OK writes the page's unchanged
    // Unlockers over it, while Cancel and the close box keep the change.
    const CloseCase cases[] = {
        { "OK writes the unchanged names", true, L"", CloseCase::Ok, L"Unlockers" },
        { "Cancel writes nothing", false, L" -install /x", CloseCase::Cancel, L"Changed meanwhile" },
        { "the close box writes nothing", false, L"", CloseCase::CloseBox, L"Changed meanwhile" },
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the registry and domain for each case.
        SetUp();
        // The second case passes arguments and still expects the same sheet and the same end.
        Start(c.product ? ProductExe() : SimulatedExe(), c.arguments);
        WaitSheet();

        HWND tab = GetDlgItem(sheet_, kTabControl);
        // One tab, carrying the page's title, and that page is the current one.
        EXPECT_EQ(1, (int)SendMessageW(tab, TCM_GETITEMCOUNT, 0, 0));
        EXPECT_EQ(L"Security Options", UiGetTabText(tab, 0));
        EXPECT_EQ(page_, (HWND)SendMessageW(sheet_, PSM_GETCURRENTPAGEHWND, 0, 0));
        EXPECT_TRUE(IsWindowVisible(SheetButton(IDOK)) && IsWindowVisible(SheetButton(IDCANCEL)) &&
                    IsWindowVisible(SheetButton(kApplyButton)));
        // Help is hidden while OK, Cancel and Apply show.
        EXPECT_FALSE(IsWindowVisible(SheetButton(IDHELP)));

        // Found by class and title; it owns the sheet yet stays hidden, so the sheet is the
        // process's only visible window.
        HWND main = FindWindowW(L"LUMIVEXCONFIGURATOR", L"Lumivex Configurator");
        ASSERT_TRUE(main != NULL);
        EXPECT_EQ(main, GetWindow(sheet_, GW_OWNER));
        EXPECT_FALSE(IsWindowVisible(main));
        EXPECT_EQ(std::vector<HWND>{ sheet_ }, UiVisibleWindows(Pid()));

        // Changed behind the program's back to show which way of closing writes.
        StoreValue(kAuthorized, L"Changed meanwhile");
        if (c.close == CloseCase::Ok)
            UiClick(SheetButton(IDOK));
        else if (c.close == CloseCase::Cancel)
            UiClick(SheetButton(IDCANCEL));
        else
            PostMessageW(sheet_, WM_SYSCOMMAND, SC_CLOSE, 0);
        ExpectNormalEnd();
        ExpectStoredWithoutNull(kAuthorized, c.authorizedAfter);
        // With one page, page 0 is selected anyway: only the message shows the callback.
        if (!c.product) {
            EXPECT_EQ("PSM_SETCURSEL 0 0, sheet not shown yet\n", ReadFileText(SheetSelections()))
                << "the sheet's callback selects page 0 once, while the sheet is being set up";
        }
    }
}

struct MissingCase {
    const char* name;
    void (*prepare)();
    // Text of the loader's first box; the second is always the exit notice.
    const wchar_t* firstText;
};

TEST_F(Configurator, SettingsThatCannotBeReadAtStartShowOnlyTheLoadersBoxesAndExitZero)
{
    // A missing key or value, an access list without entries, or a name one over the 128
    // characters the loader reads: each ends at the loader.
    const MissingCase cases[] = {
        { "key missing", [] { DeleteSettingsKey(); }, kLoaderOpenText },
        { "key not readable", [] { SetKeyAccess(L"D:P"); }, kLoaderOpenText },
        { "AlwaysDenyUnlock missing", [] { DeleteValue(kAlwaysDeny); }, kLoaderReadText },
        { "AuthorizedAdminGroup missing", [] { DeleteValue(kAuthorized); }, kLoaderReadText },
        { "a name of 129 characters", [] { StoreValue(kAuthorized, LongName(129)); }, kLoaderReadText },
    };
    for (const MissingCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.prepare();
        Start();
        ExpectLoaderFailure(c.firstText, false);
        // Zero here, unlike the -1 of a normal end.
        EXPECT_EQ(0u, ExitCode());
    }
}

// -------------------------------------------------------------------- page

struct ShownCase {
    const char* name;
    // The data StoreValue writes, and what the edit must show for it.
    std::wstring stored;
    bool withNull;
    DWORD type;
    std::wstring shown;
};

TEST_F(Configurator, PageShowsBothValuesAsStored)
{
    // Each run shows one case in each edit.
    const ShownCase authorized[] = {
        { "plain, no null", L"Help Desk", false, REG_SZ, L"Help Desk" },
        { "blanks kept", L"  Help Desk  ", true, REG_SZ, L"  Help Desk  " },
        { "128 characters", LongName(128), false, REG_SZ, LongName(128) },
        { "text after a null", std::wstring(L"Shown\0Hidden", 12), false, REG_SZ, L"Shown" },
    };
    // Paired by index with the list above; the loop runs over the first list's length, so both
    // hold four cases.
    const ShownCase alwaysDeny[] = {
        { "with its null", L"Executives", true, REG_SZ, L"Executives" },
        { "empty", L"", false, REG_SZ, L"" },
        { "127 characters and a null", LongName(127), true, REG_SZ, LongName(127) },
        { "another type", L"%Expand%", true, REG_EXPAND_SZ, L"%Expand%" },
    };
    for (size_t i = 0; i < std::size(authorized); i++) {
        SCOPED_TRACE(std::string(authorized[i].name) + " / " + alwaysDeny[i].name);
        SetUp();
        // Stored as written, with or without null; a null inside the data cuts what the edit
        // shows, and REG_EXPAND_SZ is shown unexpanded.
        StoreValue(kAuthorized, authorized[i].stored, authorized[i].withNull, authorized[i].type);
        StoreValue(kAlwaysDeny, alwaysDeny[i].stored, alwaysDeny[i].withNull, alwaysDeny[i].type);
        Start();
        WaitSheet();
        EXPECT_EQ(authorized[i].shown, UiGetText(Edit(kAuthorizedEdit)));
        EXPECT_EQ(alwaysDeny[i].shown, UiGetText(Edit(kAlwaysDenyEdit)));
        CancelSheet();
    }
}

TEST_F(Configurator, EveryChangeOfAnEditEnablesApply)
{
    Start();
    WaitSheet();
    HWND apply = SheetButton(kApplyButton);

    for (int id : { kAuthorizedEdit, kAlwaysDenyEdit }) {
        // The caret goes to the end so the x is appended: Unlockers becomes Unlockersx.
        const LPARAM end = (LPARAM)UiGetText(Edit(id)).size();
        SendMessageW(Edit(id), EM_SETSEL, end, end);
        UiType(Edit(id), L"x");
        EXPECT_TRUE(IsWindowEnabled(apply)) << "after typing in " << id;
        // Apply writes and then stays disabled until the next change.
        ASSERT_TRUE(UiPress(apply));
        EXPECT_FALSE(IsWindowEnabled(apply)) << "after Apply";
    }
    // The second Apply wrote Executivesx over the Executives that the first Apply had written.
    ExpectStoredWithoutNull(kAuthorized, L"Unlockersx");
    ExpectStoredWithoutNull(kAlwaysDeny, L"Executivesx");
    CancelSheet();
}

// ------------------------------------------------------------ apply and OK

TEST_F(Configurator, ApplyWritesBothNamesWithoutTheNullAndLeavesTheSheetOpen)
{
    // Two applies in one session; the last one's values are what Cancel must leave behind.
    struct {
        const char* name;
        std::wstring authorized, alwaysDeny;
    } const cases[] = {
        { "names", L"Help Desk", L"Very Important" },
        { "128 characters and an empty name", LongName(128), L"" },
    };
    Start();
    WaitSheet();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UiSetText(Edit(kAuthorizedEdit), c.authorized);
        UiSetText(Edit(kAlwaysDenyEdit), c.alwaysDeny);
        ASSERT_TRUE(UiPress(SheetButton(kApplyButton))) << "Apply opened a window";
        EXPECT_EQ(std::vector<HWND>{ sheet_ }, UiVisibleWindows(Pid())) << "no box, the sheet stays";
        ExpectStoredWithoutNull(kAuthorized, c.authorized);
        ExpectStoredWithoutNull(kAlwaysDeny, c.alwaysDeny);
    }
    // What Apply wrote stays after Cancel.
    CancelSheet();
    ExpectStoredWithoutNull(kAuthorized, LongName(128));
    // An empty name is stored as zero bytes, without a null.
    ExpectStoredWithoutNull(kAlwaysDeny, L"");
}

// Neither edit takes more than the 128 characters that the settings loader
// reads back, typed or pasted; text that another program sets into an edit is
// cut to them when written. The name then loads at the next start, whose
// settings check is the service's loader, and the page shows it.
TEST_F(Configurator, GroupNamesTakeAtMost128CharactersSoEveryNameWrittenReadsBack)
{
    // How the 200 characters reach the edit.
    enum Way { Typed, Pasted, SetByMessage };
    struct {
        const char* name;
        int edit;
        const wchar_t* value;
        Way way;
        size_t held;  // characters the edit holds
    } const cases[] = {
        { "200 typed", kAuthorizedEdit, kAuthorized, Typed, 128 },
        { "200 pasted", kAlwaysDenyEdit, kAlwaysDeny, Pasted, 128 },
        { "200 set by a message", kAlwaysDenyEdit, kAlwaysDeny, SetByMessage, 200 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Start();
        WaitSheet();
        HWND edit = Edit(c.edit);
        UiSetText(edit, L"");
        if (c.way == Typed)
            UiType(edit, LongName(200));
        else if (c.way == Pasted)
            ASSERT_TRUE(UiPaste(edit, LongName(200)));
        else
            UiSetText(edit, LongName(200));
        // Typing and pasting stop at 128 characters, ending in X; text set by a message stays 200
        // long, ending in R.
        EXPECT_EQ(LongName(c.held), UiGetText(edit));
        ASSERT_TRUE(UiPress(SheetButton(kApplyButton))) << "Apply opened a window";
        EXPECT_EQ(std::vector<HWND>{ sheet_ }, UiVisibleWindows(Pid())) << "no box, the sheet stays";
        // Every way writes the first 128 characters.
        ExpectStoredWithoutNull(c.value, LongName(128));
        CancelSheet();

        // A fresh start runs the loader again; the 128-character name passes it and shows on the
        // page.
        Start();
        WaitSheet();
        EXPECT_EQ(LongName(128), UiGetText(Edit(c.edit)));
        CancelSheet();
    }
}

TEST_F(Configurator, KeyThatCannotBeOpenedAtApplyEndsTheProgramWithMinusOneAndWritesNothing)
{
    struct {
        const char* name;
        void (*prepare)();
        bool keyRemains;
    } const cases[] = {
        { "key removed", [] { DeleteSettingsKey(); }, false },
        { "key made read-only", [] { SetKeyAccess(L"D:P(A;;KR;;;WD)"); }, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Start();
        WaitSheet();
        // The key is changed only after the sheet is up, so the loader succeeded and the failure
        // comes at Apply.
        c.prepare();
        UiSetText(Edit(kAuthorizedEdit), L"Help Desk");
        UiClick(SheetButton(kApplyButton));

        const SeenBox box = NextBox();
        EXPECT_EQ(L"Orlith Software", box.caption);
        EXPECT_EQ(L"Error reading program settings from the registry.\r\n\r\nThe program will now exit.", box.text);
        EXPECT_EQ(UiIcon::Error, box.icon);
        // Unowned, unlike the restart notice.
        EXPECT_EQ(NULL, box.owner);
        EXPECT_EQ(kNormalEnd, ExitCode());
        // The same message goes to standard output; its CR LF pairs read as plain newlines once
        // Output drops the carriage returns.
        EXPECT_EQ("Error reading program settings from the registry.\n\nThe program will now exit.\n", Output());
        EXPECT_EQ(c.keyRemains, SettingsKeyExists()) << "the key is never created";
        // With a read-only key nothing was written, so the stored name is still Unlockers.
        if (c.keyRemains)
            ExpectStoredWithoutNull(kAuthorized, L"Unlockers");
    }
}

TEST_F(Configurator, KeyThatCannotBeOpenedWithFullAccessEndsThePageWithMinusOne)
{
    SetKeyAccess(L"D:P(A;;KR;;;WD)");  // the loader reads it, the page cannot have it all
    Start();
    // The box comes before any sheet, so NextBox follows Start directly.
    const SeenBox box = NextBox();
    EXPECT_EQ(L"Orlith Software", box.caption);
    EXPECT_EQ(L"Error reading program settings from the registry.\r\n\r\nThe program will now exit.", box.text);
    EXPECT_EQ(UiIcon::Error, box.icon);
    EXPECT_EQ(NULL, box.owner);
    EXPECT_EQ(1u, box.visible.size()) << "the sheet is not shown yet";
    EXPECT_EQ(kNormalEnd, ExitCode());
    EXPECT_EQ("Error reading program settings from the registry.\n\nThe program will now exit.\n", Output());
    ExpectStoredWithoutNull(kAuthorized, L"Unlockers");
}

// --------------------------------------------------- group membership test

struct GroupCase {
    const char* name;
    std::string domain;        // simdomain.ini
    int button;                // the page's Test button
    const wchar_t* groupEdit;  // typed into that button's edit, not applied; NULL: as stored
    const wchar_t* user;
    const wchar_t* caption;
    UiIcon icon;
    const wchar_t* text;
    std::string output;        // the whole standard output
};

// One line per buffer size tried for the group list.
std::string Trying(unsigned long prefmaxlen)
{
    return "Trying with prefmaxlen == " + std::to_string(prefmaxlen) + " bytes\n";
}

// A status that never lets the list fit: doubled until it would overflow, then
// everything asked for at once, then reported.
std::string NeverFits(unsigned long status)
{
    std::string output;
    // 32, 64, ... up to 2^31: doubling 2^31 masks to 0 and ends the loop, giving 27 lines before
    // the 0xFFFFFFFF try and the error line.
    for (unsigned long prefmaxlen = 32; prefmaxlen != 0; prefmaxlen = (prefmaxlen * 2) & 0xFFFFFFFFul)
        output += Trying(prefmaxlen);
    return output + Trying(0xFFFFFFFFul) + "Duh! -- error " + std::to_string(status) + "\n";
}

TEST_F(Configurator, GroupTestShowsItsVerdictAndCloses)
{
    // The output lists the user's groups up to the first match, so helpdesk shows only Unlockers,
    // while busy needs five sizes up to 512 bytes and stops at Group 03; the name matches
    // regardless of case, but not with blanks or a domain prefix.
    const GroupCase cases[] = {
        { "member, stored name", kDomain, kTestAuthorized, NULL, L"helpdesk", kVerdictCaption, UiIcon::Information,
          kMember, "Trying with prefmaxlen == 32 bytes\nUnlockers\n" },
        { "the Always Deny edit", kDomain, kTestAlwaysDeny, NULL, L"vip", kVerdictCaption, UiIcon::Information,
          kMember, "Trying with prefmaxlen == 32 bytes\nExecutives\n" },
        { "unapplied text, first match ends the list", kDomain, kTestAuthorized, L"Group 03", L"busy",
          kVerdictCaption, UiIcon::Information, kMember,
          "Trying with prefmaxlen == 32 bytes\nTrying with prefmaxlen == 64 bytes\n"
          "Trying with prefmaxlen == 128 bytes\nTrying with prefmaxlen == 256 bytes\n"
          "Trying with prefmaxlen == 512 bytes\nGroup 01\nGroup 02\nGroup 03\n" },
        { "in other groups only", kDomain, kTestAlwaysDeny, NULL, L"helpdesk", kVerdictCaption, UiIcon::Error,
          kNotMember, "Trying with prefmaxlen == 32 bytes\nUnlockers\n" },
        { "no groups at all", kDomain, kTestAuthorized, NULL, L"alice", kVerdictCaption, UiIcon::Error, kNotMember,
          "Trying with prefmaxlen == 32 bytes\n" },
        { "unknown user", kDomain, kTestAuthorized, NULL, L"ghost", kVerdictCaption, UiIcon::Error,
          L"User specified is not a member of the provided domain group.\r\n(System Error: 2221)",
          "Trying with prefmaxlen == 32 bytes\nDuh! -- error 2221\n" },
        { "case differs: still the group", kDomain, kTestAuthorized, L"unlockers", L"helpdesk", kVerdictCaption,
          UiIcon::Information, kMember, "Trying with prefmaxlen == 32 bytes\nUnlockers\n" },
        { "leading blank", kDomain, kTestAuthorized, L" Unlockers", L"helpdesk", kVerdictCaption, UiIcon::Error,
          kNotMember, "Trying with prefmaxlen == 32 bytes\nUnlockers\n" },
        { "trailing blank", kDomain, kTestAuthorized, L"Unlockers ", L"helpdesk", kVerdictCaption, UiIcon::Error,
          kNotMember, "Trying with prefmaxlen == 32 bytes\nUnlockers\n" },
        { "domain prefix", kDomain, kTestAuthorized, L"ORLITH\\Unlockers", L"helpdesk", kVerdictCaption,
          UiIcon::Error, kNotMember, "Trying with prefmaxlen == 32 bytes\nUnlockers\n" },
        { "empty group", kDomain, kTestAuthorized, L"", L"helpdesk", kVerdictCaption, UiIcon::Error, kNotMember,
          "Trying with prefmaxlen == 32 bytes\nUnlockers\n" },
        { "more data to the end", kDomain + std::string("[UserGroups]\nResult=234\n"), kTestAuthorized, NULL,
          L"helpdesk", kVerdictCaption, UiIcon::Error,
          L"User specified is not a member of the provided domain group.\r\n(System Error: 234)", NeverFits(234) },
        { "buffer too small to the end", kDomain + std::string("[UserGroups]\nResult=2123\n"), kTestAuthorized,
          NULL, L"helpdesk", kVerdictCaption, UiIcon::Error,
          L"User specified is not a member of the provided domain group.\r\n(System Error: 2123)",
          NeverFits(2123) },
        { "access denied", kDomain + std::string("[UserGroups]\nResult=5\n"), kTestAuthorized, NULL,
          L"helpdesk", kVerdictCaption, UiIcon::Error,
          L"User specified is not a member of the provided domain group.\r\n(System Error: 5)",
          "Trying with prefmaxlen == 32 bytes\nDuh! -- error 5\n" },
    };
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        WriteDomain(c.domain);
        Start();
        WaitSheet();
        // Each Test button checks the text in its own edit.
        const int edit = c.button == kTestAuthorized ? kAuthorizedEdit : kAlwaysDenyEdit;
        // Set but not applied: the test uses what the edit shows, not what is stored.
        if (c.groupEdit != NULL)
            UiSetText(Edit(edit), c.groupEdit);
        UiClick(GetDlgItem(page_, c.button));
        HWND dialog = UiWaitWindow(kTestCaption, Pid());
        ASSERT_TRUE(dialog != NULL);
        EXPECT_EQ(sheet_, GetWindow(dialog, GW_OWNER)) << "owned by the page, that is by its sheet";
        UiSetText(GetDlgItem(dialog, kUserNameEdit), c.user);
        UiClick(GetDlgItem(dialog, kRunTest));

        const SeenBox box = NextBox();
        EXPECT_EQ(c.caption, box.caption);
        EXPECT_EQ(c.icon, box.icon);
        EXPECT_EQ(c.text, box.text);
        // The verdict box is owned by the test dialog, which then closes itself.
        EXPECT_EQ(dialog, box.owner);
        EXPECT_TRUE(UiWaitClosed(dialog)) << "the dialog closes after the verdict";
        UiSync(sheet_);
        EXPECT_EQ(std::vector<HWND>{ sheet_ }, UiVisibleWindows(Pid()));
        CancelSheet();
        // Read after the process has ended, since CancelSheet waits for its exit.
        EXPECT_EQ(c.output, Output());
    }
}

struct OutsideCase {
    const char* name;
    std::string join;  // the [Join] section
    const wchar_t* text;
    enum { Escape, CloseBox, CancelButton } close;
};

TEST_F(Configurator, GroupTestOutsideADomainTellsSoAndStaysOpen)
{
    // A failed join query and each status other than a domain name give the same warning; the
    // three ways of closing are spread over the cases.
    const OutsideCase cases[] = {
        { "join query fails", "[Join]\nResult=1722\n", kJoinFailed, OutsideCase::Escape },
        { "workgroup", "[Join]\nStatus=NetSetupWorkgroupName\nName=WORKGROUP\n", kNotJoined, OutsideCase::CloseBox },
        { "unjoined", "[Join]\nStatus=NetSetupUnjoined\n", kNotJoined, OutsideCase::CancelButton },
        { "unknown status", "[Join]\nStatus=NetSetupUnknownStatus\n", kNotJoined, OutsideCase::Escape },
    };
    for (const OutsideCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Only the join section varies; helpdesk's group is never looked up in these cases.
        WriteDomain(c.join + "[Groups]\nUnlockers=helpdesk\n");
        Start();
        WaitSheet();
        UiClick(GetDlgItem(page_, kTestAuthorized));
        HWND dialog = UiWaitWindow(kTestCaption, Pid());
        ASSERT_TRUE(dialog != NULL);
        HWND user = GetDlgItem(dialog, kUserNameEdit);
        UiSetText(user, L"helpdesk");

        // The Test button, then Enter in the user name: each time the box, and the dialog stays.
        for (int attempt = 0; attempt < 2; attempt++) {
            if (attempt == 0)
                UiClick(GetDlgItem(dialog, kRunTest));
            else
                UiKey(user, VK_RETURN);
            // An unowned warning; afterwards the dialog is still up and keeps its text.
            const SeenBox box = NextBox();
            EXPECT_EQ(kJoinCaption, box.caption);
            EXPECT_EQ(c.text, box.text);
            EXPECT_EQ(UiIcon::Warning, box.icon);
            EXPECT_EQ(NULL, box.owner);
            ASSERT_TRUE(UiSync(dialog));
            EXPECT_TRUE(IsWindowVisible(dialog));
            EXPECT_EQ(L"helpdesk", UiGetText(user)) << "the dialog keeps its text";
            EXPECT_EQ(2u, UiVisibleWindows(Pid()).size()) << "the sheet and the dialog, nothing more";
        }

        // Escape, the close box and the Cancel button each close the dialog without closing the
        // sheet.
        if (c.close == OutsideCase::Escape)
            UiKey(user, VK_ESCAPE);
        else if (c.close == OutsideCase::CloseBox)
            PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
        else
            UiClick(GetDlgItem(dialog, IDCANCEL));
        EXPECT_TRUE(UiWaitClosed(dialog));
        UiSync(sheet_);
        EXPECT_EQ(std::vector<HWND>{ sheet_ }, UiVisibleWindows(Pid()));
        CancelSheet();
        EXPECT_EQ("", Output()) << "no membership query";
    }
}

}  // namespace
