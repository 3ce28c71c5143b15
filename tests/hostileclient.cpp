// hostileclient: clients of the service's pipe that misbehave, in batches, for
// trying by hand that no client can stop a running service. Not part of the
// product; scripts/hostile-clients runs it against the installed test build.
//
// usage: hostileclient [-batches N] [-size M] [-threads T] [-seed S]
//                      <workstation> <session user> <admin user> <password>
//
// Each batch makes M connections, T at a time, spread evenly over the shapes:
//   random     message 1 and message 2 of random bytes and random lengths
//              (0 to 2300 bytes, so some beyond the 2048 the service reads)
//   mutated    the enciphered request with bits flipped, cut short, or
//              extended by random bytes; the answer is read
//   message1   message 1 only, then the client closes
//   halfwrite  message 1 and the first part of the enciphered request as
//              message 2 (a message pipe takes no partial message), then closes
//   noread     both messages of a valid request, then closes unread
//   openclose  opens the pipe and closes it at once
// After each batch one valid request (the four arguments) must be answered
// with SUCCESS. Prints one line per shape and batch and the verdict of the
// valid request. Every open and read gives up after a time limit.
// Exit code: 0 when every valid request got SUCCESS, 1 otherwise (the run
// stops at the first batch whose valid request failed), 2 on usage errors.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cipher.h"

namespace {

const wchar_t PIPE_NAME[] = L"\\\\.\\pipe\\OrlithSAS";
const DWORD OPEN_LIMIT_MS = 10000;
const DWORD IO_LIMIT_MS = 10000;
const char SUCCESS_ANSWER[] = "<ORLITHSAS><RESPONSE>SUCCESS</RESPONSE></ORLITHSAS>";

enum Shape { Random, Mutated, Message1Only, HalfWrite, NoRead, OpenClose, ShapeCount };
const char* const SHAPE_NAMES[ShapeCount] = { "random", "mutated", "message1", "halfwrite", "noread", "openclose" };

enum Outcome { NoPipe, Answered, NoAnswer, TimedOut, Closed, OutcomeCount };

struct Options {
    int batches = 10;
    int size = 600;
    int threads = 16;
    unsigned seed = 0;
    std::string request;
};

// Counts of one batch, by shape and outcome.
struct Tally {
    std::atomic<int> count[ShapeCount][OutcomeCount] = {};
};

int Usage()
{
    fputs("usage: hostileclient [-batches N] [-size M] [-threads T] [-seed S] "
          "<workstation> <session user> <admin user> <password>\n",
          stderr);
    return 2;
}

bool ParseOptions(int argc, char** argv, Options* options)
{
    options->seed = GetTickCount();
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        const std::string name = argv[i];
        const long value = atol(argv[i + 1]);
        if (name == "-batches")
            options->batches = (int)value;
        else if (name == "-size")
            options->size = (int)value;
        else if (name == "-threads")
            options->threads = (int)value;
        else if (name == "-seed")
            options->seed = (unsigned)value;
        else
            return false;
    }
    if (argc - i != 4 || options->batches < 1 || options->size < 0 || options->threads < 1)
        return false;
    options->request = std::string("<ORLITHSAS><REQUEST>UNLOCK</REQUEST><WORKSTATION>") + argv[i] +
                       "</WORKSTATION><SESSIONUSERNAME>" + argv[i + 1] + "</SESSIONUSERNAME><ADMINUSERNAME>" +
                       argv[i + 2] + "</ADMINUSERNAME><ADMINPASSWORD>" + argv[i + 3] + "</ADMINPASSWORD></ORLITHSAS>";
    return true;
}

// Set once an open has waited OPEN_LIMIT_MS in vain: the other opens then give
// up at once, so that a dead service ends the run quickly.
std::atomic<bool> g_pipeGone{ false };

// Overlapped, so that no read or write can block the run for good.
HANDLE OpenPipe()
{
    const ULONGLONG deadline = GetTickCount64() + OPEN_LIMIT_MS;
    while (!g_pipeGone) {
        if (GetTickCount64() > deadline) {
            g_pipeGone = true;
            break;
        }
        const HANDLE pipe = CreateFileW(PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                        FILE_FLAG_OVERLAPPED, NULL);
        if (pipe != INVALID_HANDLE_VALUE)
            return pipe;
        if (GetLastError() == ERROR_PIPE_BUSY)
            WaitNamedPipeW(PIPE_NAME, 1000);
        else
            Sleep(1);
    }
    return INVALID_HANDLE_VALUE;
}

// One read or write within IO_LIMIT_MS. *timedOut tells a time-out apart
// from a failure.
bool Transfer(HANDLE pipe, bool write, void* buffer, DWORD size, DWORD* done, bool* timedOut)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    *done = 0;
    *timedOut = false;
    BOOL ok = write ? WriteFile(pipe, buffer, size, NULL, &overlapped) : ReadFile(pipe, buffer, size, NULL, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(overlapped.hEvent, IO_LIMIT_MS) == WAIT_TIMEOUT) {
            *timedOut = true;
            CancelIo(pipe);
        }
        ok = GetOverlappedResult(pipe, &overlapped, done, TRUE);
    } else if (ok) {
        GetOverlappedResult(pipe, &overlapped, done, TRUE);
    }
    CloseHandle(overlapped.hEvent);
    return ok != FALSE && !*timedOut;
}

bool WriteMessage(HANDLE pipe, std::string message)
{
    DWORD done = 0;
    bool timedOut = false;
    return Transfer(pipe, true, &message[0], (DWORD)message.size(), &done, &timedOut);
}

Outcome ReadAnswer(HANDLE pipe, std::string* answer)
{
    char buffer[4096];
    DWORD done = 0;
    bool timedOut = false;
    const bool ok = Transfer(pipe, false, buffer, sizeof(buffer), &done, &timedOut);
    answer->assign(buffer, done);
    return ok ? Answered : timedOut ? TimedOut : NoAnswer;
}

std::string RandomBytes(std::mt19937& random, size_t size)
{
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = (char)random();
    return bytes;
}

std::string Mutate(std::mt19937& random, std::string cipher)
{
    switch (random() % 4) {
    case 0:  // a few bits flipped
        for (int n = 1 + random() % 8; n > 0; --n)
            cipher[random() % cipher.size()] ^= (char)(1 << random() % 8);
        return cipher;
    case 1:  // cut short
        return cipher.substr(0, random() % cipher.size());
    case 2:  // extended by whole blocks
        return cipher + RandomBytes(random, 16 * (1 + random() % 8));
    default:  // extended by any number of bytes, sometimes beyond the limit
        return cipher + RandomBytes(random, 1 + random() % 2200);
    }
}

// One connection of the given shape.
Outcome Connect(Shape shape, const std::string& cipher, std::mt19937& random)
{
    const HANDLE pipe = OpenPipe();
    if (pipe == INVALID_HANDLE_VALUE)
        return NoPipe;
    Outcome outcome = Closed;
    std::string answer;
    switch (shape) {
    case Random:
        WriteMessage(pipe, RandomBytes(random, random() % 2301));
        WriteMessage(pipe, RandomBytes(random, random() % 2301));
        outcome = ReadAnswer(pipe, &answer);
        break;
    case Mutated:
        WriteMessage(pipe, "HELLO");
        WriteMessage(pipe, Mutate(random, cipher));
        outcome = ReadAnswer(pipe, &answer);
        break;
    case Message1Only:
        WriteMessage(pipe, "HELLO");
        break;
    case HalfWrite:
        WriteMessage(pipe, "HELLO");
        WriteMessage(pipe, cipher.substr(0, 1 + random() % (cipher.size() - 1)));
        break;
    case NoRead:
        WriteMessage(pipe, "HELLO");
        WriteMessage(pipe, cipher);
        break;
    default:
        break;
    }
    CloseHandle(pipe);
    return outcome;
}

void RunBatch(const Options& options, int batch, const std::string& cipher, Tally* tally)
{
    std::atomic<int> next{ 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < options.threads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(options.seed + 7919u * (unsigned)batch + 104729u * (unsigned)t);
            for (int i = next++; i < options.size; i = next++) {
                const Shape shape = (Shape)(i % ShapeCount);
                ++tally->count[shape][Connect(shape, cipher, random)];
            }
        });
    for (std::thread& thread : threads)
        thread.join();
}

// The verdict on the valid request: "SUCCESS", or what came instead.
std::string ValidRequest(const std::string& cipher)
{
    const HANDLE pipe = OpenPipe();
    if (pipe == INVALID_HANDLE_VALUE)
        return "no pipe";
    std::string answer;
    const Outcome outcome =
        WriteMessage(pipe, "HELLO") && WriteMessage(pipe, cipher) ? ReadAnswer(pipe, &answer) : NoAnswer;
    CloseHandle(pipe);
    if (outcome != Answered)
        return outcome == TimedOut ? "no answer in time" : "no answer";
    const std::string plain = DecryptMessage(answer);
    return plain == SUCCESS_ANSWER ? "SUCCESS" : "wrong answer: " + plain;
}

void PrintTally(int batch, const Tally& tally)
{
    for (int s = 0; s < ShapeCount; ++s) {
        const auto& c = tally.count[s];
        printf("batch %d  %-9s  nopipe %4d  answered %4d  noanswer %4d  timedout %4d  closed %4d\n", batch,
               SHAPE_NAMES[s], c[NoPipe].load(), c[Answered].load(), c[NoAnswer].load(), c[TimedOut].load(),
               c[Closed].load());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, &options))
        return Usage();
    printf("seed %u, %d batches of %d connections, %d at a time\n", options.seed, options.batches, options.size,
           options.threads);
    fflush(stdout);

    const std::string cipher = EncryptMessage(options.request);
    for (int batch = 1; batch <= options.batches; ++batch) {
        Tally tally;
        const ULONGLONG start = GetTickCount64();
        RunBatch(options, batch, cipher, &tally);
        PrintTally(batch, tally);
        const std::string verdict = ValidRequest(cipher);
        printf("batch %d  %.1f s  valid request: %s\n", batch, (GetTickCount64() - start) / 1000.0, verdict.c_str());
        fflush(stdout);
        if (verdict != "SUCCESS")
            return 1;
    }
    return 0;
}
