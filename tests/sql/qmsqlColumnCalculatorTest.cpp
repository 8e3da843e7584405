// The column calculator over record images of a real table: NULL fields, memos in code page 932, wide
// memos (also one whose stored length is odd), BLOBs, and its compile errors.

#include "SqlDataManipTestSupport.h"

#include "dictionary/qmsdLocaleDescriptor.h"
#include "sql/qmsqlColumnCalculator.h"

namespace qm::sqltest
{
namespace
{

// Field numbers count from 1, as "a" is field 1 in Load. The last two follow the order of the
// AddField calls in AddToDictionary, so adding a field before them there shifts these values.
constexpr int32_t cMemo = 7;
constexpr int32_t cWideMemo = 8;
constexpr int32_t cData = 9;

// "t" in locale 1041 (8-bit texts and memos in code page 932) with a wide memo and a binary BLOB.
class ColumnCalculatorTest : public DataManipFixture
{
  protected:
    void AddToDictionary(TqmDataDictionary& aDict) override
    {
        aDict.AddLocaleDescriptor()->SetLocale(1041);
        aDict.FieldsDescriptor()->AddField(u"wmemo", u"", qmtBlobWideMemo, 0, 0, false);
        aDict.FieldsDescriptor()->AddField(u"data", u"", qmtBlob, 0, 0, false);
    }
    void SetUp() override
    {
        DataManipFixture::SetUp();
        // Record 1 fills everything except "data"; record 2 has only its key. Both therefore start
        // with a NULL BLOB, and record 2 gives the NULL side of each expression.
        TRun run = Exec(u"INSERT INTO t (a, b, name, memo, wmemo) VALUES (1, 10, '公開鍵', '暗号の基礎', "
                        u"'ワイド'), (2, NULL, NULL, NULL, NULL)");
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
        ASSERT_EQ(fDatabase->CursorOpen(fCursor, u"t", u"", omReadWrite, smShared, 0, false), 0u);
        fBuffer = fCursor->RecordBufferAlloc();
    }
    void TearDown() override
    {
        // The buffer goes back through the cursor that allocated it, so it must be released before
        // the cursor is.
        fCursor->RecordBufferFree(fBuffer);
        qmFree(fCursor);
        DataManipFixture::TearDown();
    }

    // The record whose "a" is aKey, in fBuffer.
    void Load(int32_t aKey)
    {
        // Rewinding makes each call independent of where an earlier one stopped. The scan ends
        // with the cursor on the matching record, which WriteBlob relies on when it locks and
        // modifies it.
        ASSERT_EQ(fCursor->SetToBegin(), 0u);
        while (fCursor->RecordGetNext(qmltNoLock, fBuffer) == 0)
            if (fCursor->acGetFieldAsVariant(fBuffer, 1).AsInteger() == aKey) return;
        FAIL() << "no record " << aKey;
    }
    // Writes raw bytes as a new BLOB of aField into the record whose "a" is aKey.
    void WriteBlob(int32_t aKey, int32_t aField, const std::vector<uint8_t>& aBytes)
    {
        Load(aKey);
        ASSERT_EQ(fCursor->RecordGet(qmltWriteLock, fBuffer), 0u);
        TqmFieldsDescriptor* fields = fCursor->_Dictionary()->FieldsDescriptor();
        int64_t blob = 0;
        // A NULL field yields a null pointer and needs a new BLOB; otherwise the field holds the
        // 8-byte BLOB number. Truncating first keeps no tail of longer old content: writing 1 byte
        // over 5 must leave a length of 1.
        if (const void* held = fields->GetRecordFieldForFilter(aField, fBuffer))
        {
            std::memcpy(&blob, held, 8);
            ASSERT_EQ(fCursor->BlobTruncate(aField, blob, 0), 0u);
        }
        else
            ASSERT_EQ(fCursor->BlobCreate(aField, blob), 0u);
        ASSERT_EQ(fCursor->BlobWrite(aField, blob, 0, uint32_t(aBytes.size()), aBytes.data()), 0u);
        // The record stores just the BLOB number, so a newly created BLOB belongs to the field
        // only once its number is set here and the record is modified.
        fields->SetRecordField(aField, fBuffer, &blob);
        ASSERT_EQ(fCursor->RecordModify(fBuffer, true), 0u) << Utf16ToUtf8(test::LastMessage());
    }
    // Compiles the expression anew on each call and leaves record aKey in fBuffer.
    Variant Calc(const std::u16string& aText, int32_t aKey)
    {
        Load(aKey);
        TqmSqlColumnCalculator calc(fCursor->_Dictionary()->FieldsDescriptor(), fCursor, aText);
        return calc.GetValue(fBuffer);
    }
    static std::u16string Text(const Variant& aValue)
    {
        return aValue.IsNull() ? u"null" : aValue.IsEmpty() ? u"unassigned" : aValue.AsString();
    }

    // Opened and allocated in SetUp. Each Load overwrites the one buffer, so a test must reload a
    // record after working with another.
    TqmAbstractCursor* fCursor = nullptr;
    PqmByteArray fBuffer = nullptr;
};

TEST_F(ColumnCalculatorTest, ExpressionsSeeTheRecordsFieldsAndNullFieldsAsNull)
{
    struct Case
    {
        const char16_t* text;
        const char16_t* first;
        const char16_t* second;
    };
    // The second column is the result for record 2, where NULL carries through arithmetic and
    // concatenation: 1 * 100 + 10 gives 110, but 2 * 100 + NULL gives null.
    const Case cases[] = {
        {u"b + 1", u"11", u"null"},
        {u"a * 100 + b", u"110", u"null"},
        {u"b IS NULL", u"False", u"True"},
        {u"COALESCE(b, -1)", u"10", u"-1"},
        {u"name || '!'", u"公開鍵!", u"null"},
        // The memo is stored in code page 932 and read back through it.
        {u"memo", u"暗号の基礎", u"null"},
        {u"memo IS NULL", u"False", u"True"},
        {u"wmemo", u"ワイド", u"null"},
        {u"data IS NULL", u"True", u"True"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Text(Calc(c.text, 1)), c.first) << Utf16ToUtf8(c.text);
        EXPECT_EQ(Text(Calc(c.text, 2)), c.second) << Utf16ToUtf8(c.text);
    }
    // The loop ended on record 2, whose memo is NULL.
    Load(1);
    const void* memo = fCursor->_Dictionary()->FieldsDescriptor()->GetRecordFieldForFilter(cMemo, fBuffer);
    ASSERT_NE(memo, nullptr);
    int64_t blob = 0;
    std::memcpy(&blob, memo, 8);
    uint32_t length = 0;
    ASSERT_EQ(fCursor->BlobGetLength(cMemo, blob, length, false), 0u);
    EXPECT_EQ(length, 10u) << "five double-byte characters of code page 932";
}

TEST_F(ColumnCalculatorTest, AWideMemoOfOddLengthEndsBeforeItsLastByte)
{
    // Two whole UTF-16 units, low byte first, make "AB"; the fifth byte is half a unit and is
    // dropped.
    WriteBlob(2, cWideMemo, {'A', 0, 'B', 0, 'C'});
    EXPECT_EQ(Text(Calc(u"wmemo", 2)), u"AB");
    // A single byte holds no whole unit, so the result is an empty string, not null.
    WriteBlob(2, cWideMemo, {'Z'});
    EXPECT_EQ(Text(Calc(u"wmemo", 2)), u"");
}

TEST_F(ColumnCalculatorTest, ABlobGivesItsBytesAndNeedsACursor)
{
    WriteBlob(1, cData, {0, 1, 2, 255});
    const Variant bytes = Calc(u"data", 1);
    EXPECT_EQ(bytes.AsBytes(), (std::vector<uint8_t>{0, 1, 2, 255}));
    EXPECT_EQ(Text(Calc(u"data IS NULL", 1)), u"False");

    Load(1);
    // "b" lies in the record buffer itself, so no cursor is needed to read it.
    TqmSqlColumnCalculator withoutCursor(fCursor->_Dictionary()->FieldsDescriptor(), nullptr, u"b + 1");
    EXPECT_EQ(Text(withoutCursor.GetValue(fBuffer)), u"11");
    EXPECT_EQ(Text(withoutCursor.GetValue(nullptr)), u"null") << "no record: no value";
    // Compiling "memo" without a cursor succeeds; only fetching the value throws.
    TqmSqlColumnCalculator memoWithoutCursor(fCursor->_Dictionary()->FieldsDescriptor(), nullptr, u"memo");
    EXPECT_THROW(memoWithoutCursor.GetValue(fBuffer), EqmBaseException) << "a BLOB needs the cursor";
}

TEST_F(ColumnCalculatorTest, CompileErrorsCountPositionsInTheComposedQuery)
{
    struct Case
    {
        const char16_t* text;
        const char16_t* prefix;
    };
    // The expression's first character is at position 23 of the composed query. In "a + * 2" the
    // unexpected "*" is 4 characters further on, hence 27.
    const Case cases[] = {
        {u"", u"Syntax error at line 1 pos 23: "},
        {u") + 1", u"Syntax error at line 1 pos 23: "},
        {u"a + * 2", u"Syntax error at line 1 pos 27: "},
        {u"'open", u"Invalid token: error at line 1 pos "},
    };
    TqmFieldsDescriptor* fields = fCursor->_Dictionary()->FieldsDescriptor();
    for (const Case& c : cases)
    {
        // Stays empty if nothing is thrown, so the prefix comparison below then fails.
        std::u16string message;
        try
        {
            TqmSqlColumnCalculator calc(fields, fCursor, c.text);
        }
        catch (const EqmBaseException& e)
        {
            message = e.ErrorString();
        }
        EXPECT_EQ(message.substr(0, std::u16string_view(c.prefix).size()), c.prefix)
            << Utf16ToUtf8(c.text) << ": " << Utf16ToUtf8(message);
        if (message.starts_with(u"Syntax"))
        {
            EXPECT_TRUE(message.ends_with(u" expected")) << Utf16ToUtf8(message);
        }
    }
}

} // namespace
} // namespace qm::sqltest
