// The cipher of the pipe messages: AES-128-CBC, key = IV = the pipe key, PKCS #7.
#include <gtest/gtest.h>

#include "cipher.h"

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include <string>
#include <thread>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The success answer has 51 characters, so its cipher text is 64 bytes: 51 rounded up to the next
// multiple of 16 leaves 13 bytes of padding.
const char SUCCESS_ANSWER[] = "<ORLITHSAS><RESPONSE>SUCCESS</RESPONSE></ORLITHSAS>";
// Each of these two is the exact line, newline included, that a failed decryption writes to
// standard error; the captured text is compared whole with it.
const char LENGTH_ERROR[] = "StreamTransformationFilter: ciphertext length is not a multiple of block size\n";
const char PADDING_ERROR[] = "StreamTransformationFilter: invalid PKCS #7 block padding found\n";
// Sixteen bytes, the AES-128 key; the tests also pass it as the IV so that raw cipher texts line
// up with what EncryptMessage makes.
const CryptoPP::byte KEY[] = { '7', '3', '9', '5', '0', '2', '8', '4', 'Q', 'U', 'M', 'E', 'R', 'A', '6', '1' };

// Turns each pair of hex digits into one byte, e.g. "2d" into 0x2d; the i + 1 < size test drops a
// lone trailing digit.
std::string FromHex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return bytes;
}

// Two lowercase digits per byte, high nibble first, matching the lowercase vectors; iterating as
// unsigned char keeps bytes above 0x7f from indexing below the table.
std::string ToHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes)
        hex += std::string{ digits[c >> 4], digits[c & 15] };
    return hex;
}

// One raw AES-CBC pass without padding: builds cipher texts that the code
// under test did not make.
std::string EncryptRaw(const std::string& plain, const CryptoPP::byte* iv)
{
    // Unlike EncryptMessage, the IV is a parameter here; with NO_PADDING the input must already be
    // whole 16-byte blocks, and whatever padding bytes a test puts at its end are left for
    // DecryptMessage to judge.
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption(KEY, sizeof(KEY), iv);
    std::string out;
    CryptoPP::StringSource(plain, true,
                           new CryptoPP::StreamTransformationFilter(encryption, new CryptoPP::StringSink(out),
                                                                    CryptoPP::StreamTransformationFilter::NO_PADDING));
    return out;
}

// The wrapper adds 49 characters in front and 26 behind, so 211 + 75 = 286, the size asserted in
// the length test.
std::string LongestFailAnswer()
{
    // The not-a-member refusal after a failed lookup of the authorized group
    // with an eleven-character error number: 211 characters.
    const std::string reason =
        "The credentials provided were not a member of the Domain Admins or Enterprise Admins security group. "
        "\r\n\r\nADsGetObject() failed with error -2147024891.  Could not verify group membership for "
        "credentials provided.";
    return "<ORLITHSAS><RESPONSE>FAIL</RESPONSE><DESCRIPTION>" + reason + "</DESCRIPTION></ORLITHSAS>";
}

// PKCS #7 always adds 1 to 16 bytes, so n plain bytes give (n / 16 + 1) * 16: 0 and 15 give 16, a
// full 16 gives 32 with a whole block of padding, 286 gives 288.
TEST(Cipher, LengthRuleAndRoundTrip)
{
    struct Case {
        std::string plain;
        size_t cipherLength;
    };
    const Case cases[] = {
        { "", 16 },
        { std::string(15, 'a'), 16 },
        { std::string(16, 'a'), 32 },
        { std::string(17, 'a'), 32 },
        { SUCCESS_ANSWER, 64 },
        { LongestFailAnswer(), 288 },
    };
    // Guards the table: if this text changed length, its 288-byte expectation would no longer
    // follow.
    ASSERT_EQ(286u, LongestFailAnswer().size());
    for (const Case& c : cases) {
        const std::string cipher = EncryptMessage(c.plain);
        // The plain size is streamed so that a failure names its case.
        EXPECT_EQ(c.cipherLength, cipher.size()) << c.plain.size();
        EXPECT_EQ(c.plain, DecryptMessage(cipher)) << c.plain.size();
    }
}

TEST(Cipher, AgreesWithIndependentVectors)
{
    // openssl enc -aes-128-cbc -K <hex of the key> -iv <same>
    struct Vector {
        std::string plain;
        const char* cipherHex;
    };
    // The third plain text is built with an explicit length of 8 so its embedded nulls stay in the
    // string; hex is compared as text, so its case matters.
    const Vector vectors[] = {
        { "", "2df095a1a8754b52f0d2e74dc7f1c80a" },
        { "0123456789abcdef", "dd77b707c5de421cd40cd25485cf05862912ff487f76abce9a66160fb93ab1d4" },
        { std::string("\x00\xff\xe9\x80" "ABC\x00", 8), "a96eb7c7866c01fc30f8c776de867452" },
        { SUCCESS_ANSWER, "2aa18b97daa372d929e7c56622b8e219f7df173adb92b65343f6107a3d2c7b84"
                          "8526ea413d761bf8a85fed1085612d30081b42e10dde5a85eed7fe2a2852a46e" },
    };
    for (const Vector& v : vectors) {
        EXPECT_EQ(v.cipherHex, ToHex(EncryptMessage(v.plain)));
        EXPECT_EQ(v.plain, DecryptMessage(FromHex(v.cipherHex))) << v.cipherHex;
    }
}

TEST(Cipher, IsDeterministicAndEveryAnswerSharesItsFirstBlock)
{
    const std::string success = EncryptMessage(SUCCESS_ANSWER);
    EXPECT_EQ(success, EncryptMessage(SUCCESS_ANSWER));
    // Both answers start with the same 16 characters, and with a fixed key and IV the first CBC
    // block depends on nothing else, so their first 16 cipher bytes are equal.
    EXPECT_EQ(success.substr(0, 16), EncryptMessage(LongestFailAnswer()).substr(0, 16));
}

TEST(Cipher, RoundTripKeepsEveryByteValue)
{
    // All 256 byte values twice, 512 bytes, so nulls and bytes above 0x7f must survive both
    // directions.
    std::string plain;
    for (int i = 0; i < 256; ++i)
        plain += (char)i;
    plain += plain;
    EXPECT_EQ(plain, DecryptMessage(EncryptMessage(plain)));
}

TEST(Cipher, UndecipherableInputGivesErrorAndOneLibraryLine)
{
    struct Case {
        const char* name;
        std::string cipher;
        const char* line;
    };
    // With the key as IV, DecryptMessage recovers these blocks exactly, so only the padding
    // decides each case.
    const CryptoPP::byte* iv = KEY;
    // A last byte of 0, or of 17 (more than one block), is no valid padding count; 02 03 03 ends
    // in 3 but the third byte from the end is 2.
    const Case cases[] = {
        { "empty", "", LENGTH_ERROR },
        { "17 bytes", EncryptMessage("x") + "x", LENGTH_ERROR },
        { "last byte 0", EncryptRaw(std::string(15, 'a') + '\0', iv), PADDING_ERROR },
        { "last byte 17", EncryptRaw(std::string(15, 'a') + '\x11', iv), PADDING_ERROR },
        { "padding bytes differ", EncryptRaw(std::string(13, 'a') + "\x02\x03\x03", iv), PADDING_ERROR },
    };
    for (const Case& c : cases) {
        // Captured per call so that each case sees only its own line.
        CaptureStderr();
        const std::string result = DecryptMessage(c.cipher);
        EXPECT_EQ(c.line, GetCapturedStderr()) << c.name;
        EXPECT_EQ("ERROR", result) << c.name;
        // A failed call leaves nothing behind for the next one.
        EXPECT_EQ("next", DecryptMessage(EncryptMessage("next"))) << c.name;
    }
}

TEST(Cipher, TextFormsOfACipherTextAreTakenAsRawBytes)
{
    const std::string plain = "<ORLITHSAS><REQUEST>x</REQUEST></ORLITHSAS>";
    const std::string cipher = EncryptMessage(plain);
    std::string base64;
    // Base64 without line breaks.
    CryptoPP::StringSource(cipher, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(base64), false));
    // The 43-character plain text gives 48 cipher bytes, 96 hex characters and 64 Base64
    // characters, all multiples of 16.
    for (const std::string& text : { ToHex(cipher), base64 }) {
        ASSERT_EQ(0u, text.size() % 16) << text;  // so that only the content can make it fail
        CaptureStderr();
        EXPECT_NE(plain, DecryptMessage(text)) << text;
        // Whatever the padding check wrote is discarded; whether anything appears depends on the
        // decrypted bytes.
        GetCapturedStderr();
    }
}

// CBC decrypts each block as D(C_i) xor C_(i-1), using the IV only for the first, so a different
// IV changes only the first 16 plain bytes and the padding in the last block still checks.
TEST(Cipher, AnotherIvSpoilsOnlyTheFirstBlock)
{
    const std::string plain = std::string("first block 0123") + "second block 456" + "tail";
    // 36 characters plus 12 bytes of 0x0c make three whole blocks of 48 bytes.
    const std::string padded = plain + std::string(12, '\x0c');
    // First byte 1, the rest zero: an IV that differs from the key.
    const CryptoPP::byte otherIv[16] = { 1 };
    const std::string result = DecryptMessage(EncryptRaw(padded, otherIv));
    ASSERT_EQ(plain.size(), result.size());
    EXPECT_NE(plain.substr(0, 16), result.substr(0, 16));
    EXPECT_EQ(plain.substr(16), result.substr(16));
}

TEST(Cipher, CallsOnManyThreadsAtOnceDoNotDisturbEachOther)
{
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, and every join comes before the read, so the vector
    // needs no lock.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &mismatches] {
            // Every thread has its own text, 7 characters longer per thread, and does 300 round
            // trips.
            const std::string plain = "thread " + std::to_string(t) + std::string(t * 7, 'p');
            for (int i = 0; i < 300; ++i)
                mismatches[t] += DecryptMessage(EncryptMessage(plain)) != plain;
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(std::vector<int>(8, 0), mismatches);
}

}  // namespace
