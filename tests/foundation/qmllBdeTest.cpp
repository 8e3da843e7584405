/*
 * Checks the lookup that turns a 32-bit error code into its text. Sample rows compare the wording
 * exactly, a second list checks that codes without a row fall back to one default text, and a
 * sweep over the 16-bit range counts the rows that exist. The three tests share no state and can
 * run in any order.
 */
#include "foundation/qmllBde.h"

#include <gtest/gtest.h>

namespace qm
{
namespace
{

struct BdeRow
{
    int32_t Code;
    const char16_t* Text;
};

// One or more rows of every category, and the texts whose punctuation is easy to get wrong.
TEST(qmllBde, TextsOfListedCodes)
{
    // Missing or extra full stops count as errors: the text of 10050 ends without one, that of
    // 10043 with one.
    const BdeRow rows[] = {
        {8455, u"System has been illegally re-entered."},
        {8705, u"At beginning of table."},
        {8706, u"At end of table."},
        {8708, u"Record/Key deleted."},
        {8962, u"Corrupt file - other than header."},
        {9221, u"Cannot access file. File may be in use by another process."},
        {9473, u"Insufficient memory for this operation."},
        {9729, u"Key violation."},
        {9734, u"Master has detail records. Cannot delete or modify."},
        {10019, u"Translate Error. Value out of bounds."},
        {10043, u"Invalid language Driver."},
        {10050, u"Filter handle is invalid"},
        {10051, u"Invalid Filter"},
        {10241, u"Record locked by another user."},
        {10259, u"Couldn't perform the edit because another user changed the record."},
        {10501, u"Database is read only."},
        {10764, u"No associated index."},
        {11047, u"Unknown internal operating system error."},
        {11114, u"No ServerEngine is connected to the CommandHandler."},
        {11278, u"Cannot locate or connect to network server."},
        {11896, u"General BLOB error."},
        {12039, u"Server is incompatible version."},
        {12040, u"Higher table level required"},
        {12289, u"Capability not supported."},
        {13062, u"Update aborted."},
        {15360, u"TqmBaseFile contains invalid data"},
        {15409, u"Block number is either < 0, or >= number of blocks in file"},
        {15414, u"A TqmServerEngine without file header access factories has been detected. Please add "
                u"\"qmseAllEngines\" to your program's USES clause, and recompile."},
        {15443, u"The transaction was corrupt due to an earlier failure. No commit took place. You need to "
                u"rollback this transaction."},
        {15461, u"The operation could not be completed in the allotted time."},
        {15496, u"Temporary Storage: Invalid block number"},
        {15511, u"Index is not empty."},
        {15521, u"Unknown (unexpected exception object raised)"},
        {15522, u"Message is unrecognized."},
    };
    for (const BdeRow& row : rows)
        EXPECT_EQ(qmBdeErrorText(row.Code), row.Text) << row.Code;
}

TEST(qmllBde, CodesWithoutRowGiveDefaultText)
{
    // Besides gaps such as 8707, between the listed 8706 and 8708, the list holds values that
    // would match if the code were cut to 16 bits: 65536 + 8705 and 8705 - 65536 both have the low
    // half 8705, the code for "At beginning of table."
    const int32_t codes[] = {0,    -1,   -8705, INT32_MIN, INT32_MAX, 8707,         8963,
                             8964, 9220, 15510, 15520,     15523,     65536 + 8705, 8705 - 65536};
    for (int32_t code : codes)
        EXPECT_EQ(qmBdeErrorText(code), u"Unknown (server exception object has unknown error code)") << code;
}

TEST(qmllBde, EveryCodeOfTheTableHasItsOwnText)
{
    // 142 rows, all inside 8455..15522; a lost or duplicated row changes the count.
    int own = 0;
    // A code counts as a row when its text differs from the default, so a row that carried the
    // default text would be missed. Both ends of the range, 8455 and 15522, are rows themselves.
    for (int32_t code = 0; code <= 0xFFFF; ++code)
        if (qmBdeErrorText(code) != qmBdeUnknownErrorText)
        {
            ++own;
            EXPECT_GE(code, 8455);
            EXPECT_LE(code, 15522);
        }
    EXPECT_EQ(own, 142);
}

} // namespace
} // namespace qm
