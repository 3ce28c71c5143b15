// A minimal pipe server to compare the service's against: the same pipe
// (name, message mode, buffers, one thread per connection), two messages in,
// and the first 64 bytes of message 2 back as the answer: no cipher, no
// request text, no domain, no console. Serves until its standard input ends.
// usage: bench_echo [com]   with "com", each connection thread also
// initialises COM (a single-threaded apartment) as the service's do.
#include <windows.h>

#include <objbase.h>
#include <stdio.h>
#include <string.h>

static BOOL g_bWithCom = FALSE;

static DWORD WINAPI EchoConnection(LPVOID lpvParam)
{
    const HANDLE hPipe = (HANDLE)lpvParam;
    const HRESULT hrCom = g_bWithCom ? CoInitialize(NULL) : E_FAIL;
    char buffer[2048];
    DWORD cbRead = 0, cbWritten = 0;
    ReadFile(hPipe, buffer, sizeof(buffer), &cbRead, NULL);
    if (ReadFile(hPipe, buffer, sizeof(buffer), &cbRead, NULL) && cbRead != 0)
        WriteFile(hPipe, buffer, cbRead < 64 ? cbRead : 64, &cbWritten, NULL);
    FlushFileBuffers(hPipe);
    DisconnectNamedPipe(hPipe);
    CloseHandle(hPipe);
    if (SUCCEEDED(hrCom))
        CoUninitialize();
    return 1;
}

static DWORD WINAPI Listener(LPVOID)
{
    for (;;) {
        const HANDLE hPipe = CreateNamedPipeW(L"\\\\.\\pipe\\OrlithSAS", PIPE_ACCESS_DUPLEX,
                                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                              PIPE_UNLIMITED_INSTANCES, 1024, 1024, 0, NULL);
        if (hPipe == INVALID_HANDLE_VALUE)
            ExitProcess(1);
        if (!ConnectNamedPipe(hPipe, NULL) && GetLastError() != ERROR_PIPE_CONNECTED)
            ExitProcess(1);
        const HANDLE hThread = CreateThread(NULL, 0, EchoConnection, hPipe, 0, NULL);
        if (hThread == NULL)
            ExitProcess(1);
        CloseHandle(hThread);
    }
}

int main(int argc, char** argv)
{
    g_bWithCom = argc > 1 && strcmp(argv[1], "com") == 0;
    if (CreateThread(NULL, 0, Listener, NULL, 0, NULL) == NULL)
        return 1;
    char line[64];
    while (fgets(line, sizeof(line), stdin) != NULL) {
    }
    return 0;
}
