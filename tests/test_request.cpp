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

std::string Request(const std::string& admin, const std::string& password, const std::string& session,
                    const std::string& workstation = "WS01")
{
    return "<ORLITHSAS><REQUEST>UNLOCK</REQUEST><WORKSTATION>" + workstation +
           "</WORKSTATION><SESSIONUSERNAME>" + session + "</SESSIONUSERNAME><ADMINUSERNAME>" + admin +
           "</ADMINUSERNAME><ADMINPASSWORD>" + password + "</ADMINPASSWORD></ORLITHSAS>";
}

class RequestTest : public testing::Test {
protected:
    void SetUp() override
    {
        SimSetScenario(SampleDomain());
        SetGroupSettings(L"Unlockers", L"Executives");
        wmemset(failureText, L'#', FAILURE_TEXT_UNITS - 1);
        failureText[FAILURE_TEXT_UNITS - 1] = L'\0';
    }

    int Process(const std::string& text)
    {
        CaptureStdout();
        const int verdict = ProcessRequest(text, failureText);
        output = GetCapturedStdout();
        return verdict;
    }

    bool FailureTextUntouched() const
    {
        return failureText[0] == L'#' && failureText[FAILURE_TEXT_UNITS - 2] == L'#';
    }

    WCHAR failureText[FAILURE_TEXT_UNITS];
    std::string output;
};

struct TagCase {
    const char* name;
    std::string text;
    std::string expected;
};

TEST(ExtractTagValue, FollowsTheFirstStartTagAndTheFirstEndTagAfterIt)
{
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

    const std::vector<SimEvent> events = SimEvents();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(5u, events[0].id);
    EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, events[0].type);
    EXPECT_EQ((std::vector<std::wstring>{ L"alice", L"WS01", L"da" }), events[0].strings);
}

TEST_F(RequestTest, RefusedRequestPrintsFailureAndLeavesTheReason)
{
    ASSERT_EQ(0, Process(Request("nobody", "pw-nobody", "alice")));
    EXPECT_EQ(std::string::npos, output.find("SUCCESS"));
    EXPECT_EQ("FAILURE", output.substr(output.size() - 7));
    EXPECT_STREQ(L"The credentials provided were not a member of the Domain Admins or Enterprise Admins "
                 L"security group. \r\nThe credentials provided are not a member of an authorized group "
                 L"for the requested action.",
                 failureText);
    EXPECT_TRUE(SimEvents().empty());
}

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
        SimClearRecords();
        EXPECT_EQ(0, Process(text)) << text;
        EXPECT_EQ("NULL!", output) << text;
        EXPECT_TRUE(FailureTextUntouched()) << text;
        EXPECT_TRUE(SimCalls().empty()) << text;
    }
}

TEST_F(RequestTest, EnvelopeEndMarkerNeedsNoClosingBracketAndMayBeMissing)
{
    // Without an end marker the content runs to the end of the text.
    std::string text = Request("da", "pw-da", "alice");
    text.resize(text.size() - std::string("</ORLITHSAS>").size());
    EXPECT_EQ(1, Process(text));

    // A value holding the end marker ends the content there: later fields are missing.
    EXPECT_EQ(0, Process("<ORLITHSAS><WORKSTATION>a</ORLITHSASb</WORKSTATION>"
                         "<ADMINUSERNAME>da</ADMINUSERNAME><ADMINPASSWORD>pw-da</ADMINPASSWORD>"));
    EXPECT_NE(std::string::npos, output.find("Workstation: a\n"));
    EXPECT_NE(std::string::npos, output.find("AdminUser: \n"));
}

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

TEST_F(RequestTest, FieldWithoutEndTagRunsToTheEndOfTheContent)
{
    Process("<ORLITHSAS><ADMINUSERNAME>da</ADMINUSERNAME><ADMINPASSWORD>pw-da</ADMINPASSWORD>"
            "<WORKSTATION>WS01</ORLITHSAS>after");
    EXPECT_NE(std::string::npos, output.find("Workstation: WS01\n"));
}

TEST_F(RequestTest, WideFormsAreLatin1CutAt255AndAtTheFirstZero)
{
    const std::string longUser(300, 'u');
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
    std::vector<std::string> pieces;
    std::string piece;
    bool inTag = false;
    for (char c : password + '\0') {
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
// still reaches the decision.
TEST_F(RequestTest, PasswordNeverReachesTheConsoleOrTheEventWhateverTheShape)
{
    const std::string pw = "Qv7#k";
    const std::string ws = "<WORKSTATION>WS01</WORKSTATION>";
    const std::string su = "<SESSIONUSERNAME>alice</SESSIONUSERNAME>";
    const std::string au = "<ADMINUSERNAME>da</ADMINUSERNAME>";
    const std::string masked = PasswordElement("********");
    struct Case {
        const char* name;
        std::string text;
        int verdict;
        std::string password;  // as it stands between its tags
        std::string shown;     // a line of the console that shows the shape
    };
    const Case cases[] = {
        { "in REQUEST", Envelope("<REQUEST>R" + PasswordElement(pw) + "</REQUEST>" + ws + su + au), 1, pw,
          "\r\nRequest: R" + masked + "\n" },
        { "in WORKSTATION", Envelope("<WORKSTATION>W" + PasswordElement(pw) + "</WORKSTATION>" + su + au), 1, pw,
          "Workstation: W" + masked + "\n" },
        { "in SESSIONUSERNAME", Envelope(ws + "<SESSIONUSERNAME>alice" + PasswordElement(pw) + "</SESSIONUSERNAME>" + au),
          1, pw, "SessionUser: alice" + masked + "\n" },
        { "in ADMINUSERNAME", Envelope(ws + su + "<ADMINUSERNAME>da" + PasswordElement(pw) + "</ADMINUSERNAME>"), 1, pw,
          "AdminUser: da" + masked + "\n" },
        { "field without end tag runs over it", Envelope(ws + "<SESSIONUSERNAME>alice" + au + PasswordElement(pw)), 1,
          pw, "SessionUser: alice" + au + masked + "\n" },
        { "field inside it", Envelope(su + au + PasswordElement("Qa1<WORKSTATION>Qb2</WORKSTATION>Qc3")), 1,
          "Qa1<WORKSTATION>Qb2</WORKSTATION>Qc3", "Workstation: ********\n" },
        { "holds a start tag", Envelope(su + au + PasswordElement("Qa1<WORKSTATION>Qb2") + ws), 1, "Qa1<WORKSTATION>Qb2",
          "Workstation: ********</ADMINPASSWORD><WORKSTATION>WS01\n" },
        { "given twice", Envelope(ws + su + au + PasswordElement(pw) + PasswordElement(pw)), 1, pw,
          masked + masked + "\n" },
        { "unterminated", "<ORLITHSAS>" + ws + su + au + "<ADMINPASSWORD>" + pw, 1, pw, "<ADMINPASSWORD>********\n" },
        { "zero byte inside", Envelope(ws + su + au + PasswordElement(pw + std::string(1, '\0') + "Qz9")), 1,
          pw + std::string(1, '\0') + "Qz9", au + masked + "\n" },
        { "outside the envelope", PasswordElement(pw) + Envelope(ws + su + au), 0, pw, "AdminPass: ********\n" },
        { "starts before the envelope", "<ADMINPASSWORD>x" + Envelope(ws + su + au + PasswordElement(pw)), 1, pw,
          "Workstation: ********\n" },
    };
    for (const Case& c : cases) {
        const std::wstring password = Widen(c.password.substr(0, c.password.find('\0')));
        SimScenario s = SampleDomain();
        s.passwords[L"da"] = password;
        s.passwords[L"da<ADMINPASSWORD>" + password + L"</ADMINPASSWORD>"] = password;
        s.groups[L"Domain Admins"].push_back(L"da<ADMINPASSWORD>" + password + L"</ADMINPASSWORD>");
        SimSetScenario(s);

        EXPECT_EQ(c.verdict, Process(c.text)) << c.name;
        EXPECT_NE(std::string::npos, output.find(c.shown)) << c.name << "\n" << output;
        const std::vector<SimEvent> events = SimEvents();
        EXPECT_EQ((size_t)c.verdict, events.size()) << c.name;
        const std::string received = MaskRequestText(c.text);
        for (const std::string& piece : SecretPieces(c.password)) {
            EXPECT_EQ(std::string::npos, output.find(piece)) << c.name << ": " << piece << "\n" << output;
            EXPECT_EQ(std::string::npos, received.find(piece)) << c.name << ": " << piece << "\n" << received;
            for (const SimEvent& event : events)
                for (const std::wstring& text : event.strings)
                    EXPECT_EQ(std::string::npos, Narrow(text).find(piece)) << c.name << ": " << Narrow(text);
        }
    }
}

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
