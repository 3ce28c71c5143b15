// The named pipe of the service: one listener thread, one thread per
// connection, one enciphered request and one enciphered answer per connection.
#pragma once

#include <windows.h>

#define PIPE_NAME L"\\\\.\\pipe\\OrlithSAS"

// Domain Computers may read and write, the local system account has full
// access, nobody else has any.
#define PIPE_SDDL L"D:PAI(A;;0x1201bf;;;DC)(A;;FA;;;SY)"

// Maximum size of each of the two messages a client sends.
#define PIPE_REQUEST_BYTES 2048

// The answer text with its terminating zero fits in this many bytes.
#define ANSWER_BYTES 1024

// At most this many connections are served at once; further clients find the
// pipe busy and wait. Each costs a thread, so clients that connect and wait
// can never exhaust the process.
#define PIPE_MAX_CONNECTIONS 256

// How long the service waits on a client: for each of the two messages, and
// for the client's reading of the answer. A client that misses it is dropped.
#define CLIENT_TIMEOUT_MS 10000

// CLIENT_TIMEOUT_MS; tests shorten it while no connection is served.
extern DWORD g_dwClientTimeoutMs;

// Serves the pipe until the process ends; never returns. Ends the process with
// exit code 0 when the pipe's security descriptor cannot be built, or an
// instance cannot be created or connected, or a connection thread cannot start.
// The first instance must be the pipe's first: a name that another program
// holds already ends the process. From then on an instance always exists, so
// the name never falls free. An instance whose client has already gone is
// closed, after the next one is made.
DWORD WINAPI PipeServerThread(LPVOID lpvParam);

// Serves the one request of a connected instance (lpvParam, owned from here
// on) and closes it. A client that lets a wait run past g_dwClientTimeoutMs
// is dropped without an answer. Returns 1, or (DWORD)-1 on the early exits.
DWORD WINAPI InstanceThread(LPVOID lpvParam);

// Deciphers the received message 2 and decides it. Returns 1 when authorized,
// 0 when refused (the reason, if any, is left in lpszFailureText).
int DecodeRequest(const BYTE* lpReceived, DWORD cbReceived, LPWSTR lpszFailureText);

// Formats the SUCCESS answer (verdict nonzero) or the FAIL answer with the
// failure text as its description into lpszAnswer (ANSWER_BYTES). A unit of the
// failure text above 0xFF becomes '?'; a description too long for the buffer
// is cut so that the answer keeps its closing tags.
void FormatAnswer(int verdict, LPCWSTR lpszFailureText, char* lpszAnswer);
