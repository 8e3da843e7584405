// Field mapper engines over stand-in cursors: finding the engine of a description, the errors of its
// creation, one field per record with defaults, the data-loss actions and the error lines, the special
// engine table; the auto-increment engine over real tables.

#include "MapperCursorSupport.h"

#include "conversion/qmsrFieldMapperEngine.h"
#include "conversion/qmsrFieldMapperEngineAutoInc.h"

using namespace qm;
using namespace qm::test;

namespace
{

// Opens the expected message when no text for the same error code was pending; a pending text of
// that code takes its place at the front.
constexpr char16_t kPlaceholder[] = u"<[!Org!]>";

// A description class for which no engine is registered, used to provoke the failed lookup by
// name.
class TqmOddMapperDescriptor : public TqmFieldMapperDescriptor
{
    QM_CLASS(TqmOddMapperDescriptor)

  public:
    using TqmFieldMapperDescriptor::TqmFieldMapperDescriptor;
};

} // namespace

// Gives the class its runtime information, with the ordinary mapper description as parent and a
// factory that takes source, target and data-loss action. The class name matters: the lookup of
// "TqmOddMapperDescriptor" is expected to ask for "TqmOddMapperEngine".
QM_CLASS_INFO_AS(TqmOddMapperDescriptor, TqmFieldMapperDescriptor::StaticClass(),
                 TqmFieldMapperDescriptorClassInfo,
                 [](const std::u16string& aSource, const std::u16string& aTarget,
                    TqmDataLossAction aAction) -> TqmFieldMapperDescriptor*
                 { return qmNew<TqmOddMapperDescriptor>(aSource, aTarget, aAction); })

namespace
{

class qmsrFieldMapperEngine : public MapperCursorFixture
{
  protected:
    void SetUp() override
    {
        MapperCursorFixture::SetUp();
        // The order of the fields is part of the expected texts: messages show positions such as
        // "[2] Name" or "[4] When". A field inserted in the middle of either table changes them.
        fSource = MakeTable({{u"Id", {qmtInt32}},
                             {u"Small", {qmtInt16}},
                             {u"Name", {qmtNullString, 10}},
                             {u"Memo", {qmtBlobMemo}},
                             {u"Counter", {qmtAutoInc}}});
        fTarget = MakeTable({{u"Id", {qmtInt32}},
                             {u"Tiny", {qmtInt8}},
                             {u"TinyWithDefault", {qmtInt8}, Variant(int32_t(-7))},
                             {u"Label", {qmtNullString, 3}},
                             {u"When", {qmtDate}},
                             {u"Memo", {qmtBlobMemo}},
                             {u"Counter", {qmtAutoInc}}});
        fSourceCursor = Cursor(fSource.get(), u"Source");
        fTargetCursor = Cursor(fTarget.get(), u"Target");
    }

    // An engine for the description; the description is kept with it.
    Owned<TqmBaseFieldMapperEngine> Engine(const std::u16string& aSource, const std::u16string& aTarget,
                                           TqmDataLossAction aAction, bool aApplyDefault = false)
    {
        // The engine receives only a raw pointer to its description, so the fixture keeps every
        // description until the end of the test, longer than the engines the tests hold locally.
        fDescs.push_back(Own(qmNew<TqmFieldMapperDescriptor>(aSource, aTarget, aAction)));
        fDescs.back()->SetApplyDefault(aApplyDefault);
        return Own(TqmBaseFieldMapperEngine::CreateFor(fDescs.back().get(), fSourceCursor, fTargetCursor));
    }

    // The engine made here is dropped at once; only the exception raised while creating it is of
    // interest.
    RaisedError CreationError(const std::u16string& aSource, const std::u16string& aTarget)
    {
        return RaisedBy([&] { Engine(aSource, aTarget, dlaFail); });
    }

    // Empty holders until SetUp fills them. The cursors are made from these dictionaries.
    Owned<TqmDataDictionary> fSource{nullptr, nullptr}, fTarget{nullptr, nullptr};
    TFakeCursor* fSourceCursor = nullptr;
    TFakeCursor* fTargetCursor = nullptr;
    std::vector<Owned<TqmFieldMapperDescriptor>> fDescs;
};

TEST_F(qmsrFieldMapperEngine, TheEngineOfADescriptionIsFoundByName)
{
    EXPECT_EQ(Engine(u"Id", u"Id", dlaFail)->ClassType(), TqmFieldMapperEngine::StaticClass());

    // A description class without an engine of its name.
    auto odd = Own<TqmFieldMapperDescriptor>(qmNew<TqmOddMapperDescriptor>(u"Id", u"Id", dlaFail));
    // Should an engine be created against expectation, Own takes it over, so the failing test does
    // not leak it.
    const RaisedError raised =
        RaisedBy([&] { Own(TqmBaseFieldMapperEngine::CreateFor(odd.get(), fSourceCursor, fTargetCursor)); });
    EXPECT_EQ(raised.Code, 15503u);
    EXPECT_NE(raised.Message.find(u"Unknown FieldMapper engine: \"TqmOddMapperEngine\""),
              std::u16string::npos)
        << Utf16ToUtf8(raised.Message);
}

TEST_F(qmsrFieldMapperEngine, CreationNamesWhatIsMissing)
{
    // A missing field on either side gives 10038, with the text naming the side. Two existing
    // fields without a conversion give 10002, the same code as a value that does not fit.
    const RaisedError noTarget = CreationError(u"Id", u"Nope");
    EXPECT_EQ(noTarget.Code, 10038u);
    EXPECT_NE(noTarget.Message.find(u" Field \"Nope\" not in target dictionary"), std::u16string::npos)
        << Utf16ToUtf8(noTarget.Message);
    const RaisedError noSource = CreationError(u"Gone", u"Id");
    EXPECT_EQ(noSource.Code, 10038u);
    EXPECT_NE(noSource.Message.find(u" Field \"Gone\" not in source dictionary"), std::u16string::npos);
    // Int32 has no conversion into Date.
    const RaisedError noMapper = CreationError(u"Id", u"When");
    EXPECT_EQ(noMapper.Code, 10002u);
    EXPECT_NE(noMapper.Message.find(u"\r\n\r\nNo valid Field Mapper available.\r\n\r\nSource Field: [0] Id - "
                                    u"Int32\r\nTarget Field: [4] When - Date"),
              std::u16string::npos)
        << Utf16ToUtf8(noMapper.Message);
}

TEST_F(qmsrFieldMapperEngine, NullSourcesAndUnmappedTargetsTakeTheDefault)
{
    struct Case
    {
        const char* Name;
        std::u16string Source;
        std::u16string Target;
        bool ApplyDefault;
        bool TargetNull;
        int8_t Stored; // when not null
    };
    // An empty source name stands for a target field that nothing is mapped to. The source record
    // is never filled, so Small is NULL in the first three cases. The default -7 appears only if
    // the field has one and defaults are asked for.
    const Case cases[] = {
        {"null source, no defaults asked", u"Small", u"TinyWithDefault", false, true, 0},
        {"null source, defaults asked", u"Small", u"TinyWithDefault", true, false, -7},
        {"null source, no default", u"Small", u"Tiny", true, true, 0},
        {"unmapped, defaults asked", u"", u"TinyWithDefault", true, false, -7},
        {"unmapped, no defaults asked", u"", u"TinyWithDefault", false, true, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        auto engine = Engine(c.Source, c.Target, dlaFail, c.ApplyDefault);
        Record source(fSource.get()), target(fTarget.get());
        EXPECT_EQ(engine->MapField(source.Data(), target.Data()), 0u);
        EXPECT_EQ(target.IsNull(c.Target), c.TargetNull);
        // The stored byte is compared only for fields that are not NULL; the zero in the other
        // rows is a filler.
        if (!c.TargetNull)
        {
            EXPECT_EQ(target.GetRaw<int8_t>(c.Target), c.Stored);
        }
    }
}

TEST_F(qmsrFieldMapperEngine, DataLossActions)
{
    struct Case
    {
        const char* Name;
        TqmDataLossAction Action;
        bool ApplyDefault;
        std::u16string Target;
        uint32_t Result;
        bool TargetNull;
        int8_t Stored;
    };
    // The value 300 lies outside the Int8 range of -128 to 127. Failing returns 10002, dlaNull
    // gives the default -7 or else NULL, and the best fit is the upper limit 127.
    const Case cases[] = {
        {"fail", dlaFail, true, u"TinyWithDefault", 10002, false, 0},
        {"null with a default", dlaNull, true, u"TinyWithDefault", 0, false, -7},
        {"null without defaults asked", dlaNull, false, u"TinyWithDefault", 0, true, 0},
        {"null without a default", dlaNull, true, u"Tiny", 0, true, 0},
        {"best fit", dlaBestFit, true, u"Tiny", 0, false, 127},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        auto engine = Engine(u"Small", c.Target, c.Action, c.ApplyDefault);
        Record source(fSource.get()), target(fTarget.get());
        source.SetRaw<int16_t>(u"Small", 300);
        // The target starts with 55, so a result that leaves the old value in place is noticed.
        target.SetRaw<int8_t>(c.Target, 55);
        EXPECT_EQ(engine->MapField(source.Data(), target.Data()), c.Result);
        // After a refusal the content of the target field is not specified here, so it is not
        // compared.
        if (c.Result != 0) continue;
        EXPECT_EQ(target.IsNull(c.Target), c.TargetNull);
        EXPECT_EQ(target.GetRaw<int8_t>(c.Target), c.Stored) << "a NULL field holds zero bytes";
    }
}

// A refusal names the field pair and the value; a pending message of another code is not carried.
TEST_F(qmsrFieldMapperEngine, RefusalsCarryTheirContextLines)
{
    // The value "it's long" has 9 characters, which fit into Name with its 10 but not into Label
    // with its 3.
    auto engine = Engine(u"Name", u"Label", dlaFail);
    Record source(fSource.get()), target(fTarget.get());
    source.Set(u"Name", Variant(u"it's long"));
    // Leaves a message of code 9729 pending. The refusal that follows has code 10002, so this text
    // must not appear in its message.
    EqmBaseException::SetLastConvertedException(9729, u"an earlier key violation");
    EXPECT_EQ(engine->MapField(source.Data(), target.Data()), 10002u);
    // The value is quoted like a string literal, with the quote inside it doubled.
    EXPECT_EQ(PendingMessage(),
              std::u16string(kPlaceholder) +
                  u"\r\n\r\nSource Field: [2] Name - NullString(10)\r\nTarget Field: [3] Label - "
                  u"NullString(3)\r\nSource Value: 'it''s long'");

    // A message pending for the same code is kept in front.
    EqmBaseException::SetLastConvertedException(10002, u"Value too long");
    engine->MapField(source.Data(), target.Data());
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the earlier text.
    EXPECT_EQ(PendingMessage().rfind(u"Value too long\r\n\r\nSource Field: ", 0), 0u)
        << Utf16ToUtf8(PendingMessage());

    auto numbers = Engine(u"Small", u"Tiny", dlaFail);
    // The value -300 is below the Int8 range. Numbers appear in the message without quotes.
    source.SetRaw<int16_t>(u"Small", -300);
    EXPECT_EQ(numbers->MapField(source.Data(), target.Data()), 10002u);
    EXPECT_NE(PendingMessage().find(u"\r\nSource Value: -300"), std::u16string::npos);
}

// Under dlaNull only a refused value (or one there is none of) becomes NULL: an engine error passes.
TEST_F(qmsrFieldMapperEngine, OtherErrorsPassUnderDlaNull)
{
    // A code that is not a conversion refusal, so dlaNull must neither swallow it nor turn the
    // field into NULL.
    constexpr uint32_t kFailure = 12345;
    auto engine = Engine(u"Memo", u"Memo", dlaNull);
    Record source(fSource.get()), target(fTarget.get());
    source.SetRaw<int64_t>(u"Memo", fSourceCursor->AddBlob("text"));
    fTargetCursor->FailBlobWrite = kFailure;
    EqmBaseException::SetLastConvertedException(kFailure, u"write failed");
    EXPECT_EQ(engine->MapField(source.Data(), target.Data()), kFailure);
    EXPECT_EQ(PendingMessage(), u"write failed") << "only conversion refusals get the field lines";

    // An empty memo is no value: NULL in every mode.
    fTargetCursor->FailBlobWrite = 0;
    for (TqmDataLossAction action : {dlaFail, dlaNull, dlaBestFit})
    {
        auto copy = Engine(u"Memo", u"Memo", action);
        source.SetRaw<int64_t>(u"Memo", fSourceCursor->AddBlob(""));
        // The number 77 stands for a reference left over in the target. The NULL result has to
        // clear it to 0 as well as set the null flag.
        target.SetRaw<int64_t>(u"Memo", 77);
        EXPECT_EQ(copy->MapField(source.Data(), target.Data()), 0u);
        EXPECT_TRUE(target.IsNull(u"Memo"));
        EXPECT_EQ(target.GetRaw<int64_t>(u"Memo"), 0);
    }
}

// ---------------------------------------------------------------------------------------------------
// Special engines

TEST_F(qmsrFieldMapperEngine, OneSpecialEnginePerFieldType)
{
    EXPECT_TRUE(TqmBaseFieldMapperEngine::HasSpecialMapper(qmtAutoInc));
    EXPECT_FALSE(TqmBaseFieldMapperEngine::HasSpecialMapper(qmtInt32));
    // Registering the class that already holds the field type is accepted, while another class for
    // the same type is refused.
    EXPECT_NO_THROW(RegisterSpecialFieldMapperEngine(TqmFieldMapperEngineAutoInc::StaticClass(), qmtAutoInc));
    const RaisedError raised =
        RaisedBy([] { RegisterSpecialFieldMapperEngine(TqmFieldMapperEngine::StaticClass(), qmtAutoInc); });
    EXPECT_NE(raised.Message.find(u"A special Field Mapper has already been registered for this FieldType"),
              std::u16string::npos);
    // Removing another class leaves the entry.
    UnregisterSpecialFieldMapperEngine(TqmFieldMapperEngine::StaticClass(), qmtAutoInc);
    // The table of special engines is shared by the process, and the entry has to survive this
    // test because the auto-increment tests depend on it.
    EXPECT_TRUE(TqmBaseFieldMapperEngine::HasSpecialMapper(qmtAutoInc));
}

// The auto-increment engine sets the table's value inside the copy's transaction: only a server
// cursor has one.
TEST_F(qmsrFieldMapperEngine, TheAutoIncrementEngineWantsServerCursors)
{
    // Stays empty when nothing is thrown, and the search for the expected text then fails, so a
    // missing exception is caught too.
    std::u16string message;
    try
    {
        Engine(u"Counter", u"Counter", dlaFail);
    }
    catch (const EInvalidCast& e)
    {
        message = e.Message();
    }
    EXPECT_NE(message.find(u"is not a TqmServerBaseCursor"), std::u16string::npos) << Utf16ToUtf8(message);
}

// ---------------------------------------------------------------------------------------------------
// The auto-increment engine on real tables

class qmsrFieldMapperEngineAutoInc : public MapperTableFixture
{
  protected:
    void SetUp() override
    {
        MapperTableFixture::SetUp();
        // Counter is field 1 in the source and field 0 in the target, so values can only arrive
        // correctly if the fields are matched by name.
        auto source = MakeTable({{u"Id", {qmtInt32}}, {u"Counter", {qmtAutoInc}}});
        auto target = MakeTable({{u"Counter", {qmtAutoInc}}, {u"Id", {qmtInt32}}});
        fSourceCursor = Build(u"Source", source.get());
        fTargetCursor = Build(u"Target", target.get());
    }

    // A copy of every source record through one field engine in one transaction, committed; the
    // target's auto-increment value right after BeforeFirstRecord.
    uint32_t Copy(const std::u16string& aSource, bool aApplyDefault)
    {
        auto descriptor = Own(qmNew<TqmFieldMapperDescriptor>(aSource, u"Counter", dlaFail));
        descriptor->SetApplyDefault(aApplyDefault);
        // The order of calls matters: the transaction starts before the engine is created,
        // BeforeFirstRecord precedes the first record, and BeforeCommit follows the last one while
        // the transaction is still open, so that the counter's change commits with it.
        EXPECT_EQ(fDatabase->TransactionStart(false, false), 0u);
        auto engine =
            Own(TqmBaseFieldMapperEngine::CreateFor(descriptor.get(), fSourceCursor, fTargetCursor));
        engine->BeforeFirstRecord();
        const uint32_t first = AutoIncOf(fTargetCursor);
        for (Record& source : ReadAll(fSourceCursor))
        {
            Record target = NewRecord(fTargetCursor);
            EXPECT_EQ(engine->MapField(source.Data(), target.Data()), 0u);
            // The mapped records are only collected and never inserted into the target, so a
            // change of its counter comes from the engine and not from inserts.
            fImages.push_back(target);
        }
        engine->BeforeCommit();
        EXPECT_EQ(fDatabase->TransactionCommit(), 0u) << Utf16ToUtf8(LastMessage());
        return first;
    }

    TqmServerTableCursor* fSourceCursor = nullptr;
    TqmServerTableCursor* fTargetCursor = nullptr;
    std::vector<Record> fImages;
};

// After a copy the target's auto-increment value is at least the highest copied value and at least the
// source table's.
TEST_F(qmsrFieldMapperEngineAutoInc, CopiedValuesRaiseTheTargetsValue)
{
    // The highest value stands in the middle, so an engine that kept only the last value, 4, would
    // be found out.
    for (uint32_t value : {3u, 9u, 4u})
    {
        Record record = NewRecord(fSourceCursor);
        record.SetRaw<uint32_t>(u"Counter", value);
        Insert(fSourceCursor, record);
    }
    struct Case
    {
        const char* Name;
        uint32_t SourceAutoInc;
        uint32_t Final;
    };
    // The copied values are 3, 9 and 4. With a source counter of 5 the 9 wins; with 50 the counter
    // wins.
    const Case cases[] = {
        {"values above the source's counter", 5, 9},
        {"values below the source's counter", 50, 50},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        // Set after the inserts, which may have moved the source's counter themselves. The target
        // goes back to 0 so that the second case does not start from the first one's result.
        ASSERT_EQ(fSourceCursor->AutoIncSet(c.SourceAutoInc), 0u);
        ASSERT_EQ(fTargetCursor->AutoIncSet(0), 0u);
        fImages.clear();
        // The target already has the source's counter before the first record is mapped; the
        // copied values can raise it further from there.
        EXPECT_EQ(Copy(u"Counter", false), c.SourceAutoInc);
        std::vector<uint32_t> copied;
        for (Record& image : fImages)
            copied.push_back(image.GetRaw<uint32_t>(u"Counter"));
        EXPECT_EQ(copied, (std::vector<uint32_t>{3, 9, 4}));
        EXPECT_EQ(AutoIncOf(fTargetCursor), c.Final);
    }
}

// A new auto-increment field numbers the records from the highest value on, when defaults are asked.
TEST_F(qmsrFieldMapperEngineAutoInc, NewFieldsAreNumbered)
{
    for (int i = 0; i < 3; ++i)
    {
        Record record = NewRecord(fSourceCursor);
        record.Set(u"Id", Variant(int32_t(i)));
        Insert(fSourceCursor, record);
    }
    for (bool applyDefault : {true, false})
    {
        SCOPED_TRACE(applyDefault ? "defaults asked" : "no defaults");
        // Numbering starts after the current value, so from 0 the three records get 1, 2 and 3 and
        // the counter ends at 3. Without defaults the fields stay NULL and the counter stays at 0.
        ASSERT_EQ(fTargetCursor->AutoIncSet(0), 0u);
        fImages.clear();
        // The empty source name makes Counter an unmapped target field, as when a table gains a
        // new one.
        Copy(u"", applyDefault);
        ASSERT_EQ(fImages.size(), 3u);
        for (uint32_t i = 0; i < 3; ++i)
        {
            EXPECT_EQ(fImages[i].IsNull(u"Counter"), !applyDefault);
            if (applyDefault)
            {
                EXPECT_EQ(fImages[i].GetRaw<uint32_t>(u"Counter"), i + 1);
            }
        }
        EXPECT_EQ(AutoIncOf(fTargetCursor), applyDefault ? 3u : 0u);
    }
}

} // namespace
