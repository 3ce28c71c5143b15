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

TEST_F(RequestTest, PasswordNeverReachesStandardOutput)
{
    const std::string password = "Zq7#secret";
    SimScenario s = SampleDomain();
    s.passwords[L"da"] = Widen(password);
    SimSetScenario(s);

    const std::string texts[] = {
        Request("da", password, "alice"),
        "<ORLITHSAS><ADMINUSERNAME>da</ADMINUSERNAME><ADMINPASSWORD>" + password,
        "<ORLITHSAS><ADMINPASSWORD>" + password + "</ADMINPASSWORD><ADMINPASSWORD>" + password +
            "</ADMINPASSWORD><ADMINUSERNAME>da</ADMINUSERNAME></ORLITHSAS>",
    };
    for (const std::string& text : texts) {
        Process(text);
        EXPECT_EQ(std::string::npos, output.find(password)) << output;
        EXPECT_NE(std::string::npos, output.find("AdminPass: ********\n"));
    }
    EXPECT_EQ("a<ADMINPASSWORD>********</ADMINPASSWORD>b<ADMINPASSWORD>********",
              MaskPassword("a<ADMINPASSWORD>x</ADMINPASSWORD>b<ADMINPASSWORD>y"));
}

}  // namespace
