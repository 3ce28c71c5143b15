// The simulated domain: NetGetJoinInformation, NetApiBufferFree, LogonUserW,
// DsGetDcNameW, NetUserGetGroups and ADsGetObject with its group object, plus
// the scenario, the records and the bookkeeping shared with simeventlog.cpp.
// Behaviour and the scenario file: tests/SIMULATION.md.
#include "simdomain.h"

#include <activeds.h>
#include <dsgetdc.h>
#include <lm.h>
#include <winternl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <optional>
#include <utility>

using siminternal::Number;
using siminternal::RecordCall;
using siminternal::Text;

namespace {

// Everything the simulated functions share; each field is read and written under mutex.
// scenarioSet stays false until a scenario is set or loaded, and LockForCall loads the default
// scenario while it is false.
struct State {
    std::mutex mutex;
    bool scenarioSet = false;
    SimScenario scenario;
    std::vector<SimCall> calls;
    std::vector<SimEvent> events;
    std::map<void*, const char*> buffers;  // tracked buffer -> function that handed it out
    int interfaces = 0;                    // group objects not fully released
};

// Never destroyed: programs may call the simulated functions from static destructors.
State& Sim() {
    static State* state = new State;
    return *state;
}

// Ordinal comparison that ignores case, used for domain, user and group names; SimLess orders by
// the same rule, so map lookups agree with it.
bool SameName(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// ---------------------------------------------------------------- scenario file

const wchar_t kAbsent[] = L"\xE000";  // a private-use character: key not in the file

// GetPrivateProfileStringW returns size minus one when it cuts the value short, so the buffer
// doubles until the value fits: a 300-character value gives 255 in 256, then 300 in 512, and is
// cut to 300. kAbsent as the default tells a missing key from an empty value, which comes back as
// "".
std::optional<std::wstring> ProfileString(const std::wstring& path, const wchar_t* section,
                                          const wchar_t* key) {
    std::wstring value(256, L'\0');
    for (;;) {
        DWORD n = GetPrivateProfileStringW(section, key, kAbsent, value.data(),
                                           static_cast<DWORD>(value.size()), path.c_str());
        if (n + 1 < value.size()) {
            value.resize(n);
            break;
        }
        value.resize(value.size() * 2);
    }
    if (value == kAbsent) return std::nullopt;
    return value;
}

// Only spaces and tabs are stripped, from both ends: "  a b \t" becomes "a b". A string of nothing
// but those gives "".
std::wstring Trim(const std::wstring& s) {
    size_t first = s.find_first_not_of(L" \t");
    if (first == std::wstring::npos) return L"";
    return s.substr(first, s.find_last_not_of(L" \t") - first + 1);
}

// The key=value entries of a section, in file order.
std::vector<std::pair<std::wstring, std::wstring>> ProfileSection(const std::wstring& path,
                                                                  const wchar_t* section) {
    std::vector<wchar_t> buffer(4096);
    for (;;) {
        DWORD n = GetPrivateProfileSectionW(section, buffer.data(),
                                            static_cast<DWORD>(buffer.size()), path.c_str());
        // GetPrivateProfileSectionW returns size minus two when the section does not fit, so
        // anything below that means the whole list was read: strings, each null-terminated, ending
        // in an empty one.
        if (n + 2 < buffer.size()) break;
        buffer.resize(buffer.size() * 2);
    }
    std::vector<std::pair<std::wstring, std::wstring>> entries;
    for (const wchar_t* entry = buffer.data(); *entry; entry += wcslen(entry) + 1) {
        std::wstring line = entry;
        size_t equals = line.find(L'=');
        // Lines without '=' are skipped. The key is trimmed, but the value is kept as read, so a
        // password is compared exactly as written.
        if (equals == std::wstring::npos) continue;
        entries.emplace_back(Trim(line.substr(0, equals)), line.substr(equals + 1));
    }
    return entries;
}

// Decimal, or hexadecimal after 0x.
bool ParseNumber(const std::wstring& text, DWORD& value) {
    const wchar_t* digits = text.c_str();
    int base = 10;
    if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        base = 16;
        digits += 2;
    }
    // Requiring a digit first rejects an empty text, a sign and leading blanks, all of which
    // wcstoull would otherwise accept. "0x" on its own is parsed as decimal and fails at the 'x'.
    if (base == 10 ? !iswdigit(*digits) : !iswxdigit(*digits)) return false;
    wchar_t* end = nullptr;
    errno = 0;
    unsigned long long n = wcstoull(digits, &end, base);
    // The whole text must be used and must fit in 32 bits: "0x1F" gives 31, while "4294967296" and
    // "12ab" fail. On failure value keeps what it held.
    if (*end != L'\0' || errno == ERANGE || n > 0xFFFFFFFFull) return false;
    value = static_cast<DWORD>(n);
    return true;
}

// Leaves value as it is when the key is absent; false when it is not a number.
bool ReadNumber(const std::wstring& path, const wchar_t* section, const wchar_t* key,
                DWORD& value) {
    std::optional<std::wstring> text = ProfileString(path, section, key);
    // An absent key counts as success, and the field keeps the default that SimScenario gave it.
    return !text || ParseNumber(*text, value);
}

// A number or one of the names of NETSETUP_JOIN_STATUS.
bool ReadJoinStatus(const std::wstring& path, NETSETUP_JOIN_STATUS& status) {
    // Names match without regard to case. Any other 32-bit number is taken as it stands, so a
    // scenario can give a status outside the four names.
    static const std::pair<const wchar_t*, NETSETUP_JOIN_STATUS> kNames[] = {
        {L"NetSetupUnknownStatus", NetSetupUnknownStatus},
        {L"NetSetupUnjoined", NetSetupUnjoined},
        {L"NetSetupWorkgroupName", NetSetupWorkgroupName},
        {L"NetSetupDomainName", NetSetupDomainName},
    };
    std::optional<std::wstring> text = ProfileString(path, L"Join", L"Status");
    if (!text) return true;
    for (const auto& [name, value] : kNames) {
        if (SameName(*text, name)) {
            status = value;
            return true;
        }
    }
    DWORD number = 0;
    if (!ParseNumber(*text, number)) return false;
    status = static_cast<NETSETUP_JOIN_STATUS>(number);
    return true;
}

// Empty entries are dropped, so "a, ,b," gives {"a", "b"}. At the last entry, comma is npos and
// substr takes the rest of the list.
std::vector<std::wstring> SplitMembers(const std::wstring& list) {
    std::vector<std::wstring> members;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(L',', start);
        std::wstring member = Trim(list.substr(start, comma - start));
        if (!member.empty()) members.push_back(member);
        if (comma == std::wstring::npos) return members;
        start = comma + 1;
    }
}

// "RESULT" or "RESULT, VARIANT_TRUE|VARIANT_FALSE" (the answer left in the output).
bool ParseIsMemberFailure(const std::wstring& text, SimIsMemberFailure& failure) {
    // "0x8000FFFF, VARIANT_FALSE" gives that result and VARIANT_FALSE. Without a comma, answer
    // keeps the default that SimIsMemberFailure gives it. Any other word after the comma makes the
    // whole text invalid.
    size_t comma = text.find(L',');
    DWORD result = 0;
    if (!ParseNumber(Trim(text.substr(0, comma)), result)) return false;
    failure.result = static_cast<HRESULT>(result);
    if (comma == std::wstring::npos) return true;
    std::wstring answer = Trim(text.substr(comma + 1));
    if (SameName(answer, L"VARIANT_TRUE")) {
        failure.answer = VARIANT_TRUE;
    } else if (SameName(answer, L"VARIANT_FALSE")) {
        failure.answer = VARIANT_FALSE;
    } else {
        return false;
    }
    return true;
}

// One invalid entry rejects the whole file. Group keys follow SimLess, so two entries that differ
// only in case are one key, and emplace keeps the first.
bool ReadIsMemberFailures(const std::wstring& path,
                          std::map<std::wstring, SimIsMemberFailure, SimLess>& failures) {
    for (auto& [group, text] : ProfileSection(path, L"IsMemberFailures")) {
        SimIsMemberFailure failure;
        if (!ParseIsMemberFailure(text, failure)) return false;
        failures.emplace(group, failure);
    }
    return true;
}

bool FileExists(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The file is read into a fresh SimScenario and moved into scenario only when every key parses. A
// rejected file therefore leaves the caller's scenario as it was. isMemberResult goes through a
// DWORD because ReadNumber only fills DWORDs.
bool ReadScenarioFile(const std::wstring& path, SimScenario& scenario) {
    if (!FileExists(path)) return false;
    SimScenario read;
    DWORD isMemberResult = static_cast<DWORD>(read.isMemberResult);
    if (!ReadNumber(path, L"Join", L"Result", read.joinResult) ||
        !ReadJoinStatus(path, read.joinStatus) ||
        !ReadNumber(path, L"DomainController", L"Result", read.dcResult) ||
        !ReadNumber(path, L"UserGroups", L"Result", read.userGroupsStatus) ||
        !ReadNumber(path, L"IsMember", L"Result", isMemberResult) ||
        !ReadNumber(path, L"Records", L"Limit", read.recordLimit) ||
        !ReadIsMemberFailures(path, read.isMemberFailures)) {
        return false;
    }
    read.isMemberResult = static_cast<HRESULT>(isMemberResult);
    if (std::optional<std::wstring> name = ProfileString(path, L"Join", L"Name")) {
        read.domainName = *name;
    }
    // With emplace, the first of two entries for the same name wins, in Passwords and in Groups
    // alike.
    for (auto& [user, password] : ProfileSection(path, L"Passwords")) {
        read.passwords.emplace(user, password);
    }
    for (auto& [group, members] : ProfileSection(path, L"Groups")) {
        read.groups.emplace(group, SplitMembers(members));
    }
    scenario = std::move(read);
    return true;
}

// The first simulated call of a process without SimSetScenario: simdomain.ini
// beside the executable, or the default scenario.
void LoadDefaultScenario(State& state) {
    // Runs under the mutex from LockForCall. A missing file gives the default scenario without a
    // message; a file that is present but invalid also gives the default, with a warning. Either
    // way scenarioSet becomes true, so the file is read only once, until SimSetScenario replaces
    // the scenario.
    std::wstring path = siminternal::BesideExecutable(L"simdomain.ini");
    if (!ReadScenarioFile(path, state.scenario)) {
        if (FileExists(path)) {
            fprintf(stderr, "simdomain: simdomain.ini is not valid; using the default scenario\n");
        }
        state.scenario = SimScenario();
    }
    state.scenarioSet = true;
}

// ------------------------------------------------------------- tracked buffers

// A zeroed buffer that NetApiBufferFree accepts, or nullptr.
void* NewBuffer(State& state, size_t bytes, const char* origin) {
    // A request for zero bytes allocates one, so the caller still gets a distinct, tracked
    // pointer. The origin names the function in NetApiBufferFree's record, and the map's size is
    // SimOutstandingBuffers. The caller must hold the mutex.
    void* buffer = calloc(1, bytes ? bytes : 1);
    if (buffer) state.buffers.emplace(buffer, origin);
    return buffer;
}

// Counts the terminator: "ab" takes 3 wide characters, 6 bytes.
size_t StringBytes(const std::wstring& s) { return (s.size() + 1) * sizeof(wchar_t); }

// Copies s with its terminator to cursor, advances cursor, returns the copy.
wchar_t* Pack(wchar_t*& cursor, const std::wstring& s) {
    wchar_t* copy = cursor;
    memcpy(copy, s.c_str(), StringBytes(s));
    cursor += s.size() + 1;
    return copy;
}

std::wstring GuidText(const GUID* guid) {
    if (!guid) return L"(null)";
    wchar_t text[40] = {};
    // A braced GUID is 38 characters, so 40 holds it with its terminator.
    StringFromGUID2(*guid, text, 40);
    return text;
}

// Widens byte by byte, which is only right for ASCII text; the origins passed in are literal
// function names.
std::wstring Widen(const char* s) { return std::wstring(s, s + strlen(s)); }

// ------------------------------------------------------------------ the domain

bool Joined(const SimScenario& scenario) {
    // Joined only when the join query succeeds and the status is NetSetupDomainName; a workgroup
    // name does not count.
    return scenario.joinResult == NERR_Success && scenario.joinStatus == NetSetupDomainName;
}

// An unknown group gives false. Members match the user without regard to case.
bool IsMemberOf(const SimScenario& scenario, const std::wstring& group, const std::wstring& user) {
    auto found = scenario.groups.find(group);
    if (found == scenario.groups.end()) return false;
    for (const std::wstring& member : found->second) {
        if (SameName(member, user)) return true;
    }
    return false;
}

// Groups come in the iteration order of scenario.groups, each at most once.
std::vector<std::wstring> GroupsOf(const SimScenario& scenario, const std::wstring& user) {
    std::vector<std::wstring> groups;
    for (const auto& entry : scenario.groups) {
        if (IsMemberOf(scenario, entry.first, user)) groups.push_back(entry.first);
    }
    return groups;
}

// The failure forced on IsMember for a group, if any.
std::optional<SimIsMemberFailure> IsMemberFailure(const SimScenario& scenario,
                                                  const std::wstring& group) {
    // A failing scenario-wide isMemberResult overrides every per-group entry, and its answer is
    // SimIsMemberFailure's default. A per-group entry whose result is S_OK counts as no failure.
    if (scenario.isMemberResult != S_OK) return SimIsMemberFailure{scenario.isMemberResult};
    auto found = scenario.isMemberFailures.find(group);
    if (found == scenario.isMemberFailures.end() || found->second.result == S_OK) {
        return std::nullopt;
    }
    return found->second;
}

bool KnownUser(const SimScenario& scenario, const std::wstring& user) {
    // A user is known with a password or with membership in any group; NetUserGetGroups answers
    // NERR_UserNotFound for anyone else.
    return scenario.passwords.count(user) > 0 || !GroupsOf(scenario, user).empty();
}

// A null argument or an unjoined machine fails. The domain must match without regard to case, and
// the password must match exactly.
bool Accepts(const SimScenario& scenario, LPCWSTR user, LPCWSTR domain, LPCWSTR password) {
    if (!Joined(scenario) || !user || !domain || !password) return false;
    if (!SameName(domain, scenario.domainName)) return false;
    auto found = scenario.passwords.find(user);
    return found != scenario.passwords.end() && found->second == password;
}

// "WinNT://DOMAIN/NAME" or "WinNT://DOMAIN/NAME,objectClass". A name with
// another class suffix than objectClass comes back empty: no such object.
bool SplitWinNTPath(const std::wstring& path, const wchar_t* objectClass, std::wstring& domain,
                    std::wstring& name) {
    static const std::wstring kPrefix = L"WinNT://";
    if (path.compare(0, kPrefix.size(), kPrefix) != 0) return false;
    std::wstring rest = path.substr(kPrefix.size());
    size_t slash = rest.find(L'/');
    domain = rest.substr(0, slash);
    name = slash == std::wstring::npos ? L"" : rest.substr(slash + 1);
    size_t comma = name.find(L',');
    if (comma != std::wstring::npos) {
        bool rightClass = SameName(name.substr(comma + 1), objectClass);
        name = rightClass ? name.substr(0, comma) : L"";
    }
    return true;
}

// A group of the simulated domain as ADsGetObject hands it out.
class SimGroup final : public IADsGroup {
public:
    // Starts with one reference, owned by the caller of ADsGetObject, which counts the object in
    // State::interfaces.
    explicit SimGroup(std::wstring name) : name_(std::move(name)) {}

    // IUnknown
    HRESULT WINAPI QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
            !IsEqualIID(riid, IID_IADs) && !IsEqualIID(riid, IID_IADsGroup)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        // All four interfaces are the same pointer, since IADsGroup derives from IADs, IDispatch
        // and IUnknown.
        AddRef();
        *object = static_cast<IADsGroup*>(this);
        return S_OK;
    }
    ULONG WINAPI AddRef() override {
        // AddRef takes the mutex but records no call; only Release appears in the call record.
        std::lock_guard<std::mutex> lock(Sim().mutex);
        return ++references_;
    }
    ULONG WINAPI Release() override {
        ULONG left;
        {
            auto lock = siminternal::LockForCall();
            left = --references_;
            RecordCall("Release", {Number(left)});
            // The count reaches zero under the lock, so exactly one Release deletes the object,
            // and it does so after the lock is let go.
            if (left == 0) --Sim().interfaces;
        }
        if (left == 0) delete this;
        return left;
    }

    // IADsGroup
    HRESULT WINAPI IsMember(BSTR userPath, VARIANT_BOOL* isMember) override {
        auto lock = siminternal::LockForCall();
        // The call is recorded before the output pointer is checked, so a call with a null output
        // still shows in the record.
        RecordCall("IsMember", {Text(userPath)});
        if (!isMember) return E_POINTER;
        const SimScenario& scenario = Sim().scenario;
        // A forced failure still writes its answer, so the caller can see what an answer left next
        // to a failing HRESULT does.
        if (std::optional<SimIsMemberFailure> failure = IsMemberFailure(scenario, name_)) {
            *isMember = failure->answer;
            return failure->result;
        }
        std::wstring domain, user;
        // Membership needs a WinNT user path in the scenario's domain with a non-empty name. A
        // ",group" suffix empties the name, so such a path gives VARIANT_FALSE with S_OK.
        bool member = userPath && SplitWinNTPath(userPath, L"user", domain, user) &&
                      SameName(domain, scenario.domainName) && !user.empty() &&
                      IsMemberOf(scenario, name_, user);
        *isMember = member ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // The members that IsMember does not need all answer E_NOTIMPL.
    HRESULT WINAPI get_Description(BSTR*) override { return E_NOTIMPL; }
    HRESULT WINAPI put_Description(BSTR) override { return E_NOTIMPL; }
    HRESULT WINAPI Members(IADsMembers**) override { return E_NOTIMPL; }
    HRESULT WINAPI Add(BSTR) override { return E_NOTIMPL; }
    HRESULT WINAPI Remove(BSTR) override { return E_NOTIMPL; }

    // IDispatch
    HRESULT WINAPI GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT WINAPI GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT WINAPI GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT WINAPI Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                          UINT*) override {
        return E_NOTIMPL;
    }

    // IADs
    HRESULT WINAPI get_Name(BSTR*) override { return E_NOTIMPL; }
    HRESULT WINAPI get_Class(BSTR*) override { return E_NOTIMPL; }
    HRESULT WINAPI get_GUID(BSTR*) override { return E_NOTIMPL; }
    HRESULT WINAPI get_ADsPath(BSTR*) override { return E_NOTIMPL; }
    HRESULT WINAPI get_Parent(BSTR*) override { return E_NOTIMPL; }
    HRESULT WINAPI get_Schema(BSTR*) override { return E_NOTIMPL; }
    HRESULT WINAPI GetInfo() override { return E_NOTIMPL; }
    HRESULT WINAPI SetInfo() override { return E_NOTIMPL; }
    HRESULT WINAPI Get(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT WINAPI Put(BSTR, VARIANT) override { return E_NOTIMPL; }
    HRESULT WINAPI GetEx(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT WINAPI PutEx(__LONG32, BSTR, VARIANT) override { return E_NOTIMPL; }
    HRESULT WINAPI GetInfoEx(VARIANT, __LONG32) override { return E_NOTIMPL; }

private:
    std::wstring name_;
    ULONG references_ = 1;  // guarded by the simulation's mutex
};

// How many of the groups' GROUP_USERS_INFO_0 records and strings fit in maxBytes.
size_t EntriesThatFit(const std::vector<std::wstring>& groups, DWORD maxBytes) {
    // Only whole entries count. On a 64-bit build, where a record is 8 bytes, "A" takes 12 bytes
    // and "BB" takes 14, so maxBytes 20 fits one entry and 26 fits both.
    if (maxBytes == MAX_PREFERRED_LENGTH) return groups.size();
    size_t used = 0, count = 0;
    for (const std::wstring& group : groups) {
        used += sizeof(GROUP_USERS_INFO_0) + StringBytes(group);
        if (used > maxBytes) break;
        ++count;
    }
    return count;
}

// The first count groups as GROUP_USERS_INFO_0 records followed by their names.
GROUP_USERS_INFO_0* NewGroupList(State& state, const std::vector<std::wstring>& groups,
                                 size_t count) {
    // One allocation holds the records and then their names, so a single NetApiBufferFree releases
    // all of them. The names start right after the last record. A count of 0 still gets a one-byte
    // tracked buffer.
    size_t bytes = count * sizeof(GROUP_USERS_INFO_0);
    for (size_t i = 0; i < count; ++i) bytes += StringBytes(groups[i]);
    auto* records = static_cast<GROUP_USERS_INFO_0*>(NewBuffer(state, bytes, "NetUserGetGroups"));
    if (!records) return nullptr;
    auto* cursor = reinterpret_cast<wchar_t*>(records + count);
    for (size_t i = 0; i < count; ++i) records[i].grui0_name = Pack(cursor, groups[i]);
    return records;
}

std::wstring Lowercase(std::wstring s) {
    for (wchar_t& c : s) c = towlower(c);
    return s;
}

DOMAIN_CONTROLLER_INFOW* NewDcInfo(State& state, ULONG flags) {
    // With domainName "CORP", DS_RETURN_DNS_NAME gives "\\\\dc1.corp.test" and domain "corp.test";
    // without it the result is "\\\\DC1" and "CORP". The forest name is always the DNS form. The
    // site is counted twice because both site fields get their own copy in the buffer.
    const std::wstring dnsDomain = Lowercase(state.scenario.domainName) + L".test";
    const bool dns = (flags & DS_RETURN_DNS_NAME) != 0;
    const std::wstring dcName = dns ? L"\\\\dc1." + dnsDomain : L"\\\\DC1";
    const std::wstring address = L"\\\\192.0.2.10";
    const std::wstring domain = dns ? dnsDomain : state.scenario.domainName;
    const std::wstring site = L"Default-First-Site-Name";
    size_t bytes = sizeof(DOMAIN_CONTROLLER_INFOW) + StringBytes(dcName) + StringBytes(address) +
                   StringBytes(domain) + StringBytes(dnsDomain) + 2 * StringBytes(site);
    auto* info = static_cast<DOMAIN_CONTROLLER_INFOW*>(NewBuffer(state, bytes, "DsGetDcNameW"));
    if (!info) return nullptr;
    auto* cursor = reinterpret_cast<wchar_t*>(info + 1);
    info->DomainControllerName = Pack(cursor, dcName);
    info->DomainControllerAddress = Pack(cursor, address);
    info->DomainControllerAddressType = DS_INET_ADDRESS;
    // The same fixed GUID on every call.
    info->DomainGuid = {0x5e1d0a1e, 0x7e55, 0x4a1b, {0x9c, 0x2d, 0x31, 0x0e, 0x55, 0x1a, 0x70, 0x42}};
    info->DomainName = Pack(cursor, domain);
    info->DnsForestName = Pack(cursor, dnsDomain);
    info->Flags = DS_DS_FLAG | DS_WRITABLE_FLAG | DS_KDC_FLAG | DS_DNS_CONTROLLER_FLAG |
                  DS_DNS_DOMAIN_FLAG | DS_DNS_FOREST_FLAG;
    info->DcSiteName = Pack(cursor, site);
    info->ClientSiteName = Pack(cursor, site);
    return info;
}

// ------------------------------------------------------ through import pointers

// Every token is a duplicate of one event that the simulation keeps: the
// event's handle count, less its own, is the number of tokens still open.
HANDLE TokenEvent() {
    // Created once per process. If that creation fails, it stays null, and every later NewToken
    // fails.
    static const HANDLE source = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return source;
}

HANDLE NewToken() {
    HANDLE token = nullptr;
    // The token is a duplicate of the event, so closing it with CloseHandle lowers the count that
    // SimOutstandingTokens reads.
    if (!TokenEvent() || !DuplicateHandle(GetCurrentProcess(), TokenEvent(), GetCurrentProcess(),
                                           &token, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return token;
}

// Last errors are set after the mutex is released.
DWORD Logon(LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD type, DWORD provider,
            PHANDLE token) {
    auto lock = siminternal::LockForCall();
    // Every argument is recorded as given, the password included, before anything is checked.
    RecordCall("LogonUserW",
               {Text(user), Text(domain), Text(password), Number(type), Number(provider)});
    if (!token) return ERROR_INVALID_PARAMETER;
    *token = nullptr;
    if (!Accepts(Sim().scenario, user, domain, password)) return ERROR_LOGON_FAILURE;
    HANDLE handle = NewToken();
    // Passes on the error left by a failed DuplicateHandle.
    if (!handle) return GetLastError();
    *token = handle;
    return ERROR_SUCCESS;
}

BOOL WINAPI SimLogonUserW(LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD type,
                          DWORD provider, PHANDLE token) {
    DWORD error = Logon(user, domain, password, type, provider, token);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

DWORD WINAPI SimDsGetDcNameW(LPCWSTR computer, LPCWSTR domain, GUID* guid, LPCWSTR site,
                             ULONG flags, PDOMAIN_CONTROLLER_INFOW* info) {
    auto lock = siminternal::LockForCall();
    RecordCall("DsGetDcNameW",
               {Text(computer), Text(domain), GuidText(guid), Text(site), Number(flags)});
    // Computer, domain, GUID and site are only recorded; the answer depends on dcResult and on the
    // DNS flag alone.
    if (!info) return ERROR_INVALID_PARAMETER;
    *info = nullptr;
    State& state = Sim();
    if (state.scenario.dcResult != ERROR_SUCCESS) return state.scenario.dcResult;
    *info = NewDcInfo(state, flags);
    return *info ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

}  // namespace

extern "C" {
// These two are reached through the program's import pointers, whereas the functions below are
// defined under their own exported names.
decltype(&LogonUserW) __imp_LogonUserW = SimLogonUserW;
decltype(&DsGetDcNameW) __imp_DsGetDcNameW = SimDsGetDcNameW;
}

// ------------------------------------------------------------ plain functions

extern "C" NET_API_STATUS WINAPI NetGetJoinInformation(LPCWSTR server, LPWSTR* name,
                                                       PNETSETUP_JOIN_STATUS status) {
    auto lock = siminternal::LockForCall();
    RecordCall("NetGetJoinInformation", {Text(server)});
    State& state = Sim();
    // Arguments are checked only after the call is recorded. A failing joinResult is returned
    // before either output is written.
    if (!name || !status) return ERROR_INVALID_PARAMETER;
    if (state.scenario.joinResult != NERR_Success) return state.scenario.joinResult;
    const std::wstring& domain = state.scenario.domainName;
    auto* copy = static_cast<wchar_t*>(
        NewBuffer(state, StringBytes(domain), "NetGetJoinInformation"));
    if (!copy) return ERROR_NOT_ENOUGH_MEMORY;
    // The copy lives in a tracked buffer, which the caller must hand back to NetApiBufferFree.
    memcpy(copy, domain.c_str(), StringBytes(domain));
    *name = copy;
    *status = state.scenario.joinStatus;
    return NERR_Success;
}

extern "C" NET_API_STATUS WINAPI NetApiBufferFree(LPVOID buffer) {
    auto lock = siminternal::LockForCall();
    State& state = Sim();
    auto found = state.buffers.find(buffer);
    // The record names the function that handed out the buffer, or "(null)" or "(unknown)".
    std::wstring origin = !buffer                      ? L"(null)"
                          : found == state.buffers.end() ? L"(unknown)"
                                                         : Widen(found->second);
    RecordCall("NetApiBufferFree", {origin});
    if (!buffer) return NERR_Success;
    // A pointer that is not tracked, including one already freed, gives ERROR_INVALID_PARAMETER
    // and is not freed.
    if (found == state.buffers.end()) return ERROR_INVALID_PARAMETER;
    free(buffer);
    state.buffers.erase(found);
    return NERR_Success;
}

extern "C" NET_API_STATUS WINAPI NetUserGetGroups(LPCWSTR server, LPCWSTR user, DWORD level,
                                                  LPBYTE* buffer, DWORD maxBytes, LPDWORD read,
                                                  LPDWORD total) {
    auto lock = siminternal::LockForCall();
    RecordCall("NetUserGetGroups", {Text(server), Text(user), Number(level), Number(maxBytes)});
    // All three outputs are cleared before any other check. Then come, in order, the scenario's
    // status, the level and the user.
    if (!buffer || !read || !total) return ERROR_INVALID_PARAMETER;
    *buffer = nullptr;
    *read = *total = 0;
    State& state = Sim();
    const SimScenario& scenario = state.scenario;
    if (scenario.userGroupsStatus != NERR_Success) return scenario.userGroupsStatus;
    if (level != 0) return ERROR_INVALID_LEVEL;
    if (!user || !KnownUser(scenario, user)) return NERR_UserNotFound;

    std::vector<std::wstring> groups = GroupsOf(scenario, user);
    size_t count = EntriesThatFit(groups, maxBytes);
    *total = static_cast<DWORD>(groups.size());
    // NERR_BufTooSmall only when not even the first group fits. A known user with no groups gets
    // an empty buffer, read 0 and success; a partial list gives ERROR_MORE_DATA with total still
    // counting every group.
    if (count == 0 && !groups.empty()) return NERR_BufTooSmall;
    GROUP_USERS_INFO_0* records = NewGroupList(state, groups, count);
    if (!records) return ERROR_NOT_ENOUGH_MEMORY;
    *buffer = reinterpret_cast<LPBYTE>(records);
    *read = static_cast<DWORD>(count);
    return count < groups.size() ? ERROR_MORE_DATA : NERR_Success;
}

extern "C" HRESULT WINAPI ADsGetObject(LPCWSTR path, REFIID riid, VOID** object) {
    auto lock = siminternal::LockForCall();
    RecordCall("ADsGetObject", {Text(path), GuidText(&riid)});
    if (!object) return E_POINTER;
    *object = nullptr;
    State& state = Sim();
    std::wstring domain, group;
    // A ",user" suffix empties the group name, which ends in NERR_GroupNotFound rather than a bad
    // path. The interface is checked last, and only IID_IADsGroup is accepted here, although
    // QueryInterface accepts three more.
    if (!path || !SplitWinNTPath(path, L"group", domain, group)) return E_ADS_BAD_PATHNAME;
    if (!SameName(domain, state.scenario.domainName) || group.empty() ||
        state.scenario.groups.count(group) == 0) {
        return HRESULT_FROM_WIN32(NERR_GroupNotFound);
    }
    if (!IsEqualIID(riid, IID_IADsGroup)) return E_NOINTERFACE;
    *object = static_cast<IADsGroup*>(new SimGroup(group));
    ++state.interfaces;
    return S_OK;
}

// ------------------------------------------------------------------ test API

bool SimLess::operator()(const std::wstring& a, const std::wstring& b) const {
    // The same ordering SameName uses, so keys that differ only in case are one key in a SimLess
    // map.
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
}

void SimSetScenario(const SimScenario& scenario) {
    State& state = Sim();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Also marks the scenario as set, so simdomain.ini is never read afterwards. Calls and events
    // are cleared; tracked buffers and interface counts carry over.
    state.scenario = scenario;
    state.scenarioSet = true;
    state.calls.clear();
    state.events.clear();
}

bool SimLoadScenarioFile(const std::wstring& iniPath) {
    SimScenario scenario;
    // A rejected file leaves the current scenario and records as they were.
    if (!ReadScenarioFile(iniPath, scenario)) return false;
    SimSetScenario(scenario);
    return true;
}

std::vector<SimCall> SimCalls() {
    std::lock_guard<std::mutex> lock(Sim().mutex);
    // Returns a copy taken under the lock.
    return Sim().calls;
}

std::vector<SimEvent> SimEvents() {
    std::lock_guard<std::mutex> lock(Sim().mutex);
    return Sim().events;
}

void SimClearRecords() {
    std::lock_guard<std::mutex> lock(Sim().mutex);
    Sim().calls.clear();
    Sim().events.clear();
}

int SimOutstandingBuffers() {
    std::lock_guard<std::mutex> lock(Sim().mutex);
    return static_cast<int>(Sim().buffers.size());
}

int SimOutstandingInterfaces() {
    std::lock_guard<std::mutex> lock(Sim().mutex);
    return Sim().interfaces;
}

int SimOutstandingTokens() {
    using QueryObject = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
    // NtQueryObject is looked up in ntdll by name, once per process.
    static const auto query = reinterpret_cast<QueryObject>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    PUBLIC_OBJECT_BASIC_INFORMATION info = {};
    if (!query || !TokenEvent() ||
        query(TokenEvent(), ObjectBasicInformation, &info, sizeof(info), nullptr) != 0) {
        return -1;
    }
    // HandleCount includes TokenEvent's own handle, hence the minus one. Before any logon it gives
    // 0; without the query function or the event it gives -1.
    return static_cast<int>(info.HandleCount) - 1;
}

// ------------------------------------------------- shared with simeventlog.cpp

namespace siminternal {

// Takes the lock without loading the default scenario, unlike LockForCall.
std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(Sim().mutex); }

// Loads the default scenario on first use. The returned lock must be held while the caller records
// and reads the scenario.
std::unique_lock<std::mutex> LockForCall() {
    std::unique_lock<std::mutex> lock(Sim().mutex);
    if (!Sim().scenarioSet) LoadDefaultScenario(Sim());
    return lock;
}

void RecordCall(const char* function, std::vector<std::wstring> args) {
    // The caller holds the mutex. Calls past recordLimit are dropped without notice; a limit of 0
    // records nothing.
    if (Sim().calls.size() < Sim().scenario.recordLimit) {
        Sim().calls.push_back(SimCall{function, std::move(args)});
    }
}

void RecordEvent(const SimEvent& event) {
    if (Sim().events.size() < Sim().scenario.recordLimit) Sim().events.push_back(event);
}

// A null pointer and the text "(null)" are recorded alike.
std::wstring Text(const wchar_t* s) { return s ? s : L"(null)"; }

std::wstring Number(unsigned long long n) { return std::to_wstring(n); }

std::wstring BesideExecutable(const wchar_t* fileName) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // GetModuleFileNameW returns the buffer size when it cuts the path short, so the buffer
        // doubles until the path fits. On failure the bare file name comes back, to be found
        // relative to the current directory.
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return fileName;
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    size_t slash = path.find_last_of(L"\\/");
    return path.substr(0, slash == std::wstring::npos ? 0 : slash + 1) + fileName;
}

}  // namespace siminternal
