// The request text: envelope, fields, console echo and the verdict's event.
#include <gtest/gtest.h>

#include "authorization.h"
#include "request.h"
#include "tagvalue.h"
#include "testsupport.h"

#include <stdio.h>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Builds a complete envelope with the five fields in one fixed order. The workstation has a
// default, so most tests vary only the administrator, password and session user.
std::string Request(const std::string& admin, const std::string& password, const std::string& session,
                    const std::string& workstation = "WS01")
{
    return "<ORLITHSAS><REQUEST>UNLOCK</REQUEST><WORKSTATION>" + workstation +
           "</WORKSTATION><SESSIONUSERNAME>" + session + "</SESSIONUSERNAME><ADMINUSERNAME>" + admin +
           "</ADMINUSERNAME><ADMINPASSWORD>" + password + "</ADMINPASSWORD></ORLITHSAS>";
}

// Every test starts from the sample domain and the same group settings. The failure buffer is
// filled with '#' so a test can tell whether the decision wrote a reason into it.
class RequestTest : public testing::Test {
protected:
    void SetUp() override
    {
        SimSetScenario(SampleDomain());
        SetGroupSettings(L"Unlockers", L"Executives");
        // All units but the last get filler and the last gets a terminator, so the buffer is a
        // valid wide string that FailureTextUntouched can probe at both ends.
        wmemset(failureText, L'#', FAILURE_TEXT_UNITS - 1);
        failureText[FAILURE_TEXT_UNITS - 1] = L'\0';
    }

    // Captures stdout around ProcessRequest so the console echo can be compared. Each call
    // overwrites output, so only the last request's echo is kept.
    int Process(const std::string& text)
    {
        CaptureStdout();
        const int verdict = ProcessRequest(text, failureText);
        output = GetCapturedStdout();
        return verdict;
    }

    // Checks only the first and last filler units. A reason written from the start of the buffer
    // changes the first one, and a long one reaches the last.
    bool FailureTextUntouched() const
    {
        return failureText[0] == L'#' && failureText[FAILURE_TEXT_UNITS - 2] == L'#';
    }

    WCHAR failureText[FAILURE_TEXT_UNITS];
    std::string output;
};

// One row of a table-driven test: a label printed on failure, the input text and the value
// expected from it.
struct TagCase {
    const char* name;
    std::string text;
    std::string expected;
};

// Example for the last row: the search takes the first "<A>", the value starts right after it, and
// it ends at the first "</A>" after that, so "<A><A>v</A>" yields "<A>v".
TEST(ExtractTagValue, FollowsTheFirstStartTagAndTheFirstEndTagAfterIt)
{
    // The zero-byte row passes explicit lengths (11 and 3); without them the literals would stop
    // at the embedded zero.
    const TagCase cases[] = {
        { "plain", "xx<A>value</A>yy", "value" },
        { "no start tag", "value</A>", "" },
        { "no end tag runs to the end", "<A>value", "value" },
        { "start tag ends the text", "abc<A>", "" },
        { "first occurrence counts", "<A>one</A><A>two</A>", "one" },
        { "end tag before start is ignored", "</A><A>v</A>", "v" },
        { "case sensitive", "<a>v</a>", "" },
        { "tag with a blank does not match", "<A >v</A>", "" },
        { "zero bytes are ordinary", std::string("<A>x\0y</A>", 11), std::string("x\0y", 3) },
        { "start tag text inside value", "<A><A>v</A>", "<A>v" },
    };
    for (const TagCase& c : cases)
        EXPECT_EQ(ExtractTagValue(c.text, "<A>", "</A>"), c.expected) << c.name;
}

// On success the echo has three parts. It first prints the envelope content with the password
// masked, then a labelled block opened by "\r\n", then the group message and SUCCESS with no
// trailing newline.
TEST_F(RequestTest, AuthorizedRequestEchoesFieldsMasksPasswordAndLogsEvent)
{
    ASSERT_EQ(1, Process(Request("da", "pw-da", "alice")));
    EXPECT_EQ("<REQUEST>UNLOCK</REQUEST><WORKSTATION>WS01</WORKSTATION><SESSIONUSERNAME>alice"
              "</SESSIONUSERNAME><ADMINUSERNAME>da</ADMINUSERNAME><ADMINPASSWORD>********"
              "</ADMINPASSWORD>\n"
              "\r\nRequest: UNLOCK\n"
              "Workstation: WS01\n"
              "SessionUser: alice\n"
              "AdminUser: da\n"
              "AdminPass: ********\n"
              "already in the group.\n"
              "SUCCESS",
              output);
    EXPECT_TRUE(FailureTextUntouched());

    // A success logs exactly one information event with id 5. Its strings are session user,
    // workstation and administrator, in that order.
    const std::vector<SimEvent> events = SimEvents();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(5u, events[0].id);
    EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, events[0].type);
    EXPECT_EQ((std::vector<std::wstring>{ L"alice", L"WS01", L"da" }), events[0].strings);
}

// The reason is the two checks' messages joined by " \r\n". A refusal logs no event and the output
// ends in FAILURE.
TEST_F(RequestTest, RefusedRequestPrintsFailureAndLeavesTheReason)
{
    ASSERT_EQ(0, Process(Request("nobody", "pw-nobody", "alice")));
    EXPECT_EQ(std::string::npos, output.find("SUCCESS"));
    // Takes the last seven characters, the length of "FAILURE".
    EXPECT_EQ("FAILURE", output.substr(output.size() - 7));
    EXPECT_STREQ(L"The credentials provided were not a member of the Domain Admins or Enterprise Admins "
                 L"security group. \r\nThe credentials provided are not a member of an authorized group "
                 L"for the requested action.",
                 failureText);
    EXPECT_TRUE(SimEvents().empty());
}

// The cases are: no envelope, empty text, a lowercase envelope tag, a start tag that ends the
// text, and an empty envelope with the field outside it. Each one prints exactly "NULL!", writes
// no reason and makes no simulated calls.
TEST_F(RequestTest, TextWithoutEnvelopeContentIsRefusedWithoutReason)
{
    const std::string cases[] = {
        "ERROR",
        "",
        "<orlithsas><ADMINUSERNAME>da</ADMINUSERNAME></orlithsas>",
        "junk<ORLITHSAS>",
        "<ORLITHSAS></ORLITHSAS><ADMINUSERNAME>da</ADMINUSERNAME>",
    };
    for (const std::string& text : cases) {
        // Cleared per case so that SimCalls reflects only the current case's processing.
        SimClearRecords();
        EXPECT_EQ(0, Process(text)) << text;
        EXPECT_EQ("NULL!", output) << text;
        EXPECT_TRUE(FailureTextUntouched()) << text;
        EXPECT_TRUE(SimCalls().empty()) << text;
    }
}

// The end marker is matched without its '>', so "</ORLITHSASb" inside the workstation value ends
// the content there. The workstation then runs to that point ("a"), the administrator field is
// empty and the request is refused.
TEST_F(RequestTest, EnvelopeEndMarkerNeedsNoClosingBracketAndMayBeMissing)
{
    // Without an end marker the content runs to the end of the text.
    std::string text = Request("da", "pw-da", "alice");
    // Strips the closing envelope tag, twelve characters, so the content runs to the end of the
    // text.
    text.resize(text.size() - std::string("</ORLITHSAS>").size());
    EXPECT_EQ(1, Process(text));

    // A value holding the end marker ends the content there: later fields are missing.
    EXPECT_EQ(0, Process("<ORLITHSAS><WORKSTATION>a</ORLITHSASb</WORKSTATION>"
                         "<ADMINUSERNAME>da</ADMINUSERNAME><ADMINPASSWORD>pw-da</ADMINPASSWORD>"));
    EXPECT_NE(std::string::npos, output.find("Workstation: a\n"));
    EXPECT_NE(std::string::npos, output.find("AdminUser: \n"));
}

// The first "<WORKSTATION>" in the content is the one nested inside REQUEST, so INNER wins over
// OUTER. The second ADMINUSERNAME is ignored, and text outside the envelope plays no part.
TEST_F(RequestTest, FieldsInAnyOrderFirstOccurrenceAndNestedTagsCount)
{
    ASSERT_EQ(1, Process("pre<ORLITHSAS><ADMINPASSWORD>pw-da</ADMINPASSWORD>"
                         "<REQUEST><WORKSTATION>INNER</WORKSTATION></REQUEST>"
                         "<ADMINUSERNAME>da</ADMINUSERNAME><ADMINUSERNAME>ea</ADMINUSERNAME>"
                         "<WORKSTATION>OUTER</WORKSTATION><SESSIONUSERNAME>alice</SESSIONUSERNAME>"
                         "</ORLITHSAS>post"));
    EXPECT_NE(std::string::npos, output.find("Workstation: INNER\n"));
    EXPECT_NE(std::string::npos, output.find("AdminUser: da\n"));
    EXPECT_EQ((std::vector<std::wstring>{ L"alice", L"INNER", L"da" }), SimEvents().at(0).strings);
}

// The workstation has no end tag, so it runs to the envelope's end marker; "after" lies outside
// the content and is not included.
TEST_F(RequestTest, FieldWithoutEndTagRunsToTheEndOfTheContent)
{
    Process("<ORLITHSAS><ADMINUSERNAME>da</ADMINUSERNAME><ADMINPASSWORD>pw-da</ADMINPASSWORD>"
            "<WORKSTATION>WS01</ORLITHSAS>after");
    EXPECT_NE(std::string::npos, output.find("Workstation: WS01\n"));
}

// The console echoes the bytes unchanged, but the wide form stops at 255 characters and at the
// first zero byte. Byte 0xE9 widens to U+00E9. The scenario therefore registers the 255-character
// administrator name.
TEST_F(RequestTest, WideFormsAreLatin1CutAt255AndAtTheFirstZero)
{
    const std::string longUser(300, 'u');
    // The explicit length keeps the zero byte and "tail" in the workstation.
    const std::string workstation = "WS\xE9" + std::string("\0tail", 5);
    SimScenario s = SampleDomain();
    s.passwords[Widen(longUser.substr(0, 255))] = L"pw";
    s.groups[L"Domain Admins"].push_back(Widen(longUser.substr(0, 255)));
    SimSetScenario(s);

    ASSERT_EQ(1, Process(Request(longUser, "pw", longUser, workstation)));
    EXPECT_NE(std::string::npos, output.find("AdminUser: " + longUser + "\n"));
    EXPECT_NE(std::string::npos, output.find("Workstation: " + workstation + "\n"));
    const SimEvent event = SimEvents().at(0);
    EXPECT_EQ(Widen(longUser.substr(0, 255)), event.strings[0]);
    EXPECT_EQ(L"WS\u00E9", event.strings[1]);
}

// The password and each of its pieces between tags and zero bytes: a field
// that lies inside the password must not show a piece either.
std::vector<std::string> SecretPieces(const std::string& password)
{
    // Example: "Qa1<WORKSTATION>Qb2</WORKSTATION>Qc3" yields "Qa1", "Qb2", "Qc3" and then the
    // whole password. Tag text and zero bytes split pieces. The appended '\0' flushes the last
    // piece.
    std::vector<std::string> pieces;
    std::string piece;
    bool inTag = false;
    for (char c : password + '\0') {
        // inTag turns on at '<' and stays on through the tag. At '>' it turns off, but that
        // character is still excluded by the test below.
        inTag = (inTag || c == '<') && c != '>';
        if (!inTag && c != '>' && c != '\0') {
            piece += c;
        } else if (!piece.empty()) {
            pieces.push_back(piece);
            piece.clear();
        }
    }
    pieces.push_back(password);
    return pieces;
}

std::string Envelope(const std::string& content)
{
    return "<ORLITHSAS>" + content + "</ORLITHSAS>";
}

std::string PasswordElement(const std::string& value)
{
    return "<ADMINPASSWORD>" + value + "</ADMINPASSWORD>";
}

// Each shape carries a password that occurs nowhere else in its text. The
// administrator "da" has that password, so SUCCESS proves that the real value
// still reaches the decision. Event 5 shows the real names: only the text of
// the used password is masked there, not a decoy element, nor what follows a
// zero byte in the used one.
TEST_F(RequestTest, PasswordNeverReachesTheConsoleOrTheEventWhateverTheShape)
{
    const std::string pw = "Qv7#k";
    const std::string ws = "<WORKSTATION>WS01</WORKSTATION>";
    const std::string su = "<SESSIONUSERNAME>alice</SESSIONUSERNAME>";
    const std::string au = "<ADMINUSERNAME>da</ADMINUSERNAME>";
    const std::string masked = PasswordElement("********");
    const std::vector<std::string> realNames = { "alice", "WS01", "da" };
    // A workstation holding CR, LF, tab and control bytes, shaped like another labelled line. The
    // console echoes it verbatim. The event shows each of its seven control characters as '?'.
    const std::string lineFeeds = "WS07]\r\nAdmin Username: [ea]\n\n\t\x7F\x01";
    struct Case {
        const char* name;
        std::string text;
        int verdict;
        std::string password;             // as it stands between its tags
        std::string shown;                // a line of the console that shows the shape
        std::vector<std::string> event;  // event 5's strings, when authorized
    };
    // Some cases show what the console does. When a field lies inside a password element, it
    // appears there as asterisks. In "outside the envelope" the decision gets no password and
    // refuses, yet AdminPass still prints asterisks.
    const Case cases[] = {
        { "in REQUEST", Envelope("<REQUEST>R" + PasswordElement(pw) + "</REQUEST>" + ws + su + au), 1, pw,
          "\r\nRequest: R" + masked + "\n", realNames },
        { "in WORKSTATION", Envelope("<WORKSTATION>W" + PasswordElement(pw) + "</WORKSTATION>" + su + au), 1, pw,
          "Workstation: W" + masked + "\n", { "alice", "W" + masked, "da" } },
        { "in SESSIONUSERNAME", Envelope(ws + "<SESSIONUSERNAME>alice" + PasswordElement(pw) + "</SESSIONUSERNAME>" + au),
          1, pw, "SessionUser: alice" + masked + "\n", { "alice" + masked, "WS01", "da" } },
        { "in ADMINUSERNAME", Envelope(ws + su + "<ADMINUSERNAME>da" + PasswordElement(pw) + "</ADMINUSERNAME>"), 1, pw,
          "AdminUser: da" + masked + "\n", { "alice", "WS01", "da" + masked } },
        { "field without end tag runs over it", Envelope(ws + "<SESSIONUSERNAME>alice" + au + PasswordElement(pw)), 1,
          pw, "SessionUser: alice" + au + masked + "\n", { "alice" + au + masked, "WS01", "da" } },
        { "field inside it", Envelope(su + au + PasswordElement("Qa1<WORKSTATION>Qb2</WORKSTATION>Qc3")), 1,
          "Qa1<WORKSTATION>Qb2</WORKSTATION>Qc3", "Workstation: ********\n", { "alice", "********", "da" } },
        { "holds a start tag", Envelope(su + au + PasswordElement("Qa1<WORKSTATION>Qb2") + ws), 1, "Qa1<WORKSTATION>Qb2",
          "Workstation: ********</ADMINPASSWORD><WORKSTATION>WS01\n",
          { "alice", "********</ADMINPASSWORD><WORKSTATION>WS01", "da" } },
        { "given twice", Envelope(ws + su + au + PasswordElement(pw) + PasswordElement(pw)), 1, pw,
          masked + masked + "\n", realNames },
        { "unterminated", "<ORLITHSAS>" + ws + su + au + "<ADMINPASSWORD>" + pw, 1, pw, "<ADMINPASSWORD>********\n",
          realNames },
        { "zero byte inside", Envelope(ws + su + au + PasswordElement(pw + std::string(1, '\0') + "Qz9")), 1,
          pw + std::string(1, '\0') + "Qz9", au + masked + "\n", realNames },
        { "outside the envelope", PasswordElement(pw) + Envelope(ws + su + au), 0, pw, "AdminPass: ********\n", {} },
        { "starts before the envelope", "<ADMINPASSWORD>x" + Envelope(ws + su + au + PasswordElement(pw)), 1, pw,
          "Workstation: ********\n", realNames },
        { "decoy around the administrator", Envelope(ws + su + PasswordElement(pw) + PasswordElement(au)), 1, pw,
          "AdminUser: ********\n", realNames },
        { "decoy around the session user and workstation",
          Envelope(PasswordElement(pw) + PasswordElement(ws + su) + au), 1, pw,
          "Workstation: ********\nSessionUser: ********\n", realNames },
        { "unterminated decoy", Envelope(au + PasswordElement(pw) + "<ADMINPASSWORD>" + ws + su), 1, pw,
          "Workstation: ********\nSessionUser: ********\n", realNames },
        { "decoy that starts before the envelope",
          "<ADMINPASSWORD>" + Envelope(ws + su + au + "</ADMINPASSWORD>" + PasswordElement(pw)), 1, pw,
          "Workstation: ********\nSessionUser: ********\nAdminUser: ********\n", realNames },
        { "names after a zero byte in it", Envelope(ws + PasswordElement(pw + std::string(1, '\0') + su + au)), 1,
          pw + std::string(1, '\0') + su + au, "SessionUser: ********\nAdminUser: ********\n", realNames },
        { "line feeds in the workstation",
          Envelope("<WORKSTATION>" + lineFeeds + "</WORKSTATION>" + su + au + PasswordElement(pw)), 1, pw,
          "Workstation: " + lineFeeds + "\n", { "alice", "WS07]??Admin Username: [ea]?????", "da" } },
    };
    for (const Case& c : cases) {
        // The decision sees the password only up to its first zero byte, so the scenario registers
        // just that part.
        const std::string used = c.password.substr(0, c.password.find('\0'));
        const std::wstring password = Widen(used);
        SimScenario s = SampleDomain();
        s.passwords[L"da"] = password;
        // This second administrator's name is "da" followed by a whole password element. It lets
        // cases where the administrator field runs over the password still authorize, as "in
        // ADMINUSERNAME" does.
        s.passwords[L"da<ADMINPASSWORD>" + password + L"</ADMINPASSWORD>"] = password;
        s.groups[L"Domain Admins"].push_back(L"da<ADMINPASSWORD>" + password + L"</ADMINPASSWORD>");
        SimSetScenario(s);

        EXPECT_EQ(c.verdict, Process(c.text)) << c.name;
        EXPECT_NE(std::string::npos, output.find(c.shown)) << c.name << "\n" << output;
        const std::vector<SimEvent> events = SimEvents();
        // The verdict doubles as the expected event count: one event on success, none on refusal.
        EXPECT_EQ((size_t)c.verdict, events.size()) << c.name;
        std::vector<std::wstring> expected;
        for (const std::string& text : c.event)
            expected.push_back(Widen(text));
        // The guard keeps a wrong event count from indexing an empty vector.
        if (events.size() == 1) {
            EXPECT_EQ(expected, events[0].strings) << c.name;
        }
        const std::string received = MaskRequestText(c.text);
        // The console and MaskRequestText must hide pieces of the whole password, even what
        // follows a zero byte. Example: in "names after a zero byte in it", the session user and
        // administrator are pieces and appear only as asterisks on the console.
        for (const std::string& piece : SecretPieces(c.password)) {
            EXPECT_EQ(std::string::npos, output.find(piece)) << c.name << ": " << piece << "\n" << output;
            EXPECT_EQ(std::string::npos, received.find(piece)) << c.name << ": " << piece << "\n" << received;
        }
        // Events carry the real names, so only pieces of the used password are checked there.
        for (const std::string& piece : SecretPieces(used))
            for (const SimEvent& event : events)
                for (const std::wstring& text : event.strings)
                    EXPECT_EQ(std::string::npos, Narrow(text).find(piece)) << c.name << ": " << Narrow(text);
    }
}

// Where the text that the decision received stands outside its element,
// event 5 masks it too (the console does not: there only elements count).
TEST_F(RequestTest, EventMasksTheUsedPasswordTextWhereverItStands)
{
    const std::string su = "<SESSIONUSERNAME>alice</SESSIONUSERNAME>";
    const std::string au = "<ADMINUSERNAME>da</ADMINUSERNAME>";
    const std::string longPassword(300, 'p');
    struct Case {
        const char* name;
        std::string password;  // as it stands between its tags
        std::string workstation;
        std::string shown;  // the workstation in event 5
    };
    // Examples: with "Qv7\0zz" the used text is "Qv7", so the workstation "Qv7zz" shows as
    // "********zz". With 300 'p' characters, 255 of them plus "-" become "********-". An empty
    // password leaves the workstation unchanged.
    const Case cases[] = {
        { "inside a name", "Qv7#k", "WS-Qv7#k-01", "WS-********-01" },
        { "up to its first zero byte", std::string("Qv7\0zz", 6), "Qv7zz", "********zz" },
        { "at most 255 characters", longPassword, longPassword.substr(0, 255) + "-", "********-" },
        { "an empty password masks nothing", "", "WS01", "WS01" },
    };
    for (const Case& c : cases) {
        SimScenario s = SampleDomain();
        // The decision's password is cut at the first zero byte and at 255 characters. Event 5
        // masks exactly that text.
        s.passwords[L"da"] = Widen(c.password.substr(0, std::min<size_t>(c.password.find('\0'), 255)));
        SimSetScenario(s);

        ASSERT_EQ(1, Process(Envelope(PasswordElement(c.password) + "<WORKSTATION>" + c.workstation +
                                      "</WORKSTATION>" + su + au)))
            << c.name;
        EXPECT_EQ((std::vector<std::wstring>{ L"alice", Widen(c.shown), L"da" }), SimEvents().at(0).strings) << c.name;
    }
}

// The text is cut at its first zero byte before masking, so an element the cut leaves unterminated
// is masked to the end. Example: "<ADMINPASSWORD>x\0y…" becomes "<ADMINPASSWORD>x" and then
// "<ADMINPASSWORD>********".
TEST(MaskRequestText, EndsAtTheFirstZeroByteCountedBeforeMasking)
{
    const TagCase cases[] = {
        { "every element", "a<ADMINPASSWORD>x</ADMINPASSWORD>b<ADMINPASSWORD>y",
          "a<ADMINPASSWORD>********</ADMINPASSWORD>b<ADMINPASSWORD>********" },
        { "zero inside the password", std::string("<ADMINPASSWORD>x\0y</ADMINPASSWORD>z", 35), "<ADMINPASSWORD>********" },
        { "zero before the password", std::string("a\0<ADMINPASSWORD>x", 18), "a" },
    };
    for (const TagCase& c : cases)
        EXPECT_EQ(c.expected, MaskRequestText(c.text)) << c.name;
}

}  // namespace
