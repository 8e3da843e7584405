#include "foundation/qmllBase64.h"

#include "platform/Exceptions.h"

#include <gtest/gtest.h>

namespace qm
{
namespace
{

TEST(qmllBase64, EncodesWithTheStandardAlphabetAndPad)
{
    struct Case
    {
        std::string Bytes;
        const char* Text;
    };
    const Case cases[] = {
        // The empty input is padded to three zero bytes, all three replaced by "=".
        {"", "A==="},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xFB\xFF\xBF", "+/+/"},
        {std::string("EDV\0\xFF", 5), "RURWAP8="},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(StrToBase64(c.Bytes), c.Text);
        EXPECT_EQ(Base64ToStr(c.Text), c.Bytes) << c.Text;
    }
}

TEST(qmllBase64, RoundTripsEveryLengthAndByte)
{
    std::string bytes;
    for (int n = 0; n < 70; ++n)
    {
        EXPECT_EQ(Base64ToStr(StrToBase64(bytes)), bytes) << n;
        bytes.push_back(char(n * 37 + 11));
    }
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(char(255 - i));
    EXPECT_EQ(Base64ToStr(StrToBase64(all)), all);
}

TEST(qmllBase64, MalformedTextIsRefused)
{
    const char* badLength[] = {"", "A", "AA=", "Zm9vY", "Zm9vYmF"};
    for (const char* text : badLength)
    {
        try
        {
            Base64ToStr(text);
            ADD_FAILURE() << text;
        }
        catch (const Exception& e)
        {
            EXPECT_EQ(e.Message(), u"Base64ToStr: illegal input length!") << text;
        }
    }
    // Runs of "=" longer than the encoder writes, pad inside the text, and characters outside the
    // alphabet: none may delete output that does not exist or decode as something else.
    const char* malformed[] = {"====", "B===",      "AAAAA===",  "AAAA====", "=AAA",
                               "A=AA", "Zm=v",      "Zm9v====",  "Zm9 Zg==", "Zm9-",
                               "Zm9_", "Zm9v\nZg=", "\xC3\xA9Zg"};
    for (const char* text : malformed)
    {
        try
        {
            Base64ToStr(text);
            ADD_FAILURE() << text;
        }
        catch (const Exception& e)
        {
            EXPECT_EQ(e.Message(), u"Base64ToStr: illegal input!") << text;
        }
    }
    EXPECT_THROW(Base64ToStr(std::string("Zg\0=", 4)), Exception);
}

} // namespace
} // namespace qm
