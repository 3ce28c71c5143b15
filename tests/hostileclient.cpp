// hostileclient: clients of the service's pipe that misbehave, in batches, for
// trying by hand that no client can stop a running service. Not part of the
// product; scripts/hostile-clients runs it against the installed test build.
//
// usage: hostileclient [-batches N] [-size M] [-threads T] [-seed S] [-hold H]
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
//
// With -hold H, instead of the batches: H connections that are held open, T
// threads opening them as fast as the service admits them, spread evenly over
//   silent     opens the pipe and sends nothing
//   message1   message 1 only
//   noread     both messages of a valid request, the answer never read
// An opener whose open finds the pipe busy waits for a turn, and gives up after
// 120 s. The client closes a connection only once the service has dropped it
// (its peek fails) or after 60 s. Prints the counts every 5 s (opened, held,
// waiting for a turn, dropped), then per shape the time from open to drop;
// then, with every connection dropped or closed, the verdict of one valid
// request.
// Exit code: 0 when every valid request got SUCCESS, 1 otherwise (the run
// stops at the first batch whose valid request failed), 2 on usage errors.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cipher.h"

namespace {

const wchar_t PIPE_NAME[] = L"\\\\.\\pipe\\OrlithSAS";
const DWORD OPEN_LIMIT_MS = 10000;
const DWORD HOLD_OPEN_LIMIT_MS = 120000;
const DWORD HOLD_LIMIT_MS = 60000;
const DWORD IO_LIMIT_MS = 10000;
const char SUCCESS_ANSWER[] = "<ORLITHSAS><RESPONSE>SUCCESS</RESPONSE></ORLITHSAS>";

enum Shape { Random, Mutated, Message1Only, HalfWrite, NoRead, OpenClose, ShapeCount };
const char* const SHAPE_NAMES[ShapeCount] = { "random", "mutated", "message1", "halfwrite", "noread", "openclose" };

// The held shapes: OpenClose and NoRead are held open instead of closed.
const Shape HOLD_SHAPES[] = { OpenClose, Message1Only, NoRead };
const int HOLD_SHAPE_COUNT = 3;
const char* const HOLD_NAMES[HOLD_SHAPE_COUNT] = { "silent", "message1", "noread" };

enum Outcome { NoPipe, Answered, NoAnswer, TimedOut, Closed, OutcomeCount };

struct Options {
    int batches = 10;
    int size = 600;
    int threads = 16;
    unsigned seed = 0;
    int hold = 0;
    std::string request;
};

// Counts of one batch, by shape and outcome.
struct Tally {
    std::atomic<int> count[ShapeCount][OutcomeCount] = {};
};

int Usage()
{
    fputs("usage: hostileclient [-batches N] [-size M] [-threads T] [-seed S] [-hold H] "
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
        else if (name == "-hold")
            options->hold = (int)value;
        else
            return false;
    }
    if (argc - i != 4 || options->batches < 1 || options->size < 0 || options->threads < 1 || options->hold < 0)
        return false;
    options->request = std::string("<ORLITHSAS><REQUEST>UNLOCK</REQUEST><WORKSTATION>") + argv[i] +
                       "</WORKSTATION><SESSIONUSERNAME>" + argv[i + 1] + "</SESSIONUSERNAME><ADMINUSERNAME>" +
                       argv[i + 2] + "</ADMINUSERNAME><ADMINPASSWORD>" + argv[i + 3] + "</ADMINPASSWORD></ORLITHSAS>";
    return true;
}

// Set once an open has waited its limit in vain without finding the pipe busy:
// the other opens then give up at once, so that a dead service ends the run
// quickly. A busy pipe is a service at its limit, not a dead one.
std::atomic<bool> g_pipeGone{ false };
// Opens now waiting for a turn, and opens that ever found the pipe busy.
std::atomic<int> g_waiting{ 0 };
std::atomic<int> g_everBusy{ 0 };

HANDLE TryOpenPipe(bool* busy)
{
    // Overlapped, so that no read or write can block the run for good.
    const HANDLE pipe =
        CreateFileW(PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
    if (pipe != INVALID_HANDLE_VALUE)
        return pipe;
    if (GetLastError() != ERROR_PIPE_BUSY) {
        Sleep(1);
        return pipe;
    }
    if (!*busy) {
        *busy = true;
        ++g_waiting;
        ++g_everBusy;
    }
    WaitNamedPipeW(PIPE_NAME, 1000);
    return INVALID_HANDLE_VALUE;
}

HANDLE OpenPipe(DWORD limitMs = OPEN_LIMIT_MS)
{
    const ULONGLONG deadline = GetTickCount64() + limitMs;
    bool busy = false;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    while (pipe == INVALID_HANDLE_VALUE && !g_pipeGone) {
        if (GetTickCount64() > deadline) {
            if (!busy)
                g_pipeGone = true;
            break;
        }
        pipe = TryOpenPipe(&busy);
    }
    if (busy)
        --g_waiting;
    return pipe;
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

// Sends (and reads) what the shape does on an open connection.
Outcome Converse(HANDLE pipe, Shape shape, const std::string& cipher, std::mt19937& random)
{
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
    return outcome;
}

// One connection of the given shape.
Outcome Connect(Shape shape, const std::string& cipher, std::mt19937& random)
{
    const HANDLE pipe = OpenPipe();
    if (pipe == INVALID_HANDLE_VALUE)
        return NoPipe;
    const Outcome outcome = Converse(pipe, shape, cipher, random);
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

struct HeldConnection {
    HANDLE pipe;
    int shape;  // index into HOLD_SHAPES
    ULONGLONG opened;
};

// What the openers hand over to the watcher.
struct HoldHandover {
    std::mutex lock;
    std::vector<HeldConnection> fresh;
    std::atomic<int> noPipe[HOLD_SHAPE_COUNT] = {};
    std::atomic<int> openersLeft{ 0 };
};

// The watcher's counts by held shape.
struct HoldTally {
    int opened[HOLD_SHAPE_COUNT] = {};
    int kept[HOLD_SHAPE_COUNT] = {};  // not dropped within HOLD_LIMIT_MS
    std::vector<double> dropSeconds[HOLD_SHAPE_COUNT];
};

void OpenHeld(const Options& options, const std::string& cipher, int thread, std::atomic<int>* next,
              HoldHandover* handover)
{
    std::mt19937 random(options.seed + 104729u * (unsigned)thread);
    for (int i = (*next)++; i < options.hold; i = (*next)++) {
        const int shape = i % HOLD_SHAPE_COUNT;
        const HANDLE pipe = OpenPipe(HOLD_OPEN_LIMIT_MS);
        if (pipe == INVALID_HANDLE_VALUE) {
            ++handover->noPipe[shape];
            continue;
        }
        const ULONGLONG opened = GetTickCount64();
        Converse(pipe, HOLD_SHAPES[shape], cipher, random);
        std::lock_guard<std::mutex> guard(handover->lock);
        handover->fresh.push_back({ pipe, shape, opened });
    }
    --handover->openersLeft;
}

// Closes and counts the connections that the service has dropped (their peek
// fails) and those held HOLD_LIMIT_MS.
void Sweep(std::vector<HeldConnection>* held, HoldTally* tally)
{
    for (size_t i = 0; i < held->size();) {
        HeldConnection& connection = (*held)[i];
        DWORD available = 0;
        const bool open = PeekNamedPipe(connection.pipe, NULL, 0, NULL, &available, NULL);
        // Taken after each peek: a pass over hundreds of them takes a while.
        const ULONGLONG now = GetTickCount64();
        if (!open)
            tally->dropSeconds[connection.shape].push_back((now - connection.opened) / 1000.0);
        else if (now - connection.opened >= HOLD_LIMIT_MS)
            ++tally->kept[connection.shape];
        else {
            ++i;
            continue;
        }
        CloseHandle(connection.pipe);
        connection = held->back();
        held->pop_back();
    }
}

int Sum(const int (&counts)[HOLD_SHAPE_COUNT])
{
    return counts[0] + counts[1] + counts[2];
}

int DroppedCount(const HoldTally& tally)
{
    return (int)(tally.dropSeconds[0].size() + tally.dropSeconds[1].size() + tally.dropSeconds[2].size());
}

void PrintHoldProgress(double seconds, const HoldTally& tally, size_t held)
{
    printf("hold %6.1f s  opened %5d  held %4zu  waiting for a turn %4d  dropped %5d  not dropped %5d\n", seconds,
           Sum(tally.opened), held, g_waiting.load(), DroppedCount(tally), Sum(tally.kept));
    fflush(stdout);
}

double Percentile(const std::vector<double>& sorted, double p)
{
    return sorted[std::min(sorted.size() - 1, (size_t)(p * sorted.size()))];
}

void PrintHoldTally(HoldTally* tally, const HoldHandover& handover, size_t peak)
{
    for (int s = 0; s < HOLD_SHAPE_COUNT; ++s) {
        std::vector<double>& drops = tally->dropSeconds[s];
        std::sort(drops.begin(), drops.end());
        char times[64] = "";
        if (!drops.empty())
            snprintf(times, sizeof(times), " after %.1f / %.1f / %.1f s (min / p50 / max)", Percentile(drops, 0),
                     Percentile(drops, 0.5), Percentile(drops, 1));
        printf("hold %-8s  opened %5d  dropped %5d%s  not dropped %5d  gave up %4d\n", HOLD_NAMES[s],
               tally->opened[s], (int)drops.size(), times, tally->kept[s], handover.noPipe[s].load());
    }
    printf("hold: at most %zu held at once; %d opens found the pipe busy and waited for a turn\n", peak,
           g_everBusy.load());
}

// Runs the held connections until every one is dropped or closed.
void RunHold(const Options& options, const std::string& cipher)
{
    HoldHandover handover;
    handover.openersLeft = options.threads;
    std::atomic<int> next{ 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < options.threads; ++t)
        threads.emplace_back(OpenHeld, std::cref(options), std::cref(cipher), t, &next, &handover);

    std::vector<HeldConnection> held;
    HoldTally tally;
    size_t peak = 0;
    const ULONGLONG start = GetTickCount64();
    ULONGLONG report = start + 5000;
    for (bool openersDone = false; !openersDone || !held.empty(); Sleep(20)) {
        openersDone = handover.openersLeft == 0;  // before the last handover is taken
        {
            std::lock_guard<std::mutex> guard(handover.lock);
            for (const HeldConnection& connection : handover.fresh)
                ++tally.opened[connection.shape];
            held.insert(held.end(), handover.fresh.begin(), handover.fresh.end());
            handover.fresh.clear();
        }
        Sweep(&held, &tally);
        peak = std::max(peak, held.size());
        if (GetTickCount64() >= report) {
            PrintHoldProgress((GetTickCount64() - start) / 1000.0, tally, held.size());
            report += 5000;
        }
    }
    for (std::thread& thread : threads)
        thread.join();
    PrintHoldProgress((GetTickCount64() - start) / 1000.0, tally, held.size());
    PrintHoldTally(&tally, handover, peak);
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
    const std::string cipher = EncryptMessage(options.request);
    if (options.hold > 0) {
        printf("holding %d connections, opened by %d threads\n", options.hold, options.threads);
        fflush(stdout);
        const ULONGLONG start = GetTickCount64();
        RunHold(options, cipher);
        const std::string verdict = ValidRequest(cipher);
        printf("hold %.1f s  valid request: %s\n", (GetTickCount64() - start) / 1000.0, verdict.c_str());
        return verdict == "SUCCESS" ? 0 : 1;
    }
    printf("seed %u, %d batches of %d connections, %d at a time\n", options.seed, options.batches, options.size,
           options.threads);
    fflush(stdout);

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
