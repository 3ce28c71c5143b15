// Start-up: check the settings, then create a main window that is never shown;
// its creation runs the property sheet and ends the process.
#include "configurator.h"
#include "resource.h"
#include "settings.h"

#include <stdlib.h>

HINSTANCE g_hInstance = NULL;
WCHAR g_szTitle[100];
WCHAR g_szWindowClass[100];

ATOM RegisterMainWindowClass(HINSTANCE hInstance)
{
    WNDCLASSEXW wcex;
    ZeroMemory(&wcex, sizeof(wcex));
    wcex.cbSize = sizeof(wcex);
    wcex.style = CS_HREDRAW | CS_VREDRAW;
    wcex.lpfnWndProc = MainWindowProc;
    wcex.hInstance = hInstance;
    wcex.hIcon = LoadIconW(hInstance, MAKEINTRESOURCEW(IDI_CONFIGURATOR));
    wcex.hCursor = LoadCursorW(NULL, IDC_ARROW);
    wcex.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wcex.lpszClassName = g_szWindowClass;
    wcex.hIconSm = LoadIconW(hInstance, MAKEINTRESOURCEW(IDI_CONFIGURATOR));
    return RegisterClassExW(&wcex);
}

// Returns only when the window cannot be created: on success the process ends
// inside the creation (see MainWindowProc).
BOOL CreateMainWindow(HINSTANCE hInstance)
{
    g_hInstance = hInstance;
    HWND hwnd = CreateWindowExW(0, g_szWindowClass, g_szTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                                CW_USEDEFAULT, 0, NULL, NULL, hInstance, NULL);
    return hwnd != NULL;
}

// The program's whole run after start-up happens here, inside WM_CREATE.
static void RunConfigurator(HWND hwnd)
{
    ShowConfigurationSheet(hwnd);
    MessageBoxW(hwnd, L"The Orlith Tessival Server service must be restarted for any changes to take effect.",
                L"Orlith Tessival Configurator", MB_OK | MB_ICONINFORMATION);
    exit(-1);
}

LRESULT CALLBACK MainWindowProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_CREATE)
        RunConfigurator(hwnd);
    return DefWindowProcW(hwnd, uMsg, wParam, lParam);
}

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow)
{
    (void)hPrevInstance;
    (void)lpCmdLine;
    (void)nCmdShow;

    LoadSettings();
    g_hInstance = hInstance;
    LoadStringW(hInstance, IDS_WINDOW_TITLE, g_szTitle, 100);
    LoadStringW(hInstance, IDS_WINDOW_CLASS, g_szWindowClass, 100);
    RegisterMainWindowClass(hInstance);
    // A window that is created never returns here: the process ends inside
    // its creation. Only a failed creation comes back, and ends silently.
    CreateMainWindow(hInstance);
    return 0;
}
