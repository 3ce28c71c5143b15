// The UI driver: polls for windows of another process and drives them with
// window messages, as the null graphics driver of Wine allows.
#include "uidriver.h"

#include <commctrl.h>
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

const DWORD kPollMs = 10;
// Every cross-process send gives up after this long, and SMTO_ABORTIFHUNG makes it return early
// when the target thread is hung.
const UINT kSendTimeoutMs = 5000;

// A process id of 0 matches a window of any process.
bool OfProcess(HWND hwnd, DWORD processId)
{
    if (processId == 0)
        return true;
    DWORD owner = 0;
    GetWindowThreadProcessId(hwnd, &owner);
    return owner == processId;
}

std::wstring ClassOf(HWND hwnd)
{
    wchar_t name[256] = {};
    GetClassNameW(hwnd, name, 256);
    return name;
}

BOOL CALLBACK CollectWindow(HWND hwnd, LPARAM lParam)
{
    // Returning TRUE keeps EnumWindows going, so every top-level window is gathered.
    reinterpret_cast<std::vector<HWND>*>(lParam)->push_back(hwnd);
    return TRUE;
}

std::vector<HWND> TopLevelWindows()
{
    std::vector<HWND> windows;
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

// A message box is a dialog whose static 0xFFFF holds the text.
HWND MessageBoxText(HWND hwnd)
{
    if (ClassOf(hwnd) != L"#32770")
        return NULL;
    HWND text = GetDlgItem(hwnd, 0xFFFF);
    // The class is compared without regard to case, so any casing of "Static" matches.
    return text != NULL && _wcsicmp(ClassOf(text).c_str(), L"Static") == 0 ? text : NULL;
}

// The standard icons, in the order in which a process publishes their handles.
const struct {
    UiIcon icon;
    LPCWSTR id;
} kStandardIcons[] = {
    { UiIcon::Error, IDI_ERROR },
    { UiIcon::Warning, IDI_WARNING },
    { UiIcon::Information, IDI_INFORMATION },
    { UiIcon::Question, IDI_QUESTION },
};
// This count sizes StandardIconHandles, so adding an entry to the table changes the size of the
// shared record on both the publishing and the reading side.
const size_t kStandardIconCount = sizeof(kStandardIcons) / sizeof(kStandardIcons[0]);

struct StandardIconHandles {
    // Each handle is widened to 64 bits, so the record's size does not depend on the process's
    // pointer size.
    UINT64 handles[kStandardIconCount];
};

std::wstring StandardIconsName(DWORD processId)
{
    // The process id makes the name unique per process, so a driver reading process 1234's boxes
    // opens the mapping published under 1234.
    return L"TessivalUiIcons." + std::to_wstring(processId);
}

void LoadStandardIcons(StandardIconHandles* icons)
{
    // Slot i holds the handle of kStandardIcons[i], which is what lets IconOf turn a matching slot
    // back into its UiIcon.
    for (size_t i = 0; i < kStandardIconCount; i++)
        icons->handles[i] = (UINT64)(ULONG_PTR)LoadIconW(NULL, kStandardIcons[i].id);
}

// This process's own icons, or those that the other process has published.
bool StandardIconsOf(DWORD processId, StandardIconHandles* icons)
{
    // In this process the handles are loaded directly, so no mapping is needed.
    if (processId == GetCurrentProcessId()) {
        LoadStandardIcons(icons);
        return true;
    }
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, StandardIconsName(processId).c_str());
    if (mapping == NULL)
        return false;
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(*icons));
    if (view != NULL) {
        memcpy(icons, view, sizeof(*icons));
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    // True only when the record was actually copied out of the view.
    return view != NULL;
}

// A message box shows its icon in a static of type SS_ICON (id 0x0440 under
// Wine, 20 on Windows).
HWND IconControl(HWND box)
{
    // The first Static child whose style type is SS_ICON is taken, whatever its id.
    for (HWND child = FindWindowExW(box, NULL, L"Static", NULL); child != NULL;
         child = FindWindowExW(box, child, L"Static", NULL))
        if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
            return child;
    return NULL;
}

// None when there is no icon control, the query fails, or the control holds no icon. Otherwise the
// shown handle is compared with the box's own process's standard handles. Unknown when that
// process published none or nothing matches.
UiIcon IconOf(HWND box)
{
    HWND control = IconControl(box);
    DWORD_PTR shown = 0;
    if (control == NULL ||
        !SendMessageTimeoutW(control, STM_GETICON, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, &shown) || shown == 0)
        return UiIcon::None;
    DWORD processId = 0;
    GetWindowThreadProcessId(box, &processId);
    StandardIconHandles icons;
    if (!StandardIconsOf(processId, &icons))
        return UiIcon::Unknown;
    for (size_t i = 0; i < kStandardIconCount; i++)
        if (icons.handles[i] == (UINT64)shown)
            return kStandardIcons[i].icon;
    return UiIcon::Unknown;
}

// The condition is checked before the deadline is tested, so a timeout of 0 still checks once.
// With a timeout of 25 it runs roughly at 0, 10, 20 and 30 ms, then gives up.
template <class Found>
bool Poll(DWORD timeoutMs, Found found)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        if (found())
            return true;
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(kPollMs);
    }
}

}  // namespace

// Top-level windows only, so child controls are never returned.
std::vector<HWND> UiVisibleWindows(DWORD processId)
{
    std::vector<HWND> visible;
    for (HWND hwnd : TopLevelWindows())
        if (IsWindowVisible(hwnd) && OfProcess(hwnd, processId))
            visible.push_back(hwnd);
    return visible;
}

// The caption must match exactly, case included. The first match in enumeration order wins, and
// NULL is returned when none appears in time.
HWND UiWaitWindow(const std::wstring& caption, DWORD processId, DWORD timeoutMs)
{
    HWND result = NULL;
    Poll(timeoutMs, [&] {
        for (HWND hwnd : UiVisibleWindows(processId))
            if (UiGetText(hwnd) == caption) {
                result = hwnd;
                return true;
            }
        return false;
    });
    return result;
}

// The first visible dialog with a Static 0xFFFF child is taken. The box is filled only on success
// and left as it was on timeout.
bool UiWaitMessageBox(UiMessageBox* box, DWORD processId, DWORD timeoutMs)
{
    return Poll(timeoutMs, [&] {
        for (HWND hwnd : UiVisibleWindows(processId)) {
            HWND text = MessageBoxText(hwnd);
            if (text == NULL)
                continue;
            box->hwnd = hwnd;
            box->caption = UiGetText(hwnd);
            box->text = UiGetText(text);
            box->icon = IconOf(hwnd);
            return true;
        }
        return false;
    });
}

std::ostream& operator<<(std::ostream& out, UiIcon icon)
{
    static const char* const names[] = { "None", "Error", "Warning", "Information", "Question", "Unknown" };
    // Indexed by the enum's value, so this list must keep the order in which UiIcon declares its
    // members.
    return out << names[static_cast<int>(icon)];
}

void UiPublishStandardIcons()
{
    // On any failure nothing is published, and readers of this process's boxes then get
    // UiIcon::Unknown.
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, sizeof(StandardIconHandles),
                                       StandardIconsName(GetCurrentProcessId()).c_str());
    if (mapping == NULL)
        return;
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(StandardIconHandles));
    if (view == NULL) {
        CloseHandle(mapping);
        return;
    }
    LoadStandardIcons(static_cast<StandardIconHandles*>(view));
    UnmapViewOfFile(view);
    // The mapping stays open, and the handles known, until the process ends.
}

void UiDismissMessageBox(const UiMessageBox& box)
{
    DWORD_PTR result = 0;
    SendMessageTimeoutW(box.hwnd, DM_GETDEFID, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, &result);
    // DM_GETDEFID yields DC_HASDEFID in its high word when a default button exists. Otherwise IDOK
    // is assumed.
    const int id = HIWORD(result) == DC_HASDEFID ? LOWORD(result) : IDOK;
    HWND button = GetDlgItem(box.hwnd, id);
    if (button != NULL)
        UiClick(button);
    else
        PostMessageW(box.hwnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
    // The wait uses the default timeout, and its result is ignored.
    UiWaitClosed(box.hwnd);
}

bool UiWaitClosed(HWND hwnd, DWORD timeoutMs)
{
    return Poll(timeoutMs, [&] { return !IsWindow(hwnd); });
}

std::wstring UiGetText(HWND hwnd)
{
    DWORD_PTR length = 0;
    // The length is asked for first, so the buffer can hold the whole text plus its terminator.
    if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, &length))
        return L"";
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]), SMTO_ABORTIFHUNG,
                        kSendTimeoutMs, &copied);
    // Trimming to the copied count drops the terminator. For "Error", the length is 5, the buffer
    // 6 units and the result 5 units. If the first send fails, the result is empty.
    text.resize(copied);
    return text;
}

void UiSetText(HWND hwnd, const std::wstring& text)
{
    DWORD_PTR result = 0;
    SendMessageTimeoutW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG,
                        kSendTimeoutMs, &result);
}

bool UiSync(HWND hwnd)
{
    DWORD_PTR result = 0;
    // False when the window's thread did not answer within the send timeout.
    return SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, &result) != 0;
}

std::wstring UiGetTabText(HWND tab, int index)
{
    DWORD processId = 0;
    GetWindowThreadProcessId(tab, &processId);
    // TCM_GETITEMW reads and writes through a pointer in the tab's own process, so the item and
    // its text buffer must live in that process's memory.
    HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, processId);
    if (process == NULL)
        return L"";
    const int units = 256;
    // The block holds a TCITEMW followed by 256 text units, with pszText aimed just past the
    // struct.
    const SIZE_T bytes = sizeof(TCITEMW) + units * sizeof(wchar_t);
    BYTE* remote = static_cast<BYTE*>(VirtualAllocEx(process, NULL, bytes, MEM_COMMIT, PAGE_READWRITE));
    std::wstring text;
    if (remote != NULL) {
        TCITEMW item = {};
        item.mask = TCIF_TEXT;
        item.pszText = reinterpret_cast<LPWSTR>(remote + sizeof(TCITEMW));
        item.cchTextMax = units;
        std::vector<wchar_t> buffer(units, L'\0');
        DWORD_PTR ok = 0;
        if (WriteProcessMemory(process, remote, &item, sizeof(item), NULL) &&
            SendMessageTimeoutW(tab, TCM_GETITEMW, index, reinterpret_cast<LPARAM>(remote), SMTO_ABORTIFHUNG,
                                kSendTimeoutMs, &ok) &&
            ok && ReadProcessMemory(process, item.pszText, buffer.data(), units * sizeof(wchar_t), NULL))
            text.assign(buffer.data(), wcsnlen(buffer.data(), units));
        VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    }
    CloseHandle(process);
    return text;
}

void UiClick(HWND button)
{
    // Posting returns at once, so a button that opens a modal window does not block the test.
    PostMessageW(button, BM_CLICK, 0, 0);
}

bool UiPress(HWND button)
{
    DWORD_PTR result = 0;
    // Sending waits until the button's thread has handled the click.
    return SendMessageTimeoutW(button, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, &result) != 0;
}

void UiType(HWND hwnd, const std::wstring& text)
{
    for (wchar_t c : text) {
        DWORD_PTR result = 0;
        // An lParam of 1 is a repeat count of one. Each character is sent and waited on before the
        // next, and per-character failures are ignored.
        SendMessageTimeoutW(hwnd, WM_CHAR, c, 1, SMTO_ABORTIFHUNG, kSendTimeoutMs, &result);
    }
}

// The clipboard needs an owner window for SetClipboardData to succeed.
static bool SetClipboardText(HWND owner, const std::wstring& text)
{
    // The terminator is copied too, so "ab" takes 3 units, or 6 bytes.
    const SIZE_T bytes = (text.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (memory == NULL)
        return false;
    memcpy(GlobalLock(memory), text.c_str(), bytes);
    GlobalUnlock(memory);
    bool set = false;
    if (OpenClipboard(owner)) {
        set = EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, memory) != NULL;
        CloseClipboard();
    }
    // Once SetClipboardData succeeds, the clipboard owns the memory, so it is freed here only when
    // setting failed.
    if (!set)
        GlobalFree(memory);
    return set;
}

bool UiPaste(HWND hwnd, const std::wstring& text)
{
    // A message-only window serves as the clipboard owner and is destroyed once the paste has been
    // handled.
    HWND owner = CreateWindowExW(0, L"STATIC", NULL, 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL, NULL);
    bool pasted = owner != NULL && SetClipboardText(owner, text);
    DWORD_PTR result = 0;
    // WM_PASTE is sent only when the clipboard was set.
    pasted = pasted && SendMessageTimeoutW(hwnd, WM_PASTE, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, &result) != 0;
    if (owner != NULL)
        DestroyWindow(owner);
    return pasted;
}

void UiKey(HWND hwnd, UINT virtualKey)
{
    PostMessageW(hwnd, WM_KEYDOWN, virtualKey, 1);
    // In the key-up lParam, bits 30 and 31 mark the key as previously down and now released, with
    // a repeat count of one.
    PostMessageW(hwnd, WM_KEYUP, virtualKey, 0xC0000001);
}

bool UiStart(UiProcess* process, const std::wstring& commandLine)
{
    return UiStart(process, commandLine, L"");
}

// The output file is created or truncated and made inheritable, and handles are inherited only
// when redirecting. The parent's copy is closed after the start, since the child holds its own.
bool UiStart(UiProcess* process, const std::wstring& commandLine, const std::wstring& outputPath)
{
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    HANDLE output = INVALID_HANDLE_VALUE;
    if (!outputPath.empty()) {
        SECURITY_ATTRIBUTES sa = { sizeof(sa), NULL, TRUE };
        output = CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (output == INVALID_HANDLE_VALUE)
            return false;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = NULL;
        si.hStdOutput = output;
        si.hStdError = output;
    }
    // CreateProcessW may write into the command line, so it is given a modifiable copy.
    std::wstring line = commandLine;
    const BOOL started = CreateProcessW(NULL, &line[0], NULL, NULL, output != INVALID_HANDLE_VALUE, 0, NULL,
                                        NULL, &si, &process->pi);
    if (output != INVALID_HANDLE_VALUE)
        CloseHandle(output);
    return started != FALSE;
}

bool UiWaitExit(UiProcess* process, DWORD* exitCode, DWORD timeoutMs)
{
    // On timeout the process is terminated and then waited on until it has really ended. exitCode
    // is then left unwritten.
    if (WaitForSingleObject(process->pi.hProcess, timeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(process->pi.hProcess, 0xDEAD);
        WaitForSingleObject(process->pi.hProcess, INFINITE);
        return false;
    }
    return GetExitCodeProcess(process->pi.hProcess, exitCode) != FALSE;
}

void UiClose(UiProcess* process)
{
    if (process->pi.hThread != NULL)
        CloseHandle(process->pi.hThread);
    if (process->pi.hProcess != NULL)
        CloseHandle(process->pi.hProcess);
    // Resetting pi makes a second call close nothing.
    process->pi = {};
}
