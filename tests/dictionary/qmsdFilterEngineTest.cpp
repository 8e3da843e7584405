/*
 * Exercises filter descriptors, which describe a filter and can travel through a stream, and the
 * engines built from them, which test record buffers. The stream tests assemble bytes by hand with
 * WithName, read them through ReadDescriptor and, where a row expects one, fetch the message left
 * pending on the thread. The callback and SQL tests create engines over the fixture's field list,
 * free the descriptor and then match buffers. SQL engines take their condition class from the
 * global SqlFilterStatementClass, so the test that assigns it saves the old value and puts it back
 * at the end.
 */
#include "dictionary/qmsdFilterEngine.h"

#include "dictionary/qmsdFieldsDescriptor.h"
#include "foundation/qmllExceptionData.h"
#include "foundation/qmllStreams.h"
#include "platform/CodePages.h"
#include "qmsdDictionaryTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qm
{

// An SQL condition for the tests: "<field> > <number>", or "boom", which fails when evaluated.
class TTestSqlStatement : public TqmBaseSqlFilterStatement
{
    QM_CLASS(TTestSqlStatement)

  public:
    TTestSqlStatement(IqmFieldsSource* aFieldsSource, const std::u16string& aSqlText)
        : TqmBaseSqlFilterStatement(aFieldsSource, aSqlText), fText(aSqlText)
    {
    }

    // Opens the inherited field lookup to the tests. The type, units, decimals and locale that
    // ResolveField fills in are dropped; what remains is the field's index, or -1 for a name that
    // is missing or cannot be used in a condition.
    int32_t Resolve(std::u16string_view aName)
    {
        TqmFieldType type;
        int32_t units, decPl;
        TqmLocaleDescriptor* locale;
        return ResolveField(aName, type, units, decPl, locale);
    }
    Variant Value(int32_t aIndex) { return FieldValue(aIndex); }

  protected:
    // Splits the text at " > " and compares the field on the left with the integer on the right.
    // For "ID > 5" the separator is found at 2, so the name is characters 0 and 1 and the number
    // starts at 2 + 3 = 5.
    bool Evaluate() override
    {
        // Has to come before the split, because this text holds no " > " to split at.
        if (fText == u"boom") throw EqmBaseException(u"evaluation failed");
        const size_t gt = fText.find(u" > ");
        const int32_t field = Resolve(fText.substr(0, gt));
        const Variant value = FieldValue(field);
        // The null check goes first, so a null field fails the condition without being converted
        // to an integer.
        return !value.IsNull() &&
               value.AsInteger() > std::stoi(std::string(fText.begin() + gt + 3, fText.end()));
    }

  private:
    std::u16string fText;
};

// The lambda lets a statement be built from a class value, which is what SqlFilterStatementClass
// holds.
QM_CLASS_INFO_AS(TTestSqlStatement, TqmBaseSqlFilterStatement::StaticClass(), TqmSqlFilterStatementClassInfo,
                 [](IqmFieldsSource* aSource, const std::u16string& aText) -> TqmBaseSqlFilterStatement*
                 { return qmNew<TTestSqlStatement>(aSource, aText); })

// A descriptor class without an engine.
class TqmLonelyFilterDescriptor : public TqmBaseFilterDescriptor
{
    QM_CLASS(TqmLonelyFilterDescriptor)
};

// The class name matters to DescriptorsWithoutEngineAreRefused: the error there names the engine
// looked for, which is this name with "Engine" in place of "Descriptor".
QM_CLASS_INFO_AS(TqmLonelyFilterDescriptor, TqmBaseFilterDescriptor::StaticClass(),
                 TqmFilterDescriptorClassInfo, nullptr)

namespace
{

using test::NewTestDictionary;
using test::Raised;
using test::TTestDictionaryPtr;

// Copies the whole stream from its first byte, whatever the current position, so the result stays
// valid after the stream is gone.
std::vector<uint8_t> Bytes(TqmMemoryStream& aStream)
{
    const auto* p = static_cast<const uint8_t*>(aStream.Memory());
    return std::vector<uint8_t>(p, p + aStream.Size());
}

// CreateFromStream over the bytes; the result code, with the descriptor freed.
uint32_t ReadDescriptor(const std::vector<uint8_t>& aBytes, std::u16string* aExpression = nullptr)
{
    TqmMemoryStream stream;
    stream.WriteBuffer(aBytes.data(), int64_t(aBytes.size()));
    // Writing left the position at the end; without the rewind the read would find no data.
    stream.SetPosition(0);
    TqmBaseFilterDescriptor* filter = nullptr;
    const uint32_t result = TqmBaseFilterDescriptor::CreateFromStream(stream, filter);
    // The cast of a null filter gives null, so a failed read leaves aExpression as it was.
    if (auto* sql = dynamic_cast<TqmSqlFilterDescriptor*>(filter); sql && aExpression)
        *aExpression = sql->bsfdExpression;
    // A descriptor comes back exactly when the code is 0; a failure must not hand out a half-read
    // object.
    EXPECT_EQ(filter == nullptr, result != 0);
    qmFree(filter);
    return result;
}

// Puts a class name in front of a body as a stream stores it: one length byte, then 8-bit
// characters. "TqmNoSuch" becomes 9 and nine letters. The single length byte limits names to 255
// characters.
std::vector<uint8_t> WithName(const std::string& aName, std::vector<uint8_t> aBody)
{
    std::vector<uint8_t> bytes(1 + aName.size());
    bytes[0] = uint8_t(aName.size());
    std::copy(aName.begin(), aName.end(), bytes.begin() + 1);
    bytes.insert(bytes.end(), aBody.begin(), aBody.end());
    return bytes;
}

// The message an exception built for aCode on this thread would show (it takes the pending one).
std::u16string PendingMessage(uint32_t aCode)
{
    return EqmBaseException(aCode).ProcessedErrorString();
}

// ---------------------------------------------------------------------------------------------
// Descriptor streams

TEST(FilterDescriptorStream, SqlFiltersWriteUtf16AndReadBothForms)
{
    TqmSqlFilterDescriptor* filter = qmNew<TqmSqlFilterDescriptor>(u"a=1");
    TqmMemoryStream stream;
    EXPECT_EQ(filter->WriteToStream(stream, qmClientVersionCopy), 0u);
    qmFree(filter);
    // After the name come the format byte 2 and a four-byte count, low byte first. The count is in
    // UTF-16 units, not bytes: "a=1" is counted as 3 and takes six bytes.
    EXPECT_EQ(Bytes(stream), WithName("TqmSqlFilterDescriptor", {2, 3, 0, 0, 0, 'a', 0, '=', 0, '1', 0}));

    std::u16string expression;
    EXPECT_EQ(ReadDescriptor(Bytes(stream), &expression), 0u);
    EXPECT_EQ(expression, u"a=1");

    // Format 1 carries 8-bit text in the system code page; the class may be named without
    // "Descriptor".
    const std::string ansi = UnicodeToAnsi(u"名前='東京'", CP_ACP);
    // In format 1 the count is in bytes of the encoded text. Only its low byte is filled here, so
    // the text must encode to fewer than 256 bytes.
    std::vector<uint8_t> body{1, uint8_t(ansi.size()), 0, 0, 0};
    body.insert(body.end(), ansi.begin(), ansi.end());
    EXPECT_EQ(ReadDescriptor(WithName("TqmSqlFilter", body), &expression), 0u);
    EXPECT_EQ(expression, u"名前='東京'");
}

TEST(FilterDescriptorStream, DamagedStreamsGiveCodes)
{
    struct Case
    {
        const char* What;
        std::vector<uint8_t> Bytes;
        uint32_t Code;
        std::u16string Message;
    };
    // The rows break the stream further and further in. "short name" announces 30 characters and
    // supplies three, and "short count" ends after two of the four count bytes. The two bad counts
    // are 0x7FFFFFFF and -1; both must be refused by comparing them with what is left in the
    // stream, not by trying to allocate or read that much.
    const Case cases[] = {
        {"empty", {}, 9986, u""},
        {"short name", {30, 'T', 'q', 'm'}, 9986, u""},
        {"unknown class", WithName("TqmNoSuch", {}), 12289, u"Filter descriptor not supported: TqmNoSuch"},
        {"format 7", WithName("TqmSqlFilterDescriptor", {7, 0, 0, 0, 0}), 15498, u"Incompatible stream"},
        {"short count", WithName("TqmSqlFilterDescriptor", {2, 1, 0}), 15498, u"Incompatible stream"},
        {"count beyond the stream", WithName("TqmSqlFilterDescriptor", {2, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 0}),
         15498, u"Incompatible stream"},
        {"negative count", WithName("TqmSqlFilterDescriptor", {2, 0xFF, 0xFF, 0xFF, 0xFF}), 15498,
         u"Incompatible stream"},
        {"callback", WithName("TqmCallbackFilterDescriptor", {}), 12289,
         u"TqmCallbackFilterDescriptor can not be created from a stream"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(ReadDescriptor(c.Bytes), c.Code);
        // Rows with an empty message check the code alone.
        if (!c.Message.empty())
        {
            // Must follow the read directly, on the same thread, since the message is taken from
            // what that read left pending.
            EXPECT_EQ(PendingMessage(c.Code), c.Message);
        }
    }
}

// Ignores the context pointer and reads the buffer as one int32_t, so callers must pass at least
// four suitably aligned bytes. Zero counts as even.
bool AcceptEven(void*, const void* aBuffer)
{
    return *static_cast<const int32_t*>(aBuffer) % 2 == 0;
}

TEST(FilterDescriptorStream, CallbacksCannotCrossAStream)
{
    TqmCallbackFilterDescriptor* filter = qmNew<TqmCallbackFilterDescriptor>(nullptr, &AcceptEven);
    TqmMemoryStream stream;
    EXPECT_EQ(filter->WriteToStream(stream, qmClientVersionCopy), 12289u);
    EXPECT_EQ(PendingMessage(12289), u"WriteToStream is not supported by TqmCallbackFilterDescriptor");
    // The refusal comes before the first write, so not even the class name reaches the stream.
    EXPECT_EQ(stream.Size(), 0);
    qmFree(filter);
}

// ---------------------------------------------------------------------------------------------
// Engines

class FilterEngineTest : public ::testing::Test
{
  protected:
    // The record is sized after both fields are added, because its length follows from the field
    // list. ID has to be added first: SetID and the tests address it as field 0.
    void SetUp() override
    {
        dict->Fields->AddField(u"ID", u"", qmtInt32, 0, 0, false);
        dict->Fields->AddField(u"Memo", u"", qmtBlobMemo, 0, 0, false);
        record.assign(size_t(dict->Fields->RecordLength()), 0);
        dict->Fields->InitRecord(record.data());
    }
    void SetID(int32_t aValue) { dict->Fields->SetRecordField(0, record.data(), &aValue); }

    // Built with the fixture object, hence before SetUp uses it; googletest makes a new fixture
    // for each test, so fields added in one do not show up in another.
    TTestDictionaryPtr dict = NewTestDictionary();
    std::vector<uint8_t> record;
};

TEST_F(FilterEngineTest, CallbackEngineAndFilterIds)
{
    TqmCallbackFilterDescriptor* descriptor = qmNew<TqmCallbackFilterDescriptor>(nullptr, &AcceptEven);
    TqmBaseFilterEngine* engine = TqmBaseFilterEngine::CreateFor(descriptor, dict->Fields);
    TqmBaseFilterEngine* other = TqmBaseFilterEngine::CreateFor(descriptor, dict->Fields);
    // The engines have taken what they need, so the descriptor can go before they are used.
    qmFree(descriptor);
    EXPECT_EQ(engine->ClassName(), u"TqmCallbackFilterEngine");
    EXPECT_NE(engine->FilterID(), 0);
    EXPECT_NE(engine->FilterID(), other->FilterID());
    EXPECT_EQ(engine->FieldsSource(), dict->Fields);

    const int32_t odd = 3, even = 4;
    EXPECT_TRUE(engine->MatchesBuffer(&odd)); // inactive: every record
    EXPECT_TRUE(engine->IsEvalRemote());
    // Another engine's id is refused and leaves this one inactive, while 0 below is accepted as
    // "this engine". Activation also moves the evaluation from remote to local.
    EXPECT_EQ(engine->ActivateFilter(other->FilterID()), 10050u);
    EXPECT_FALSE(engine->GetActive());
    EXPECT_EQ(engine->ActivateFilter(0), 0u);
    EXPECT_TRUE(engine->IsEvalLocal());
    EXPECT_FALSE(engine->MatchesBuffer(&odd));
    EXPECT_TRUE(engine->MatchesBuffer(&even));

    TqmIntf<IqmExceptionDataContainer> info = qmCreateExceptionDataContainer(u"Info", engine);
    engine->WriteInfo(info.get());
    EXPECT_NE(info->ToString().find(u"Active"), std::u16string::npos);
    EXPECT_NE(info->ToString().find(u"Cookie"), std::u16string::npos);

    // The copy takes over the callback and the active state but is switched separately: once it is
    // deactivated it accepts the odd value again.
    TqmBaseFilterEngine* copy = engine->Duplicate(dict->Fields);
    EXPECT_EQ(copy->ClassName(), u"TqmCallbackFilterEngine");
    EXPECT_TRUE(copy->GetActive());
    EXPECT_FALSE(copy->MatchesBuffer(&odd));
    EXPECT_EQ(copy->DeactivateFilter(copy->FilterID()), 0u);
    EXPECT_TRUE(copy->MatchesBuffer(&odd));

    TqmBaseFilterEngine* var = engine;
    // Unlike ActivateFilter, removal does not accept 0. A refused call leaves the caller's pointer
    // alone; a successful one sets it to null and disposes of the engine, which is why only copy
    // and other are freed below.
    EXPECT_EQ(engine->RemoveFilter(0, var), 10050u);
    EXPECT_EQ(engine->RemoveFilter(other->FilterID(), var), 10050u);
    EXPECT_EQ(var, engine);
    EXPECT_EQ(engine->RemoveFilter(engine->FilterID(), var), 0u);
    EXPECT_EQ(var, nullptr);
    qmFree(copy);
    qmFree(other);
}

TEST_F(FilterEngineTest, DescriptorsWithoutEngineAreRefused)
{
    TqmLonelyFilterDescriptor* descriptor = qmNew<TqmLonelyFilterDescriptor>();
    const test::TRaised raised = Raised([&] { TqmBaseFilterEngine::CreateFor(descriptor, dict->Fields); });
    // A failed CreateFor leaves the descriptor with the caller, who still has to free it.
    qmFree(descriptor);
    EXPECT_EQ(raised.Code, 15503u);
    EXPECT_EQ(raised.Message, u"Unknown Filter engine: \"TqmLonelyFilterEngine\"");
    EXPECT_EQ(raised.ClassName, "EqmBaseFilterEngineException");
}

TEST_F(FilterEngineTest, SqlEngineNeedsTheSqlEnginesStatementClass)
{
    TqmSqlFilterDescriptor* descriptor = qmNew<TqmSqlFilterDescriptor>(u"ID > 5");
    // The class value is shared by the whole process, so it is kept here and restored on the last
    // line of the test.
    const TqmClass previous = SqlFilterStatementClass;
    SqlFilterStatementClass = nullptr;
    const test::TRaised missing = Raised([&] { TqmBaseFilterEngine::CreateFor(descriptor, dict->Fields); });
    EXPECT_EQ(missing.Code, 12289u);
    EXPECT_EQ(missing.Message, u"SQL Filters require SqlFilterStatementClass to be assigned");

    SqlFilterStatementClass = TTestSqlStatement::StaticClass();
    TqmBaseFilterEngine* engine = TqmBaseFilterEngine::CreateFor(descriptor, dict->Fields);
    qmFree(descriptor);
    SetID(7);
    EXPECT_TRUE(engine->MatchesBuffer(record.data())); // inactive
    engine->SetActive(true);
    // With no buffer there is nothing to test, and even an active filter lets it pass.
    EXPECT_TRUE(engine->MatchesBuffer(nullptr));
    EXPECT_TRUE(engine->MatchesBuffer(record.data()));
    SetID(5);
    EXPECT_FALSE(engine->MatchesBuffer(record.data()));
    // A null data pointer stores a null ID. The statement then gives false, although the filter is
    // active and the text is unchanged.
    dict->Fields->SetRecordField(0, record.data(), nullptr);
    EXPECT_FALSE(engine->MatchesBuffer(record.data()));

    // The engine builds a new descriptor that the caller owns. It carries the original expression,
    // although the descriptor the engine came from was freed long before.
    auto* again = dynamic_cast<TqmSqlFilterDescriptor*>(engine->CreateDescriptor());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->bsfdExpression, u"ID > 5");
    qmFree(again);
    qmFree(engine);

    // A condition that fails while it is evaluated lets the record fail.
    TqmSqlFilterDescriptor* boom = qmNew<TqmSqlFilterDescriptor>(u"boom");
    TqmBaseFilterEngine* failing = TqmBaseFilterEngine::CreateFor(boom, dict->Fields);
    qmFree(boom);
    // Needed for the check to mean anything: an inactive engine would accept the record without
    // evaluating the condition.
    failing->SetActive(true);
    EXPECT_FALSE(failing->MatchesBuffer(record.data()));
    qmFree(failing);
    SqlFilterStatementClass = previous;
}

TEST_F(FilterEngineTest, StatementsSeeFieldsThroughTheSource)
{
    TTestSqlStatement statement(dict->Fields, u"ID > 0");
    // The field was added as "ID", so the lookup ignores case.
    EXPECT_EQ(statement.Resolve(u"id"), 0);
    EXPECT_EQ(statement.Resolve(u"Missing"), -1);
    // A bare fields descriptor cannot read BLOBs, so a condition cannot use them.
    EXPECT_EQ(statement.Resolve(u"Memo"), -1);
    EXPECT_TRUE(statement.Value(0).IsNull()); // no record being tested
    SetID(9);
    // MatchesBuffer makes the record available to FieldValue while the condition runs, so the same
    // field that was null above now reads 9.
    EXPECT_TRUE(statement.MatchesBuffer(record.data()));
}

} // namespace
} // namespace qm
