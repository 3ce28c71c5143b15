// The configurator's globals and the functions its files share.
#pragma once

#include <windows.h>

#define SETTINGS_TEXT_UNITS 256

extern HINSTANCE g_hInstance;
extern WCHAR g_szTitle[100];
extern WCHAR g_szWindowClass[100];

// The page edit whose Test button opened the membership test.
extern HWND g_hwndTestedGroupEdit;

// main.cpp
ATOM RegisterMainWindowClass(HINSTANCE hInstance);
BOOL CreateMainWindow(HINSTANCE hInstance);
LRESULT CALLBACK MainWindowProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

// propertysheet.cpp
INT_PTR ShowConfigurationSheet(HWND hwndOwner);
int CALLBACK PropertySheetCallback(HWND hwndDlg, UINT uMsg, LPARAM lParam);

// securitypage.cpp
INT_PTR CALLBACK SecurityOptionsPageProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);

// applysettings.cpp
void ApplySettings(HWND hSheet);

// Shown when the settings key cannot be opened for writing or for the page;
// ends the process with exit code -1.
void FailSettingsKey();

// grouptest.cpp
INT_PTR CALLBACK GroupTestDialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
int IsUserInGroup(LPCWSTR lpszServer, LPCWSTR lpszUser, LPCWSTR lpszGroup, LPWSTR lpszErrorText);
