/*
 * Checks how validation descriptors become engines and how those engines judge record buffers. A
 * test describes its rules on the fixture's fields, has CreateFor build a handler for the server
 * or the client, and passes an old and a new record to ValidateRecord or ValidateField; a null old
 * record means an insert. Engine classes must be registered by qmStartValidationEngines before a
 * handler is built, and so must the statement class in qmSqlCheckStatementClass for SQL checks. A
 * handler reflects the descriptors at the time it was built, so tests build another one after
 * changing them. The test statement keeps its condition and its list of instances in static
 * members that all tests share.
 */
#include "dictionary/qmsdValidationEngines.h"

#include "DataDictionaryTestSupport.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm
{
namespace
{

using ddtest::Raised;
using ddtest::TRaised;

// A CHECK statement whose condition the test supplies; it records how it was built.
class TTestCheckStatement : public TqmBaseSqlCheckStatement
{
    QM_CLASS(TTestCheckStatement)

  public:
    TTestCheckStatement(TqmFieldsDescriptor* aFieldsDescriptor, TqmFieldDescriptor* aFieldDescriptor,
                        TqmAbstractCursor* aCursor, const std::u16string& aSqlText)
        : TqmBaseSqlCheckStatement(aFieldsDescriptor, aFieldDescriptor, aCursor, aSqlText), SqlText(aSqlText)
    {
        // Records the order of construction, which tests use to tell the statements of one handler
        // apart.
        Built.push_back(this);
    }
    // Takes the statement off the list again, so Built holds only live objects even though the
    // vector outlasts every handler and test.
    ~TTestCheckStatement() override { std::erase(Built, this); }

    // Calls whatever the test has installed. SetUp puts in a condition that passes, because
    // calling an empty std::function would throw.
    bool Evaluate() override { return Condition(*this); }
    bool CanReadBlobs() override { return ReadBlobs; }
    // Encodes the side and the number in the text, so a test can see which blob was asked for:
    // number 4 of the new record gives "new blob 4". The number must be a single digit, as it is
    // added to the character "0".
    void GetBlobValue(TqmFieldDescriptor*, bool aOld, Variant& aValue, int64_t aBlobNumber) override
    {
        aValue = Variant(std::u16string(aOld ? u"old blob " : u"new blob ") + char16_t(u'0' + aBlobNumber));
    }

    std::u16string SqlText;
    // Static because the engines create the statements through the class info, which gives a test
    // no chance to pass a condition to an instance. One condition thus serves every statement
    // alive, and it receives the statement to tell them apart.
    static inline std::function<bool(TTestCheckStatement&)> Condition;
    static inline std::vector<TTestCheckStatement*> Built;
    static inline bool ReadBlobs = false;
};

} // namespace

// Supplies the function that builds a statement from fields, field, cursor and condition text.
// Assigning the class to qmSqlCheckStatementClass is all a test does to have its checks evaluated
// by it.
QM_CLASS_INFO_AS(TTestCheckStatement, TqmBaseSqlCheckStatement::StaticClass(), TqmSqlCheckStatementClassInfo,
                 [](TqmFieldsDescriptor* aFields, TqmFieldDescriptor* aField, TqmAbstractCursor* aCursor,
                    const std::u16string& aSqlText) -> TqmBaseSqlCheckStatement*
                 { return qmNew<TTestCheckStatement>(aFields, aField, aCursor, aSqlText); })

namespace
{

// Handlers are released with qmFree, not delete. A unique_ptr holding null does not call its
// deleter, which matters because CreateFor returns null when there is nothing to validate.
struct THandlerDeleter
{
    void operator()(TqmValidationsHandler* aHandler) const { qmFree(aHandler); }
};
using THandler = std::unique_ptr<TqmValidationsHandler, THandlerDeleter>;

// Tests address the fields by index: 0 is ID, 1 Amount, 2 Code and 3 Memo. Adding or reordering
// fields in SetUp would shift these numbers throughout.
class ValidationEnginesTest : public ddtest::DictionaryTest
{
  protected:
    void SetUp() override
    {
        DictionaryTest::SetUp();
        // Registers the engine classes. Without this, building a handler for any validation raises
        // 15503.
        qmStartValidationEngines();
        Dictionary = ddtest::NewDictionary();
        Fields = Dictionary->FieldsDescriptor();
        Fields->AddField(u"ID", u"", qmtInt32, 0, 0, false);
        Fields->AddField(u"Amount", u"", qmtInt32, 0, 0, false);
        Fields->AddField(u"Code", u"", qmtNullString, 10, 0, false);
        Fields->AddField(u"Memo", u"", qmtBlobMemo, 0, 0, false);
        // Resets the static hooks, which would otherwise carry over from the previous test.
        TTestCheckStatement::Condition = [](TTestCheckStatement&) { return true; };
        TTestCheckStatement::ReadBlobs = false;
    }
    void TearDown() override
    {
        // Clears the global so that the next test starts with no SQL engine, which
        // ACheckWithoutAnSqlEngineFailsAtItsFirstValidation depends on.
        qmSqlCheckStatementClass = nullptr;
        // The dictionary is released while the engine classes are still registered.
        Dictionary.reset();
        qmStopValidationEngines();
        DictionaryTest::TearDown();
    }

    // Builds from the descriptors as they are now. The result may be null, so tests that expect a
    // handler check it or go straight to using it.
    THandler Handler(TqmApplyAt aApplyAt = aaServer)
    {
        return THandler(TqmValidationsHandler::CreateFor(Fields, aApplyAt, Cursor));
    }
    TqmFieldValidationsDescriptor* ValidationsOf(int32_t aField)
    {
        return static_cast<TqmFieldValidationsDescriptor*>(
            Fields->FieldDescriptor(aField)->EnsureValidations());
    }
    // The same D chooses the class to create and the type to cast to, so the two cannot disagree.
    template <class D> D* AddValidation(int32_t aField, const std::u16string& aName)
    {
        return static_cast<D*>(ValidationsOf(aField)->AddValidation(aName, D::StaticClass()));
    }
    TqmSqlCheckValidationDescriptor* AddRecordCheck(const std::u16string& aName)
    {
        return static_cast<TqmSqlCheckValidationDescriptor*>(
            static_cast<TqmFieldValidationsDescriptor*>(Fields->EnsureValidations())
                ->AddValidation(aName, TqmSqlCheckValidationDescriptor::StaticClass()));
    }
    // Field 0 ("ID") again, required.
    void MakeIdRequired()
    {
        // Taking the field out and inserting it at the same place keeps the indexes of the other
        // fields. Call it before building a handler or a record, since both depend on the field
        // list.
        Fields->RemoveField(0);
        Fields->InsertFieldAt(0, u"ID", u"", qmtInt32, 0, 0, true);
    }

    // Builds a buffer sized for the current field list. InitRecord runs before any value is
    // stored, and fields that are not listed then read as null. Passing Variant::Null() for a
    // field gives the same result as leaving it out.
    std::vector<uint8_t> Record(std::initializer_list<std::pair<int32_t, Variant>> aValues = {})
    {
        std::vector<uint8_t> r(size_t(Fields->RecordLength()));
        Fields->InitRecord(r.data());
        for (const auto& [field, value] : aValues)
            Fields->fsdSetFieldByIndexAsVariant(r.data(), field, value);
        return r;
    }

    ddtest::TItemPtr<TqmDataDictionary> Dictionary;
    TqmFieldsDescriptor* Fields = nullptr;
    // Only lends its address to Cursor, which is compared for identity and must not be
    // dereferenced.
    int CursorObject = 0;
    TqmAbstractCursor* Cursor = reinterpret_cast<TqmAbstractCursor*>(&CursorObject);
};

// ---------------------------------------------------------------------------------------------------
// Building handlers

TEST_F(ValidationEnginesTest, NothingToValidateGivesNoHandlerAndRequiredFieldsAreTheServersOnly)
{
    EXPECT_EQ(Handler(aaServer), nullptr);
    EXPECT_EQ(Handler(aaClient), nullptr);
    MakeIdRequired();
    // A required field alone gives the client nothing to do, so there is still no handler there.
    EXPECT_EQ(Handler(aaClient), nullptr);
    THandler server = Handler(aaServer);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->EngineCount(), 1);
    // The rule belongs to field 0, so there is neither a record-level engine nor one for field 1.
    // An index beyond the field list, like 99, gives null instead of raising.
    EXPECT_EQ(server->FieldsEngine(), nullptr);
    ASSERT_NE(server->FieldEngine(0), nullptr);
    EXPECT_EQ(server->FieldEngine(1), nullptr);
    EXPECT_EQ(server->FieldEngine(99), nullptr);
    // The required flag has no descriptor of its own. The handler adds this engine by itself,
    // under a name starting with a dollar sign.
    EXPECT_EQ(server->FieldEngine(0)->Engine(0)->ClassType(), TqmNotNullValidationEngine::StaticClass());
    EXPECT_EQ(server->FieldEngine(0)->Engine(0)->Name(), u"$required");
}

TEST_F(ValidationEnginesTest, ValidationsApplyOnlyOnTheirSides)
{
    auto* range = AddValidation<TqmMinMaxValidationDescriptor>(1, u"Range");
    range->SetMaxAsVariant(Variant(10));
    // Moves the range from its default side to the client alone, which leaves the server with
    // nothing to validate and hence no handler.
    range->SetApplyAt({aaClient});
    EXPECT_EQ(Handler(aaServer), nullptr);
    THandler client = Handler(aaClient);
    ASSERT_NE(client, nullptr);
    // 11 is above the maximum of 10, so the client handler really runs the range check.
    EXPECT_EQ(Raised(
                  [&] {
                      client->ValidateRecord(nullptr, Record({{1, Variant(11)}}).data());
                  })
                  .Code,
              9731u);
    // SQL checks never run in the client.
    AddRecordCheck(u"Check");
    // The client still gets a handler because of the range, but it has no record-level part. The
    // server, in turn, gets its handler only for the check.
    EXPECT_EQ(THandler(TqmValidationsHandler::CreateFor(Fields, aaClient, Cursor))->FieldsEngine(), nullptr);
    EXPECT_NE(Handler(aaServer)->FieldsEngine(), nullptr);
}

TEST_F(ValidationEnginesTest, UnknownEngineClassesAreRefusedWith15503)
{
    ValidationsOf(1)->AddValidation(u"Plain"); // a base descriptor has no engine
    // Building the handler already fails; no record is needed to discover that an engine is
    // missing.
    TRaised single = Raised([&] { Handler(); });
    EXPECT_EQ(single.Code, 15503u);
    EXPECT_EQ(single.ClassName, "EqmBaseFieldValidationEngineException");
    EXPECT_EQ(single.Message, u"Unknown Validation engine: \"TqmBaseFieldValidationEngine\"");
    // Takes the faulty validation away so that it cannot be the cause of the failures below.
    Fields->FieldDescriptor(1)->RemoveValidations();

    // With the classes unregistered, even the container engines are unknown. The three failures
    // share one code but differ in exception class: the single validation, the record container
    // and the field container each report as themselves.
    qmStopValidationEngines();
    AddRecordCheck(u"Check");
    TRaised record = Raised([&] { Handler(); });
    EXPECT_EQ(record.Code, 15503u);
    EXPECT_EQ(record.ClassName, "EqmFieldsValidationsEngineException");
    EXPECT_EQ(record.Message, u"Unknown Validations engine: \"TqmFieldsValidationsEngine\"");
    Fields->RemoveValidations();
    AddValidation<TqmNoChangeValidationDescriptor>(1, u"Fixed");
    TRaised field = Raised([&] { Handler(); });
    EXPECT_EQ(field.Code, 15503u);
    EXPECT_EQ(field.ClassName, "EqmFieldValidationsEngineException");
    EXPECT_EQ(field.Message, u"Unknown Validations engine: \"TqmFieldValidationsEngine\"");
    // Registers the classes again, which shows that a stop can be undone and leaves TearDown with
    // engines to stop.
    qmStartValidationEngines();
    EXPECT_NE(Handler(), nullptr);
}

TEST_F(ValidationEnginesTest, TheRecordLevelContainerClassIsCachedButNotTrustedWhenStale)
{
    AddRecordCheck(u"Check");
    EXPECT_NE(Handler(), nullptr);
    EXPECT_EQ(Fields->CachedEngineClass(), TqmFieldsValidationsEngine::StaticClass());
    // Plants the field-level class in the cache, where it does not belong. The next handler must
    // notice the mismatch and still use the record-level class.
    Fields->SetCachedEngineClass(TqmFieldValidationsEngine::StaticClass());
    THandler handler = Handler();
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->FieldsEngine()->ClassType(), TqmFieldsValidationsEngine::StaticClass());
}

TEST_F(ValidationEnginesTest, ARecordLevelContainerRefusesValidationsThatNeedAField)
{
    // Only a stream can put a MinMax validation at record level.
    auto* fieldLevel = ValidationsOf(1);
    fieldLevel->AddValidation(u"Range", TqmMinMaxValidationDescriptor::StaticClass());
    const std::vector<uint8_t> body = ddtest::SaveBody(*fieldLevel, qmEngineVersion);
    // Leaves the record container as the only one with validations, so the error must come from
    // there. The fieldLevel pointer is finished with once the body has been saved.
    Fields->FieldDescriptor(1)->RemoveValidations();
    ddtest::LoadBody(*static_cast<TqmDictionaryItem*>(Fields->EnsureValidations()), body);
    // The refusal comes while the handler is being built and names the validation, before any
    // record is looked at.
    TRaised raised = Raised([&] { Handler(); });
    EXPECT_EQ(raised.Code, 9986u);
    EXPECT_EQ(raised.ClassName, "EqmFieldsValidationsEngineException");
    EXPECT_EQ(raised.Message, u"Validation \"Range\" cannot check a whole record");
}

// ---------------------------------------------------------------------------------------------------
// The single validations

TEST_F(ValidationEnginesTest, ARequiredFieldLeftNullFailsWithTheRequiredEngine)
{
    MakeIdRequired();
    THandler handler = Handler();
    // Amount is filled and ID is not, so the failure can only come from the required field.
    TRaised raised = Raised([&] { handler->ValidateRecord(nullptr, Record({{1, Variant(5)}}).data()); });
    EXPECT_EQ(raised.Code, 9732u);
    EXPECT_EQ(raised.ClassName, "EqmNotNullValidationEngineException");
    EXPECT_EQ(raised.Message,
              u"Field validation \"$required\" for field \"ID\" failed: Field value required.");
    // Zero is a value: a required field rejects null, not 0.
    EXPECT_NO_THROW(handler->ValidateRecord(nullptr, Record({{0, Variant(0)}}).data()));
}

TEST_F(ValidationEnginesTest, MinMaxChecksEachSetBoundThroughTheKeyField)
{
    auto* range = AddValidation<TqmMinMaxValidationDescriptor>(1, u"Range");
    // Sets the maximum only. The missing minimum must not be taken as zero, which the passing
    // value -100000 confirms.
    range->SetMaxAsVariant(Variant(1000));
    THandler onlyMax = Handler();
    struct Case
    {
        Variant Value;
        uint32_t Code;
    };
    // The bound itself passes and one above it fails. Null passes as well, since a range says
    // nothing about a missing value.
    for (const Case& c : {Case{Variant(1000), 0}, Case{Variant(-100000), 0}, Case{Variant::Null(), 0},
                          Case{Variant(1001), 9731}})
    {
        EXPECT_EQ(Raised(
                      [&] {
                          onlyMax->ValidateRecord(nullptr, Record({{1, c.Value}}).data());
                      })
                      .Code,
                  c.Code);
    }

    // Adds a minimum of 0 and builds a second handler for it. Now -1 fails with 9730, while 1001
    // still fails at the maximum, 9731 in the first handler.
    range->SetMinAsVariant(Variant(0));
    THandler both = Handler();
    TRaised below = Raised([&] { both->ValidateRecord(nullptr, Record({{1, Variant(-1)}}).data()); });
    EXPECT_EQ(below.Code, 9730u);
    EXPECT_EQ(below.ClassName, "EqmMinMaxValidationEngineException");
    EXPECT_EQ(below.Message,
              u"Field validation \"Range\" for field \"Amount\" failed: Minimum validity check failed.");
    TRaised above = Raised([&] { both->ValidateRecord(nullptr, Record({{1, Variant(1001)}}).data()); });
    EXPECT_EQ(above.Message,
              u"Field validation \"Range\" for field \"Amount\" failed: Maximum validity check failed.");
    // 0 equals the minimum and passes, so both bounds are inclusive.
    EXPECT_NO_THROW(both->ValidateRecord(nullptr, Record({{1, Variant(0)}}).data()));
}

TEST_F(ValidationEnginesTest, MinMaxOnTextComparesAsItsKeyFieldSays)
{
    auto* range = AddValidation<TqmMinMaxValidationDescriptor>(2, u"Letters");
    range->SetMinAsVariant(Variant(u"B"));
    range->SetMaxAsVariant(Variant(u"M"));
    // Byte order, case significant: lower-case letters sort after "M".
    THandler exact = Handler();
    // "c" is 99 and "M" is 77, so the lower-case letter is above the maximum. "Cat" starts with
    // 67, between "B" (66) and "M", and passes.
    EXPECT_EQ(Raised(
                  [&] {
                      exact->ValidateRecord(nullptr, Record({{2, Variant(u"c")}}).data());
                  })
                  .Code,
              9731u);
    EXPECT_NO_THROW(exact->ValidateRecord(nullptr, Record({{2, Variant(u"Cat")}}).data()));

    // The comparison rules sit in the key field, so it has to be there and set to ignore case
    // before the next handler is built.
    auto* keyField =
        static_cast<TqmTextKeyFieldDescriptor*>(range->AddKeyField(TqmTextKeyFieldDescriptor::StaticClass()));
    keyField->SetIgnoreCase(true);
    THandler folded = Handler();
    EXPECT_NO_THROW(folded->ValidateRecord(nullptr, Record({{2, Variant(u"c")}}).data()));
    // With case ignored, "a" sorts before "B" and fails at the minimum.
    EXPECT_EQ(Raised(
                  [&] {
                      folded->ValidateRecord(nullptr, Record({{2, Variant(u"a")}}).data());
                  })
                  .Code,
              9730u);
    // "mz" matches "M" in its first letter but is longer, so it sorts after the maximum. A bound
    // of "M" therefore does not admit every text starting with that letter.
    EXPECT_EQ(Raised(
                  [&] {
                      folded->ValidateRecord(nullptr, Record({{2, Variant(u"mz")}}).data());
                  })
                  .Code,
              9731u);
}

TEST_F(ValidationEnginesTest, MinMaxBoundsShorterThanTheFieldAreNotReadPast)
{
    auto* range = AddValidation<TqmMinMaxValidationDescriptor>(1, u"Range");
    range->SetMin({5, 0}); // two bytes of a four-byte field
    THandler handler = Handler();
    // The bound counts as 5, 0, 0, 0, so 4 is below it and 5 passes. Bytes picked up from beyond
    // the vector would make the minimum something else.
    EXPECT_EQ(Raised(
                  [&] {
                      handler->ValidateRecord(nullptr, Record({{1, Variant(4)}}).data());
                  })
                  .Code,
              9730u);
    EXPECT_NO_THROW(handler->ValidateRecord(nullptr, Record({{1, Variant(5)}}).data()));
}

TEST_F(ValidationEnginesTest, NoChangeRefusesChangingOrClearingAValueOnModify)
{
    AddValidation<TqmNoChangeValidationDescriptor>(1, u"Fixed");
    THandler handler = Handler();
    const Variant null = Variant::Null();
    // Each case gives the value before and after, with 0 for success. Filling a null field is
    // allowed on modify; once a value is there, both replacing and clearing it are refused.
    struct Case
    {
        bool Insert;
        Variant Old, New;
        uint32_t Code;
    } cases[] = {
        {true, null, Variant(5), 0},
        {false, null, Variant(5), 0},
        {false, Variant(5), Variant(5), 0},
        {false, null, null, 0},
        {false, Variant(5), Variant(6), 10502},
        {false, Variant(5), null, 10502},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE("case " + std::to_string(i));
        const Case& c = cases[i];
        std::vector<uint8_t> oldRecord = Record({{1, c.Old}}), newRecord = Record({{1, c.New}});
        // An insert passes a null old record, which is how the engine knows that there is nothing
        // to compare with.
        TRaised raised =
            Raised([&] { handler->ValidateRecord(c.Insert ? nullptr : oldRecord.data(), newRecord.data()); });
        EXPECT_EQ(raised.Code, c.Code);
        if (c.Code)
        {
            EXPECT_EQ(raised.ClassName, "EqmNoChangeValidationEngineException");
            EXPECT_EQ(
                raised.Message,
                u"Field validation \"Fixed\" for field \"Amount\" failed: Trying to modify read-only field.");
        }
    }
}

TEST_F(ValidationEnginesTest, ValidateFieldRunsOneContainer)
{
    // The record below breaks both rules, the range on Amount and the record check, so the code
    // tells which container ran.
    AddValidation<TqmMinMaxValidationDescriptor>(1, u"Range")->SetMaxAsVariant(Variant(10));
    AddRecordCheck(u"Whole");
    qmSqlCheckStatementClass = TTestCheckStatement::StaticClass();
    TTestCheckStatement::Condition = [](TTestCheckStatement&) { return false; };
    THandler handler = Handler();
    const std::vector<uint8_t> record = Record({{1, Variant(11)}});
    // Index -1 selects the record-level container, which reports 9751; index 1 runs only the range
    // of Amount.
    EXPECT_EQ(Raised([&] { handler->ValidateField(nullptr, record.data(), -1); }).Code, 9751u);
    EXPECT_EQ(Raised([&] { handler->ValidateField(nullptr, record.data(), 1); }).Code, 9731u);
    // Field 0 has no validations and 42 is no field at all; both simply pass.
    EXPECT_NO_THROW(handler->ValidateField(nullptr, record.data(), 0));
    EXPECT_NO_THROW(handler->ValidateField(nullptr, record.data(), 42));
    // The whole record: the record level first.
    EXPECT_EQ(Raised([&] { handler->ValidateRecord(nullptr, record.data()); }).Code, 9751u);
}

// ---------------------------------------------------------------------------------------------------
// SQL CHECK

TEST_F(ValidationEnginesTest, ACheckWithoutAnSqlEngineFailsAtItsFirstValidation)
{
    AddValidation<TqmSqlCheckValidationDescriptor>(1, u"Positive")->SetConstraint(u"NEW > 0");
    // The handler can be built without a statement class. The lack of one only shows when the
    // check has to be evaluated.
    THandler handler = Handler();
    ASSERT_NE(handler, nullptr);
    qmSqlCheckStatementClass = TTestCheckStatement::StaticClass(); // too late for this handler
    TRaised raised = Raised([&] { handler->ValidateRecord(nullptr, Record({{1, Variant(1)}}).data()); });
    EXPECT_EQ(raised.Code, 12289u);
    EXPECT_EQ(raised.ClassName, "EqmSqlCheckValidationEngineException");
    EXPECT_EQ(raised.Message, u"Evaluation of CHECK constraint requires an SQL engine");
}

TEST_F(ValidationEnginesTest, AFieldCheckFailsWithItsOwnMessageOrTheCodeText)
{
    auto* check = AddValidation<TqmSqlCheckValidationDescriptor>(1, u"Positive");
    check->SetConstraint(u"NEW > 0");
    qmSqlCheckStatementClass = TTestCheckStatement::StaticClass();
    THandler handler = Handler();
    // The statement is created together with the handler, before the first record is validated.
    // The reference taken below is good only while this handler lives.
    ASSERT_EQ(TTestCheckStatement::Built.size(), 1u);
    TTestCheckStatement& statement = *TTestCheckStatement::Built[0];
    EXPECT_EQ(statement.SqlText, u"NEW > 0");
    EXPECT_EQ(statement.FieldDescriptor(), Fields->FieldDescriptor(1));
    EXPECT_EQ(statement.Cursor(), Cursor);

    // Reads the value as an SQL engine would: it resolves the name to a handle and then fetches
    // the column by that handle.
    TTestCheckStatement::Condition = [](TTestCheckStatement& s)
    {
        TqmFieldType type;
        TqmLocaleDescriptor* locale;
        int32_t decPl, units;
        const Variant value = s.GetColumnValue(s.ResolveColumn(u"new", type, locale, decPl, units));
        return value.IsNull() || value.AsInteger() > 0; // unknown passes
    };
    const std::vector<uint8_t> bad = Record({{1, Variant(-3)}});
    TRaised raised = Raised([&] { handler->ValidateRecord(nullptr, bad.data()); });
    EXPECT_EQ(raised.Code, 9751u);
    EXPECT_EQ(raised.ClassName, "EqmSqlCheckValidationEngineException");
    EXPECT_EQ(
        raised.Message,
        u"Field validation \"Positive\" for field \"Amount\" failed: Expression validity check failed.");
    EXPECT_NO_THROW(handler->ValidateRecord(nullptr, Record({{1, Variant(3)}}).data()));
    // An empty record leaves Amount null. The condition returns true for that, so the check
    // passes.
    EXPECT_NO_THROW(handler->ValidateRecord(nullptr, Record().data()));

    // The percent sign must come out unchanged, which shows that the message is not treated as a
    // format pattern. A new handler is built to pick the text up.
    check->SetErrorMessage(u"Amount must be 100% positive");
    THandler withMessage = Handler();
    EXPECT_EQ(Raised([&] { withMessage->ValidateRecord(nullptr, bad.data()); }).Message,
              u"Field validation \"Positive\" for field \"Amount\" failed: Amount must be 100% positive");

    // A condition that raises counts as failed.
    TTestCheckStatement::Condition = [](TTestCheckStatement&) -> bool { throw EConvertError(u"bad value"); };
    // The value 3 passed before, so only the exception can make this fail. It is turned into the
    // ordinary code 9751 and does not reach the caller as EConvertError.
    EXPECT_EQ(Raised(
                  [&] {
                      handler->ValidateRecord(nullptr, Record({{1, Variant(3)}}).data());
                  })
                  .Code,
              9751u);
}

TEST_F(ValidationEnginesTest, ARecordCheckReportsWithoutAField)
{
    AddRecordCheck(u"Whole")->SetConstraint(u"Amount > ID");
    qmSqlCheckStatementClass = TTestCheckStatement::StaticClass();
    THandler handler = Handler();
    ASSERT_EQ(TTestCheckStatement::Built.size(), 1u);
    // A record check has no field of its own, and its message accordingly starts with "Fields
    // validation" and names no field.
    EXPECT_EQ(TTestCheckStatement::Built[0]->FieldDescriptor(), nullptr);
    TTestCheckStatement::Condition = [](TTestCheckStatement&) { return false; };
    TRaised raised = Raised([&] { handler->ValidateRecord(nullptr, Record().data()); });
    EXPECT_EQ(raised.Code, 9751u);
    EXPECT_EQ(raised.Message, u"Fields validation \"Whole\" failed: Expression validity check failed.");
}

TEST_F(ValidationEnginesTest, ColumnsResolveToNewOldAndNamedFieldsOfBothRecords)
{
    AddValidation<TqmSqlCheckValidationDescriptor>(1, u"Check");
    AddRecordCheck(u"Whole");
    qmSqlCheckStatementClass = TTestCheckStatement::StaticClass();
    THandler handler = Handler();
    // The record-level engine is built before the field engines, so its statement is first in the
    // list although its check was added second.
    ASSERT_EQ(TTestCheckStatement::Built.size(), 2u);
    TTestCheckStatement& record = *TTestCheckStatement::Built[0];
    TTestCheckStatement& field = *TTestCheckStatement::Built[1];

    struct Case
    {
        TTestCheckStatement* Statement;
        const char16_t* Name;
        int32_t Handle;
        Variant Value; // of the old record 7/"old", new record 8/"new"
    };
    // The low 16 bits of a handle hold the field index, and 0x10000 is added for the old record:
    // "old$CODE" is field 2, so 0x10002. 0xFFFF replaces the index for the check's own field.
    // Names ignore case, and -1 means not found, which includes the memo while ReadBlobs is false,
    // a bare "OLD$", and "NEW" in a check without a field.
    const Case cases[] = {
        {&field, u"NEW", 0xFFFF, Variant(8)},
        {&field, u"old", 0x1FFFF, Variant(7)},
        {&field, u"Code", 2, Variant(u"new")},
        {&field, u"old$CODE", 0x10002, Variant(u"old")},
        {&field, u"OLD$amount", 0x10001, Variant(7)},
        {&field, u"ID", 0, Variant::Null()},
        {&field, u"Memo", -1, Variant()},
        {&field, u"Nope", -1, Variant()},
        {&field, u"OLD$", -1, Variant()},
        {&record, u"NEW", -1, Variant()},
        {&record, u"Amount", 1, Variant(8)},
    };
    const std::vector<uint8_t> oldRecord = Record({{1, Variant(7)}, {2, Variant(u"old")}});
    const std::vector<uint8_t> newRecord = Record({{1, Variant(8)}, {2, Variant(u"new")}});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.Name, c.Name + std::char_traits<char16_t>::length(c.Name)));
        TqmFieldType type = qmtBoolean;
        TqmLocaleDescriptor* locale = nullptr;
        int32_t decPl = -1, units = -1;
        bool evaluated = false;
        // Holds references to this iteration's locals, so it may run only during the
        // ValidateRecord call below.
        TTestCheckStatement::Condition = [&](TTestCheckStatement& s)
        {
            // Both statements share this condition. The one not under test passes at once, so that
            // validation goes on to the other.
            if (&s != c.Statement) return true;
            evaluated = true;
            EXPECT_EQ(s.ResolveColumn(c.Name, type, locale, decPl, units), c.Handle);
            // Only valid handles are read. Comparing as strings lets one table cover both the
            // integer and the text column.
            if (c.Handle >= 0)
            {
                const Variant value = s.GetColumnValue(c.Handle);
                EXPECT_EQ(value.IsNull(), c.Value.IsNull());
                if (!c.Value.IsNull())
                {
                    EXPECT_EQ(value.AsString(), c.Value.AsString());
                }
            }
            return true;
        };
        handler->ValidateRecord(oldRecord.data(), newRecord.data());
        // Without this, a case whose statement was never evaluated would pass with nothing
        // compared.
        EXPECT_TRUE(evaluated);
    }
    // Types come with the handle.
    TqmFieldType type = qmtBoolean;
    TqmLocaleDescriptor* locale = nullptr;
    // Starts from values that do not fit the Code field, so the matches below show that
    // ResolveColumn wrote its results. Units must be 10, the length given to Code in SetUp. The
    // call works outside an evaluation because resolving a name needs no record.
    int32_t decPl = -1, units = -1;
    EXPECT_EQ(field.ResolveColumn(u"code", type, locale, decPl, units), 2);
    EXPECT_EQ(type, qmtNullString);
    EXPECT_EQ(units, 10);
    EXPECT_EQ(field.ResolveColumn(u"new", type, locale, decPl, units), 0xFFFF);
    EXPECT_EQ(type, qmtInt32);
    // Outside an evaluation there are no records; a bad handle raises.
    EXPECT_TRUE(field.GetColumnValue(1).IsNull());
    EXPECT_TRUE(field.GetColumnValue(0xFFFF).IsNull());
    // There are four fields, so 17 is not a valid index. The raise comes even though no record is
    // present, so the handle is checked before the missing record leads to null.
    EXPECT_EQ(Raised([&] { field.GetColumnValue(17); }).Code, 9986u);
    // The own-field handle is valid for the field's statement but refused here, since a record
    // check has no field it could stand for.
    EXPECT_EQ(Raised([&] { record.GetColumnValue(0xFFFF); }).Code, 9986u);
}

TEST_F(ValidationEnginesTest, BlobColumnsAreReadOnlyByStatementsThatCan)
{
    AddRecordCheck(u"Whole");
    qmSqlCheckStatementClass = TTestCheckStatement::StaticClass();
    // Turns on blob reading, without which the memo resolves to -1, as the column test above
    // shows.
    TTestCheckStatement::ReadBlobs = true;
    THandler handler = Handler();
    std::vector<uint8_t> newRecord = Record();
    const int64_t blobNumber = 4;
    // Stores the blob number directly in the record; the statement is later asked for the content
    // under that number.
    Fields->SetRecordField(3, newRecord.data(), &blobNumber);
    Variant seen;
    // Starts at 0 so that the expected 3, the index of Memo, can only come from the condition
    // having run.
    int32_t handle = 0;
    TTestCheckStatement::Condition = [&](TTestCheckStatement& s)
    {
        TqmFieldType type;
        TqmLocaleDescriptor* locale;
        int32_t decPl, units;
        handle = s.ResolveColumn(u"memo", type, locale, decPl, units);
        seen = s.GetColumnValue(handle);
        return true;
    };
    handler->ValidateRecord(nullptr, newRecord.data());
    EXPECT_EQ(handle, 3);
    // The text comes from GetBlobValue and proves that it was asked for the new side and given the
    // number stored in the record.
    EXPECT_EQ(seen.AsString(), u"new blob 4");
}

} // namespace
} // namespace qm
