// Driving real windows of another process (or thread) from a test, as an
// administrator would: find windows by caption, read and set texts, press
// buttons, read and dismiss message boxes. Works on Wine's null graphics
// driver, where windows exist and block as on Windows without an X server.
#pragma once

#include <windows.h>

#include <iosfwd>
#include <string>
#include <vector>

// Waits until a visible top-level window of the process (0: any process) with
// this exact caption exists; NULL after timeoutMs.
HWND UiWaitWindow(const std::wstring& caption, DWORD processId = 0, DWORD timeoutMs = 10000);

// The standard icon that a message box shows; Unknown: an icon that the box's
// process has not made known (see UiPublishStandardIcons).
enum class UiIcon { None, Error, Warning, Information, Question, Unknown };
std::ostream& operator<<(std::ostream& out, UiIcon icon);

struct UiMessageBox {
    HWND hwnd = NULL;
    std::wstring caption;
    std::wstring text;  // the box's static 0xFFFF
    UiIcon icon = UiIcon::None;
};

// Icon handles belong to one process under Wine: a box of another process
// shows its own handle of IDI_ERROR, not the driver's. A process whose boxes
// a driver reads calls this once at start, so that its standard icons are
// known under its process id for as long as it runs.
void UiPublishStandardIcons();

// Waits for a message box of the process (0: any); false after timeoutMs.
bool UiWaitMessageBox(UiMessageBox* box, DWORD processId = 0, DWORD timeoutMs = 10000);

// Presses the box's only or default button (posted, so a modal loop behind it runs on).
void UiDismissMessageBox(const UiMessageBox& box);

// Waits until the window is destroyed; false after timeoutMs.
bool UiWaitClosed(HWND hwnd, DWORD timeoutMs = 10000);

// The visible top-level windows of the process (0: any process).
std::vector<HWND> UiVisibleWindows(DWORD processId);

// Returns once the window's thread has handled everything sent before:
// whatever it was about to show is then on screen.
bool UiSync(HWND hwnd);

std::wstring UiGetText(HWND hwnd);
// The text of a tab of a tab control of another process.
std::wstring UiGetTabText(HWND tab, int index);
void UiSetText(HWND hwnd, const std::wstring& text);
void UiClick(HWND button);  // posted BM_CLICK
// Clicks and returns once the click has been handled: for a button that opens
// no modal window (false when it did not come back in time).
bool UiPress(HWND button);
// Typing: one WM_CHAR per character, each handled before the next is sent.
void UiType(HWND hwnd, const std::wstring& text);
// Pasting: the text put on the clipboard, then WM_PASTE, handled before it
// returns; false when the clipboard could not be set.
bool UiPaste(HWND hwnd, const std::wstring& text);
// A key's WM_KEYDOWN and WM_KEYUP, posted (for Enter and Escape, which a
// dialog's modal loop handles).
void UiKey(HWND hwnd, UINT virtualKey);

// A child process of the test, with its exit code once it has ended.
struct UiProcess {
    PROCESS_INFORMATION pi = {};
};
bool UiStart(UiProcess* process, const std::wstring& commandLine);
// The same, with the child's standard output and error written to outputPath.
bool UiStart(UiProcess* process, const std::wstring& commandLine, const std::wstring& outputPath);
// Waits for the end; returns false on time-out (the process is then killed).
bool UiWaitExit(UiProcess* process, DWORD* exitCode, DWORD timeoutMs = 20000);
void UiClose(UiProcess* process);
