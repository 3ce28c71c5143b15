// testclient: a workstation-side client of the service's pipe, for tests and
// for trying a running service by hand. Not part of the product.
//
// usage: testclient [-m1 SIZE] [-m2 SIZE] [-pause] [-late MS] [-clients N]
//                   <workstation> <session user> <admin user> <password>
//        testclient -none
//
// Sends message 1 ("HELLO") and the enciphered request as message 2, then
// prints one line per answer:
//   ANSWER <cipher length> <plain text>    (\r, \n, \\ and other bytes outside
//                                           printable ASCII written as escapes)
//   NOANSWER <error>                       (the read of the answer failed)
// Options:
//   -m1 SIZE    message 1 is SIZE bytes of 'x' (0 sends an empty message)
//   -m2 SIZE    message 2 is SIZE raw bytes of 'x' instead of the request
//   -pause      after message 1 print "PAUSED" and wait for a line on stdin;
//               at the end of stdin close the pipe without sending message 2
//   -late MS    wait MS milliseconds after message 2 before reading the answer
//   -clients N  N connections at once: all open the pipe, then all send
//   -none       open the pipe and close it without sending anything
// Prints "CONNECTED" once the pipe is open (all N of them with -clients).
//   NOPIPE <error>                         (the pipe could not be opened)
// Exit code: 0 when every connection got an answer, 1 otherwise, 2 on usage
// errors.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "cipher.h"

namespace {

const wchar_t PIPE_NAME[] = L"\\\\.\\pipe\\OrlithSAS";
const DWORD OPEN_DEADLINE_MS = 60000;

struct Options {
    long message1Size = -1;  // -1: "HELLO"
    long message2Size = -1;  // -1: the enciphered request
    bool pause = false;
    DWORD lateMs = 0;
    bool none = false;
    int clients = 1;
    std::string request;
};

struct Result {
    bool opened = false;
    bool answered = false;
    DWORD error = 0;
    std::string answer;
};

int Usage()
{
    fputs("usage: testclient [-m1 SIZE] [-m2 SIZE] [-pause] [-late MS] [-clients N] "
          "<workstation> <session user> <admin user> <password>\n"
          "       testclient -none\n",
          stderr);
    return 2;
}

std::string BuildRequest(char** fields)
{
    return std::string("<ORLITHSAS><REQUEST>UNLOCK</REQUEST><WORKSTATION>") + fields[0] +
           "</WORKSTATION><SESSIONUSERNAME>" + fields[1] + "</SESSIONUSERNAME><ADMINUSERNAME>" + fields[2] +
           "</ADMINUSERNAME><ADMINPASSWORD>" + fields[3] + "</ADMINPASSWORD></ORLITHSAS>";
}

bool ParseOptions(int argc, char** argv, Options* options)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string name = argv[i];
        if (name == "-pause")
            options->pause = true;
        else if (name == "-none")
            options->none = true;
        else if (i + 1 < argc && name == "-m1")
            options->message1Size = atol(argv[++i]);
        else if (i + 1 < argc && name == "-m2")
            options->message2Size = atol(argv[++i]);
        else if (i + 1 < argc && name == "-late")
            options->lateMs = (DWORD)atol(argv[++i]);
        else if (i + 1 < argc && name == "-clients")
            options->clients = atoi(argv[++i]);
        else
            return false;
    }
    if (options->none)
        return i == argc;
    if (argc - i != 4 || options->clients < 1 || (options->pause && options->clients != 1))
        return false;
    options->request = BuildRequest(argv + i);
    return true;
}

// Waits while every instance is busy, and while the server has none (it is
// between two instances).
HANDLE OpenPipe(DWORD* lpdwError)
{
    const ULONGLONG deadline = GetTickCount64() + OPEN_DEADLINE_MS;
    while (GetTickCount64() < deadline) {
        const HANDLE hPipe =
            CreateFileW(PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (hPipe != INVALID_HANDLE_VALUE) {
            DWORD dwMode = PIPE_READMODE_MESSAGE;
            SetNamedPipeHandleState(hPipe, &dwMode, NULL, NULL);
            return hPipe;
        }
        *lpdwError = GetLastError();
        if (*lpdwError == ERROR_PIPE_BUSY)
            WaitNamedPipeW(PIPE_NAME, 1000);
        else if (*lpdwError == ERROR_FILE_NOT_FOUND)
            Sleep(1);
        else
            return INVALID_HANDLE_VALUE;
    }
    return INVALID_HANDLE_VALUE;
}

bool WriteMessage(HANDLE hPipe, const std::string& message)
{
    DWORD cbWritten = 0;
    return WriteFile(hPipe, message.data(), (DWORD)message.size(), &cbWritten, NULL) &&
           cbWritten == message.size();
}

std::string Message1(const Options& options)
{
    return options.message1Size < 0 ? std::string("HELLO") : std::string(options.message1Size, 'x');
}

std::string Message2(const Options& options)
{
    return options.message2Size < 0 ? EncryptMessage(options.request)
                                    : std::string(options.message2Size, 'x');
}

// -pause: true when a line arrived, false at the end of stdin.
bool WaitForGo()
{
    puts("PAUSED");
    fflush(stdout);
    char line[16];
    return fgets(line, sizeof(line), stdin) != NULL;
}

void Exchange(HANDLE hPipe, const Options& options, Result* result)
{
    WriteMessage(hPipe, Message1(options));
    if (options.pause && !WaitForGo())
        return;
    WriteMessage(hPipe, Message2(options));
    Sleep(options.lateMs);

    char buffer[4096];
    DWORD cbRead = 0;
    result->answered = ReadFile(hPipe, buffer, sizeof(buffer), &cbRead, NULL) != FALSE;
    result->error = result->answered ? 0 : GetLastError();
    result->answer.assign(buffer, cbRead);
}

std::string HexEscape(unsigned char c)
{
    char hex[8];
    snprintf(hex, sizeof(hex), "\\x%02X", c);
    return hex;
}

std::string Escape(const std::string& text)
{
    std::string escaped;
    for (unsigned char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\r')
            escaped += "\\r";
        else if (c == '\n')
            escaped += "\\n";
        else if (c < 0x20 || c > 0x7E)
            escaped += HexEscape(c);
        else
            escaped += (char)c;
    }
    return escaped;
}

void PrintResult(const Result& result)
{
    if (!result.opened)
        printf("NOPIPE %lu\n", result.error);
    else if (!result.answered)
        printf("NOANSWER %lu\n", result.error);
    else
        printf("ANSWER %u %s\n", (unsigned)result.answer.size(), Escape(DecryptMessage(result.answer)).c_str());
}

int RunNone()
{
    DWORD dwError = 0;
    const HANDLE hPipe = OpenPipe(&dwError);
    if (hPipe == INVALID_HANDLE_VALUE) {
        printf("NOPIPE %lu\n", dwError);
        return 1;
    }
    puts("CONNECTED");
    CloseHandle(hPipe);
    return 0;
}

// All connections open first, so that the server holds all of them at once.
int RunClients(const Options& options)
{
    std::vector<HANDLE> pipes(options.clients, INVALID_HANDLE_VALUE);
    std::vector<Result> results(options.clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < options.clients; ++i)
        threads.emplace_back([&, i] {
            pipes[i] = OpenPipe(&results[i].error);
            results[i].opened = pipes[i] != INVALID_HANDLE_VALUE;
        });
    for (std::thread& thread : threads)
        thread.join();
    threads.clear();
    puts("CONNECTED");
    fflush(stdout);

    for (int i = 0; i < options.clients; ++i)
        threads.emplace_back([&, i] {
            if (!results[i].opened)
                return;
            Exchange(pipes[i], options, &results[i]);
            CloseHandle(pipes[i]);
        });
    for (std::thread& thread : threads)
        thread.join();

    int exitCode = 0;
    for (const Result& result : results) {
        PrintResult(result);
        exitCode = result.answered ? exitCode : 1;
    }
    return exitCode;
}

}  // namespace

int main(int argc, char** argv)
{
    // Answers carry \r\n; the lines must reach the reader unchanged.
    _setmode(_fileno(stdout), _O_BINARY);
    Options options;
    if (!ParseOptions(argc, argv, &options))
        return Usage();
    return options.none ? RunNone() : RunClients(options);
}
