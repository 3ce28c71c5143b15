// The pipe server: the listener runs on a thread of this process, the clients
// are testclient.exe processes; the server's console is captured and compared.
#include <gtest/gtest.h>

#include "authorization.h"
#include "cipher.h"
#include "pipeserver.h"
#include "tagvalue.h"
#include "testsupport.h"

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <sddl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------
// Fault injection: the pipe server calls these Windows functions through the
// import pointers defined here, which forward to the real ones unless a test
// asks for a failure (see the platform notes on replacing imported functions).

namespace {

enum class ConnectMode { Real, Fail, Pretend };

struct Injection {
    std::atomic<bool> failConvert{ false };
    std::atomic<bool> failCreatePipe{ false };
    std::atomic<ConnectMode> connect{ ConnectMode::Real };
    std::atomic<bool> failCreateThread{ false };
    std::atomic<bool> exitExpected{ false };
    // The next real ConnectNamedPipe waits for releaseConnect after setting heldConnect.
    // Auto-reset: each SetEvent releases one hold.
    std::atomic<bool> holdConnect{ false };
    HANDLE heldConnect = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE releaseConnect = CreateEventW(NULL, FALSE, FALSE, NULL);
    std::atomic<DWORD> heldConnectError{ 0 };
    // Every real ConnectNamedPipe first sleeps this long: clients then open
    // the instance before the listener waits on it.
    std::atomic<DWORD> connectDelayMs{ 0 };
    // Real ConnectNamedPipe calls that failed with ERROR_NO_DATA.
    std::atomic<int> noDataCount{ 0 };
    // Set while the listener waits in the real ConnectNamedPipe.
    HANDLE listenerWaiting = CreateEventW(NULL, TRUE, FALSE, NULL);
    // HeapAlloc on this thread: the allocation with index heapFailIndex fails;
    // the others are counted until freed.
    std::atomic<DWORD> heapThread{ 0 };
    int heapFailIndex = -1;
    int heapCalls = 0;
    std::set<LPVOID> heapLive;
    // Blocks freed on heapThread, through HeapFree or C++'s operator delete,
    // are searched for these 8-byte pieces before they go; counted when one
    // holds a piece.
    std::set<uint64_t> secretPieces;
    int freedWithSecret = 0;
    // While set, every block that C++ frees is cleared first: the bytes that
    // a later block leaves uninitialised then never show a copy that the
    // test itself made and freed.
    std::atomic<bool> clearFreedBlocks{ false };
    // WriteFile on this thread writes nothing: it fails with ERROR_NO_DATA, or
    // with writeShort reports one byte fewer than asked and last error 0.
    std::atomic<DWORD> writeThread{ 0 };
    bool writeShort = false;
};

Injection g_inject;

// The arguments of CreateNamedPipeW.
struct PipeArguments {
    std::wstring name;
    DWORD openMode = 0, pipeMode = 0, maxInstances = 0, outBuffer = 0, inBuffer = 0, timeout = 0;
    SECURITY_ATTRIBUTES security = {};
    bool hasSecurity = false;
};
std::mutex g_pipeArgumentsLock;
PipeArguments g_pipeArguments;       // of the last creation
PipeArguments g_firstPipeArguments;  // of the first creation of the service's pipe
bool g_firstPipeCreated = false;
// The service's live instances of its pipe (created, not yet closed), and the
// fewest there were at any moment since fewestInstances was last reset.
std::set<HANDLE> g_pipeInstances;
size_t g_fewestInstances = 0;

template <typename F>
F Real(const char* module, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(module), name)));
}

BOOL WINAPI TestConvertSddl(LPCWSTR sddl, DWORD revision, PSECURITY_DESCRIPTOR* descriptor, PULONG size)
{
    if (g_inject.failConvert) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    static const auto real = Real<decltype(&ConvertStringSecurityDescriptorToSecurityDescriptorW)>(
        "advapi32.dll", "ConvertStringSecurityDescriptorToSecurityDescriptorW");
    return real(sddl, revision, descriptor, size);
}

HANDLE WINAPI TestCreateNamedPipe(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                                  DWORD outBuffer, DWORD inBuffer, DWORD timeout, LPSECURITY_ATTRIBUTES security)
{
    const PipeArguments arguments = { name, openMode, pipeMode, maxInstances, outBuffer, inBuffer, timeout,
                                      security ? *security : SECURITY_ATTRIBUTES{}, security != NULL };
    const bool servicePipe = arguments.name == PIPE_NAME;
    {
        std::lock_guard<std::mutex> lock(g_pipeArgumentsLock);
        g_pipeArguments = arguments;
        if (servicePipe && !g_firstPipeCreated)
            g_firstPipeArguments = arguments;
        g_firstPipeCreated = g_firstPipeCreated || servicePipe;
    }
    if (g_inject.failCreatePipe) {
        // What a second creation of a name with FILE_FLAG_FIRST_PIPE_INSTANCE gets on Windows.
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    static const auto real = Real<decltype(&CreateNamedPipeW)>("kernel32.dll", "CreateNamedPipeW");
    const HANDLE pipe = real(name, openMode, pipeMode, maxInstances, outBuffer, inBuffer, timeout, security);
    if (servicePipe && pipe != INVALID_HANDLE_VALUE) {
        std::lock_guard<std::mutex> lock(g_pipeArgumentsLock);
        g_pipeInstances.insert(pipe);
    }
    return pipe;
}

BOOL WINAPI TestCloseHandle(HANDLE handle)
{
    static const auto real = Real<decltype(&CloseHandle)>("kernel32.dll", "CloseHandle");
    {
        std::lock_guard<std::mutex> lock(g_pipeArgumentsLock);
        if (g_pipeInstances.erase(handle) != 0)
            g_fewestInstances = std::min(g_fewestInstances, g_pipeInstances.size());
    }
    return real(handle);
}

BOOL WINAPI TestConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped)
{
    if (g_inject.connect == ConnectMode::Fail) {
        // Not ERROR_NO_DATA: the listener goes on after that one.
        SetLastError(ERROR_BAD_PIPE);
        return FALSE;
    }
    if (g_inject.connect == ConnectMode::Pretend)
        return TRUE;
    const bool held = g_inject.holdConnect.exchange(false);
    if (held) {
        SetEvent(g_inject.heldConnect);
        WaitForSingleObject(g_inject.releaseConnect, INFINITE);
    }
    static const auto real = Real<decltype(&ConnectNamedPipe)>("kernel32.dll", "ConnectNamedPipe");
    if (g_inject.connectDelayMs != 0)
        Sleep(g_inject.connectDelayMs);
    SetEvent(g_inject.listenerWaiting);
    const BOOL connected = real(pipe, overlapped);
    const DWORD error = connected ? 0 : GetLastError();
    ResetEvent(g_inject.listenerWaiting);
    if (error == ERROR_NO_DATA)
        ++g_inject.noDataCount;
    if (held)
        g_inject.heldConnectError = error;
    SetLastError(error);
    return connected;
}

HANDLE WINAPI TestCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                               LPVOID parameter, DWORD flags, LPDWORD id)
{
    if (g_inject.failCreateThread) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    static const auto real = Real<decltype(&CreateThread)>("kernel32.dll", "CreateThread");
    return real(security, stack, start, parameter, flags, id);
}

// The listener ends the process only where a test expects it (a death test);
// anywhere else its exit would pass for a successful run.
void WINAPI TestExitProcess(UINT code)
{
    static const auto real = Real<decltype(&ExitProcess)>("kernel32.dll", "ExitProcess");
    if (!g_inject.exitExpected) {
        fprintf(stderr, "the pipe server ended the test process (exit code %u)\n", code);
        fflush(stderr);
        code = 99;
    }
    real(code);
}

LPVOID WINAPI TestHeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes)
{
    static const auto real = Real<decltype(&HeapAlloc)>("kernel32.dll", "HeapAlloc");
    if (g_inject.heapThread == 0 || g_inject.heapThread != GetCurrentThreadId())
        return real(heap, flags, bytes);
    if (g_inject.heapCalls++ == g_inject.heapFailIndex)
        return NULL;
    LPVOID block = real(heap, flags, bytes);
    g_inject.heapLive.insert(block);
    return block;
}

bool OnHeapThread()
{
    return g_inject.heapThread != 0 && g_inject.heapThread == GetCurrentThreadId();
}

void SearchFreedBlock(const void* block, size_t size)
{
    const BYTE* bytes = (const BYTE*)block;
    for (size_t i = 0; i + sizeof(uint64_t) <= size; ++i) {
        uint64_t piece;
        memcpy(&piece, bytes + i, sizeof(piece));
        if (g_inject.secretPieces.count(piece) != 0) {
            ++g_inject.freedWithSecret;
            return;
        }
    }
}

BOOL WINAPI TestHeapFree(HANDLE heap, DWORD flags, LPVOID block)
{
    static const auto real = Real<decltype(&HeapFree)>("kernel32.dll", "HeapFree");
    if (OnHeapThread()) {
        g_inject.heapLive.erase(block);
        SearchFreedBlock(block, HeapSize(heap, flags, block));
    }
    return real(heap, flags, block);
}

BOOL WINAPI TestWriteFile(HANDLE file, LPCVOID data, DWORD bytes, LPDWORD written, LPOVERLAPPED overlapped)
{
    static const auto real = Real<decltype(&WriteFile)>("kernel32.dll", "WriteFile");
    if (g_inject.writeThread == 0 || g_inject.writeThread != GetCurrentThreadId())
        return real(file, data, bytes, written, overlapped);
    *written = g_inject.writeShort ? bytes - 1 : 0;
    SetLastError(g_inject.writeShort ? ERROR_SUCCESS : ERROR_NO_DATA);
    return g_inject.writeShort;
}

}  // namespace

extern "C" {
decltype(&ConvertStringSecurityDescriptorToSecurityDescriptorW)
    __imp_ConvertStringSecurityDescriptorToSecurityDescriptorW = TestConvertSddl;
decltype(&CreateNamedPipeW) __imp_CreateNamedPipeW = TestCreateNamedPipe;
decltype(&CloseHandle) __imp_CloseHandle = TestCloseHandle;
decltype(&ConnectNamedPipe) __imp_ConnectNamedPipe = TestConnectNamedPipe;
decltype(&CreateThread) __imp_CreateThread = TestCreateThread;
decltype(&ExitProcess) __imp_ExitProcess = TestExitProcess;
decltype(&HeapAlloc) __imp_HeapAlloc = TestHeapAlloc;
decltype(&HeapFree) __imp_HeapFree = TestHeapFree;
decltype(&WriteFile) __imp_WriteFile = TestWriteFile;
}

// std::string and the other C++ blocks are freed here: msvcrt's free() goes
// to the heap without HeapFree's import pointer.
void operator delete(void* block) noexcept
{
    if (block != NULL && OnHeapThread())
        SearchFreedBlock(block, _msize(block));
    if (block != NULL && g_inject.clearFreedBlocks)
        SecureZeroMemory(block, _msize(block));
    free(block);
}

void operator delete(void* block, size_t) noexcept
{
    operator delete(block);
}

namespace {

// ---------------------------------------------------------------------------
// Texts

const char AWAITING[] = "\nPipe Server: Main thread awaiting client connection on \\\\.\\pipe\\OrlithSAS\n";
const char CONNECTED[] = "Client connected, creating a processing thread.\n";
const char CREATED[] = "InstanceThread created, receiving and processing messages.\n";
const char DISCONNECTED[] = "InstanceThread: client disconnected.\n";
const char EXITING[] = "InstanceThread exitting.\n";
const char DROPPED[] = "InstanceThread: client timed out, connection dropped.\n";
const char SUCCESS_ANSWER[] = "<ORLITHSAS><RESPONSE>SUCCESS</RESPONSE></ORLITHSAS>";
const char EMPTY_FAIL_ANSWER[] = "<ORLITHSAS><RESPONSE>FAIL</RESPONSE><DESCRIPTION></DESCRIPTION></ORLITHSAS>";
const char NOT_A_MEMBER[] =
    "The credentials provided were not a member of the Domain Admins or Enterprise Admins security group. "
    "\r\nThe credentials provided are not a member of an authorized group for the requested action.";

std::string Request(const std::string& workstation, const std::string& session, const std::string& admin,
                    const std::string& password)
{
    return "<ORLITHSAS><REQUEST>UNLOCK</REQUEST><WORKSTATION>" + workstation + "</WORKSTATION><SESSIONUSERNAME>" +
           session + "</SESSIONUSERNAME><ADMINUSERNAME>" + admin + "</ADMINUSERNAME><ADMINPASSWORD>" + password +
           "</ADMINPASSWORD></ORLITHSAS>";
}

std::string FailAnswer(const std::string& reason)
{
    return "<ORLITHSAS><RESPONSE>FAIL</RESPONSE><DESCRIPTION>" + reason + "</DESCRIPTION></ORLITHSAS>";
}

// The client's line for an answer (see tests/testclient.cpp).
std::string AnswerLine(const std::string& plain)
{
    std::string line = "ANSWER " + std::to_string(EncryptMessage(plain).size()) + " ";
    for (unsigned char c : plain) {
        char hex[8];
        snprintf(hex, sizeof(hex), "\\x%02X", c);
        line += c == '\\' ? "\\\\" : c == '\r' ? "\\r" : c == '\n' ? "\\n" : (c < 0x20 || c > 0x7E) ? hex
                                                                                                   : std::string(1, c);
    }
    return line + "\n";
}

// What the server prints for the bytes of a message: up to the first zero.
std::string BytesRead(const std::string& message)
{
    return "Bytes Read: " + message.substr(0, message.find('\0')) + " - " + std::to_string(message.size()) + "\r\n";
}

// Message 2 is the request enciphered under a public key: only its count shows.
std::string RequestBytesRead(const std::string& message)
{
    return "Bytes Read: ******** - " + std::to_string(message.size()) + "\r\n";
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

std::string RemoveAll(std::string text, const std::string& part)
{
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at))
        text.erase(at, part.size());
    return text;
}

// ---------------------------------------------------------------------------
// The server's console: this process's standard output, sent to a file for
// the length of a capture. No assertion may run during a capture, since
// GoogleTest reports on the same stream.

class ConsoleCapture {
public:
    void Start()
    {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        path_ = std::wstring(dir) + L"test_pipeserver_" + std::to_wstring(GetCurrentProcessId()) + L".txt";
        fflush(stdout);
        file_ = _wopen(path_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
        saved_ = _dup(1);
        _dup2(file_, 1);
    }

    std::string Text() const
    {
        std::string text;
        FILE* file = _wfopen(path_.c_str(), L"rb");
        char buffer[4096];
        for (size_t n; file != NULL && (n = fread(buffer, 1, sizeof(buffer), file)) > 0;)
            text.append(buffer, n);
        if (file != NULL)
            fclose(file);
        return text;
    }

    bool WaitFor(const std::function<bool(const std::string&)>& done, DWORD timeoutMs = 30000) const
    {
        const ULONGLONG deadline = GetTickCount64() + timeoutMs;
        while (!done(Text()))
            if (GetTickCount64() > deadline)
                return false;
            else
                Sleep(5);
        return true;
    }

    std::string Stop()
    {
        fflush(stdout);
        _dup2(saved_, 1);
        _close(saved_);
        _close(file_);
        const std::string text = Text();
        _wremove(path_.c_str());
        return text;
    }

private:
    std::wstring path_;
    int file_ = -1;
    int saved_ = -1;
};

// ---------------------------------------------------------------------------
// One testclient.exe process, its standard input and output through pipes.

class Client {
public:
    explicit Client(const std::wstring& arguments)
    {
        SECURITY_ATTRIBUTES inherit = { sizeof(inherit), NULL, TRUE };
        HANDLE childOut = NULL, childIn = NULL;
        CreatePipe(&out_, &childOut, &inherit, 0);
        CreatePipe(&childIn, &in_, &inherit, 0);
        SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
        HANDLE childErr = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, NULL);

        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childIn;
        startup.hStdOutput = childOut;
        startup.hStdError = childErr;
        std::wstring commandLine = L"\"" + ClientPath() + L"\" " + arguments;
        PROCESS_INFORMATION info = {};
        started_ = CreateProcessW(NULL, &commandLine[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &info);
        process_ = info.hProcess;
        if (info.hThread != NULL)
            CloseHandle(info.hThread);
        CloseHandle(childOut);
        CloseHandle(childIn);
        CloseHandle(childErr);
    }

    ~Client()
    {
        Finish(0);
        CloseHandle(out_);
        if (in_ != NULL)
            CloseHandle(in_);
        if (process_ != NULL)
            CloseHandle(process_);
    }

    // Reads until the output holds marker; false on timeout or end of output.
    bool ReadUntil(const std::string& marker, DWORD timeoutMs = 30000)
    {
        const ULONGLONG deadline = GetTickCount64() + timeoutMs;
        while (output_.find(marker) == std::string::npos)
            if (!ReadSome() || GetTickCount64() > deadline)
                return false;
        return true;
    }

    void Send(const std::string& line)
    {
        DWORD written = 0;
        WriteFile(in_, line.data(), (DWORD)line.size(), &written, NULL);
    }

    // Closes the client's input, reads its output to the end and returns it;
    // a client still running after timeoutMs is ended.
    const std::string& Finish(DWORD timeoutMs = 30000)
    {
        if (in_ != NULL)
            CloseHandle(in_);
        in_ = NULL;
        const ULONGLONG deadline = GetTickCount64() + timeoutMs;
        while (process_ != NULL && ReadSome())
            if (GetTickCount64() > deadline)
                TerminateProcess(process_, 98);
        return output_;
    }

    bool Started() const { return started_ != FALSE; }
    const std::string& Output() const { return output_; }

private:
    static std::wstring ClientPath()
    {
        wchar_t path[MAX_PATH];
        const DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
        std::wstring dir(path, n);
        return dir.substr(0, dir.find_last_of(L"\\/") + 1) + L"testclient.exe";
    }

    // Polls, so that a silent client cannot block the test: false once the
    // output has ended.
    bool ReadSome()
    {
        DWORD available = 0;
        if (!PeekNamedPipe(out_, NULL, 0, NULL, &available, NULL))
            return false;
        if (available == 0) {
            Sleep(2);
            return true;
        }
        char buffer[4096];
        DWORD n = 0;
        if (!ReadFile(out_, buffer, sizeof(buffer), &n, NULL))
            return false;
        output_.append(buffer, n);
        return true;
    }

    HANDLE out_ = NULL;
    HANDLE in_ = NULL;
    HANDLE process_ = NULL;
    BOOL started_ = FALSE;
    std::string output_;
};

// ---------------------------------------------------------------------------

DWORD WINAPI ListenerStart(LPVOID)
{
    return PipeServerThread(NULL);
}

class PipeServerTest : public testing::Test {
protected:
    // Short enough for the tests to wait it out, long enough for a client
    // that does not dawdle on a busy machine.
    static constexpr DWORD CLIENT_TIMEOUT_TEST_MS = 3000;

    static void SetUpTestSuite()
    {
        g_dwClientTimeoutMs = CLIENT_TIMEOUT_TEST_MS;
        SimSetScenario(SampleDomain());
        SetGroupSettings(L"Unlockers", L"Executives");
        ConsoleCapture capture;
        capture.Start();
        CloseHandle(CreateThread(NULL, 0, ListenerStart, NULL, 0, NULL));
        const bool started = WaitForListener();
        capture.Stop();
        ASSERT_TRUE(started);
    }

    void SetUp() override
    {
        SimSetScenario(SampleDomain());
        SetGroupSettings(L"Unlockers", L"Executives");
        ASSERT_TRUE(WaitForListener());
    }

    static bool WaitForListener() { return WaitForSingleObject(g_inject.listenerWaiting, 30000) == WAIT_OBJECT_0; }

    // Runs clients while the console is captured (in capture_), then waits
    // until the server has finished `connections` connections and waits for
    // the next client.
    std::string Serve(size_t connections, const std::function<void()>& clients)
    {
        capture_.Start();
        clients();
        served_ = capture_.WaitFor([connections](const std::string& text) {
            return Count(text, EXITING) >= connections && Count(text, AWAITING) >= connections;
        });
        served_ = served_ && WaitForListener();
        const std::string text = capture_.Stop();
        awaiting_ = Count(text, AWAITING);
        return RemoveAll(text, AWAITING);
    }

    ConsoleCapture capture_;
    bool served_ = false;
    size_t awaiting_ = 0;
};

TEST_F(PipeServerTest, AuthorizedRequestIsAnsweredWithSuccessAndLogged)
{
    std::string output;
    const std::string console = Serve(1, [&] {
        Client client(L"WS01 alice da pw-da");
        output = client.Finish();
    });
    ASSERT_TRUE(served_) << console;

    EXPECT_EQ("CONNECTED\nANSWER 64 " + std::string(SUCCESS_ANSWER) + "\n", output);
    const std::string request = Request("WS01", "alice", "da", "pw-da");
    const std::string masked = Request("WS01", "alice", "da", "********");
    const std::string cipher = EncryptMessage(request);
    EXPECT_EQ(std::string(CONNECTED) + CREATED + BytesRead("HELLO") + RequestBytesRead(cipher) +
                  "\r\n\r\nRCEIVED: " + masked + "(" + std::to_string(cipher.size()) + ")\r\n" +
                  ExtractTagValue(masked, "<ORLITHSAS>", "</ORLITHSAS") + "\n" +
                  "\r\nRequest: UNLOCK\nWorkstation: WS01\nSessionUser: alice\nAdminUser: da\n"
                  "AdminPass: ********\nalready in the group.\nSUCCESS" + EXITING,
              console);
    EXPECT_EQ(1u, awaiting_);

    const std::vector<SimEvent> events = SimEvents();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(5u, events[0].id);
    EXPECT_EQ((std::vector<std::wstring>{ L"alice", L"WS01", L"da" }), events[0].strings);
}

TEST_F(PipeServerTest, RefusedRequestIsAnsweredWithTheReason)
{
    std::string output;
    const std::string console = Serve(1, [&] { output = Client(L"WS01 alice nobody pw-nobody").Finish(); });
    ASSERT_TRUE(served_) << console;
    EXPECT_EQ("CONNECTED\n" + AnswerLine(FailAnswer(NOT_A_MEMBER)), output);
    EXPECT_NE(std::string::npos, console.find("NOT in the group.\nFAILURE" + std::string(EXITING))) << console;
    EXPECT_TRUE(SimEvents().empty());
}

// Message sizes at and beyond the limits, and message 2 that is no cipher text.
TEST_F(PipeServerTest, MessagesOfOddSizes)
{
    const std::string m1Rest(3000 - PIPE_REQUEST_BYTES, 'x');
    struct Case {
        const wchar_t* options;
        std::string output;   // the client's, after "CONNECTED\n"
        std::string console;  // a part of the server's console
    };
    const Case cases[] = {
        { L"-m1 3000", AnswerLine(EMPTY_FAIL_ANSWER),
          "InstanceThread ReadFile failed, GLE=234.\n" + BytesRead(std::string(PIPE_REQUEST_BYTES, 'x')) +
              RequestBytesRead(m1Rest) + "\r\n\r\nRCEIVED: ERROR(" + std::to_string(m1Rest.size()) + ")\r\nNULL!" + EXITING },
        { L"-m2 20", "ANSWER 80 " + std::string(EMPTY_FAIL_ANSWER) + "\n",
          RequestBytesRead(std::string(20, 'x')) + "\r\n\r\nRCEIVED: ERROR(20)\r\nNULL!" + EXITING },
        { L"-m2 0", "NOANSWER", BytesRead("HELLO") + "InstanceThread" },
        { L"-m2 3000", "NOANSWER", BytesRead("HELLO") + "InstanceThread ReadFile failed, GLE=234.\n" + EXITING },
    };
    for (const Case& c : cases) {
        std::string output;
        const std::string console =
            Serve(1, [&] { output = Client(std::wstring(c.options) + L" WS01 alice da pw-da").Finish(); });
        ASSERT_TRUE(served_) << console;
        EXPECT_EQ(0u, output.find("CONNECTED\n" + c.output)) << output;
        EXPECT_NE(std::string::npos, console.find(c.console)) << console;
        if (c.output == "NOANSWER") {
            EXPECT_EQ(std::string::npos, console.find("RCEIVED")) << console;
        }
    }
}

TEST_F(PipeServerTest, EmptyMessage1IsReportedAsAFailedReadAndMessage2IsStillServed)
{
    std::string output;
    const std::string console = Serve(1, [&] { output = Client(L"-m1 0 WS01 alice da pw-da").Finish(); });
    ASSERT_TRUE(served_) << console;
    EXPECT_EQ("CONNECTED\n" + AnswerLine(SUCCESS_ANSWER), output);
    // Which of the two failure lines depends on the thread's last error.
    const std::regex failedRead("InstanceThread(: client disconnected| ReadFile failed, GLE=[0-9]+)\\.\n"
                                "Bytes Read:  - 0\r\n");
    EXPECT_TRUE(std::regex_search(console, failedRead)) << console;
}

TEST_F(PipeServerTest, ClientThatDisconnectsAtOnceGetsNothing)
{
    std::string output;
    const std::string console = Serve(1, [&] { output = Client(L"-none").Finish(); });
    ASSERT_TRUE(served_) << console;
    EXPECT_EQ("CONNECTED\n", output);
    EXPECT_EQ(std::string(CONNECTED) + CREATED + DISCONNECTED + "Bytes Read:  - 0\r\n" + DISCONNECTED + EXITING,
              console);
}

TEST_F(PipeServerTest, ConnectionWaitsForMessage2WithinTheTimeOut)
{
    std::string waiting, output;
    const std::string console = Serve(1, [&] {
        Client client(L"-pause WS01 alice da pw-da");
        client.ReadUntil("PAUSED\n");
        Sleep(500);
        waiting = capture_.Text();
        client.Send("\n");
        output = client.Finish();
    });
    ASSERT_TRUE(served_) << console;
    // Message 1 read, nothing decided, the connection still open.
    EXPECT_EQ(std::string(CONNECTED) + CREATED + BytesRead("HELLO"), RemoveAll(waiting, AWAITING));
    EXPECT_EQ("CONNECTED\nPAUSED\n" + AnswerLine(SUCCESS_ANSWER), output);
}

TEST_F(PipeServerTest, AnswerWaitsForAClientThatReadsLate)
{
    std::string output;
    const std::string console = Serve(1, [&] { output = Client(L"-late 300 WS01 alice da pw-da").Finish(); });
    ASSERT_TRUE(served_) << console;
    EXPECT_EQ("CONNECTED\n" + AnswerLine(SUCCESS_ANSWER), output);
}

TEST_F(PipeServerTest, ClientThatOpensBeforeTheListenerWaitsIsServed)
{
    std::string output;
    bool held = false;
    const std::string console = Serve(2, [&] {
        // The first client takes the waiting instance; the listener then holds
        // before it waits on the next one, which the second client opens.
        ResetEvent(g_inject.heldConnect);
        ResetEvent(g_inject.releaseConnect);
        g_inject.holdConnect = true;
        Client(L"WS01 alice da pw-da").Finish();
        held = WaitForSingleObject(g_inject.heldConnect, 30000) == WAIT_OBJECT_0;
        Client second(L"WS01 alice da pw-da");
        second.ReadUntil("CONNECTED\n");
        SetEvent(g_inject.releaseConnect);
        output = second.Finish();
    });
    ASSERT_TRUE(held);
    ASSERT_TRUE(served_) << console;
    EXPECT_EQ((DWORD)ERROR_PIPE_CONNECTED, g_inject.heldConnectError.load());
    EXPECT_EQ("CONNECTED\n" + AnswerLine(SUCCESS_ANSWER), output);
}

// A client of this process: waits while the listener has no free instance.
HANDLE OpenPipe()
{
    const ULONGLONG deadline = GetTickCount64() + 30000;
    while (GetTickCount64() < deadline) {
        const HANDLE pipe = CreateFileW(PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (pipe != INVALID_HANDLE_VALUE)
            return pipe;
        if (GetLastError() == ERROR_PIPE_BUSY)
            WaitNamedPipeW(PIPE_NAME, 1000);
        else
            Sleep(1);
    }
    return INVALID_HANDLE_VALUE;
}

// The fewest live instances of the service's pipe from now on.
void ResetFewestInstances()
{
    std::lock_guard<std::mutex> lock(g_pipeArgumentsLock);
    g_fewestInstances = g_pipeInstances.size();
}

size_t FewestInstances()
{
    std::lock_guard<std::mutex> lock(g_pipeArgumentsLock);
    return g_fewestInstances;
}

// A client that opens an instance and closes it again before the listener
// waits on it: the listener drops that instance without a word and goes on.
TEST_F(PipeServerTest, ClientGoneBeforeTheListenerWaitsIsDropped)
{
    struct Case {
        const char* name;
        std::vector<std::string> messages;  // written before the client closes
    };
    const Case cases[] = {
        { "nothing written", {} },
        { "message 1 written", { "HELLO" } },
        { "both messages written", { "HELLO", EncryptMessage(Request("WS01", "alice", "da", "pw-da")) } },
    };
    for (const Case& c : cases) {
        const int noDataBefore = g_inject.noDataCount;
        bool held = false, heldAgain = false;
        DWORD goneError = 0, instances = 0;
        std::string output;
        const std::string console = Serve(2, [&] {
            ResetEvent(g_inject.heldConnect);
            g_inject.holdConnect = true;
            // Takes the waiting instance; the listener holds before waiting on the next.
            CloseHandle(OpenPipe());
            held = WaitForSingleObject(g_inject.heldConnect, 30000) == WAIT_OBJECT_0;
            capture_.WaitFor([](const std::string& text) { return Count(text, EXITING) == 1; });

            ResetEvent(g_inject.heldConnect);
            g_inject.holdConnect = true;
            const HANDLE gone = OpenPipe();
            for (const std::string& message : c.messages) {
                DWORD written = 0;
                WriteFile(gone, message.data(), (DWORD)message.size(), &written, NULL);
            }
            CloseHandle(gone);
            SetEvent(g_inject.releaseConnect);

            // Held again before the following instance: the dropped one must be gone.
            heldAgain = WaitForSingleObject(g_inject.heldConnect, 30000) == WAIT_OBJECT_0;
            goneError = g_inject.heldConnectError;
            const HANDLE probe = OpenPipe();
            GetNamedPipeHandleStateW(probe, NULL, &instances, NULL, NULL, NULL, 0);
            CloseHandle(probe);
            SetEvent(g_inject.releaseConnect);

            output = Client(L"WS01 alice da pw-da").Finish();
        });
        ASSERT_TRUE(held && heldAgain) << c.name;
        ASSERT_TRUE(served_) << c.name << "\n" << console;
        EXPECT_EQ((DWORD)ERROR_NO_DATA, goneError) << c.name;
        EXPECT_EQ(2, g_inject.noDataCount - noDataBefore) << c.name;  // the client's and the probe's
        EXPECT_EQ(1u, instances) << c.name;
        EXPECT_EQ("CONNECTED\n" + AnswerLine(SUCCESS_ANSWER), output) << c.name;
        // Each dropped instance is followed by the next one's line, and by nothing else.
        EXPECT_EQ(4u, awaiting_) << c.name;
        const std::string first =
            std::string(CONNECTED) + CREATED + DISCONNECTED + "Bytes Read:  - 0\r\n" + DISCONNECTED + EXITING;
        EXPECT_EQ(0u, console.find(first + CONNECTED + CREATED + BytesRead("HELLO"))) << c.name << "\n" << console;
        EXPECT_EQ(2u, Count(console, CONNECTED)) << c.name;
    }
}

// Clients that open and close at once, many side by side and some before the
// listener waits, among requests: every request is answered, every instance
// is either served or dropped, and the listener keeps serving.
TEST_F(PipeServerTest, ClientsComingAndGoingAtOnceDoNotStopTheListener)
{
    const int noDataBefore = g_inject.noDataCount;
    ResetFewestInstances();
    std::atomic<int> opened{ 0 };
    std::string requests, last;
    const std::string console = Serve(1, [&] {
        g_inject.connectDelayMs = 2;
        Client clients(L"-clients 20 WS01 alice da pw-da");
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 25; ++i) {
                    const HANDLE pipe = OpenPipe();
                    opened += pipe != INVALID_HANDLE_VALUE;
                    CloseHandle(pipe);
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        requests = clients.Finish(60000);
        g_inject.connectDelayMs = 0;
        last = Client(L"WS01 alice da pw-da").Finish();
        // All connections were made before the last one: wait for their threads.
        capture_.WaitFor([](const std::string& text) { return Count(text, EXITING) == Count(text, CONNECTED); });
    });
    g_inject.connectDelayMs = 0;
    ASSERT_TRUE(served_) << console;

    std::string expectedRequests = "CONNECTED\n";
    for (int i = 0; i < 20; ++i)
        expectedRequests += AnswerLine(SUCCESS_ANSWER);
    EXPECT_EQ(expectedRequests, requests);
    EXPECT_EQ("CONNECTED\n" + AnswerLine(SUCCESS_ANSWER), last);
    EXPECT_EQ(400, opened.load());
    const int dropped = g_inject.noDataCount - noDataBefore;
    EXPECT_GT(dropped, 0);
    EXPECT_EQ((size_t)(400 + 20 + 1), Count(console, CONNECTED) + dropped);
    EXPECT_EQ(Count(console, CONNECTED), Count(console, EXITING));
    EXPECT_EQ(21u, Count(console, "RCEIVED"));
    // The next instance is made before one is dropped or handed over: the
    // pipe's name never fell free.
    EXPECT_GE(FewestInstances(), 1u);
}

// A client that keeps the server waiting, for either message or for the
// reading of its answer, is dropped once the time-out has passed: the
// instance is disconnected, which discards an answer not yet read. The
// decision itself is made whole.
TEST_F(PipeServerTest, ClientsThatKeepTheServerWaitingAreDropped)
{
    struct Case {
        const char* name;
        std::vector<std::string> messages;  // written, then the client waits
    };
    const Case cases[] = {
        { "silent", {} },
        { "after message 1", { "HELLO" } },
        { "never reads the answer", { "HELLO", EncryptMessage(Request("WS01", "alice", "da", "pw-da")) } },
    };
    const size_t n = ARRAYSIZE(cases);
    bool dropped[n] = {};
    ULONGLONG elapsed[n] = {};
    const std::string console = Serve(n, [&] {
        std::vector<std::thread> clients;
        for (size_t i = 0; i < n; ++i)
            clients.emplace_back([&, i] {
                const HANDLE pipe = OpenPipe();
                const ULONGLONG start = GetTickCount64();
                for (const std::string& message : cases[i].messages) {
                    DWORD written = 0;
                    WriteFile(pipe, message.data(), (DWORD)message.size(), &written, NULL);
                }
                // Peeking reads nothing; it fails once the server has disconnected.
                while (PeekNamedPipe(pipe, NULL, 0, NULL, NULL, NULL) && GetTickCount64() - start < 60000)
                    Sleep(10);
                elapsed[i] = GetTickCount64() - start;
                dropped[i] = GetLastError() == ERROR_PIPE_NOT_CONNECTED || GetLastError() == ERROR_BROKEN_PIPE;
                CloseHandle(pipe);
            });
        for (std::thread& client : clients)
            client.join();
    });
    ASSERT_TRUE(served_) << console;
    for (size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(dropped[i]) << cases[i].name;
        // The tick count moves in steps of up to 16 ms.
        EXPECT_GE(elapsed[i] + 20, CLIENT_TIMEOUT_TEST_MS) << cases[i].name;
        EXPECT_LT(elapsed[i], CLIENT_TIMEOUT_TEST_MS + 15000) << cases[i].name;
    }
    EXPECT_EQ(n, Count(console, DROPPED)) << console;
    EXPECT_EQ(2u, Count(console, BytesRead("HELLO"))) << console;  // the silent client has none
    EXPECT_EQ(1u, Count(console, "SUCCESS")) << console;
    EXPECT_EQ(1u, SimEvents().size());
}

// Connections beyond the limit wait their turn: every instance is taken and
// the next client finds the pipe busy, however many hold on. Once the held
// connections are dropped, the service answers as before.
TEST_F(PipeServerTest, MoreClientsThanTheLimitFindThePipeBusyAndTheServiceGoesOn)
{
    // Long enough to open every connection before the first is dropped.
    g_dwClientTimeoutMs = 10000;
    std::vector<HANDLE> held;
    bool busy = false;
    size_t serving = 0;
    std::string output;
    const std::string console = Serve(PIPE_MAX_CONNECTIONS + 2, [&] {
        // One more than the limit: the last one waits in the listener.
        for (int i = 0; i < PIPE_MAX_CONNECTIONS + 1; ++i)
            held.push_back(OpenPipe());
        capture_.WaitFor([](const std::string& text) { return Count(text, CREATED) >= PIPE_MAX_CONNECTIONS; });
        const HANDLE extra = CreateFileW(PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        busy = extra == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY;
        if (extra != INVALID_HANDLE_VALUE)
            CloseHandle(extra);
        serving = Count(capture_.Text(), CREATED);
        // The one in the listener goes as soon as it has a thread; the others are dropped.
        CloseHandle(held.back());
        capture_.WaitFor([](const std::string& text) { return Count(text, DROPPED) >= PIPE_MAX_CONNECTIONS; },
                         60000);
        output = Client(L"WS01 alice da pw-da").Finish();
        for (size_t i = 0; i + 1 < held.size(); ++i)
            CloseHandle(held[i]);
    });
    g_dwClientTimeoutMs = CLIENT_TIMEOUT_TEST_MS;
    ASSERT_TRUE(served_) << Count(console, EXITING);
    EXPECT_EQ(0, std::count(held.begin(), held.end(), INVALID_HANDLE_VALUE));
    EXPECT_TRUE(busy);
    EXPECT_EQ((size_t)PIPE_MAX_CONNECTIONS, serving);
    EXPECT_EQ((size_t)PIPE_MAX_CONNECTIONS, Count(console, DROPPED));
    EXPECT_EQ("CONNECTED\n" + AnswerLine(SUCCESS_ANSWER), output);
}

TEST_F(PipeServerTest, TwoHundredClientsAtOnceAreAllAnswered)
{
    std::string authorized, refused;
    const std::string console = Serve(200, [&] {
        Client first(L"-clients 100 WS01 alice da pw-da");
        Client second(L"-clients 100 WS02 alice nobody pw-nobody");
        authorized = first.Finish(60000);
        refused = second.Finish(60000);
    });
    ASSERT_TRUE(served_) << Count(console, EXITING);

    std::string expectedAuthorized = "CONNECTED\n", expectedRefused = "CONNECTED\n";
    for (int i = 0; i < 100; ++i) {
        expectedAuthorized += AnswerLine(SUCCESS_ANSWER);
        expectedRefused += AnswerLine(FailAnswer(NOT_A_MEMBER));
    }
    EXPECT_EQ(expectedAuthorized, authorized);
    EXPECT_EQ(expectedRefused, refused);
    EXPECT_EQ(200u, Count(console, "RCEIVED"));
    EXPECT_EQ(100u, SimEvents().size());
}

TEST_F(PipeServerTest, InstancesHaveTheFixedParametersAndDescriptor)
{
    PipeArguments arguments;
    {
        std::lock_guard<std::mutex> lock(g_pipeArgumentsLock);
        arguments = g_pipeArguments;
    }
    EXPECT_EQ(PIPE_NAME, arguments.name);
    // Only the service's first instance claims the name.
    {
        std::lock_guard<std::mutex> lock(g_pipeArgumentsLock);
        EXPECT_EQ((DWORD)(PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE), g_firstPipeArguments.openMode);
    }
    EXPECT_EQ((DWORD)PIPE_ACCESS_DUPLEX, arguments.openMode);  // no overlapped
    EXPECT_EQ((DWORD)(PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT), arguments.pipeMode);  // remote clients too
    EXPECT_EQ((DWORD)PIPE_UNLIMITED_INSTANCES, arguments.maxInstances);
    EXPECT_EQ(1024u, arguments.outBuffer);
    EXPECT_EQ(1024u, arguments.inBuffer);
    EXPECT_EQ(0u, arguments.timeout);
    ASSERT_TRUE(arguments.hasSecurity);
    EXPECT_EQ(sizeof(SECURITY_ATTRIBUTES), arguments.security.nLength);
    EXPECT_TRUE(arguments.security.bInheritHandle);

    // The descriptor as built holds the DACL and nothing else.
    LPWSTR built = NULL;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        arguments.security.lpSecurityDescriptor, SDDL_REVISION_1,
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
            SACL_SECURITY_INFORMATION,
        &built, NULL));
    const std::wregex domainComputers(L"S-1-5-21(-[0-9]+)+-515");
    EXPECT_EQ(L"D:PAI(A;;0x1201bf;;;DC)(A;;FA;;;SY)", std::regex_replace(std::wstring(built), domainComputers, L"DC"));
    LocalFree(built);

    // And so does the live instance, read back through a client's handle.
    std::wstring live;
    DWORD outBuffer = 0, inBuffer = 0, flags = 0;
    const std::string console = Serve(1, [&] {
        const HANDLE pipe = CreateFileW(PIPE_NAME, GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, NULL,
                                        OPEN_EXISTING, 0, NULL);
        PSECURITY_DESCRIPTOR descriptor = NULL;
        LPWSTR text = NULL;
        if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, NULL, NULL,
                            &descriptor) == ERROR_SUCCESS &&
            ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                 DACL_SECURITY_INFORMATION, &text, NULL))
            live = text;
        GetNamedPipeInfo(pipe, &flags, &outBuffer, &inBuffer, NULL);
        LocalFree(text);
        LocalFree(descriptor);
        CloseHandle(pipe);
    });
    ASSERT_TRUE(served_) << console;
    EXPECT_EQ(L"D:PAI(A;;0x1201bf;;;DC)(A;;FA;;;SY)", std::regex_replace(live, domainComputers, L"DC"));
    EXPECT_EQ((DWORD)(PIPE_CLIENT_END | PIPE_TYPE_MESSAGE), flags);
    EXPECT_EQ(1024u, inBuffer);
}

// ---------------------------------------------------------------------------
// The connection thread and the decoding, called directly.

TEST(InstanceThread, EarlyExitsReportAndReleaseEverything)
{
    struct Case {
        const char* name;
        bool withPipe;
        int heapFailIndex;
        const char* reason;
    };
    const Case cases[] = {
        { "no pipe", false, -1, "   InstanceThread got an unexpected NULL value in lpvParam.\n" },
        { "request buffer", true, 0, "   InstanceThread got an unexpected NULL heap allocation.\n" },
        { "failure text buffer", true, 1, "   InstanceThread got an unexpected NULL heap allocation.\n" },
    };
    const wchar_t name[] = L"\\\\.\\pipe\\TessivalTestInstanceThread";
    for (const Case& c : cases) {
        HANDLE server = NULL, client = INVALID_HANDLE_VALUE;
        if (c.withPipe) {
            server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 1024,
                                      1024, 0, NULL);
            client = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
            ASSERT_NE(INVALID_HANDLE_VALUE, client) << c.name;
        }
        g_inject.heapCalls = 0;
        g_inject.heapFailIndex = c.heapFailIndex;
        g_inject.heapLive.clear();
        g_inject.heapThread = GetCurrentThreadId();
        ConsoleCapture capture;
        capture.Start();
        const DWORD exitCode = InstanceThread(server);
        const std::string console = capture.Stop();
        g_inject.heapThread = 0;

        EXPECT_EQ((DWORD)-1, exitCode) << c.name;
        EXPECT_EQ(std::string("\nERROR - Pipe Server Failure:\n") + c.reason + "   InstanceThread exitting.\n", console)
            << c.name;
        EXPECT_EQ(2, g_inject.heapCalls) << c.name;
        EXPECT_TRUE(g_inject.heapLive.empty()) << c.name;
        if (c.withPipe) {
            // The instance is closed without an answer.
            EXPECT_FALSE(PeekNamedPipe(client, NULL, 0, NULL, NULL, NULL)) << c.name;
            EXPECT_EQ((DWORD)ERROR_BROKEN_PIPE, GetLastError()) << c.name;
            CloseHandle(client);
        }
    }
}

TEST(InstanceThread, AnswerThatCannotBeWrittenIsReported)
{
    struct Case {
        const char* name;
        bool writeShort;
        const char* line;
    };
    const Case cases[] = {
        { "write fails", false, "InstanceThread WriteFile failed, GLE=232.\n" },
        { "write falls short", true, "InstanceThread WriteFile failed, GLE=0.\n" },
    };
    const wchar_t name[] = L"\\\\.\\pipe\\TessivalTestWriteFile";
    const std::string undecipherable(32, 'x');
    for (const Case& c : cases) {
        const HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1,
                                               1024, 1024, 0, NULL);
        const HANDLE client = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, client) << c.name;
        DWORD written = 0;
        WriteFile(client, "HELLO", 5, &written, NULL);
        WriteFile(client, undecipherable.data(), (DWORD)undecipherable.size(), &written, NULL);
        g_inject.writeShort = c.writeShort;
        g_inject.writeThread = GetCurrentThreadId();
        ConsoleCapture capture;
        capture.Start();
        const DWORD exitCode = InstanceThread(server);
        const std::string console = capture.Stop();
        g_inject.writeThread = 0;
        CloseHandle(client);

        EXPECT_EQ(1u, exitCode) << c.name;
        // The answer to an undecipherable request ("NULL!"), then the failure, then the end as after an answer.
        EXPECT_NE(std::string::npos, console.find(std::string("NULL!") + c.line + EXITING)) << c.name << "\n" << console;
    }
}

void AddSecretPieces(const std::string& secret)
{
    for (size_t i = 0; i + sizeof(uint64_t) <= secret.size(); ++i) {
        uint64_t piece;
        memcpy(&piece, secret.data() + i, sizeof(piece));
        g_inject.secretPieces.insert(piece);
    }
}

// A served request leaves no copy of itself in memory freed on the serving
// thread: neither in the request buffer nor in a string (the cipher text, the
// deciphered text, its fields and masked lines), also when the padding is
// refused after the blocks before it were deciphered. Searched for: 8-byte
// pieces of message 2, of the password and of a REQUEST value that only this
// request holds; not the names, which the simulated event log copies.
TEST(InstanceThread, ServedRequestLeavesNoCopyInFreedMemory)
{
    g_inject.clearFreedBlocks = true;
    const std::string password = "Pw-only-this-request-holds";
    const std::string requestValue = "Unlock-request-4711";
    SimScenario scenario = SampleDomain();
    scenario.passwords[L"da"] = Widen(password);
    SimSetScenario(scenario);
    SetGroupSettings(L"Unlockers", L"Executives");
    const std::string authorized = EncryptMessage(
        "<ORLITHSAS><REQUEST>" + requestValue + "</REQUEST><WORKSTATION>WS01</WORKSTATION><SESSIONUSERNAME>alice"
        "</SESSIONUSERNAME><ADMINUSERNAME>da</ADMINUSERNAME><ADMINPASSWORD>" + password + "</ADMINPASSWORD></ORLITHSAS>");
    std::string badPadding = authorized;
    badPadding.back() ^= 0x5A;
    struct Case {
        const char* name;
        std::string message2;
        const char* answer;
    };
    const Case cases[] = {
        { "authorized", authorized, SUCCESS_ANSWER },
        { "padding refused", badPadding, EMPTY_FAIL_ANSWER },
    };
    const wchar_t name[] = L"\\\\.\\pipe\\TessivalTestFreedMemory";
    for (const Case& c : cases) {
        for (const std::string* secret : { &c.message2, &password, &requestValue })
            AddSecretPieces(*secret);
        const HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                               1, 1024, 1024, 0, NULL);
        const HANDLE client = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, client) << c.name;
        DWORD written = 0;
        WriteFile(client, "HELLO", 5, &written, NULL);
        WriteFile(client, c.message2.data(), (DWORD)c.message2.size(), &written, NULL);
        // The connection thread returns once its answer has been read.
        std::string answer(ANSWER_BYTES, '\0');
        std::thread reader([&] {
            DWORD read = 0;
            ReadFile(client, &answer[0], (DWORD)answer.size(), &read, NULL);
            answer.resize(read);
        });

        g_inject.heapCalls = 0;
        g_inject.heapFailIndex = -1;
        g_inject.freedWithSecret = 0;
        ConsoleCapture capture;
        capture.Start();
        g_inject.heapThread = GetCurrentThreadId();
        const DWORD exitCode = InstanceThread(server);
        g_inject.heapThread = 0;
        const std::string console = capture.Stop();
        reader.join();
        CloseHandle(client);
        g_inject.secretPieces.clear();

        EXPECT_EQ(1u, exitCode) << c.name;
        EXPECT_EQ(c.answer, DecryptMessage(answer)) << c.name << "\n" << console;
        EXPECT_EQ(2, g_inject.heapCalls) << c.name;
        EXPECT_EQ(0, g_inject.freedWithSecret) << c.name;
    }
    g_inject.clearFreedBlocks = false;
}

TEST(DecodeRequest, ShowsTheRequestWithoutPasswordAndTheCipherLength)
{
    SimSetScenario(SampleDomain());
    SetGroupSettings(L"Unlockers", L"Executives");
    struct Case {
        const char* name;
        std::string received;
        int verdict;
        std::string line;
    };
    const std::string authorized = EncryptMessage(Request("WS01", "alice", "da", "pw-da"));
    const std::string withZero = Request(std::string("WS\0X", 4), "alice", "da", "pw-da");
    const std::string withZeroCipher = EncryptMessage(withZero);
    const std::string zeroInPassword = Request("WS01", "alice", "da", std::string("pw-da\0tail", 10));
    const std::string zeroInPasswordCipher = EncryptMessage(zeroInPassword);
    const Case cases[] = {
        { "authorized", authorized, 1,
          "RCEIVED: " + Request("WS01", "alice", "da", "********") + "(" + std::to_string(authorized.size()) + ")\r\n" },
        { "zero byte ends the text", withZeroCipher, 1,
          "RCEIVED: " + withZero.substr(0, withZero.find('\0')) + "(" + std::to_string(withZeroCipher.size()) + ")\r\n" },
        { "zero byte inside the password ends the text", zeroInPasswordCipher, 1,
          "RCEIVED: " + zeroInPassword.substr(0, zeroInPassword.find("pw-da")) + "********(" +
              std::to_string(zeroInPasswordCipher.size()) + ")\r\n" },
        { "undecipherable", std::string(32, 'x'), 0, "RCEIVED: ERROR(32)\r\nNULL!" },
    };
    for (const Case& c : cases) {
        WCHAR failureText[FAILURE_TEXT_UNITS] = L"";
        ConsoleCapture capture;
        capture.Start();
        const int verdict = DecodeRequest((const BYTE*)c.received.data(), (DWORD)c.received.size(), failureText);
        const std::string console = capture.Stop();
        EXPECT_EQ(c.verdict, verdict) << c.name;
        EXPECT_EQ(0u, console.find("\r\n\r\n" + c.line)) << c.name << "\n" << console;
        EXPECT_EQ(std::string::npos, console.find("pw-da")) << c.name;
    }
}

TEST(FormatAnswer, SuccessOrFailWithTheNarrowedReason)
{
    struct Case {
        const char* name;
        int verdict;
        std::wstring reason;
        std::string answer;
    };
    const std::wstring tooLong(1000, L'r');
    const Case cases[] = {
        { "success", 1, L"ignored", SUCCESS_ANSWER },
        { "empty reason", 0, L"", EMPTY_FAIL_ANSWER },
        { "reason unchanged", 0, L"a\r\n<b>&", FailAnswer("a\r\n<b>&") },
        { "units above 0xFF", 0, L"\u00e9\u0100\u20ac.", FailAnswer("\xe9??.") },
        { "cut to fit", 0, tooLong, FailAnswer(std::string(ANSWER_BYTES - 1 - 75, 'r')) },
    };
    for (const Case& c : cases) {
        char answer[ANSWER_BYTES];
        memset(answer, '#', sizeof(answer));
        FormatAnswer(c.verdict, c.reason.c_str(), answer);
        EXPECT_EQ(c.answer, answer) << c.name;
        EXPECT_EQ(std::string(ANSWER_BYTES - c.answer.size(), '\0'), std::string(answer + c.answer.size(), answer + ANSWER_BYTES))
            << c.name;
    }
}

// ---------------------------------------------------------------------------
// The listener's failures end the process with exit code 0: each runs in a
// child process, whose standard output is sent to its standard error for
// the death test to compare.

TEST(ListenerDeathTest, FailuresEndTheProcessWithExitCodeZero)
{
    struct Case {
        const char* name;
        std::function<void()> inject;
        std::string console;
    };
    const Case cases[] = {
        { "descriptor", [] { g_inject.failConvert = true; },
          "ConvertStringSecurityDescriptorToSecurityDescriptor failed, GLE=87.\n" },
        // The pipe's name is held by another program.
        { "instance", [] { g_inject.failCreatePipe = true; },
          std::string(AWAITING) + "CreateNamedPipe failed, GLE=5.\n" },
        { "connection", [] { g_inject.connect = ConnectMode::Fail; }, AWAITING },
        { "thread",
          [] {
              g_inject.connect = ConnectMode::Pretend;
              g_inject.failCreateThread = true;
          },
          std::string(AWAITING) + CONNECTED + "CreateThread failed, GLE=8.\n" },
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                fflush(stdout);
                _dup2(_fileno(stderr), _fileno(stdout));
                _setmode(_fileno(stdout), _O_BINARY);
                g_inject.exitExpected = true;
                c.inject();
                PipeServerThread(NULL);
            },
            testing::ExitedWithCode(0), testing::Matcher<const std::string&>(c.console))
            << c.name;
    }
}

}  // namespace
