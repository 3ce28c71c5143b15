// The service's entries in the Application event log.
#pragma once

#include <windows.h>

// Creates or opens the event source's registration key and writes its values,
// naming this program as the event and category message file.
void InstallEventSource(LPCWSTR lpszSource, DWORD dwCategoryCount);

// Writes one entry under the service's event source. Failures are silent and
// the result is always 0.
int LogServiceEvent(DWORD dwEventId, LPCWSTR* lpszStrings, WORD wNumStrings, WORD wEventType);
