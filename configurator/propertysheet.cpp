// The property sheet with its one page, "Security Options".
#include "configurator.h"
#include "resource.h"

#include <commctrl.h>

// Called by the sheet while it is being created; on PSCB_INITIALIZED it selects page index 0, the
// only page, and it returns 0 for every message.
int CALLBACK PropertySheetCallback(HWND hwndDlg, UINT uMsg, LPARAM lParam)
{
    (void)lParam;
    if (uMsg == PSCB_INITIALIZED)
        SendMessageW(hwndDlg, PSM_SETCURSEL, 0, 0);
    return 0;
}

// Shows one page, built from IDD_SECURITY_OPTIONS and run by SecurityOptionsPageProc, and returns
// PropertySheetW's result.
INT_PTR ShowConfigurationSheet(HWND hwndOwner)
{
    PROPSHEETPAGEW psp;
    ZeroMemory(&psp, sizeof(psp));
    psp.dwSize = sizeof(psp);
    psp.dwFlags = PSP_USEICONID | PSP_USETITLE;
    psp.hInstance = g_hInstance;
    psp.pszTemplate = MAKEINTRESOURCEW(IDD_SECURITY_OPTIONS);
    psp.pszTitle = L"Security Options";
    psp.pfnDlgProc = SecurityOptionsPageProc;

    PROPSHEETHEADERW psh;
    ZeroMemory(&psh, sizeof(psh));
    psh.dwSize = sizeof(psh);
    psh.dwFlags = PSH_USEICONID | PSH_PROPSHEETPAGE | PSH_USECALLBACK;
    psh.hwndParent = hwndOwner;
    psh.hInstance = g_hInstance;
    psh.pszCaption = L"Orlith Software - Tessival Configurator";
    // The count must match the single PROPSHEETPAGEW that ppsp points at; psp lives on this stack,
    // which is fine because the sheet is modal.
    psh.nPages = 1;
    psh.nStartPage = 0;
    psh.ppsp = &psp;
    psh.pfnCallback = PropertySheetCallback;
    return PropertySheetW(&psh);
}
