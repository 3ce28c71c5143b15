#include "pipeserver.h"

#include "authorization.h"
#include "cipher.h"
#include "request.h"
#include "wipe.h"

#include <objbase.h>
#include <sddl.h>
#include <stdio.h>
#include <strsafe.h>

#include <string>

#define PIPE_BUFFER_BYTES 1024

// After the time-out, the pending call on the client is cancelled again at
// this interval until the wait ends: a cancel that comes before the thread
// has entered the call is not lost.
#define CANCEL_RETRY_MS 50

DWORD g_dwClientTimeoutMs = CLIENT_TIMEOUT_MS;

// Counts the connections that may still start (PIPE_MAX_CONNECTIONS at most).
static HANDLE g_hConnectionSlots = NULL;

static const char AWAITING_LINE[] =
    "\nPipe Server: Main thread awaiting client connection on \\\\.\\pipe\\OrlithSAS\n";
static const char ANSWER_SUCCESS[] = "<ORLITHSAS><RESPONSE>SUCCESS</RESPONSE></ORLITHSAS>";
static const char FORMAT_ANSWER_FAIL[] =
    "<ORLITHSAS><RESPONSE>FAIL</RESPONSE><DESCRIPTION>%s</DESCRIPTION></ORLITHSAS>";

// The longest description that leaves room for the closing tags of the answer
// (the format less its "%s", and the terminating zero).
#define DESCRIPTION_CHARS (ANSWER_BYTES - 1 - (sizeof(FORMAT_ANSWER_FAIL) - 1 - 2))

// Each line goes out with one call, which holds the stream's lock, and is
// flushed at once: lines of the connection threads interleave but stay whole,
// and the process may end right after a line on the listener's failures.
static void PrintLine(const char* lpszLine)
{
    fputs(lpszLine, stdout);
    fflush(stdout);
}

static void PrintError(const char* lpszFormat, DWORD dwError)
{
    char szLine[128];
    StringCchPrintfA(szLine, ARRAYSIZE(szLine), lpszFormat, dwError);
    PrintLine(szLine);
}

static void EndProcess()
{
    fflush(stdout);
    ExitProcess(0);
}

// The pipe's descriptor: Domain Computers and the local system account only.
// Without it the listener stops rather than serve the pipe with default security.
static void BuildPipeSecurity(SECURITY_ATTRIBUTES* lpSecurity)
{
    PSECURITY_DESCRIPTOR pDescriptor = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(PIPE_SDDL, SDDL_REVISION_1, &pDescriptor, NULL)) {
        PrintError("ConvertStringSecurityDescriptorToSecurityDescriptor failed, GLE=%lu.\n", GetLastError());
        EndProcess();
    }
    lpSecurity->nLength = sizeof(SECURITY_ATTRIBUTES);
    lpSecurity->lpSecurityDescriptor = pDescriptor;
    lpSecurity->bInheritHandle = TRUE;
}

// dwFirstFlag is FILE_FLAG_FIRST_PIPE_INSTANCE for the service's first
// instance, 0 for the others.
static HANDLE CreatePipeInstance(SECURITY_ATTRIBUTES* lpSecurity, DWORD dwFirstFlag)
{
    const HANDLE hPipe = CreateNamedPipeW(PIPE_NAME, PIPE_ACCESS_DUPLEX | dwFirstFlag,
                                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                          PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER_BYTES, PIPE_BUFFER_BYTES, 0,
                                          lpSecurity);
    if (hPipe == INVALID_HANDLE_VALUE) {
        PrintError("CreateNamedPipe failed, GLE=%lu.\n", GetLastError());
        EndProcess();
    }
    return hPipe;
}

// TRUE when a client is connected. FALSE when the client opened the instance
// and closed it again before this call: the instance is to be dropped, since
// any client could otherwise end the service that way.
static BOOL AwaitClient(HANDLE hPipe)
{
    if (ConnectNamedPipe(hPipe, NULL))
        return TRUE;
    const DWORD dwError = GetLastError();
    // ERROR_PIPE_CONNECTED: the client opened the instance before this call.
    if (dwError == ERROR_PIPE_CONNECTED)
        return TRUE;
    if (dwError != ERROR_NO_DATA) {
        CloseHandle(hPipe);
        EndProcess();
    }
    return FALSE;
}

static void DropInstance(HANDLE hPipe)
{
    DisconnectNamedPipe(hPipe);
    CloseHandle(hPipe);
}

static void CreateConnectionSlots()
{
    g_hConnectionSlots = CreateSemaphoreW(NULL, PIPE_MAX_CONNECTIONS, PIPE_MAX_CONNECTIONS, NULL);
    if (g_hConnectionSlots == NULL) {
        PrintError("CreateSemaphore failed, GLE=%lu.\n", GetLastError());
        EndProcess();
    }
}

// At the limit, waits until a connection ends.
static void AwaitConnectionSlot()
{
    if (WaitForSingleObject(g_hConnectionSlots, INFINITE) != WAIT_OBJECT_0) {
        PrintError("WaitForSingleObject failed, GLE=%lu.\n", GetLastError());
        EndProcess();
    }
}

// Serves a connection, then gives its slot back.
static DWORD WINAPI ConnectionThread(LPVOID lpvParam)
{
    const DWORD dwExitCode = InstanceThread(lpvParam);
    ReleaseSemaphore(g_hConnectionSlots, 1, NULL);
    return dwExitCode;
}

static void StartInstanceThread(HANDLE hPipe)
{
    PrintLine("Client connected, creating a processing thread.\n");
    const HANDLE hThread = CreateThread(NULL, 0, ConnectionThread, hPipe, 0, NULL);
    if (hThread == NULL) {
        PrintError("CreateThread failed, GLE=%lu.\n", GetLastError());
        EndProcess();
    }
    CloseHandle(hThread);
}

DWORD WINAPI PipeServerThread(LPVOID)
{
    SECURITY_ATTRIBUTES security;
    BuildPipeSecurity(&security);
    CreateConnectionSlots();
    PrintLine(AWAITING_LINE);
    // Fails when another program holds the name already: the service then
    // ends rather than share the pipe with it.
    HANDLE hPipe = CreatePipeInstance(&security, FILE_FLAG_FIRST_PIPE_INSTANCE);
    for (;;) {
        const BOOL bConnected = AwaitClient(hPipe);
        if (bConnected)
            AwaitConnectionSlot();
        // The next instance exists before this one leaves the listener, so
        // the pipe's name never falls free.
        const HANDLE hNext = CreatePipeInstance(&security, 0);
        if (bConnected)
            StartInstanceThread(hPipe);
        else
            DropInstance(hPipe);
        hPipe = hNext;
        PrintLine(AWAITING_LINE);
    }
}

// The bytes read as text: up to the first zero byte, never beyond the count.
static void PrintBytesRead(const BYTE* lpBuffer, DWORD cbRead)
{
    char szLine[PIPE_REQUEST_BYTES + 64];
    StringCchPrintfA(szLine, ARRAYSIZE(szLine), "Bytes Read: %.*s - %lu\r\n", (int)cbRead,
                     (const char*)lpBuffer, cbRead);
    PrintLine(szLine);
}

// Message 2 is the request under a fixed, public key: its bytes are the
// password in another form, so only their count is shown.
static void PrintRequestBytesRead(DWORD cbRead)
{
    char szLine[64];
    StringCchPrintfA(szLine, ARRAYSIZE(szLine), "Bytes Read: ******** - %lu\r\n", cbRead);
    PrintLine(szLine);
}

// One wait on the client, bounded by g_dwClientTimeoutMs: once the time is
// up, a timer cancels the thread's pending call on the pipe.
typedef struct _CLIENT_WAIT {
    HANDLE hThread;
    HANDLE hTimer;
    volatile LONG bExpired;
} CLIENT_WAIT;

typedef enum _CLIENT_IO { CLIENT_IO_DONE, CLIENT_IO_FAILED, CLIENT_IO_TIMED_OUT } CLIENT_IO;

static VOID CALLBACK ExpireClientWait(PVOID lpParam, BOOLEAN)
{
    CLIENT_WAIT* lpWait = (CLIENT_WAIT*)lpParam;
    InterlockedExchange(&lpWait->bExpired, TRUE);
    CancelSynchronousIo(lpWait->hThread);
}

// FALSE when the wait cannot be timed; the client is then dropped, since an
// untimed wait is what a client could hold the service with.
static BOOL StartClientWait(CLIENT_WAIT* lpWait)
{
    lpWait->bExpired = FALSE;
    lpWait->hTimer = NULL;
    lpWait->hThread = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    if (lpWait->hThread != NULL &&
        CreateTimerQueueTimer(&lpWait->hTimer, NULL, ExpireClientWait, lpWait, g_dwClientTimeoutMs,
                              CANCEL_RETRY_MS, WT_EXECUTEDEFAULT))
        return TRUE;
    PrintError("InstanceThread could not time the client, GLE=%lu.\n", GetLastError());
    if (lpWait->hThread != NULL)
        CloseHandle(lpWait->hThread);
    return FALSE;
}

// TRUE when the time ran out. Returns only once no cancel can come any more:
// the timer is gone and its last call has returned, since it writes into
// lpWait and cancels whatever the thread waits on next. A failed deletion is
// tried again, as its documentation asks.
static BOOL EndClientWait(CLIENT_WAIT* lpWait)
{
    while (!DeleteTimerQueueTimer(NULL, lpWait->hTimer, INVALID_HANDLE_VALUE))
        Sleep(CANCEL_RETRY_MS);
    CloseHandle(lpWait->hThread);
    return lpWait->bExpired;
}

// A message counts as read when it is complete and not empty.
static CLIENT_IO ReadMessage(HANDLE hPipe, BYTE* lpBuffer, DWORD* lpcbRead)
{
    *lpcbRead = 0;
    CLIENT_WAIT wait;
    if (!StartClientWait(&wait))
        return CLIENT_IO_TIMED_OUT;
    const BOOL bRead = ReadFile(hPipe, lpBuffer, PIPE_REQUEST_BYTES, lpcbRead, NULL);
    const DWORD dwError = GetLastError();
    if (EndClientWait(&wait) && !bRead)
        return CLIENT_IO_TIMED_OUT;
    if (bRead && *lpcbRead != 0)
        return CLIENT_IO_DONE;
    if (dwError == ERROR_BROKEN_PIPE)
        PrintLine("InstanceThread: client disconnected.\n");
    else
        PrintError("InstanceThread ReadFile failed, GLE=%lu.\n", dwError);
    return CLIENT_IO_FAILED;
}

// Returns once the client has read what was written, or has gone, so that
// disconnecting does not discard the answer. FALSE when the client took too long.
static BOOL FlushAnswer(HANDLE hPipe)
{
    CLIENT_WAIT wait;
    if (!StartClientWait(&wait))
        return FALSE;
    const BOOL bFlushed = FlushFileBuffers(hPipe);
    return !(EndClientWait(&wait) && !bFlushed);
}

// Each unit becomes the byte of the same value; a unit above 0xFF has no such
// byte and becomes '?'.
static void NarrowDescription(LPCWSTR lpszFailureText, char* lpszDescription)
{
    size_t i = 0;
    for (; i < DESCRIPTION_CHARS && lpszFailureText[i] != L'\0'; ++i)
        lpszDescription[i] = lpszFailureText[i] > 0xFF ? '?' : (char)lpszFailureText[i];
    lpszDescription[i] = '\0';
}

void FormatAnswer(int verdict, LPCWSTR lpszFailureText, char* lpszAnswer)
{
    ZeroMemory(lpszAnswer, ANSWER_BYTES);
    if (verdict) {
        StringCchCopyA(lpszAnswer, ANSWER_BYTES, ANSWER_SUCCESS);
        return;
    }
    char szDescription[DESCRIPTION_CHARS + 1];
    NarrowDescription(lpszFailureText, szDescription);
    StringCchPrintfA(lpszAnswer, ANSWER_BYTES, FORMAT_ANSWER_FAIL, szDescription);
}

static void WriteAnswer(HANDLE hPipe, const char* lpszAnswer)
{
    const std::string cipherText = EncryptMessage(lpszAnswer);
    DWORD cbWritten = 0;
    const BOOL bWritten = WriteFile(hPipe, cipherText.data(), (DWORD)cipherText.size(), &cbWritten, NULL);
    if (!bWritten || cbWritten != cipherText.size())
        PrintError("InstanceThread WriteFile failed, GLE=%lu.\n", GetLastError());
}

// The deciphered text up to its first zero byte, with the administrator's
// password masked, and the count of bytes received.
static void PrintReceived(const std::string& requestText, DWORD cbReceived)
{
    static const char LABEL[] = "\r\n\r\nRCEIVED: ";
    char szCount[32];
    StringCchPrintfA(szCount, ARRAYSIZE(szCount), "(%lu)\r\n", cbReceived);
    std::string shown = MaskRequestText(requestText);
    // Built in room reserved at once: growing would free copies of the text.
    std::string line;
    line.reserve(sizeof(LABEL) + shown.size() + sizeof(szCount));
    line.append(LABEL).append(shown).append(szCount);
    PrintLine(line.c_str());
    WipeString(line);
    WipeString(shown);
}

// The received bytes and the deciphered text are cleared before their
// storage is freed.
int DecodeRequest(const BYTE* lpReceived, DWORD cbReceived, LPWSTR lpszFailureText)
{
    std::string received((const char*)lpReceived, cbReceived);
    std::string requestText = DecryptMessage(received);
    WipeString(received);
    PrintReceived(requestText, cbReceived);
    const int verdict = ProcessRequest(requestText, lpszFailureText);
    WipeString(requestText);
    return verdict;
}

// Message 1 is read and ignored, message 2 is the request; a failed read of
// message 2 leaves the client without an answer. FALSE when the client took
// too long for a message.
static BOOL ServeRequest(HANDLE hPipe, BYTE* lpRequest, LPWSTR lpszFailureText)
{
    DWORD cbRead = 0;
    if (ReadMessage(hPipe, lpRequest, &cbRead) == CLIENT_IO_TIMED_OUT)
        return FALSE;
    PrintBytesRead(lpRequest, cbRead);
    const CLIENT_IO io = ReadMessage(hPipe, lpRequest, &cbRead);
    if (io != CLIENT_IO_DONE)
        return io == CLIENT_IO_FAILED;
    PrintRequestBytesRead(cbRead);

    char szAnswer[ANSWER_BYTES];
    const int verdict = DecodeRequest(lpRequest, cbRead, lpszFailureText);
    FormatAnswer(verdict, lpszFailureText, szAnswer);
    WriteAnswer(hPipe, szAnswer);
    return TRUE;
}

static void PrintThreadFailure(const char* lpszReason)
{
    PrintLine("\nERROR - Pipe Server Failure:\n");
    PrintLine(lpszReason);
    PrintLine("   InstanceThread exitting.\n");
}

// The request buffer holds message 2, the password under a public key: it
// is cleared before the heap may hand it out again.
static void FreeBuffers(HANDLE hHeap, BYTE* lpRequest, LPWSTR lpszFailureText)
{
    if (lpRequest != NULL) {
        SecureZeroMemory(lpRequest, PIPE_REQUEST_BYTES);
        HeapFree(hHeap, 0, lpRequest);
    }
    if (lpszFailureText != NULL)
        HeapFree(hHeap, 0, lpszFailureText);
}

static DWORD ServeConnection(HANDLE hPipe)
{
    const HANDLE hHeap = GetProcessHeap();
    BYTE* lpRequest = (BYTE*)HeapAlloc(hHeap, 0, PIPE_REQUEST_BYTES);
    LPWSTR lpszFailureText = (LPWSTR)HeapAlloc(hHeap, 0, FAILURE_TEXT_UNITS * sizeof(WCHAR));
    if (hPipe == NULL) {
        PrintThreadFailure("   InstanceThread got an unexpected NULL value in lpvParam.\n");
        FreeBuffers(hHeap, lpRequest, lpszFailureText);
        return (DWORD)-1;
    }
    if (lpRequest == NULL || lpszFailureText == NULL) {
        PrintThreadFailure("   InstanceThread got an unexpected NULL heap allocation.\n");
        FreeBuffers(hHeap, lpRequest, lpszFailureText);
        CloseHandle(hPipe);
        return (DWORD)-1;
    }

    lpszFailureText[0] = L'\0';
    PrintLine("InstanceThread created, receiving and processing messages.\n");
    if (!ServeRequest(hPipe, lpRequest, lpszFailureText) || !FlushAnswer(hPipe))
        PrintLine("InstanceThread: client timed out, connection dropped.\n");
    DisconnectNamedPipe(hPipe);
    CloseHandle(hPipe);
    FreeBuffers(hHeap, lpRequest, lpszFailureText);
    PrintLine("InstanceThread exitting.\n");
    return 1;
}

DWORD WINAPI InstanceThread(LPVOID lpvParam)
{
    // The authorization's ADSI calls run on this thread.
    const HRESULT hrCom = CoInitialize(NULL);
    const DWORD dwExitCode = ServeConnection((HANDLE)lpvParam);
    if (SUCCEEDED(hrCom))
        CoUninitialize();
    return dwExitCode;
}
