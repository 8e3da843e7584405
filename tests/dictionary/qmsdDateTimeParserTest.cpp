/*
 * Checks the parsing of SQL date, time and timestamp text on three levels: the digit reader, the
 * validators that answer yes or no, and the converters. Each table row goes through the validator
 * first. A valid row must then convert to the expected value, while an invalid one must make the
 * Variant converter raise a message that ends with the text itself. The plain converters are also
 * called directly, because they do not apply the form check and raise EConvertError for impossible
 * values.
 */
#include "dictionary/qmsdDateTimeParser.h"

#include "platform/WideStrings.h"

#include <string>

#include <gtest/gtest.h>

using namespace qm;

namespace
{

// The tables hold narrow literals, so that a row can also be streamed as the failure message; the
// parser itself takes UTF-16.
std::u16string W(const char* s)
{
    return Utf8ToUtf16(s);
}

} // namespace

TEST(qmsdDateTimeParser, DigitReaderSkipsEverythingButDigits)
{
    // Positions count from 1, so start 6 and count 2 in "1999-10-15" cover the month, "10".
    // Characters in the range that are not digits are dropped and the rest are read as one number.
    struct Case
    {
        const char* text;
        int start, count;
        int32_t expected;
    } cases[] = {
        {"1999-10-15", 1, 4, 1999},
        {"1999-10-15", 6, 2, 10},
        {"1a", 1, 2, 1},
        {"-42", 1, 3, 42}, // no sign
        {"ab", 1, 2, 0},   // no digits
        {"12", 2, 5, 2},   // past the end counts as absent
        {"12", 0, 2, 1},   // position 0 lies before the text
        {"", 1, 4, 0},
        {"99999999999999", 1, 14, 2147483647}, // saturates instead of wrapping
    };
    for (const Case& c : cases)
        EXPECT_EQ(DateTimeDigitsValue(W(c.text), c.start, c.count), c.expected) << c.text;
}

TEST(qmsdDateTimeParser, Dates)
{
    // The separators and the length are strict, but a stray letter beside a digit is not refused:
    // "1999-1a-05" passes with month 1, the same value the digit reader gives for "1a". Quotes
    // count only as a pair.
    struct Case
    {
        const char* text;
        bool valid;
        int y = 0, m = 0, d = 0; // the converted date when valid
    } cases[] = {
        {"1999-10-15", true, 1999, 10, 15},
        {"'1999-10-15'", true, 1999, 10, 15},
        {"1999-1a-05", true, 1999, 1, 5},
        {"2000-02-29", true, 2000, 2, 29},
        {"0001-01-01", true, 1, 1, 1},
        {"9999-12-31", true, 9999, 12, 31},
        {"1999-2-15", false},
        {"1999-02-30", false},
        {"1900-02-29", false},
        {"0000-01-01", false},
        {"1999/10/15", false},
        {" 1999-10-15", false},
        {"'1999-10-15", false},
        {"'", false},
        {"''", false},
        {"", false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(IsValidSqlDate(W(c.text)), c.valid) << c.text;
        if (c.valid)
        {
            EXPECT_EQ(SqlDateToDateTime(W(c.text)), EncodeDate(c.y, c.m, c.d)) << c.text;
            EXPECT_EQ(VariantToSqlDate(Variant(W(c.text))), EncodeDate(c.y, c.m, c.d)) << c.text;
        }
        else
        {
            // A try block is used instead of EXPECT_THROW because the message is compared too.
            // ADD_FAILURE reports the row for which nothing was raised.
            try
            {
                VariantToSqlDate(Variant(W(c.text)));
                ADD_FAILURE() << c.text;
            }
            catch (const Exception& e)
            {
                // The exact class name is compared, since the catch clause would also accept a
                // derived exception.
                EXPECT_STREQ(e.ClassName(), "Exception");
                EXPECT_EQ(e.Message(), u"Invalid date format " + W(c.text));
            }
        }
    }
    // The converter reads the positions without the form check, and lets an impossible date raise.
    EXPECT_EQ(SqlDateToDateTime(u"1999x10y15"), EncodeDate(1999, 10, 15));
    EXPECT_THROW(SqlDateToDateTime(u"1999-02-30"), EConvertError);
    EXPECT_THROW(SqlDateToDateTime(u"'"), EConvertError);
    // A variant's text is what counts, whatever its kind; an 8-bit string works alike.
    EXPECT_EQ(VariantToSqlDate(Variant(std::string("2001-02-03"))), EncodeDate(2001, 2, 3));
    try
    {
        VariantToSqlDate(Variant(u"15/10/1999"));
        ADD_FAILURE();
    }
    catch (const Exception& e)
    {
        EXPECT_EQ(e.Message(), u"Invalid date format 15/10/1999");
    }
}

TEST(qmsdDateTimeParser, Times)
{
    // Only a point introduces milliseconds, and one digit after it is refused. After a comma the
    // text is still valid, but ms stays 0.
    struct Case
    {
        const char* text;
        bool valid;
        int h = 0, n = 0, s = 0, ms = 0;
    } cases[] = {
        {"12:34:56", true, 12, 34, 56, 0},
        {"12:34:56.789", true, 12, 34, 56, 789},
        {"'12:34:56.789'", true, 12, 34, 56, 789},
        {"12:34:56,789", true, 12, 34, 56, 0}, // no point: milliseconds are not read
        {"00:00:00", true, 0, 0, 0, 0},
        {"23:59:59.999", true, 23, 59, 59, 999},
        {"24:00:00", false},
        {"12:60:00", false},
        {"12:00:60", false},
        {"12:34:56.7", false},
        {"12-34-56", false},
        {"1:34:56", false},
        {"'", false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(IsValidSqlTime(W(c.text)), c.valid) << c.text;
        if (c.valid)
        {
            // The comparison has no tolerance: the parser must produce the very value that
            // EncodeTime gives.
            EXPECT_EQ(SqlTimeToDateTime(W(c.text)), EncodeTime(c.h, c.n, c.s, c.ms)) << c.text;
            EXPECT_EQ(VariantToSqlTime(Variant(W(c.text))), EncodeTime(c.h, c.n, c.s, c.ms)) << c.text;
        }
        else
        {
            try
            {
                VariantToSqlTime(Variant(W(c.text)));
                ADD_FAILURE() << c.text;
            }
            catch (const Exception& e)
            {
                EXPECT_EQ(e.Message(), u"Invalid time format " + W(c.text));
            }
        }
    }
    EXPECT_THROW(SqlTimeToDateTime(u"24:00:00"), EConvertError);
}

TEST(qmsdDateTimeParser, Timestamps)
{
    // A space must stand between date and time; "T" is refused. The character after the seconds is
    // free, but only a point makes the digits behind it count, so "x250" leaves ms at 0.
    struct Case
    {
        const char* text;
        bool valid;
        int y = 0, m = 0, d = 0, h = 0, n = 0, s = 0, ms = 0;
    } cases[] = {
        {"1999-10-15 08:30:00", true, 1999, 10, 15, 8, 30, 0, 0},
        {"1999-10-15 08:30:00.250", true, 1999, 10, 15, 8, 30, 0, 250},
        {"'1999-10-15 08:30:00.250'", true, 1999, 10, 15, 8, 30, 0, 250},
        {"1999-10-15 08:30:00x250", true, 1999, 10, 15, 8, 30, 0, 0},
        {"1899-12-29 06:00:00", true, 1899, 12, 29, 6, 0, 0, 0},
        {"0001-01-01 23:59:59.999", true, 1, 1, 1, 23, 59, 59, 999},
        {"1999-10-15T08:30:00", false},
        {"1999-10-15 24:00:00", false},
        {"1999-02-30 08:30:00", false},
        {"1999-10-15 08:30", false},
        {"'", false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(IsValidSqlTimestamp(W(c.text)), c.valid) << c.text;
        if (!c.valid)
        {
            try
            {
                VariantToSqlTimestamp(Variant(W(c.text)));
                ADD_FAILURE() << c.text;
            }
            catch (const Exception& e)
            {
                EXPECT_EQ(e.Message(), u"Invalid date/time format " + W(c.text));
            }
            // A refused text has no value to read back, so the calendar checks below are skipped.
            continue;
        }
        const TDateTime got = VariantToSqlTimestamp(Variant(W(c.text)));
        EXPECT_EQ(got, SqlTimestampToDateTime(W(c.text)));
        // Read back through the platform's calendar: before 1899-12-30 the time is subtracted.
        uint16_t y, m, d, h, n, s, ms;
        DecodeDateTime(got, y, m, d, h, n, s, ms);
        EXPECT_EQ(y, c.y) << c.text;
        EXPECT_EQ(m, c.m) << c.text;
        EXPECT_EQ(d, c.d) << c.text;
        EXPECT_EQ(h, c.h) << c.text;
        EXPECT_EQ(n, c.n) << c.text;
        EXPECT_EQ(s, c.s) << c.text;
        EXPECT_EQ(ms, c.ms) << c.text;
    }
    // Day -1 with 06:00 is -1 - 0.25 = -1.25. Adding the quarter day would give -0.75, which
    // stands for 1899-12-30 18:00.
    EXPECT_DOUBLE_EQ(SqlTimestampToDateTime(u"1899-12-29 06:00:00"), -1.25);
    EXPECT_THROW(SqlTimestampToDateTime(u"1999-10-15 25:00:00"), EConvertError);
}
