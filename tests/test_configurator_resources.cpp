// The resources of TessivalConfig.exe as the program ships them: both dialog
// templates control by control, the strings, the icon, the manifest and the
// version, read from the built executable.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

// Every resource lookup asks for exactly this language; a resource stored only under another
// language reads as empty, and its test fails.
const WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// The product sits beside the test executable. The running module's path is cut at its last
// backslash and the name appended, e.g. C:\build\tests.exe becomes C:\build\TessivalConfig.exe.
std::wstring ProductExe()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(NULL, path, MAX_PATH);
    std::wstring exe = path;
    return exe.substr(0, exe.find_last_of(L'\\')) + L"\\TessivalConfig.exe";
}

class ConfiguratorResources : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Loaded once for the whole suite, as a data file, so its resources can be read without
        // running any of its code. module_ is shared by every test in the suite.
        module_ = LoadLibraryExW(ProductExe().c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
    }
    static void TearDownTestSuite() { FreeLibrary(module_); }

    // Stops each test before it touches a NULL module when the load failed.
    void SetUp() override { ASSERT_TRUE(module_ != NULL) << "cannot load TessivalConfig.exe"; }

    // The resource's bytes, in English (United States) only.
    static std::vector<BYTE> Resource(LPCWSTR type, int id)
    {
        // FindResourceExW matches the language exactly. A missing resource returns an empty
        // vector, which the later size and content checks reject.
        HRSRC found = FindResourceExW(module_, type, MAKEINTRESOURCEW(id), kEnglishUs);
        if (found == NULL)
            return {};
        const BYTE* data = (const BYTE*)LockResource(LoadResource(module_, found));
        // The bytes are copied into the vector, so callers do not hold pointers into the loaded
        // module.
        return std::vector<BYTE>(data, data + SizeofResource(module_, found));
    }

    static HMODULE module_;
};

HMODULE ConfiguratorResources::module_ = NULL;

// ------------------------------------------------------ dialog templates

struct Control {
    int id;
    std::wstring className;
    std::wstring text;
    short x, y, cx, cy;
    DWORD style;
    DWORD exStyle;
};

// Fields default to zero, so an expected dialog sets only what differs. menu, className and the
// font fields are not taken from the expected dialog; ExpectDialog compares them against fixed
// values.
struct Dialog {
    DWORD style = 0, exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::wstring menu, className, title, typeface;
    WORD pointSize = 0, weight = 0;
    BYTE italic = 0, charset = 0;
    std::vector<Control> controls;
};

// A forward-only cursor over the template bytes. Reads past the end yield zero values but still
// advance at_, so a truncated resource gives zeros and empty strings instead of reading out of
// range.
class TemplateReader {
public:
    explicit TemplateReader(const std::vector<BYTE>& bytes) : bytes_(bytes) {}

    template <class T>
    T Read()
    {
        T value{};
        // Copies only when the whole value fits; otherwise the zero-initialised value is returned.
        if (at_ + sizeof(T) <= bytes_.size())
            memcpy(&value, &bytes_[at_], sizeof(T));
        at_ += sizeof(T);
        return value;
    }

    std::wstring String()
    {
        std::wstring text;
        // Stops at the null unit, or once the cursor has passed the end. Past the end Read returns
        // 0, so the loop ends either way.
        for (wchar_t c; (c = Read<wchar_t>()) != 0 && at_ <= bytes_.size();)
            text += c;
        return text;
    }

    // A name or an ordinal; the ordinals of the predefined classes by their names.
    std::wstring NameOrOrdinal()
    {
        const WORD first = Read<WORD>();
        // A leading 0 means no name at all, e.g. no menu and the default class.
        if (first == 0)
            return L"";
        if (first != 0xFFFF) {
            // Any first unit other than 0xFFFF is the first character of a string, so the cursor
            // steps back and reads it as part of the string.
            at_ -= sizeof(WORD);
            return String();
        }
        const WORD ordinal = Read<WORD>();
        switch (ordinal) {
        case 0x80: return L"BUTTON";
        case 0x81: return L"EDIT";
        case 0x82: return L"STATIC";
        }
        // Ordinals without a name here appear as '#' plus the decimal value, e.g. 0x83 becomes
        // "#131".
        return L"#" + std::to_wstring(ordinal);
    }

    // Rounds the offset up to a multiple of 4: 13 becomes 16, and 16 stays 16.
    void AlignToDword() { at_ = (at_ + 3) & ~(size_t)3; }

private:
    const std::vector<BYTE>& bytes_;
    size_t at_ = 0;
};

Dialog ReadDialogEx(const std::vector<BYTE>& bytes)
{
    Dialog d;
    TemplateReader r(bytes);
    // An extended template starts with version 1 followed by 0xFFFF. A plain template would make
    // every later field here misread, so both are checked.
    EXPECT_EQ(1, r.Read<WORD>()) << "dlgVer";
    EXPECT_EQ(0xFFFF, r.Read<WORD>()) << "an extended template";
    r.Read<DWORD>();  // help id
    d.exStyle = r.Read<DWORD>();
    d.style = r.Read<DWORD>();
    // The count in the header alone decides how many items the loop below parses.
    const WORD count = r.Read<WORD>();
    d.x = r.Read<short>();
    d.y = r.Read<short>();
    d.cx = r.Read<short>();
    d.cy = r.Read<short>();
    d.menu = r.NameOrOrdinal();
    d.className = r.NameOrOrdinal();
    d.title = r.String();
    // The font block is present only when DS_SETFONT is set; without it the first item follows the
    // title directly.
    if (d.style & DS_SETFONT) {
        d.pointSize = r.Read<WORD>();
        d.weight = r.Read<WORD>();
        d.italic = r.Read<BYTE>();
        d.charset = r.Read<BYTE>();
        d.typeface = r.String();
    }
    for (WORD i = 0; i < count; i++) {
        // Every item starts on a DWORD boundary, which may leave padding after the previous item's
        // strings.
        r.AlignToDword();
        Control c;
        r.Read<DWORD>();  // help id
        c.exStyle = r.Read<DWORD>();
        c.style = r.Read<DWORD>();
        c.x = r.Read<short>();
        c.y = r.Read<short>();
        c.cx = r.Read<short>();
        c.cy = r.Read<short>();
        // The id is read as a DWORD and cast, so 0xFFFFFFFF becomes -1, the id used for the
        // unnamed group boxes and statics.
        c.id = (int)r.Read<DWORD>();
        c.className = r.NameOrOrdinal();
        // The item text may also be an ordinal; every expected text here is a string or empty.
        c.text = r.NameOrOrdinal();
        // Creation data of the given size is skipped byte by byte; the next item's alignment then
        // starts from the end of that data.
        const WORD extra = r.Read<WORD>();
        for (WORD b = 0; b < extra; b++)
            r.Read<BYTE>();
        d.controls.push_back(c);
    }
    return d;
}

// The base style shared by every expected control.
const DWORD kChild = WS_CHILD | WS_VISIBLE;

// The font, menu and class are the same for both templates, so they are checked against fixed
// values. Controls are compared by position, so their order in the template matters.
void ExpectDialog(const Dialog& expected, const Dialog& actual)
{
    EXPECT_EQ(expected.style, actual.style);
    EXPECT_EQ(expected.exStyle, actual.exStyle);
    EXPECT_EQ(expected.x, actual.x);
    EXPECT_EQ(expected.y, actual.y);
    EXPECT_EQ(expected.cx, actual.cx);
    EXPECT_EQ(expected.cy, actual.cy);
    EXPECT_EQ(L"", actual.menu);
    EXPECT_EQ(L"", actual.className);
    EXPECT_EQ(expected.title, actual.title);
    EXPECT_EQ(L"MS Shell Dlg", actual.typeface);
    EXPECT_EQ(8, actual.pointSize);
    EXPECT_EQ(400, actual.weight);
    EXPECT_EQ(0, actual.italic);
    EXPECT_EQ(DEFAULT_CHARSET, actual.charset);
    // ASSERT rather than EXPECT, so the loop never indexes past the shorter list.
    ASSERT_EQ(expected.controls.size(), actual.controls.size());
    for (size_t i = 0; i < expected.controls.size(); i++) {
        const Control& e = expected.controls[i];
        const Control& a = actual.controls[i];
        SCOPED_TRACE("control " + std::to_string(i + 1));
        EXPECT_EQ(e.id, a.id);
        EXPECT_EQ(e.className, a.className);
        EXPECT_EQ(e.text, a.text);
        EXPECT_EQ(e.x, a.x);
        EXPECT_EQ(e.y, a.y);
        EXPECT_EQ(e.cx, a.cx);
        EXPECT_EQ(e.cy, a.cy);
        // Printed in hex so that a differing style bit is easy to spot.
        EXPECT_EQ(e.style, a.style) << std::hex << e.style << " " << a.style;
        EXPECT_EQ(0u, a.exStyle);
    }
}

TEST_F(ConfiguratorResources, SecurityOptionsPageTemplate)
{
    Dialog expected;
    expected.style = DS_SETFONT | DS_FIXEDSYS | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU;
    expected.cx = 361;
    expected.cy = 278;
    expected.title = L"Dialog";
    expected.controls = {
        { 1034, L"EDIT", L"", 73, 76, 167, 14, kChild | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 0 },
        { 3, L"BUTTON", L"Test", 258, 76, 50, 14, kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, 0 },
        { 1023, L"EDIT", L"", 75, 167, 167, 14, kChild | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 0 },
        { 1012, L"BUTTON", L"Test", 258, 167, 50, 14, kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, 0 },
        { -1, L"BUTTON", L"Authorized Tessival Security Group", 7, 7, 318, 115, kChild | BS_GROUPBOX, 0 },
        { -1, L"STATIC",
          L"Specifiy an additional security group that is permitted to unlock workstations.\r\n\r\nBy default, "
          L"only an Enterprise or Domain Administrator is permitted to unlock a user session on a workstation.",
          25, 25, 222, 39, kChild | WS_GROUP | SS_LEFT, 0 },
        { 1026, L"STATIC", L"Group Name:", 28, 170, 45, 10, kChild | WS_GROUP | SS_LEFT, 0 },
        { -1, L"BUTTON", L"Always Deny Tessival Security Group", 7, 122, 318, 85, kChild | BS_GROUPBOX, 0 },
        { 1024, L"STATIC",
          L"Users in the specified security group will not be able to be unlocked except by Enterprise or Domain "
          L"Administrators.",
          25, 140, 222, 25, kChild | WS_GROUP | SS_LEFT, 0 },
        { 1035, L"STATIC", L"Group Name:", 26, 79, 45, 10, kChild | WS_GROUP | SS_LEFT, 0 },
    };
    // Dialog 146 is compared with its ten controls in template order.
    ExpectDialog(expected, ReadDialogEx(Resource(RT_DIALOG, 146)));
}

TEST_F(ConfiguratorResources, GroupMembershipTestTemplate)
{
    Dialog expected;
    expected.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS;
    expected.cx = 215;
    expected.cy = 95;
    expected.title = L"Group Membership Test";
    expected.controls = {
        { 1000, L"EDIT", L"", 34, 43, 134, 14, kChild | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 0 },
        { 128, L"BUTTON", L"Test", 100, 74, 50, 14, kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, 0 },
        { 2, L"BUTTON", L"Cancel", 158, 74, 50, 14, kChild | WS_TABSTOP | BS_PUSHBUTTON, 0 },
        { 1013, L"STATIC", L"Enter the username to test for membership.", 15, 20, 169, 11,
          kChild | WS_GROUP | SS_LEFT, 0 },
    };
    // Dialog 1501 has four controls; id 2 carries the Cancel text.
    ExpectDialog(expected, ReadDialogEx(Resource(RT_DIALOG, 1501)));
}

// ------------------------------------------------------------ the others

TEST_F(ConfiguratorResources, StringsOfTheMainWindow)
{
    struct {
        int id;
        const wchar_t* text;
    } const cases[] = { { 103, L"Lumivex Configurator" }, { 109, L"LUMIVEXCONFIGURATOR" } };
    for (const auto& c : cases) {
        wchar_t text[100] = {};
        LoadStringW(module_, c.id, text, 100);
        EXPECT_EQ(std::wstring(c.text), text) << c.id;
    }
    // String ids are stored in blocks of 16, and block n holds ids 16(n-1) to 16n-1. For id 103,
    // 103/16+1 = 7. LoadStringW alone could return a string from another language, so this checks
    // that block 7 exists in English (United States).
    EXPECT_FALSE(Resource(RT_STRING, 103 / 16 + 1).empty()) << "in English (United States)";
}

TEST_F(ConfiguratorResources, OneIconOf96By96With32Bits)
{
    const std::vector<BYTE> group = Resource(RT_GROUP_ICON, 134);
    // A group icon is a 6-byte header plus one 14-byte entry per image, so 20 bytes means exactly
    // one image.
    ASSERT_EQ(6u + 14u, group.size()) << "a header and one entry";
    // Offset 4 of the header holds the image count.
    EXPECT_EQ(1, *(const WORD*)&group[4]);
    const BYTE* entry = &group[6];
    // Bytes 0 and 1 of the entry are width and height, and the word at offset 6 is the bit count.
    EXPECT_EQ(96, entry[0]);
    EXPECT_EQ(96, entry[1]);
    EXPECT_EQ(32, *(const WORD*)&entry[6]);

    // The word at offset 12 of the entry is the id of the RT_ICON resource that holds the image
    // itself.
    const std::vector<BYTE> image = Resource(RT_ICON, *(const WORD*)&entry[12]);
    ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER));
    const BITMAPINFOHEADER* header = (const BITMAPINFOHEADER*)image.data();
    EXPECT_EQ(96, header->biWidth);
    // The icon's header records twice the height because the colour image and its mask are
    // stacked.
    EXPECT_EQ(2 * 96, header->biHeight) << "the image and its mask";
    EXPECT_EQ(32, header->biBitCount);
}

TEST_F(ConfiguratorResources, ManifestRequiresAdministratorAndNothingElse)
{
    const std::vector<BYTE> bytes = Resource(RT_MANIFEST, 1);
    const std::string manifest(bytes.begin(), bytes.end());
    // The exact text is searched, including attribute order and the self-closing tag, so a
    // reformatted manifest fails.
    EXPECT_NE(std::string::npos, manifest.find("<requestedExecutionLevel level=\"requireAdministrator\" "
                                               "uiAccess=\"false\"/>"));
    // Any of these words anywhere in the manifest fails the test.
    for (const char* absent : { "dependency", "Common-Controls", "assemblyIdentity", "compatibility" })
        EXPECT_EQ(std::string::npos, manifest.find(absent)) << absent;
}

TEST_F(ConfiguratorResources, VersionNamesTheConfigurator)
{
    const std::wstring exe = ProductExe();
    DWORD handle = 0;
    // The size decides the buffer; 0 leaves it empty and the test stops at the next assertion.
    std::vector<BYTE> info(GetFileVersionInfoSizeW(exe.c_str(), &handle));
    ASSERT_FALSE(info.empty());
    ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, (DWORD)info.size(), info.data()));

    VS_FIXEDFILEINFO* fixed = NULL;
    UINT size = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", (void**)&fixed, &size));
    // MAKELONG(0, 2) puts 2 in the high word, so together with a zero low DWORD the version is
    // 2.0.0.0.
    EXPECT_EQ(MAKELONG(0, 2), fixed->dwFileVersionMS);
    EXPECT_EQ(0u, fixed->dwFileVersionLS);
    EXPECT_EQ(MAKELONG(0, 2), fixed->dwProductVersionMS);
    EXPECT_EQ(0u, fixed->dwProductVersionLS);

    DWORD* translation = NULL;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", (void**)&translation, &size));
    // The language is 0x0409 and the code page 1200. The string path below, 040904b0, is the same
    // pair in hex, since 0x04b0 is 1200.
    EXPECT_EQ(MAKELONG(0x0409, 1200), *translation);

    struct {
        const wchar_t* name;
        const wchar_t* value;
    } const strings[] = {
        { L"CompanyName", L"Orlith Software" },
        { L"FileDescription", L"Orlith Tessival Server Configurator" },
        { L"ProductName", L"Orlith Tessival Server Configurator" },
        { L"InternalName", L"TessivalConfig.exe" },
        { L"OriginalFilename", L"TessivalConfig.exe" },
    };
    for (const auto& s : strings) {
        wchar_t* value = NULL;
        // Each value is looked up under that language and code page.
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + s.name;
        ASSERT_TRUE(VerQueryValueW(info.data(), path.c_str(), (void**)&value, &size)) << s.name;
        EXPECT_EQ(std::wstring(s.value), value) << s.name;
    }
}

}  // namespace
