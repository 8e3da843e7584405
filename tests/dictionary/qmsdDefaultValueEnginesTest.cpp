/*
 * Checks the engines that write default values into records, and the handler that gathers them for
 * one side, server or client. A test adds fields and defaults to a dictionary, builds a handler,
 * makes a record and then applies defaults for an insert, a modify or one named field. The order
 * matters: the record's size and the handler's engines are taken from the fields as they stand at
 * that moment. The engine classes must be started before a handler is built, which the fixture
 * does for each test. The user name reaches the engines through a global hook that the fixture
 * clears afterwards.
 */
#include "dictionary/qmsdDefaultValueEngines.h"

#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "platform/DateTime.h"
#include "platform/Guid.h"
#include "platform/WideStrings.h"
#include "qmsdDictionaryTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qm
{
namespace
{

using test::NewTestDictionary;
using test::Raised;
using test::TTestDictionaryPtr;

// CreateFor hands the handler to its caller, who must release it with qmFree, not delete. It may
// also return null, for which unique_ptr does not call the deleter.
struct THandlerDeleter
{
    void operator()(TqmDefaultValueHandler* aHandler) const { qmFree(aHandler); }
};
using THandlerPtr = std::unique_ptr<TqmDefaultValueHandler, THandlerDeleter>;

// Engines that a test creates directly, outside a handler, belong to the test and are released in
// the same way.
struct TEngineDeleter
{
    void operator()(TqmBaseDefaultValueEngine* aEngine) const { qmFree(aEngine); }
};
using TEnginePtr = std::unique_ptr<TqmBaseDefaultValueEngine, TEngineDeleter>;

// Any non-nil pointer stands for a cursor: the engines only hand it to the user-name hook.
TqmAbstractCursor* const cCursor = reinterpret_cast<TqmAbstractCursor*>(uintptr_t(0x1000));

// The hook is a plain function pointer and cannot capture anything, so the name to return and the
// cursor it was asked about are kept in globals. They keep their values from test to test; a test
// that installs the hook sets the name itself.
std::u16string gUserName;
TqmAbstractCursor* gAskedCursor = nullptr;

std::u16string TestUserName(TqmAbstractCursor* aCursor)
{
    gAskedCursor = aCursor;
    return gUserName;
}

// A field whose stored length a test can change after its default was set, as a changed field
// definition does before the constant is next brought in step.
class TResizableField : public TqmFieldDescriptor
{
    QM_CLASS(TResizableField)

  public:
    using TqmFieldDescriptor::TqmFieldDescriptor;

    void SetupField(TqmFieldType aType, int32_t& aUnits, int32_t& aDecPl, bool& aRequired,
                    int32_t& aLength) override
    {
        TqmFieldDescriptor::SetupField(aType, aUnits, aDecPl, aRequired, aLength);
        // The base class works out the setup first and only the length is then replaced. With
        // Width 0 the field keeps its normal length.
        if (Width > 0) aLength = Width;
    }

    // A change here has no effect on the layout until UpdateSetupAndOffsets is called on the
    // fields.
    int32_t Width = 0;
};

// This is the creation function given to the class info below, which lets AddField make this class
// when it is passed TResizableField::StaticClass().
TqmFieldDescriptor* CreateResizableField(TqmPersistent* aParent, const std::u16string& aName,
                                         const std::u16string& aDesc, TqmFieldType aType, int32_t aUnits,
                                         int32_t aDecPl, bool aRequired)
{
    return qmNew<TResizableField>(aParent, aName, aDesc, aType, aUnits, aDecPl, aRequired);
}

QM_CLASS_INFO_AS(TResizableField, TqmFieldDescriptor::StaticClass(), TqmFieldDescriptorClassInfo,
                 &CreateResizableField)

struct TOptions
{
    // The initial values equal those of a new descriptor, so a test names only what differs.
    // Designated initialisers must follow the order of declaration: sides, insert, modify,
    // overwrite.
    TqmApplyAtSet ApplyAt{aaServer, aaClient};
    bool OnInsert = true;
    bool OnModify = false;
    bool Overwrite = false;
};

class DefaultValueEngines : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Starts are counted, so this call must be paired with exactly one stop in TearDown. A
        // test that stops the engines itself has to start them again.
        qmStartDefaultValueEngines();
        Dict = NewTestDictionary();
    }
    void TearDown() override
    {
        // The hook is global and would otherwise still answer in the next test. Handlers and
        // engines are locals of the test body, so they are already gone when the dictionary is
        // released here.
        qmCursorUserNameHook.store(nullptr);
        Dict.reset();
        qmStopDefaultValueEngines();
    }

    TqmFieldsDescriptor* Fields() { return Dict->Fields; }

    TqmFieldDescriptor* AddField(TqmFieldType aType, int32_t aUnits = 0)
    {
        // The current field count makes the names differ: F0, F1 and so on.
        return Fields()->AddField(u"F" + Utf8ToUtf16(std::to_string(Fields()->FieldCount())), u"", aType,
                                  aUnits, 0, false);
    }

    // All four options are written, so the result depends on aOptions alone. CheckValid is not
    // called, which lets a test pair a kind with a field type that the check would refuse.
    TqmBaseDefaultValueDescriptor* AddDefault(TqmFieldDescriptor* aField, TqmClass aKind,
                                              const TOptions& aOptions)
    {
        TqmBaseDefaultValueDescriptor* d = aField->AddDefaultValue(aKind);
        d->SetApplyAt(aOptions.ApplyAt);
        d->SetApplyOnInsert(aOptions.OnInsert);
        d->SetApplyOnModify(aOptions.OnModify);
        d->SetOverwriteNonNull(aOptions.Overwrite);
        return d;
    }

    // An Int32 field with the constant aValue as its default.
    TqmFieldDescriptor* AddConstInt(int32_t aValue, const TOptions& aOptions = {})
    {
        TqmFieldDescriptor* field = AddField(qmtInt32);
        // The cast is sound because AddDefault was asked for exactly this kind.
        static_cast<TqmConstDefaultValueDescriptor*>(
            AddDefault(field, TqmConstDefaultValueDescriptor::StaticClass(), aOptions))
            ->SetAsVariant(Variant(aValue));
        return field;
    }

    THandlerPtr Handler(TqmApplyAt aSide = aaServer)
    {
        // The result is null when no field has a default for aSide, so tests assert on it before
        // use.
        return THandlerPtr(TqmDefaultValueHandler::CreateFor(Fields(), aSide, cCursor));
    }

    std::vector<uint8_t> NewRecord()
    {
        // The size is that of the fields present now. A field added afterwards would lie outside
        // this buffer, so all fields must be added first. The tests rely on InitRecord leaving the
        // fields null.
        std::vector<uint8_t> record(size_t(Fields()->RecordLength()));
        Fields()->InitRecord(record.data());
        return record;
    }

    bool IsNull(const std::vector<uint8_t>& aRecord, TqmFieldDescriptor* aField)
    {
        return Fields()->IsRecordFieldNull(aField->Number(), aRecord.data());
    }

    Variant Value(const std::vector<uint8_t>& aRecord, TqmFieldDescriptor* aField)
    {
        return Fields()->fsdGetFieldByIndexAsVariant(aRecord.data(), aField->Number());
    }

    void SetInt(std::vector<uint8_t>& aRecord, TqmFieldDescriptor* aField, int32_t aValue)
    {
        Fields()->fsdSetFieldByIndexAsVariant(aRecord.data(), aField->Number(), Variant(aValue));
    }

    template <class T> T Raw(const std::vector<uint8_t>& aRecord, TqmFieldDescriptor* aField)
    {
        T value;
        // Reads the stored bytes as they are, without the conversion that Value does and without
        // looking at the null state. T must have the width and form of the field's storage.
        // Copying also avoids any demand on the alignment of the offset.
        std::memcpy(&value, aRecord.data() + aField->Offset(), sizeof value);
        return value;
    }

    TTestDictionaryPtr Dict;
};

// ---------------------------------------------------------------------------------------------------
// Building a handler

TEST_F(DefaultValueEngines, NoEngineForTheSideGivesNoHandler)
{
    // A field without a default yields no engine, and with no engine at all there is no handler
    // either.
    AddField(qmtInt32);
    EXPECT_EQ(Handler(), nullptr);
    AddConstInt(1, {.ApplyAt = {aaClient}});
    EXPECT_EQ(Handler(aaServer), nullptr);
    THandlerPtr client = Handler(aaClient);
    ASSERT_NE(client, nullptr);
    // The count is of engines, not fields: the dictionary has two fields by now, and one of them
    // has a default.
    EXPECT_EQ(client->EngineCount(), 1);
}

TEST_F(DefaultValueEngines, EachSideTakesOnlyItsDefaults)
{
    struct Row
    {
        TqmApplyAtSet ApplyAt;
        TqmApplyAt Side;
        bool Applied;
    };
    const Row rows[] = {
        {{aaServer}, aaServer, true},
        {{aaServer}, aaClient, false},
        {{aaClient}, aaServer, false},
        {{aaClient}, aaClient, true},
        {{aaServer, aaClient}, aaServer, true},
        {{aaServer, aaClient}, aaClient, true},
        {{}, aaServer, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message()
                     << "sides " << int(row.ApplyAt.Bits) << ", handler side " << row.Side);
        // A new dictionary for each row drops the fields of the row before. The previous handler
        // was destroyed at the end of its pass, before its dictionary goes.
        Dict = NewTestDictionary();
        AddField(qmtInt32); // a field without default keeps a handler in being
        // This default applies on both sides, so a handler exists in every row, even where the
        // field under test has nothing for that side.
        AddConstInt(0, {.ApplyAt = {aaServer, aaClient}});
        // Insert is on by default and modify is switched on here, so one field can be checked in
        // all three ways of applying a default.
        TqmFieldDescriptor* field = AddConstInt(42, {.ApplyAt = row.ApplyAt, .OnModify = true});
        THandlerPtr handler = Handler(row.Side);
        ASSERT_NE(handler, nullptr);

        std::vector<uint8_t> inserted = NewRecord();
        handler->SetDefaultValuesInsert(inserted.data());
        std::vector<uint8_t> modified = NewRecord();
        handler->SetDefaultValuesModify(modified.data());
        std::vector<uint8_t> single = NewRecord();
        // The return value tells whether a default was written. It must be false when the default
        // belongs to the other side only.
        EXPECT_EQ(handler->SetDefaultValue(single.data(), field->Number()), row.Applied);

        for (const std::vector<uint8_t>* record : {&inserted, &modified, &single})
        {
            EXPECT_EQ(IsNull(*record, field), !row.Applied);
            if (row.Applied)
            {
                EXPECT_EQ(Value(*record, field).AsInteger(), 42);
            }
        }
    }
}

TEST_F(DefaultValueEngines, AFailingEngineFailsTheHandlerAndFreesWhatWasBuilt)
{
    AddConstInt(1);
    TqmFieldDescriptor* name = AddField(qmtNullString, 4);
    AddDefault(name, TqmCurrentUserDefaultValueDescriptor::StaticClass(), {});
    // The name has 28 characters and the field takes 4 units. The name is fetched while the
    // handler is built, so the failure comes from CreateFor and not from a later insert, and the
    // name is not cut to fit.
    gUserName = u"a name longer than the field";
    qmCursorUserNameHook.store(&TestUserName);
    TqmDefaultValueHandler* handler = nullptr;
    EXPECT_ANY_THROW(handler = TqmDefaultValueHandler::CreateFor(Fields(), aaServer, cCursor));
    // The exception leaves before the assignment, so the pointer keeps its null and there is
    // nothing for the test to free.
    EXPECT_EQ(handler, nullptr);
}

// ---------------------------------------------------------------------------------------------------
// Applying defaults

TEST_F(DefaultValueEngines, InsertFillsNullFieldsAndOverwritesOnlyWhereAsked)
{
    TqmFieldDescriptor* keep = AddConstInt(7);
    TqmFieldDescriptor* replace = AddConstInt(8, {.Overwrite = true});
    TqmFieldDescriptor* fill = AddConstInt(9);
    TqmFieldDescriptor* plain = AddField(qmtInt32);
    THandlerPtr handler = Handler();
    ASSERT_NE(handler, nullptr);

    // Two fields get a value beforehand. The 1 in keep stays because Overwrite is off, the 2 in
    // replace becomes 8, the null in fill becomes 9, and plain has no default to apply.
    std::vector<uint8_t> record = NewRecord();
    SetInt(record, keep, 1);
    SetInt(record, replace, 2);
    handler->SetDefaultValuesInsert(record.data());
    EXPECT_EQ(Value(record, keep).AsInteger(), 1);
    EXPECT_EQ(Value(record, replace).AsInteger(), 8);
    EXPECT_EQ(Value(record, fill).AsInteger(), 9);
    EXPECT_TRUE(IsNull(record, plain));

    // Nothing asks for modify.
    std::vector<uint8_t> modified = NewRecord();
    // Whole records are compared, so any changed byte would show, not just a changed field value.
    const std::vector<uint8_t> before = modified;
    handler->SetDefaultValuesModify(modified.data());
    EXPECT_EQ(modified, before);
}

TEST_F(DefaultValueEngines, ModifyOnlyDefaultsAreNeverAppliedOnInsert)
{
    // The two defaults differ in Overwrite alone: one fills a gap on modify, the other is written
    // anew at each modify.
    TqmFieldDescriptor* fill = AddConstInt(5, {.OnInsert = false, .OnModify = true});
    TqmFieldDescriptor* stamp = AddConstInt(6, {.OnInsert = false, .OnModify = true, .Overwrite = true});
    THandlerPtr handler = Handler();
    ASSERT_NE(handler, nullptr);

    std::vector<uint8_t> record = NewRecord();
    const std::vector<uint8_t> fresh = record;
    handler->SetDefaultValuesInsert(record.data());
    EXPECT_EQ(record, fresh);

    // Both fields are still null here, so both defaults are written whatever Overwrite says. The
    // difference shows only in the second modify, where 50 stays and 60 goes back to 6.
    handler->SetDefaultValuesModify(record.data());
    EXPECT_EQ(Value(record, fill).AsInteger(), 5);
    EXPECT_EQ(Value(record, stamp).AsInteger(), 6);

    SetInt(record, fill, 50);
    SetInt(record, stamp, 60);
    handler->SetDefaultValuesModify(record.data());
    EXPECT_EQ(Value(record, fill).AsInteger(), 50);
    EXPECT_EQ(Value(record, stamp).AsInteger(), 6);
}

TEST_F(DefaultValueEngines, SetDefaultValueNeedsAnEngineForTheField)
{
    TqmFieldDescriptor* plain = AddField(qmtInt32);
    // With insert off and modify off by default, no operation would ever apply this default; only
    // a request by field number does.
    TqmFieldDescriptor* defaulted = AddConstInt(3, {.OnInsert = false});
    THandlerPtr handler = Handler();
    ASSERT_NE(handler, nullptr);

    std::vector<uint8_t> record = NewRecord();
    SetInt(record, plain, 11);
    const std::vector<uint8_t> before = record;
    // The first number is a real field without an engine. The others are out of range: below zero,
    // one past the last field, and far beyond. Each must give false and leave the record alone.
    for (int32_t field : {plain->Number(), -1, Fields()->FieldCount(), 1000})
    {
        SCOPED_TRACE(field);
        EXPECT_FALSE(handler->SetDefaultValue(record.data(), field));
        EXPECT_EQ(record, before);
    }
    // The field does have an engine here, so the false comes from the null record. The insert call
    // has no result to check; it just has to return without touching memory.
    EXPECT_FALSE(handler->SetDefaultValue(nullptr, defaulted->Number()));
    handler->SetDefaultValuesInsert(nullptr);

    // An explicit request applies a default whatever its operations say, over a value already there.
    SetInt(record, defaulted, 30);
    EXPECT_TRUE(handler->SetDefaultValue(record.data(), defaulted->Number()));
    EXPECT_EQ(Value(record, defaulted).AsInteger(), 3);
    EXPECT_EQ(Value(record, plain).AsInteger(), 11);
}

// ---------------------------------------------------------------------------------------------------
// The engines

TEST_F(DefaultValueEngines, AConstantNeverWritesPastItsField)
{
    auto* field = static_cast<TResizableField*>(
        Fields()->AddField(u"Sized", u"", qmtInt64, 0, 0, false, TResizableField::StaticClass()));
    // In memory, low byte first, this number is the bytes 1 to 8 in order, so each byte shows
    // which part of the constant was copied.
    static_cast<TqmConstDefaultValueDescriptor*>(
        AddDefault(field, TqmConstDefaultValueDescriptor::StaticClass(), {.Overwrite = true}))
        ->SetAsVariant(Variant(int64_t(0x0807060504030201)));
    // This neighbour holds 77 during the insert and would be damaged if the constant ran past its
    // own field.
    TqmFieldDescriptor* next = AddField(qmtInt32);

    // The constant has 8 bytes. A field of 4 takes the first four and no more; a field of 12 takes
    // all eight and has the remaining four set to zero.
    struct Row
    {
        int32_t Width;
        std::vector<uint8_t> Expected;
    };
    const Row rows[] = {
        {4, {1, 2, 3, 4}},
        {12, {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.Width);
        field->Width = row.Width;
        // The new width changes the length, the following offset and the record size, so the
        // handler and the record are created only after this call.
        Fields()->UpdateSetupAndOffsets();
        ASSERT_EQ(field->Length(), row.Width);
        THandlerPtr handler = Handler();
        ASSERT_NE(handler, nullptr);
        std::vector<uint8_t> record = NewRecord();
        // The filler makes untouched bytes visible: without the zero padding, the last four bytes
        // of the wide case would still read 0xEE.
        std::memset(record.data() + field->Offset(), 0xEE, size_t(field->Length()));
        SetInt(record, next, 77);
        handler->SetDefaultValuesInsert(record.data());
        EXPECT_EQ(std::vector<uint8_t>(record.begin() + field->Offset(),
                                       record.begin() + field->Offset() + field->Length()),
                  row.Expected);
        EXPECT_EQ(Value(record, next).AsInteger(), 77);
        EXPECT_FALSE(IsNull(record, field));
    }
}

TEST_F(DefaultValueEngines, CurrentDateTimeWritesTheFormOfItsFieldType)
{
    TqmFieldDescriptor* date = AddField(qmtDate);
    TqmFieldDescriptor* time = AddField(qmtTime);
    TqmFieldDescriptor* dateTime = AddField(qmtDateTime);
    for (TqmFieldDescriptor* field : {date, time, dateTime})
        AddDefault(field, TqmCurrentDateTimeDefaultValueDescriptor::StaticClass(), {});
    THandlerPtr handler = Handler();
    ASSERT_NE(handler, nullptr);

    std::vector<uint8_t> record = NewRecord();
    // The clock is read before and after the insert, and the written value must lie between the
    // two readings, so the test does not depend on its speed.
    const TTimeStamp before = DateTimeToTimeStamp(Now());
    handler->SetDefaultValuesInsert(record.data());
    const TTimeStamp after = DateTimeToTimeStamp(Now());
    // After midnight the time of day starts again from 0, and the range check on it would make no
    // sense. The skip also leaves the test body.
    if (before.Date != after.Date) GTEST_SKIP() << "midnight passed during the test";

    for (TqmFieldDescriptor* field : {date, time, dateTime})
        EXPECT_FALSE(IsNull(record, field));
    EXPECT_EQ(Raw<int32_t>(record, date), before.Date);
    // A time is stored as whole milliseconds since midnight in an int32; 08:30:00 would be
    // 30,600,000. The date field holds the day number of TTimeStamp, also as an int32.
    const int32_t ms = Raw<int32_t>(record, time);
    EXPECT_GE(ms, before.Time);
    EXPECT_LE(ms, after.Time);
    // A date with time is stored as a double that counts milliseconds over days and time together,
    // not as the fractional days of TDateTime.
    const double stamp = Raw<double>(record, dateTime);
    EXPECT_GE(stamp, double(TimeStampToMSecs(before)));
    EXPECT_LE(stamp, double(TimeStampToMSecs(after)));
    // The value a reader of the record sees.
    EXPECT_EQ(Value(record, date).AsDate(), Date());
}

TEST_F(DefaultValueEngines, CurrentDateTimeLeavesOtherTypesNull)
{
    // The descriptor's check refuses such a default; an unchecked one must not make up a value.
    TqmFieldDescriptor* number = AddField(qmtInt32);
    TqmBaseDefaultValueDescriptor* d =
        AddDefault(number, TqmCurrentDateTimeDefaultValueDescriptor::StaticClass(), {});
    std::vector<uint8_t> record = NewRecord();
    const std::vector<uint8_t> before = record;
    THandlerPtr handler = Handler();
    ASSERT_NE(handler, nullptr);
    // The cached class proves that an engine was made for this field. The false below is therefore
    // the engine's own refusal, not a missing engine.
    EXPECT_EQ(d->CachedEngineClass(), TqmCurrentDateTimeDefaultValueEngine::StaticClass());
    EXPECT_FALSE(handler->SetDefaultValue(record.data(), number->Number()));
    EXPECT_EQ(record, before);
}

TEST_F(DefaultValueEngines, CurrentUserIsTheSessionsNameTakenOnce)
{
    // The same name has to be written in three storage forms; reading each back as a string must
    // give the same text.
    TqmFieldDescriptor* ansi = AddField(qmtNullString, 20);
    TqmFieldDescriptor* shortString = AddField(qmtShortString, 20);
    TqmFieldDescriptor* wide = AddField(qmtWideString, 20);
    for (TqmFieldDescriptor* field : {ansi, shortString, wide})
        AddDefault(field, TqmCurrentUserDefaultValueDescriptor::StaticClass(), {});

    gUserName = u"Hanako";
    gAskedCursor = nullptr;
    qmCursorUserNameHook.store(&TestUserName);
    THandlerPtr handler = Handler();
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(gAskedCursor, cCursor);
    // The name changes after the handler was built. The record still receives "Hanako", so the
    // name is fetched once for the handler and not for each record.
    gUserName = u"Taro";

    std::vector<uint8_t> record = NewRecord();
    handler->SetDefaultValuesInsert(record.data());
    for (TqmFieldDescriptor* field : {ansi, shortString, wide})
    {
        EXPECT_FALSE(IsNull(record, field));
        EXPECT_EQ(Value(record, field).AsString(), u"Hanako");
    }
}

TEST_F(DefaultValueEngines, CurrentUserWithoutSessionIsEmptyButNotNull)
{
    TqmFieldDescriptor* wide = AddField(qmtWideString, 10);
    TqmBaseDefaultValueDescriptor* d =
        AddDefault(wide, TqmCurrentUserDefaultValueDescriptor::StaticClass(), {});
    // No hook installed, and a hook with no cursor to ask about.
    THandlerPtr handler = Handler();
    // The hook is installed only after the handler exists, so the handler was built without one.
    // The second engine has a hook that would answer "Hanako" but no cursor, and must stay empty
    // as well.
    gUserName = u"Hanako";
    qmCursorUserNameHook.store(&TestUserName);
    TEnginePtr withoutCursor(TqmBaseDefaultValueEngine::CreateFor(d, nullptr));

    std::vector<uint8_t> record = NewRecord();
    handler->SetDefaultValuesInsert(record.data());
    // An empty name still counts as a value: the field is no longer null, though its text has no
    // characters.
    EXPECT_FALSE(IsNull(record, wide));
    EXPECT_EQ(Value(record, wide).AsString(), u"");

    // An engine is given the field's own bytes, not a whole record. The filler ensures that the
    // empty string read back was really written.
    std::vector<uint8_t> bytes(size_t(wide->Length()), 0xAA);
    EXPECT_TRUE(withoutCursor->SetDefaultValue(bytes.data()));
    EXPECT_EQ(wide->fdGetBufferAsVariant(bytes.data()).AsString(), u"");
}

TEST_F(DefaultValueEngines, AutoGuidAndEmptyDefaults)
{
    TqmFieldDescriptor* guid = AddField(qmtGuid);
    AddDefault(guid, TqmAutoGuidDefaultValueDescriptor::StaticClass(), {});
    TqmFieldDescriptor* zero = AddField(qmtInt64);
    AddDefault(zero, TqmEmptyDefaultValueDescriptor::StaticClass(), {.Overwrite = true});
    TqmFieldDescriptor* text = AddField(qmtNullString, 8);
    AddDefault(text, TqmEmptyDefaultValueDescriptor::StaticClass(), {});
    THandlerPtr handler = Handler();
    ASSERT_NE(handler, nullptr);

    std::vector<uint8_t> first = NewRecord();
    // The first record starts with -5, which Overwrite must replace with 0; in the second record
    // the same field starts as null. Both end with the same zero.
    Fields()->fsdSetFieldByIndexAsVariant(first.data(), zero->Number(), Variant(int64_t(-5)));
    handler->SetDefaultValuesInsert(first.data());
    std::vector<uint8_t> second = NewRecord();
    handler->SetDefaultValuesInsert(second.data());

    for (const std::vector<uint8_t>* record : {&first, &second})
    {
        for (TqmFieldDescriptor* field : {guid, zero, text})
            EXPECT_FALSE(IsNull(*record, field));
        EXPECT_EQ(Raw<int64_t>(*record, zero), 0);
        EXPECT_EQ(Value(*record, text).AsString(), u"");
    }
    // One handler filled both records, and the identifiers must differ. The value is made for each
    // application, unlike the user name, which is fixed when the handler is built.
    const TGUID a = GuidFromBytes(first.data() + guid->Offset());
    const TGUID b = GuidFromBytes(second.data() + guid->Offset());
    EXPECT_FALSE(IsNullGuid(a));
    EXPECT_FALSE(a == b);
    // The top four bits of D3 hold the version: a value such as 0x4ABC shifted right by 12 gives
    // 4.
    EXPECT_EQ(a.D3 >> 12, 4); // a random (version 4) identifier
}

// ---------------------------------------------------------------------------------------------------
// Finding the engine class

TEST_F(DefaultValueEngines, TheEngineClassIsFoundByNameAndCached)
{
    TqmFieldDescriptor* field = AddConstInt(4);
    TqmBaseDefaultValueDescriptor* d = field->DefaultValue();
    // Adding the default does not look up the engine class; the first CreateFor does, and stores
    // the result in the descriptor.
    EXPECT_EQ(d->CachedEngineClass(), nullptr);
    TEnginePtr engine(TqmBaseDefaultValueEngine::CreateFor(d, cCursor));
    EXPECT_EQ(engine->ClassType(), TqmConstDefaultValueEngine::StaticClass());
    EXPECT_EQ(engine->Descriptor(), d);
    EXPECT_EQ(engine->FieldDescriptor(), field);
    EXPECT_EQ(d->CachedEngineClass(), TqmConstDefaultValueEngine::StaticClass());

    // A cached class is used as it stands, without a new lookup.
    d->SetCachedEngineClass(TqmEmptyDefaultValueEngine::StaticClass());
    TEnginePtr cached(TqmBaseDefaultValueEngine::CreateFor(d, cCursor));
    // The descriptor is still a constant, so a lookup would have given the constant's engine.
    // Getting the other class shows that the cache was used.
    EXPECT_EQ(cached->ClassType(), TqmEmptyDefaultValueEngine::StaticClass());
}

TEST_F(DefaultValueEngines, UnknownEngineRaises15503)
{
    TqmFieldDescriptor* field = AddConstInt(4);
    TqmBaseDefaultValueDescriptor* d = field->DefaultValue();
    // This takes back the fixture's only start, so the engine classes are no longer registered.
    // The descriptor has no cached class yet, which forces the lookup that has to fail.
    qmStopDefaultValueEngines();
    const test::TRaised unregistered =
        Raised([&] { (void)TEnginePtr(TqmBaseDefaultValueEngine::CreateFor(d, cCursor)); });
    EXPECT_EQ(unregistered.Code, 15503u);
    EXPECT_EQ(unregistered.Message, u"Unknown DefaultValue engine: \"TqmConstDefaultValueEngine\"");
    EXPECT_EQ(unregistered.ClassName, "EqmBaseDefaultValueEngineException");
    // A failed lookup leaves the cache empty, so a later call searches again.
    EXPECT_EQ(d->CachedEngineClass(), nullptr);
    // A handler does not skip a field whose engine is unknown; the same error comes out of its
    // CreateFor.
    const test::TRaised handler =
        Raised([&] { (void)THandlerPtr(TqmDefaultValueHandler::CreateFor(Fields(), aaServer, cCursor)); });
    EXPECT_EQ(handler.Code, 15503u);
    // Restores the count that TearDown will take down again.
    qmStartDefaultValueEngines();

    // The abstract base of the family makes no engine either.
    d->SetCachedEngineClass(TqmBaseDefaultValueEngine::StaticClass());
    const test::TRaised abstract =
        Raised([&] { (void)TEnginePtr(TqmBaseDefaultValueEngine::CreateFor(d, cCursor)); });
    EXPECT_EQ(abstract.Code, 15503u);
    EXPECT_EQ(abstract.Message, u"Unknown DefaultValue engine: \"TqmBaseDefaultValueEngine\"");
}

TEST_F(DefaultValueEngines, StartAndStopAreCounted)
{
    TqmFieldDescriptor* field = AddConstInt(4);
    // The count goes from 1 to 2 and back to 1, so this stop must not unregister anything. The
    // lookup below also spells the class name in lower case, which shows that case is ignored.
    qmStartDefaultValueEngines();
    qmStopDefaultValueEngines();
    // Still started once (by the fixture).
    EXPECT_EQ(TqmBaseRegisterableEngine::FindEngineClass(TqmBaseDefaultValueEngine::StaticClass(),
                                                         u"tqmconstdefaultvalueengine"),
              TqmConstDefaultValueEngine::StaticClass());
    // Besides being found by name, the class must still be able to produce an engine.
    TEnginePtr engine(TqmBaseDefaultValueEngine::CreateFor(field->DefaultValue(), cCursor));
    EXPECT_NE(engine, nullptr);
}

} // namespace
} // namespace qm
