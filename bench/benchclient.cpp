// Clients for the pipe benchmark (bench/run).
//
// usage: bench_client seq N [echo]   N full round trips one after the other;
//                                    prints "SEQ <N> <answered> <seconds> <per second>"
//        bench_client conc N         N clients started at once;
//                                    prints "CONC <N> <answered> <p50 ms> <p99 ms> <seconds>"
//        bench_client idle N         opens N connections, sends nothing, holds them
//                                    until standard input ends; prints "IDLE <N> <opened>"
// A round trip opens the pipe, sends "HELLO" and the enciphered authorized
// request, and reads the answer: the enciphered SUCCESS answer, or with
// "echo" the first 64 bytes of message 2.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "cipher.h"

namespace {

const wchar_t PIPE_NAME[] = L"\\\\.\\pipe\\OrlithSAS";
const char REQUEST[] =
    "<ORLITHSAS><REQUEST>UNLOCK</REQUEST><WORKSTATION>WS01</WORKSTATION><SESSIONUSERNAME>alice"
    "</SESSIONUSERNAME><ADMINUSERNAME>da</ADMINUSERNAME><ADMINPASSWORD>pw-da</ADMINPASSWORD></ORLITHSAS>";

std::string g_message2;
std::string g_expected;

double Seconds(LONGLONG ticks)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return (double)ticks / (double)frequency.QuadPart;
}

LONGLONG Now()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Waits while every instance is busy or the server is between two instances.
HANDLE OpenPipe()
{
    const ULONGLONG deadline = GetTickCount64() + 120000;
    while (GetTickCount64() < deadline) {
        const HANDLE hPipe =
            CreateFileW(PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (hPipe != INVALID_HANDLE_VALUE) {
            DWORD dwMode = PIPE_READMODE_MESSAGE;
            SetNamedPipeHandleState(hPipe, &dwMode, NULL, NULL);
            return hPipe;
        }
        if (GetLastError() == ERROR_PIPE_BUSY)
            WaitNamedPipeW(PIPE_NAME, 1000);
        else if (GetLastError() == ERROR_FILE_NOT_FOUND)
            Sleep(0);
        else
            return INVALID_HANDLE_VALUE;
    }
    return INVALID_HANDLE_VALUE;
}

bool RoundTrip()
{
    const HANDLE hPipe = OpenPipe();
    if (hPipe == INVALID_HANDLE_VALUE)
        return false;
    DWORD cb = 0;
    char answer[4096];
    bool ok = WriteFile(hPipe, "HELLO", 5, &cb, NULL) &&
              WriteFile(hPipe, g_message2.data(), (DWORD)g_message2.size(), &cb, NULL) &&
              ReadFile(hPipe, answer, sizeof(answer), &cb, NULL);
    ok = ok && std::string(answer, cb) == g_expected;
    CloseHandle(hPipe);
    return ok;
}

int RunSequential(int count)
{
    int answered = 0;
    const LONGLONG start = Now();
    for (int i = 0; i < count; ++i)
        answered += RoundTrip();
    const double seconds = Seconds(Now() - start);
    printf("SEQ %d %d %.3f %.1f\n", count, answered, seconds, count / seconds);
    return answered == count ? 0 : 1;
}

// Latency of each client: from the common start to its answer.
int RunConcurrent(int count)
{
    const HANDLE hStart = CreateEventW(NULL, TRUE, FALSE, NULL);
    std::vector<double> latencies(count, -1);
    std::vector<std::thread> threads;
    LONGLONG start = 0;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            WaitForSingleObject(hStart, INFINITE);
            if (RoundTrip())
                latencies[i] = Seconds(Now() - start) * 1000;
        });
    Sleep(200);  // let every thread reach the start line
    start = Now();
    SetEvent(hStart);
    for (std::thread& thread : threads)
        thread.join();
    const double seconds = Seconds(Now() - start);

    std::vector<double> answered;
    for (double latency : latencies)
        if (latency >= 0)
            answered.push_back(latency);
    std::sort(answered.begin(), answered.end());
    const auto percentile = [&](double p) {
        return answered.empty() ? -1.0 : answered[std::min(answered.size() - 1, (size_t)(p * answered.size()))];
    };
    printf("CONC %d %d %.1f %.1f %.3f\n", count, (int)answered.size(), percentile(0.50), percentile(0.99), seconds);
    return (int)answered.size() == count ? 0 : 1;
}

int RunIdle(int count)
{
    std::vector<HANDLE> pipes;
    for (int i = 0; i < count; ++i) {
        const HANDLE hPipe = OpenPipe();
        if (hPipe != INVALID_HANDLE_VALUE)
            pipes.push_back(hPipe);
    }
    printf("IDLE %d %d\n", count, (int)pipes.size());
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof(line), stdin) != NULL) {
    }
    for (HANDLE hPipe : pipes)
        CloseHandle(hPipe);
    return (int)pipes.size() == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || atoi(argv[2]) < 1) {
        fputs("usage: bench_client seq N [echo] | conc N | idle N\n", stderr);
        return 2;
    }
    const std::string mode = argv[1];
    const int count = atoi(argv[2]);
    g_message2 = EncryptMessage(REQUEST);
    const bool echo = argc > 3 && std::string(argv[3]) == "echo";
    g_expected = echo ? g_message2.substr(0, 64) : EncryptMessage("<ORLITHSAS><RESPONSE>SUCCESS</RESPONSE></ORLITHSAS>");
    if (mode == "seq")
        return RunSequential(count);
    if (mode == "conc")
        return RunConcurrent(count);
    if (mode == "idle")
        return RunIdle(count);
    fputs("usage: bench_client seq N [echo] | conc N | idle N\n", stderr);
    return 2;
}
