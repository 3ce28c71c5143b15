// Registering the service with the service control manager, and removing it.
#pragma once

#include <windows.h>

// Runs UninstallService, then registers the service (own process, automatic
// start, LocalSystem, this program's path; nothing when that path cannot be
// had whole) and sets its description, also on a service that already holds
// the name. Returns FALSE when CreateServiceW failed.
BOOL InstallService();

// Asks the service to stop, waits three seconds and deletes it only if it was
// already stopped before the request.
void UninstallService();
