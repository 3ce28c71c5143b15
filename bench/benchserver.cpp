// The service's pipe server with the simulated domain: serves until its
// standard input ends. Its console goes wherever the caller sends it.
#include <windows.h>

#include <stdio.h>

#include "pipeserver.h"
#include "testsupport.h"

int main()
{
    SimSetScenario(SampleDomain());
    SetGroupSettings(L"Unlockers", L"Executives");
    const HANDLE hListener = CreateThread(NULL, 0, PipeServerThread, NULL, 0, NULL);
    if (hListener == NULL)
        return 1;
    char line[64];
    while (fgets(line, sizeof(line), stdin) != NULL) {
    }
    return 0;
}
