// Referential integrity through the table cursors of a real server engine: a detail that needs its
// master, masters whose details block, cascade, are cleared or set to their defaults, relative targets
// in nested tables, and cascades that come back to their own record or run too deep.

#include "MapperCursorSupport.h"

#include "conversion/qmseRefIntEngine.h"
#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDataDictionaryFulltext.h"
#include "dictionary/qmsdDataDictionaryRefInt.h"
#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"

#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>

namespace qm::test
{
namespace
{

using Dictionary = std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)>;
// A table's records by ID: the referencing value, nullopt for NULL.
using Rows = std::map<int32_t, std::optional<int32_t>>;

// The texts of a missing master and of existing details are expected to hold this prefix directly
// before the two ends of the reference and the reason, as in "detail(Ref) -> master(ID): Master
// record missing.". The trailing space belongs to the text.
constexpr char16_t cViolation[] = u"Referential Integrity Violation. ";

// Tests describe tables with Table, AddIndex and Reference, create them with Build and then work
// through one cached cursor per table name. Insert, Modify and Delete hand back the engine's
// result code instead of asserting it, so a test can expect a refusal; Read gives the stored
// records for comparison. Record, Seek and Read rely on field 0 being the integer key, field 1 the
// reference, and on an index named ById.
class RefIntegrityTest : public ConversionServerFixture
{
  protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        fFs.CreateDirectory(u"/db/");
        fSession = OpenSession(u"ri", 5000);
        TqmAbstractDatabase* database = nullptr;
        ASSERT_EQ(fSession->DatabaseOpen(database, u"PATH", u"/db/", nullptr, omReadWrite, smShared, 0), 0u);
        // DatabaseOpen hands out the abstract type. The downcast is unchecked and rests on the
        // session belonging to a server engine; the tests need the server type for calls such as
        // TableBuild and TransContext.
        fDatabase = static_cast<TqmServerDatabase*>(database);
    }
    void TearDown() override
    {
        // The cursors go before the base fixture tears the server down. The loop binds to the
        // map's slots by reference, so the stored pointers are nulled too.
        for (auto& [name, cursor] : fCursors)
            qmFreeAndNil(cursor);
        ServerFixture::TearDown();
    }

    // Fields ID and Ref (both Int32; Ref with the server default aDefault on NULL inserts and for set
    // default), Text; index ById (unique) and ByRef.
    static Dictionary Table(int32_t aDefault = 0)
    {
        // Memory from qmNew goes back through qmFree, which is why the pointer type carries a
        // deleter function of its own.
        Dictionary dict(qmNew<TqmDataDictionary>(), [](TqmDataDictionary* d) { qmFree(d); });
        TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
        fields->AddField(u"ID", u"", qmtInt32, 0, 0, false);
        TqmFieldDescriptor* ref = fields->AddField(u"Ref", u"", qmtInt32, 0, 0, false);
        auto* value = static_cast<TqmConstDefaultValueDescriptor*>(
            ref->AddDefaultValue(TqmConstDefaultValueDescriptor::StaticClass()));
        value->SetApplyAt({aaServer});
        // With this off, an inserted NULL stays NULL: the master action test inserts detail 13
        // without a Ref into a table whose default is -1 and expects NULL back. The default
        // therefore shows only when a set-default action writes it.
        value->SetApplyOnInsert(false);
        value->SetAsVariant(Variant(aDefault));
        fields->AddField(u"Text", u"", qmtNullString, 20, 0, false);
        // The index keys are zero-based field numbers: 0 is ID, 1 is Ref. ById takes no
        // duplicates, so it can find one master; ByRef must allow them, since several details
        // share one master.
        AddIndex(*dict, u"ById", 0, false);
        AddIndex(*dict, u"ByRef", 1, true);
        return dict;
    }
    // Takes the base table type, so it serves whole dictionaries and nested tables alike. The cast
    // holds only for indices with the default composite key; the token index of the threaded test
    // is added directly for that reason.
    static void AddIndex(TqmBaseTableDescriptor& aTable, const std::u16string& aName, int32_t aField,
                         bool aDups)
    {
        static_cast<TqmCompKeyDescriptor*>(
            aTable.EnsureIndicesDescriptor()->AddIndex(aName, 0, aDups ? idAll : idNone)->KeyDescriptor())
            ->Add(aField);
    }

    // A reference of aTable to aTarget's aIndex, fed by field aSource, with one action.
    static TqmReferenceDescriptor* Reference(TqmBaseTableDescriptor& aTable, TqmClass aTargetClass,
                                             const std::u16string& aTarget, const std::u16string& aIndex,
                                             int32_t aSource, TqmClass aAction, bool aSkipOnNull = false)
    {
        TqmReferenceDescriptor* ref =
            EnsureRefIntegrityDescriptor(&aTable)->AddReference(nullptr, aTargetClass);
        // Only table and relative targets carry a table name. A clone target falls through both
        // branches, so its callers pass an empty aTarget, which is not used.
        if (aTargetClass == TqmTableTargetCursorDescriptor::StaticClass())
            static_cast<TqmTableTargetCursorDescriptor*>(ref->TargetCursor())->SetTableName(aTarget);
        else if (aTargetClass == TqmRelativeTargetCursorDescriptor::StaticClass())
            static_cast<TqmRelativeTargetCursorDescriptor*>(ref->TargetCursor())->SetTableName(aTarget);
        ref->SetTargetIndex(aIndex);
        static_cast<TqmFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(aSource);
        // With aSkipOnNull the action does not run for a NULL source value. The reference is
        // returned so that a caller can add further sources, as the test of references that cannot
        // be followed does.
        ref->AddAction(aAction)->SetSkipOnNull(aSkipOnNull);
        return ref;
    }

    // Callers often pass the pointer of a temporary dictionary, which lives only until the end of
    // the calling statement. A failed assertion ends this helper, not the test that called it.
    void Build(const std::u16string& aName, TqmDataDictionary* aDict)
    {
        ASSERT_EQ(fDatabase->TableBuild(false, aName, u"", aDict, tsPersistent, false), 0u)
            << Utf16ToUtf8(LastMessage());
    }
    TqmAbstractCursor* Cursor(const std::u16string& aName)
    {
        // A reference to the map's slot: operator[] creates a null entry for a new name and
        // CursorOpen fills that same entry. A slot nulled by a test is opened again on the next
        // use, which the test of closed targets needs.
        TqmAbstractCursor*& cursor = fCursors[aName];
        if (!cursor)
        {
            EXPECT_EQ(fDatabase->CursorOpen(cursor, aName, u"", omReadWrite, smShared, 5000, false), 0u)
                << Utf16ToUtf8(aName) << ": " << Utf16ToUtf8(LastMessage());
        }
        return cursor;
    }

    // The record (aId, aRef) or (aId, NULL); aText goes into Text.
    std::vector<uint8_t> Record(TqmAbstractCursor* aCursor, int32_t aId, std::optional<int32_t> aRef,
                                const std::u16string& aText = u"")
    {
        std::vector<uint8_t> record(size_t(aCursor->TableDescriptor()->FieldsDescriptor()->RecordLength()) +
                                    4);
        // Fields not set afterwards stay as the clear leaves them, and the tests read such a Ref
        // back as NULL. Since aRef is optional, the value 0 remains distinct from NULL.
        aCursor->RecordBufferClear(record.data());
        aCursor->SetFieldByIndexAsVariant(record.data(), 0, Variant(aId));
        if (aRef) aCursor->SetFieldByIndexAsVariant(record.data(), 1, Variant(*aRef));
        if (!aText.empty()) aCursor->SetFieldByIndexAsVariant(record.data(), 2, Variant(aText));
        return record;
    }
    // No assertion on the result: zero means stored, and other codes are for the test to judge.
    uint32_t Insert(const std::u16string& aTable, int32_t aId, std::optional<int32_t> aRef)
    {
        TqmAbstractCursor* cursor = Cursor(aTable);
        std::vector<uint8_t> record = Record(cursor, aId, aRef);
        return cursor->RecordInsert(qmltNoLock, record.data());
    }
    // On record aId (index ById).
    void Seek(TqmAbstractCursor* aCursor, int32_t aId)
    {
        // The key search below works on the active index, and the cached cursor may have been left
        // on another one by an earlier step.
        ASSERT_EQ(aCursor->SwitchToIndex(u"ById", -1, false), 0u);
        std::vector<uint8_t> key = Record(aCursor, aId, std::nullopt);
        // The search uses one key field, the ID, taken from a full record buffer. It only
        // positions the cursor; the RecordGetNext that follows reads the record into the same
        // buffer and makes it the current one, which RecordModify and RecordDelete then act on.
        ASSERT_EQ(aCursor->SetToKey(skaEqualFirst, 1, 0, false, key.data()), 0u) << aId;
        ASSERT_EQ(aCursor->RecordGetNext(qmltNoLock, key.data()), 0u);
    }
    uint32_t Modify(const std::u16string& aTable, int32_t aId, int32_t aNewId, std::optional<int32_t> aRef,
                    const std::u16string& aText = u"")
    {
        TqmAbstractCursor* cursor = Cursor(aTable);
        Seek(cursor, aId);
        // The new image is built from scratch, not from the stored record. A call without aText
        // therefore also drops the old Text, and a call meant to keep Ref has to pass its old
        // value again.
        std::vector<uint8_t> record = Record(cursor, aNewId, aRef, aText);
        return cursor->RecordModify(record.data(), true);
    }
    uint32_t Delete(const std::u16string& aTable, int32_t aId)
    {
        TqmAbstractCursor* cursor = Cursor(aTable);
        Seek(cursor, aId);
        return cursor->RecordDelete(nullptr);
    }
    Rows Read(const std::u16string& aTable)
    {
        TqmAbstractCursor* cursor = Cursor(aTable);
        Rows rows;
        std::vector<uint8_t> record = Record(cursor, 0, std::nullopt);
        EXPECT_EQ(cursor->SwitchToIndex(u"ById", -1, false), 0u);
        // The cached cursor stands wherever the last operation left it, so the scan has to start
        // from the beginning explicitly.
        EXPECT_EQ(cursor->SetToBegin(), 0u);
        while (cursor->RecordGetNext(qmltNoLock, record.data()) == 0)
        {
            const Variant ref = cursor->GetFieldByIndexAsVariant(record.data(), 1);
            rows[int32_t(cursor->GetFieldByIndexAsVariant(record.data(), 0).AsInt64())] =
                ref.IsNull() ? std::nullopt : std::optional<int32_t>(int32_t(ref.AsInt64()));
        }
        return rows;
    }
    // The message a client would show for the failure the last call left.
    static std::u16string Message(uint32_t aCode) { return EqmBaseException(aCode).Message(); }

    TqmServerSession* fSession = nullptr;
    TqmServerDatabase* fDatabase = nullptr;
    // Keyed by the name given to CursorOpen, which for a nested table includes its root, as in
    // "orders:lines".
    std::map<std::u16string, TqmAbstractCursor*> fCursors;
};

TEST_F(RefIntegrityTest, ADetailNeedsItsMaster)
{
    Build(u"master", Table().get());
    Dictionary detail = Table();
    // A foreign key: a NULL reference needs no master.
    Reference(*detail, TqmTableTargetCursorDescriptor::StaticClass(), u"master", u"ById", 1,
              TqmTargetRequiredActionDescriptor::StaticClass(), true);
    Build(u"detail", detail.get());

    // No master exists yet, so key 99 cannot be found. The code is kept in a variable because the
    // message is then looked up from it.
    const uint32_t missing = Insert(u"detail", 1, 99);
    EXPECT_EQ(missing, qmMasterMissingErrorCode);
    EXPECT_NE(Message(missing).find(std::u16string(cViolation) +
                                    u"detail(Ref) -> master(ID): Master record missing."),
              std::u16string::npos)
        << Utf16ToUtf8(Message(missing));
    EXPECT_TRUE(Read(u"detail").empty()) << "nothing stored";
    EXPECT_EQ(Insert(u"detail", 2, std::nullopt), 0u) << "no master for NULL";

    ASSERT_EQ(Insert(u"master", 1, std::nullopt), 0u);
    ASSERT_EQ(Insert(u"detail", 3, 1), 0u) << Utf16ToUtf8(LastMessage());
    // Record 3 points to master 1. Moving it to 77 changes the key and is refused, and the record
    // keeps Ref 1, as the read two lines further on shows.
    EXPECT_EQ(Modify(u"detail", 3, 3, 77), qmMasterMissingErrorCode);
    EXPECT_EQ(Modify(u"detail", 3, 3, 1, u"same key"), 0u) << "an unchanged key needs no lookup";
    EXPECT_EQ(Read(u"detail"), (Rows{{2, std::nullopt}, {3, 1}}));

    // Inside a transaction the refused insert goes alone; the transaction goes on and commits.
    ASSERT_EQ(fDatabase->TransContext()->TransactionStart(false, false), 0u);
    // Master 4 is not committed when detail 6 refers to it, so the lookup has to see the
    // transaction's own changes. Detail 5 refers to 6, which is a detail's ID and no master's, and
    // is refused without ending the transaction.
    ASSERT_EQ(Insert(u"master", 4, std::nullopt), 0u);
    EXPECT_EQ(Insert(u"detail", 5, 6), qmMasterMissingErrorCode);
    EXPECT_EQ(Insert(u"detail", 6, 4), 0u) << "the master of the same transaction is found";
    ASSERT_EQ(fDatabase->TransContext()->TransactionCommit(), 0u) << Utf16ToUtf8(LastMessage());
    EXPECT_EQ(Read(u"detail"), (Rows{{2, std::nullopt}, {3, 1}, {6, 4}}));
}

TEST_F(RefIntegrityTest, ACopyIntoTheDetailsStopsAtTheFirstRecordWithoutMaster)
{
    Build(u"master", Table().get());
    Dictionary detail = Table();
    Reference(*detail, TqmTableTargetCursorDescriptor::StaticClass(), u"master", u"ById", 1,
              TqmTargetRequiredActionDescriptor::StaticClass(), true);
    Build(u"detail", detail.get());
    // The staging table has no reference, so it can hold record 2 with the unmatched value 99 that
    // the detail table refuses.
    Build(u"staging", Table().get());
    ASSERT_EQ(Insert(u"master", 1, std::nullopt), 0u);
    for (auto [id, ref] : Rows{{1, 1}, {2, 99}, {3, 1}})
        ASSERT_EQ(Insert(u"staging", id, ref), 0u);
    // Inserting moved the source cursor, so it is set back before the copy. Record 1 has a master
    // and passes, record 2 asks for 99 and stops the copy, and record 1 must then be gone again as
    // well.
    ASSERT_EQ(Cursor(u"staging")->SetToBegin(), 0u);
    const uint32_t result = Cursor(u"staging")->CopyRecords(Cursor(u"detail"), qmbcmCopyFull, 0);
    EXPECT_EQ(result, qmMasterMissingErrorCode) << Utf16ToUtf8(Message(result));
    EXPECT_TRUE(Read(u"detail").empty()) << "the copy is undone whole";
}

struct MasterCase
{
    const char16_t* Name;
    // A function instead of a class value: the parameter list stores only its address, and
    // StaticClass() is called when the test builds its reference.
    TqmClass (*Action)();
    // True deletes master 1; false changes its ID from 1 to 5.
    bool Delete;
    uint32_t Result;
    // The details of master 1 afterwards (missing: deleted); master 1 had 10 and 11.
    Rows Details;
};

class MasterActionTest : public RefIntegrityTest, public ::testing::WithParamInterface<MasterCase>
{
};

// Master 1 with details 10 and 11, master 2 with detail 12, detail 13 without master; then master 1
// deleted or its ID changed to 5.
TEST_P(MasterActionTest, ActsOnTheDetailsOfTheChangedMaster)
{
    const MasterCase& c = GetParam();
    Dictionary master = Table();
    // The reference runs from the master to its details here: field 0, the ID, is looked up in the
    // details' ByRef index. The action thus works on all records whose Ref equals the master's old
    // key.
    Reference(*master, TqmTableTargetCursorDescriptor::StaticClass(), u"detail", u"ByRef", 0, c.Action());
    // The default -1 is neither NULL nor the ID of a master used here, so a detail set to its
    // default cannot be mistaken for a cleared or an untouched one.
    Build(u"detail", Table(-1).get());
    Build(u"master", master.get());
    for (int32_t id : {1, 2})
        ASSERT_EQ(Insert(u"master", id, std::nullopt), 0u);
    for (auto [id, ref] : Rows{{10, 1}, {11, 1}, {12, 2}, {13, std::nullopt}})
        ASSERT_EQ(Insert(u"detail", id, ref), 0u);

    // A change that keeps the master's key runs no action.
    EXPECT_EQ(Modify(u"master", 1, 1, std::nullopt, u"renamed"), 0u);
    // By now the renaming step has shown that changing Text alone leaves the details in peace, so
    // what follows comes from the lost key 1.
    const uint32_t result = c.Delete ? Delete(u"master", 1) : Modify(u"master", 1, 5, std::nullopt);
    EXPECT_EQ(result, c.Result) << Utf16ToUtf8(Message(result));
    if (result != 0)
    {
        EXPECT_NE(Message(result).find(std::u16string(cViolation) +
                                       u"master(ID) -> detail(Ref): Master has detail records. Cannot delete "
                                       u"or modify."),
                  std::u16string::npos)
            << Utf16ToUtf8(Message(result));
        EXPECT_EQ(Read(u"master").count(1), 1u) << "the master stays";
    }
    // A case lists only what becomes of details 10 and 11. Detail 12 of master 2 and detail 13
    // without a master are added for every case, so an action that reaches beyond key 1 fails the
    // comparison.
    Rows expected = c.Details;
    expected[12] = 2;
    expected[13] = std::nullopt;
    EXPECT_EQ(Read(u"detail"), expected);
}

// These small functions give each action class an address that fits MasterCase::Action. Delete and
// modify actions are separate classes, so a reference with only one of them does nothing for the
// other kind of change.
TqmClass CascadeDelete()
{
    return TqmCascadeDeleteActionDescriptor::StaticClass();
}
TqmClass CascadeModify()
{
    return TqmCascadeModifyActionDescriptor::StaticClass();
}
TqmClass ClearDelete()
{
    return TqmClearDeleteActionDescriptor::StaticClass();
}
TqmClass ClearModify()
{
    return TqmClearModifyActionDescriptor::StaticClass();
}
TqmClass SetDefaultDelete()
{
    return TqmSetDefaultDeleteActionDescriptor::StaticClass();
}
TqmClass SetDefaultModify()
{
    return TqmSetDefaultModifyActionDescriptor::StaticClass();
}
TqmClass BlockDelete()
{
    return TqmBlockDeleteActionDescriptor::StaticClass();
}
TqmClass BlockModify()
{
    return TqmBlockModifyActionDescriptor::StaticClass();
}

// Old key 1 gives these outcomes: blocking leaves both details at 1 and returns an error, deleting
// leaves an empty set, a cascaded change moves both to 5, clearing makes them NULL and the default
// makes them -1. The name generator must give unique names of letters, digits and underscores, as
// the test framework requires.
INSTANTIATE_TEST_SUITE_P(
    Actions, MasterActionTest,
    ::testing::Values(
        MasterCase{u"BlockDelete", &BlockDelete, true, qmDetailExistsErrorCode, {{10, 1}, {11, 1}}},
        MasterCase{u"BlockModify", &BlockModify, false, qmDetailExistsErrorCode, {{10, 1}, {11, 1}}},
        MasterCase{u"CascadeDelete", &CascadeDelete, true, 0, {}},
        MasterCase{u"CascadeModify", &CascadeModify, false, 0, {{10, 5}, {11, 5}}},
        MasterCase{u"ClearDelete", &ClearDelete, true, 0, {{10, std::nullopt}, {11, std::nullopt}}},
        MasterCase{u"ClearModify", &ClearModify, false, 0, {{10, std::nullopt}, {11, std::nullopt}}},
        MasterCase{u"SetDefaultDelete", &SetDefaultDelete, true, 0, {{10, -1}, {11, -1}}},
        MasterCase{u"SetDefaultModify", &SetDefaultModify, false, 0, {{10, -1}, {11, -1}}}),
    [](const auto& aInfo) { return Utf16ToUtf8(aInfo.param.Name); });

TEST_F(RefIntegrityTest, SetDefaultWhoseDefaultIsTheOldKeyLeavesTheDetailsAndSucceeds)
{
    Dictionary master = Table();
    Reference(*master, TqmTableTargetCursorDescriptor::StaticClass(), u"detail", u"ByRef", 0,
              TqmSetDefaultDeleteActionDescriptor::StaticClass());
    // The default 0 equals the key of the master about to be deleted. Details 20 and 21 therefore
    // still match the old key in ByRef after the action has written them, and the delete has to
    // finish without taking them for remaining work or for a cycle.
    Build(u"detail", Table(0).get());
    Build(u"master", master.get());
    ASSERT_EQ(Insert(u"master", 0, std::nullopt), 0u);
    ASSERT_EQ(Insert(u"detail", 20, 0), 0u);
    ASSERT_EQ(Insert(u"detail", 21, 0), 0u);
    EXPECT_EQ(Delete(u"master", 0), 0u) << Utf16ToUtf8(Message(qmCascadeRefusedErrorCode));
    EXPECT_EQ(Read(u"detail"), (Rows{{20, 0}, {21, 0}}));
    EXPECT_TRUE(Read(u"master").empty());
}

TEST_F(RefIntegrityTest, RelativeTargetsAreNestedTablesOfTheRoot)
{
    Dictionary orders = Table();
    // The nested table repeats the field order and index names of Table(), so the helpers that use
    // field numbers 0 to 2 and the index ById work on it unchanged.
    TqmNestedTableDescriptor* lines = orders->TablesDescriptor()->AddTable(u"lines");
    lines->FieldsDescriptor()->AddField(u"ID", u"", qmtInt32, 0, 0, false);
    lines->FieldsDescriptor()->AddField(u"Ref", u"", qmtInt32, 0, 0, false);
    lines->FieldsDescriptor()->AddField(u"Text", u"", qmtNullString, 20, 0, false);
    lines->AddRecordDescriptor();
    AddIndex(*lines, u"ById", 0, false);
    AddIndex(*lines, u"ByRef", 1, true);
    // A relative target is named without its root: "lines" here, while a cursor opens the same
    // table as "orders:lines".
    Reference(*orders, TqmRelativeTargetCursorDescriptor::StaticClass(), u"lines", u"ByRef", 0,
              TqmCascadeDeleteActionDescriptor::StaticClass());
    Build(u"orders", orders.get());
    ASSERT_EQ(Insert(u"orders", 1, std::nullopt), 0u);
    ASSERT_EQ(Insert(u"orders", 2, std::nullopt), 0u);
    for (auto [id, ref] : Rows{{1, 1}, {2, 1}, {3, 2}})
        ASSERT_EQ(Insert(u"orders:lines", id, ref), 0u);
    ASSERT_EQ(Delete(u"orders", 1), 0u) << Utf16ToUtf8(LastMessage());
    EXPECT_EQ(Read(u"orders:lines"), (Rows{{3, 2}}));
}

TEST_F(RefIntegrityTest, ACascadeThatComesBackToItsRecordIsRefused)
{
    // Each key of a record names records of the same table by the other key.
    Dictionary pairs = Table();
    // A clone target is the table itself. This reference follows a changed ID to the records whose
    // Ref held the old ID; the next one follows a changed Ref to the record whose ID equalled the
    // old Ref.
    Reference(*pairs, TqmCloneTargetCursorDescriptor::StaticClass(), u"", u"ByRef", 0,
              TqmCascadeModifyActionDescriptor::StaticClass());
    Reference(*pairs, TqmCloneTargetCursorDescriptor::StaticClass(), u"", u"ById", 1,
              TqmCascadeModifyActionDescriptor::StaticClass());
    Build(u"pairs", pairs.get());
    ASSERT_EQ(Insert(u"pairs", 1, 1), 0u);
    ASSERT_EQ(Insert(u"pairs", 7, 3), 0u);
    // Record (1, 1) refers to itself. Changing its ID from 1 to 2 makes the first reference look
    // for records with Ref 1, and the only match is the record being changed, so the cascade is
    // back at its start.
    const uint32_t result = Modify(u"pairs", 1, 2, 1);
    EXPECT_EQ(result, qmCascadeRefusedErrorCode);
    EXPECT_NE(Message(result).find(u"Cascade cycle: record"), std::u16string::npos)
        << Utf16ToUtf8(Message(result));
    EXPECT_EQ(Read(u"pairs"), (Rows{{1, 1}, {7, 3}})) << "nothing changed";
    // The ID goes from 7 to 8 and finds nothing to cascade to, while the unchanged Ref 3 sets off
    // no action. The same two references are thus harmless when the path does not close.
    EXPECT_EQ(Modify(u"pairs", 7, 8, 3), 0u) << "no record has Ref 7";
}

TEST_F(RefIntegrityTest, CascadesDeeperThanTheBoundAreRefusedAndShallowOnesRun)
{
#if defined(__SANITIZE_THREAD__)
    // Each level holds its locks; the thread sanitizer tracks no more than 64 held at once.
    GTEST_SKIP() << "deeper than the thread sanitizer follows";
#endif
    // A chain: record i is the child of record i - 1; deleting a record deletes its children.
    Dictionary chain = Table();
    Reference(*chain, TqmCloneTargetCursorDescriptor::StaticClass(), u"", u"ByRef", 0,
              TqmCascadeDeleteActionDescriptor::StaticClass());
    Build(u"chain", chain.get());
    // The length follows the engine's own bound, so the test still overshoots it when the constant
    // changes.
    const int32_t length = qmMaxCascadeDepth + 20;
    for (int32_t i = 1; i <= length; ++i)
        ASSERT_EQ(Insert(u"chain", i, i == 1 ? std::nullopt : std::optional<int32_t>(i - 1)), 0u);
    // Deleting record 1 would have to descend through all the others, one level per record, which
    // is past the bound. The refusal comes deep inside the nesting, yet the whole chain must still
    // be there afterwards.
    const uint32_t result = Delete(u"chain", 1);
    EXPECT_EQ(result, qmCascadeRefusedErrorCode);
    EXPECT_NE(Message(result).find(u"Cascades nested deeper than " + IntToStr(int64_t(qmMaxCascadeDepth)) +
                                   u" levels"),
              std::u16string::npos)
        << Utf16ToUtf8(Message(result));
    EXPECT_EQ(Read(u"chain").size(), size_t(length)) << "nothing deleted";
    // This removes the tail from length - 9 to length, ten records, which leaves length - 10. With
    // a length of 100, records 91 to 100 go and 90 stay.
    ASSERT_EQ(Delete(u"chain", length - 9), 0u) << Utf16ToUtf8(LastMessage());
    EXPECT_EQ(Read(u"chain").size(), size_t(length - 10));
}

TEST_F(RefIntegrityTest, ATargetAskedToCloseGoesAndOpensAgainOnItsNextUse)
{
    Build(u"master", Table().get());
    Dictionary detail = Table();
    Reference(*detail, TqmTableTargetCursorDescriptor::StaticClass(), u"master", u"ById", 1,
              TqmTargetRequiredActionDescriptor::StaticClass(), true);
    Build(u"detail", detail.get());
    ASSERT_EQ(Insert(u"master", 1, std::nullopt), 0u);
    // This insert looks up master 1 and so makes the detail's cursor open its target, which is the
    // cursor that must give way below.
    ASSERT_EQ(Insert(u"detail", 1, 1), 0u);
    // Emptying the master asks its cursors to close; the detail's target cursor lets go.
    qmFreeAndNil(fCursors[u"master"]);
    // The test's own master cursor is freed first, so the one left open on that table is the
    // target cursor inside the detail's cursor. Emptying succeeds only if that one closes.
    ASSERT_EQ(fDatabase->TableEmpty(u"master", u""), 0u) << Utf16ToUtf8(LastMessage());
    // The detail cursor is the same one as before. It must open its target again and find the
    // emptied table, not answer from the earlier successful lookup.
    EXPECT_EQ(Insert(u"detail", 2, 1), qmMasterMissingErrorCode);
    // The slot of the freed master cursor is null, so this call opens a new one.
    ASSERT_EQ(Insert(u"master", 1, std::nullopt), 0u);
    EXPECT_EQ(Insert(u"detail", 2, 1), 0u);
}

TEST_F(RefIntegrityTest, AnActionWithoutEngineKeepsTheCursorClosed)
{
    Dictionary master = Table();
    Reference(*master, TqmTableTargetCursorDescriptor::StaticClass(), u"detail", u"ByRef", 0,
              TqmBlockDeleteActionDescriptor::StaticClass());
    Build(u"detail", Table().get());
    Build(u"master", master.get());
    TqmBaseRegisterableEngine::UnregisterEngine(TqmBlockDeleteActionEngine::StaticClass());
    // The engine registry is shared by the whole process. The destructor puts the engine back on
    // every way out of the test, failed assertions included; otherwise later tests with this
    // action could not open their cursors.
    struct TqmRegisterAgain
    {
        ~TqmRegisterAgain()
        {
            TqmBaseRegisterableEngine::RegisterEngine(TqmBlockDeleteActionEngine::StaticClass());
        }
    } again;
    // Opened directly and not through Cursor(), which would report the expected failure as an
    // error. The pointer starts as null and must still be null after the refusal.
    TqmAbstractCursor* cursor = nullptr;
    EXPECT_EQ(fDatabase->CursorOpen(cursor, u"master", u"", omReadWrite, smShared, 5000, false), 15503u);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_NE(LastMessage().find(u"Unknown Action engine: \"TqmBlockDeleteActionEngine\""),
              std::u16string::npos)
        << Utf16ToUtf8(LastMessage());
}

TEST_F(RefIntegrityTest, ReferencesThatCannotBeFollowedAreRefusedOnFirstUse)
{
    Build(u"target", Table().get());
    struct Case
    {
        const char16_t* Index;
        int32_t Sources;
        uint32_t Code;
    };
    // The first case names an index that does not exist. The second feeds two source fields into
    // ById, whose key has only one. The tables themselves are built without complaint, and the
    // error appears with the first insert.
    for (const Case& c : {Case{u"NoSuchIndex", 1, 9997u}, Case{u"ById", 2, 10004u}})
    {
        Dictionary source = Table();
        TqmReferenceDescriptor* ref =
            Reference(*source, TqmTableTargetCursorDescriptor::StaticClass(), u"target", c.Index, 1,
                      TqmTargetRequiredActionDescriptor::StaticClass());
        if (c.Sources == 2) static_cast<TqmFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(0);
        // The code makes the table name unique for each case, for example "source9997", since both
        // cases share one database and the cursor map goes by name.
        const std::u16string name = u"source" + IntToStr(int64_t(c.Code));
        Build(name, source.get());
        EXPECT_EQ(Insert(name, 1, 1), c.Code) << Utf16ToUtf8(LastMessage());
    }
}

TEST_F(RefIntegrityTest, SessionsOnSeveralThreadsKeepMastersDetailsAndTokensInStep)
{
    // Masters carry a full-text index on Text and cascade their deletes to their details; details need
    // their master. Sessions on four threads add masters with details and delete some of them; each
    // change either happens whole or is refused (a deadlock between a cascade and a detail's lookup
    // is one way to be refused).
    Dictionary master = Table();
    // The document number of the full-text index: a drawn auto-increment value.
    master->FieldsDescriptor()->AddField(u"Doc", u"", qmtAutoInc, 0, 0, false);
    // Field 3 is the Doc field just added after ID, Ref and Text. The full-text index refers to
    // ByDoc and Words by index number, so both have to be added before those numbers are asked
    // for.
    AddIndex(*master, u"ByDoc", 3, false);
    master->IndicesDescriptor()->AddIndex(u"Words", 0, idAll, u"",
                                          TqmMainIndexTokenKeyDescriptor::StaticClass());
    auto* ft = static_cast<TqmFulltextDescriptor*>(master->CustomDescsDescriptor()->AddCustom(
        qmFulltextDescriptorName, TqmFulltextDescriptor::StaticClass()));
    TqmFulltextIndexDescriptor* text =
        ft->AddFulltextIndex(u"Text", nullptr, master->IndicesDescriptor()->GetIndexFromName(u"ByDoc"));
    // Field 2 is Text, so each master is indexed under the words of its text, such as "w2" and
    // "common".
    text->AddFieldTokenExtractor(2, u"");
    text->AddTokenFilter(u"", TqmCategorySeparatorTokenFilterDescriptor::StaticClass());
    static_cast<TqmMainIndexTokenIndexDescriptor*>(
        text->AddTokenIndex(u"Main", TqmMainIndexTokenIndexDescriptor::StaticClass()))
        ->SetMainIndexNumber(master->IndicesDescriptor()->GetIndexFromName(u"Words"));
    Reference(*master, TqmTableTargetCursorDescriptor::StaticClass(), u"detail", u"ByRef", 0,
              TqmCascadeDeleteActionDescriptor::StaticClass());
    Dictionary detail = Table();
    Reference(*detail, TqmTableTargetCursorDescriptor::StaticClass(), u"master", u"ById", 1,
              TqmTargetRequiredActionDescriptor::StaticClass(), true);
    // Master and detail refer to each other. A plain master exists while the detail table is
    // built; it is then dropped and replaced by the one with the full-text index and the cascade.
    Build(u"master", Table().get());
    Build(u"detail", detail.get());
    ASSERT_EQ(fDatabase->TableDelete(u"master", u""), 0u);
    Build(u"master", master.get());

    constexpr int cThreads = 4;
    const int rounds = Rounds("QM_RI_THREAD_ROUNDS", 30);
    // Guards the two maps and the deletion counter, which the threads share. They describe what
    // the tables should hold and change only after the matching database call has succeeded, so
    // refused operations leave no trace in them.
    std::mutex modelLock;
    std::map<int32_t, int> masters; // master -> its thread
    std::map<int32_t, int32_t> details;
    int deleted = 0;
    std::atomic<int> wrong{0};
    OnSessionThreads(
        fEngine, cThreads, wrong,
        [&](TqmAbstractSession* aSession, int t)
        {
            TqmAbstractDatabase* database = nullptr;
            if (aSession->DatabaseOpen(database, u"Path", u"/db/", nullptr, omReadWrite, smShared, 0) != 0)
                throw std::runtime_error("open");
            TqmAbstractCursor *m = nullptr, *d = nullptr;
            // A cascade and a detail's lookup take the two tables in opposite order; such a wait ends
            // with the time limit.
            if (database->CursorOpen(m, u"master", u"", omReadWrite, smShared, 300, false) != 0 ||
                database->CursorOpen(d, u"detail", u"", omReadWrite, smShared, 300, false) != 0)
                throw std::runtime_error("cursor");
            for (int r = 0; r < rounds; ++r)
            {
                // Each thread has its own block of IDs: thread 2 in round 5 uses 2005. Blocks stay
                // apart as long as there are at most 1000 rounds.
                const int32_t id = t * 1000 + r;
                std::vector<uint8_t> record =
                    Record(m, id, std::nullopt, u"w" + IntToStr(int64_t(t)) + u" common");
                // A refused master ends the round: no detail is tried for it, and the round's
                // deletion is left out as well.
                if (m->RecordInsert(qmltNoLock, record.data()) != 0) continue;
                {
                    std::lock_guard hold(modelLock);
                    masters[id] = t;
                }
                // The detail gets the same number for ID and Ref, so the entry for a master's
                // detail can be found under the master's ID.
                std::vector<uint8_t> child = Record(d, id, id);
                if (d->RecordInsert(qmltNoLock, child.data()) == 0)
                {
                    std::lock_guard hold(modelLock);
                    details[id] = id;
                }
                // Every third round goes on to delete: rounds 2, 5 and 8 remove the masters of
                // rounds 1, 4 and 7. With 30 rounds that is at most ten deletions per thread.
                if (r % 3 != 2) continue;
                // The master of the round before goes with its detail.
                const int32_t gone = id - 1;
                std::vector<uint8_t> key = Record(m, gone, std::nullopt);
                // The master of the round before may be absent because its insert was refused; the
                // search then fails and nothing is deleted.
                if (m->SwitchToIndex(u"ById", -1, false) != 0 ||
                    m->SetToKey(skaEqualFirst, 1, 0, false, key.data()) != 0 ||
                    m->RecordGetNext(qmltNoLock, key.data()) != 0)
                    continue;
                if (m->RecordDelete(nullptr) == 0)
                {
                    std::lock_guard hold(modelLock);
                    // Both entries go together because the cascade removes the detail along with
                    // its master. Erasing a detail whose insert had been refused does nothing.
                    // When the delete itself is refused, both entries stay and both records must
                    // still be in the tables.
                    masters.erase(gone);
                    details.erase(gone);
                    ++deleted;
                }
            }
            qmFreeAndNil(m);
            qmFreeAndNil(d);
            aSession->Close();
        });
    EXPECT_EQ(wrong.load(), 0);
    // Without at least one successful deletion and one remaining detail the comparisons below
    // would prove little.
    EXPECT_GT(deleted, 0);
    EXPECT_FALSE(details.empty());

    Rows expectedMasters, expectedDetails;
    for (const auto& [id, thread] : masters)
        expectedMasters[id] = std::nullopt;
    for (const auto& [id, ref] : details)
        expectedDetails[id] = ref;
    EXPECT_EQ(Read(u"master"), expectedMasters);
    EXPECT_EQ(Read(u"detail"), expectedDetails);
    // The token index holds every master under "common" and under its thread's word.
    TqmAbstractCursor* cursor = Cursor(u"master");
    auto search = [&](const std::u16string& aWord)
    {
        std::set<int32_t> found;
        // The search key is a two-byte character count followed by room for 20 UTF-16 characters,
        // zero-filled. For "common" the count is 6 and 12 bytes of text follow. A longer word than
        // 20 characters would overrun the buffer, and the words used here are far shorter.
        std::vector<uint8_t> key(2 + 2 * 20, 0);
        const uint16_t count = uint16_t(aWord.size());
        std::memcpy(key.data(), &count, 2);
        std::memcpy(key.data() + 2, aWord.data(), aWord.size() * 2);
        EXPECT_EQ(cursor->SwitchToIndex(u"Words", -1, false), 0u);
        // The same key bounds the range at both ends, so the scan sees only the entries of this
        // one word.
        EXPECT_EQ(cursor->RangeSet(1, 0, true, key.data(), true, 1, 0, true, key.data(), true), 0u);
        std::vector<uint8_t> record = Record(cursor, 0, std::nullopt);
        cursor->SetToBegin();
        while (cursor->RecordGetNext(qmltNoLock, record.data()) == 0)
            found.insert(int32_t(cursor->GetFieldByIndexAsVariant(record.data(), 0).AsInt64()));
        // The cursor is the cached one for "master"; without the reset the range of this word
        // would still limit it afterwards.
        cursor->RangeReset();
        return found;
    };
    std::set<int32_t> all;
    for (const auto& [id, thread] : masters)
        all.insert(id);
    EXPECT_EQ(search(u"common"), all);
    for (int t = 0; t < cThreads; ++t)
    {
        // Each thread wrote its own word, "w0" to "w3", so this search must give exactly its
        // surviving masters. An index entry left by a deleted or refused master would show up as
        // an extra ID.
        std::set<int32_t> mine;
        for (const auto& [id, thread] : masters)
            if (thread == t) mine.insert(id);
        EXPECT_EQ(search(u"w" + IntToStr(int64_t(t))), mine) << t;
    }
}

} // namespace
} // namespace qm::test
