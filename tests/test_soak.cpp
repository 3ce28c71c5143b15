// Soak: hundreds of connections of every shape through the real pipe server
// (the listener on a thread of this process, the clients on threads of this
// process), then nothing that the service obtains per request or per
// connection may have grown.
#include <gtest/gtest.h>

#include "cipher.h"
#include "pipeserver.h"
#include "testsupport.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// The connection threads' COM calls are counted, the listener's waits are
// counted, the threads it starts are kept track of, and a listener that ends
// the process is reported as a failure.

namespace {

std::atomic<long> g_comOpen{ 0 };          // successful CoInitialize less CoUninitialize
std::atomic<long> g_listenerWaits{ 0 };    // real ConnectNamedPipe calls begun
std::atomic<DWORD> g_listenerThreadId{ 0 };
// The connection threads that the listener started and that have not been
// seen ending yet. (The platform's own threads, such as the timer queue's,
// come and go as they please and are not counted.)
std::mutex g_connectionThreadsLock;
std::vector<HANDLE> g_connectionThreads;

template <typename F>
F Real(const char* module, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(module), name)));
}

HRESULT WINAPI CountingCoInitialize(LPVOID reserved)
{
    static const auto real = Real<decltype(&CoInitialize)>("ole32.dll", "CoInitialize");
    const HRESULT hr = real(reserved);
    if (SUCCEEDED(hr))
        ++g_comOpen;
    return hr;
}

void WINAPI CountingCoUninitialize()
{
    static const auto real = Real<decltype(&CoUninitialize)>("ole32.dll", "CoUninitialize");
    --g_comOpen;
    real();
}

HANDLE WINAPI RecordingCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                                    LPVOID parameter, DWORD flags, LPDWORD id)
{
    static const auto real = Real<decltype(&CreateThread)>("kernel32.dll", "CreateThread");
    const HANDLE thread = real(security, stack, start, parameter, flags, id);
    HANDLE copy = NULL;
    if (thread != NULL && GetCurrentThreadId() == g_listenerThreadId &&
        DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0)) {
        std::lock_guard<std::mutex> lock(g_connectionThreadsLock);
        g_connectionThreads.push_back(copy);
    }
    return thread;
}

BOOL WINAPI CountingConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped)
{
    static const auto real = Real<decltype(&ConnectNamedPipe)>("kernel32.dll", "ConnectNamedPipe");
    ++g_listenerWaits;
    return real(pipe, overlapped);
}

// The listener may end the process on its failures; here that is a failure,
// not the exit code 0 of a passing test.
void WINAPI GuardedExitProcess(UINT code)
{
    static const auto real = Real<decltype(&ExitProcess)>("kernel32.dll", "ExitProcess");
    fprintf(stderr, "the pipe server ended the test process (exit code %u)\n", code);
    fflush(stderr);
    real(99);
}

}  // namespace

extern "C" {
decltype(&CoInitialize) __imp_CoInitialize = CountingCoInitialize;
decltype(&CoUninitialize) __imp_CoUninitialize = CountingCoUninitialize;
decltype(&ConnectNamedPipe) __imp_ConnectNamedPipe = CountingConnectNamedPipe;
decltype(&CreateThread) __imp_CreateThread = RecordingCreateThread;
decltype(&ExitProcess) __imp_ExitProcess = GuardedExitProcess;
}

namespace {

const char SUCCESS_ANSWER[] = "<ORLITHSAS><RESPONSE>SUCCESS</RESPONSE></ORLITHSAS>";
const char EMPTY_FAIL_ANSWER[] = "<ORLITHSAS><RESPONSE>FAIL</RESPONSE><DESCRIPTION></DESCRIPTION></ORLITHSAS>";
const char NOT_A_MEMBER_ANSWER[] =
    "<ORLITHSAS><RESPONSE>FAIL</RESPONSE><DESCRIPTION>The credentials provided were not a member of the Domain "
    "Admins or Enterprise Admins security group. \r\nThe credentials provided are not a member of an authorized "
    "group for the requested action.</DESCRIPTION></ORLITHSAS>";
const DWORD WAIT_MS = 30000;

std::string Request(const std::string& admin, const std::string& password)
{
    return "<ORLITHSAS><REQUEST>UNLOCK</REQUEST><WORKSTATION>WS01</WORKSTATION><SESSIONUSERNAME>alice"
           "</SESSIONUSERNAME><ADMINUSERNAME>" + admin + "</ADMINUSERNAME><ADMINPASSWORD>" + password +
           "</ADMINPASSWORD></ORLITHSAS>";
}

// ---------------------------------------------------------------------------
// Clients, one connection each.

enum Shape { Authorized, Refused, Undecipherable, ClosedAfterMessage1, ClosedWithoutReading, ClosedAtOnce, SHAPES };

// Waits for a free instance; INVALID_HANDLE_VALUE after WAIT_MS.
HANDLE OpenPipe()
{
    const ULONGLONG deadline = GetTickCount64() + WAIT_MS;
    while (GetTickCount64() < deadline) {
        const HANDLE pipe = CreateFileW(PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (pipe != INVALID_HANDLE_VALUE) {
            DWORD mode = PIPE_READMODE_MESSAGE;
            SetNamedPipeHandleState(pipe, &mode, NULL, NULL);
            return pipe;
        }
        if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeW(PIPE_NAME, 100))
            Sleep(1);
    }
    return INVALID_HANDLE_VALUE;
}

bool Send(HANDLE pipe, const std::string& message)
{
    DWORD written = 0;
    return WriteFile(pipe, message.data(), (DWORD)message.size(), &written, NULL) && written == message.size();
}

std::string ReadAnswer(HANDLE pipe)
{
    char buffer[ANSWER_BYTES];
    DWORD read = 0;
    if (!ReadFile(pipe, buffer, sizeof(buffer), &read, NULL))
        return "NOANSWER";
    return DecryptMessage(std::string(buffer, read));
}

// One connection of the shape; true when it went as the shape expects.
bool Connect(Shape shape)
{
    static const std::string authorized = EncryptMessage(Request("da", "pw-da"));
    static const std::string refused = EncryptMessage(Request("nobody", "pw-nobody"));
    static const std::string undecipherable(32, 'x');
    const HANDLE pipe = OpenPipe();
    if (pipe == INVALID_HANDLE_VALUE)
        return false;
    bool ok = true;
    switch (shape) {
    case Authorized:
        ok = Send(pipe, "HELLO") && Send(pipe, authorized) && ReadAnswer(pipe) == SUCCESS_ANSWER;
        break;
    case Refused:
        ok = Send(pipe, "HELLO") && Send(pipe, refused) && ReadAnswer(pipe) == NOT_A_MEMBER_ANSWER;
        break;
    case Undecipherable:
        ok = Send(pipe, "HELLO") && Send(pipe, undecipherable) && ReadAnswer(pipe) == EMPTY_FAIL_ANSWER;
        break;
    case ClosedAfterMessage1:
        ok = Send(pipe, "HELLO");
        break;
    case ClosedWithoutReading:
        ok = Send(pipe, "HELLO") && Send(pipe, authorized);
        break;
    default:
        break;
    }
    CloseHandle(pipe);
    return ok;
}

struct ClientRun {
    int first;  // the shape this client starts with
    int rounds;
    int failures;
};

DWORD WINAPI ClientThread(LPVOID parameter)
{
    ClientRun* run = (ClientRun*)parameter;
    for (int r = 0; r < run->rounds; ++r)
        for (int s = 0; s < SHAPES; ++s)
            if (!Connect((Shape)((s + run->first) % SHAPES)))
                ++run->failures;
    return 0;
}

// CLIENTS threads at once, each `rounds` times every shape, in an order of
// its own. Plain threads: the C++ runtime's thread objects keep memory of
// their own from one thread to the next. Returns the number of connections
// that went wrong.
const int CLIENTS = 4;

int RunConnections(int rounds)
{
    ClientRun runs[CLIENTS];
    HANDLE threads[CLIENTS];
    for (int c = 0; c < CLIENTS; ++c) {
        runs[c] = { c, rounds, 0 };
        threads[c] = CreateThread(NULL, 0, ClientThread, &runs[c], 0, NULL);
    }
    int failures = 0;
    for (int c = 0; c < CLIENTS; ++c) {
        if (threads[c] == NULL || WaitForSingleObject(threads[c], INFINITE) != WAIT_OBJECT_0)
            return -1;
        CloseHandle(threads[c]);
        failures += runs[c].failures;
    }
    return failures;
}

// Clients that connect and then keep the server waiting: silent, after
// message 1, or without reading the answer. The server must drop each.
enum HeldShape { Silent, SilentAfterMessage1, NeverReads, HELD_SHAPES };
const int HELD_CLIENTS = 8;  // of each shape, all at once
const DWORD CLIENT_TIMEOUT_TEST_MS = 2000;

// The server has disconnected the pipe: it drops the answer too, so the
// client can see it without reading.
bool DroppedByServer(HANDLE pipe)
{
    const ULONGLONG deadline = GetTickCount64() + CLIENT_TIMEOUT_TEST_MS + WAIT_MS;
    while (PeekNamedPipe(pipe, NULL, 0, NULL, NULL, NULL))
        if (GetTickCount64() > deadline)
            return false;
        else
            Sleep(10);
    return true;
}

DWORD WINAPI HeldClientThread(LPVOID parameter)
{
    static const std::string authorized = EncryptMessage(Request("da", "pw-da"));
    const HeldShape shape = (HeldShape)(INT_PTR)parameter;
    const HANDLE pipe = OpenPipe();
    if (pipe == INVALID_HANDLE_VALUE)
        return 1;
    const bool sent = (shape < SilentAfterMessage1 || Send(pipe, "HELLO")) && (shape < NeverReads || Send(pipe, authorized));
    const bool dropped = sent && DroppedByServer(pipe);
    CloseHandle(pipe);
    return dropped ? 0 : 1;
}

// Returns the number of held connections that the server did not drop.
int RunHeldConnections()
{
    HANDLE threads[HELD_SHAPES * HELD_CLIENTS];
    for (int i = 0; i < HELD_SHAPES * HELD_CLIENTS; ++i)
        threads[i] = CreateThread(NULL, 0, HeldClientThread, (LPVOID)(INT_PTR)(i % HELD_SHAPES), 0, NULL);
    int failures = 0;
    for (HANDLE thread : threads) {
        DWORD code = 1;
        if (thread == NULL || WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0 ||
            !GetExitCodeThread(thread, &code))
            return -1;
        CloseHandle(thread);
        failures += (int)code;
    }
    return failures;
}

// ---------------------------------------------------------------------------
// What the process holds.

// Every connection thread that the listener started has ended.
bool ConnectionThreadsEnded()
{
    std::lock_guard<std::mutex> lock(g_connectionThreadsLock);
    bool ended = true;
    for (HANDLE thread : g_connectionThreads) {
        ended = ended && WaitForSingleObject(thread, WAIT_MS) == WAIT_OBJECT_0;
        CloseHandle(thread);
    }
    std::vector<HANDLE>().swap(g_connectionThreads);  // its memory too, for the heap figures
    return ended;
}

// Busy bytes of one heap.
SIZE_T HeapBytes(HANDLE heap)
{
    SIZE_T bytes = 0;
    PROCESS_HEAP_ENTRY entry = {};
    HeapLock(heap);
    while (HeapWalk(heap, &entry))
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
            bytes += entry.cbData;
    HeapUnlock(heap);
    return bytes;
}

// Busy bytes of every heap of the process (the C runtime's malloc has its own).
SIZE_T AllHeapBytes()
{
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(ARRAYSIZE(heaps), heaps);
    SIZE_T bytes = 0;
    for (DWORD i = 0; i < count && i < ARRAYSIZE(heaps); ++i)
        bytes += HeapBytes(heaps[i]);
    return bytes;
}

// Handle values probed for open handles. A new handle takes the lowest free
// slot, and the soak never holds more than a few hundred at once.
const UINT_PTR HANDLE_VALUES_PROBED = 0x4000;

// The process's open handles, counted value by value (GetProcessHandleCount
// gives 0 under Wine; the value of a fresh handle shows only the lowest free
// slot, which a leaked handle above a gap does not move). The lowest count of
// a few tries apart, so that a handle held only for a moment is not counted.
int OpenHandles()
{
    int lowest = INT_MAX;
    for (int attempt = 0; attempt < 5; ++attempt) {
        int count = 0;
        DWORD flags = 0;
        for (UINT_PTR value = 4; value < HANDLE_VALUES_PROBED; value += 4)
            if (GetHandleInformation((HANDLE)value, &flags))
                ++count;
        lowest = std::min(lowest, count);
        Sleep(10);
    }
    return lowest;
}

// Current instances, seen through a client that holds one of them once the
// listener waits on the next: 2 when nothing leaked. The probe's connection
// ends like a client that closes without writing.
DWORD PipeInstances()
{
    const long waits = g_listenerWaits;
    const HANDLE pipe = OpenPipe();
    if (pipe == INVALID_HANDLE_VALUE)
        return 0;
    const ULONGLONG deadline = GetTickCount64() + WAIT_MS;
    while (g_listenerWaits == waits && GetTickCount64() < deadline)
        Sleep(1);
    DWORD instances = 0;
    GetNamedPipeHandleStateW(pipe, NULL, &instances, NULL, NULL, NULL, 0);
    CloseHandle(pipe);
    return instances;
}

// Every connection thread has ended and the listener waits for a client.
bool Quiet()
{
    const bool ended = ConnectionThreadsEnded();
    const ULONGLONG deadline = GetTickCount64() + WAIT_MS;
    while (g_listenerWaits == 0 && GetTickCount64() < deadline)
        Sleep(5);
    Sleep(50);  // the listener from ConnectNamedPipe's return to its next wait
    return ended && g_listenerWaits != 0;
}

struct Figures {
    DWORD instances = 0;
    SIZE_T processHeapBytes = 0;
    SIZE_T allHeapBytes = 0;
    int handles = 0;
    int tokens = 0;
    int eventSources = 0;
    int buffers = 0;
    int interfaces = 0;
    long com = 0;
    bool quiet = false;
};

Figures TakeFigures()
{
    Figures figures;
    figures.quiet = Quiet();
    figures.instances = PipeInstances();
    figures.quiet = figures.quiet && Quiet();
    figures.processHeapBytes = HeapBytes(GetProcessHeap());
    figures.allHeapBytes = AllHeapBytes();
    figures.handles = OpenHandles();
    figures.tokens = SimOutstandingTokens();
    figures.eventSources = SimOutstandingEventSources();
    figures.buffers = SimOutstandingBuffers();
    figures.interfaces = SimOutstandingInterfaces();
    figures.com = g_comOpen;
    return figures;
}

void Print(const char* when, const Figures& f)
{
    printf("%s: instances %lu, process heap %llu bytes, all heaps %llu bytes, handles %d, tokens %d, "
           "event sources %d, buffers %d, interfaces %d, COM initialisations open %ld\n",
           when, f.instances, (unsigned long long)f.processHeapBytes, (unsigned long long)f.allHeapBytes,
           f.handles, f.tokens, f.eventSources, f.buffers, f.interfaces, f.com);
}

DWORD WINAPI ListenerStart(LPVOID)
{
    g_listenerThreadId = GetCurrentThreadId();
    return PipeServerThread(NULL);
}

// The server's console goes to NUL for the length of the soak: thousands of
// lines that nobody reads.
int SilenceConsole()
{
    fflush(stdout);
    const int saved = _dup(1);
    const int nul = _open("NUL", _O_WRONLY);
    _dup2(nul, 1);
    _close(nul);
    return saved;
}

void RestoreConsole(int saved)
{
    fflush(stdout);
    _dup2(saved, 1);
    _close(saved);
}

TEST(Soak, HundredsOfConnectionsOfEveryShapeLeaveNothingBehind)
{
    SimScenario scenario = SampleDomain();
    scenario.recordLimit = 0;  // the journal would grow with every request
    SimSetScenario(scenario);
    SetGroupSettings(L"Unlockers", L"Executives");

    g_dwClientTimeoutMs = CLIENT_TIMEOUT_TEST_MS;
    const int console = SilenceConsole();
    CloseHandle(CreateThread(NULL, 0, ListenerStart, NULL, 0, NULL));

    const int rounds = 50;
    const int warmUpFailures = RunConnections(10) + RunHeldConnections();
    const Figures before = TakeFigures();
    const ULONGLONG start = GetTickCount64();
    const int failures = RunConnections(rounds);
    const ULONGLONG elapsed = GetTickCount64() - start;
    const int heldFailures = RunHeldConnections() + RunHeldConnections();
    const Figures after = TakeFigures();
    RestoreConsole(console);

    Print("before", before);
    Print("after", after);
    printf("%d connections in %llu ms\n", CLIENTS * rounds * SHAPES, elapsed);
    EXPECT_EQ(0, warmUpFailures);
    EXPECT_EQ(0, failures);
    EXPECT_EQ(0, heldFailures);
    ASSERT_TRUE(before.quiet);
    ASSERT_TRUE(after.quiet);
    EXPECT_EQ(2u, before.instances);
    EXPECT_EQ(before.instances, after.instances);
    // Measured under Wine: the heaps end up to 128 bytes (process heap) and
    // 1088 bytes (all heaps) above where they began, whether 1,200 or 4,800
    // connections ran, so it is the platform's, not per connection. A leak of
    // a few bytes a connection of one shape alone exceeds these bounds.
    EXPECT_LE(after.processHeapBytes, before.processHeapBytes + 1024);
    EXPECT_LE(after.allHeapBytes, before.allHeapBytes + 2048);
    // Measured under Wine: 0 or 1 handle more, whether 1,200 or 6,000
    // connections ran (an object the platform makes once, which the warm-up
    // does not always reach). One handle leaked by connections of one shape
    // alone gives 200 more.
    EXPECT_LE(after.handles, before.handles + 4);
    for (const Figures& f : { before, after }) {
        EXPECT_EQ(0, f.tokens);
        EXPECT_EQ(0, f.eventSources);
        EXPECT_EQ(0, f.buffers);
        EXPECT_EQ(0, f.interfaces);
        EXPECT_EQ(0, f.com);
    }
}

}  // namespace
