// The data dictionary's rules through every write path, against a small model, over seeded random
// cases. Each case makes a master "m" and a detail "d" whose rules it draws: a minimum and a maximum of
// d.Q (checked by the server alone or by the client too), a d.Q that may not change once set, a
// required d.S, a CHECK over the record, a default of d.W on insert and perhaps on modify, a detail
// that needs its master, and masters whose deletion and key change either cascade to their details or
// are blocked by them. Its writes go through the server table cursor, the table component (posting one
// record or a batch append), SQL INSERT ... VALUES, INSERT ... SELECT, UPDATE (with expressions and
// subqueries) and DELETE, each drawn at random, some cases inside a transaction that commits or rolls
// back. Every write must give the model's verdict (the rows stored, or the refusal's code); a refused
// write over several rows changes none of them; a cascade reaches every detail or, refused at one,
// none; and the rows are the same after the engine is opened anew. A reduced case follows.

#include "StudySqlEngine.h"

#include "client/qmdbQuery.h"
#include "conversion/qmseRefIntEngine.h"
#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDataDictionaryRefInt.h"
#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "dictionary/qmsdValidationDescriptors.h"
#include "foundation/qmllException.h"
#include "platform/WideStrings.h"
#include "server/qmsdServerEngineDatabase.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace qm::test
{
namespace
{

using TVal = std::optional<int32_t>;

// The codes the model expects. A write must fail with the code of the rule it breaks, so a refusal
// for a different reason fails the test too.
constexpr uint32_t cKeyViolation = 9729;
constexpr uint32_t cBelowMinimum = 9730;
constexpr uint32_t cAboveMaximum = 9731;
constexpr uint32_t cRequired = 9732;
constexpr uint32_t cCheckFailed = 9751;
constexpr uint32_t cReadOnlyField = 10502;
// The table component's own check of a required field, before the dictionary's: a message alone.
constexpr uint32_t cNoCode = 1;

// Default values mean no rule at all, with deletion and key change of a master that has details
// blocked.
struct TRules
{
    // An empty bound is no bound; either may be given without the other.
    TVal Min, Max;
    // Decides for QFixed as well: MakeTables gives both validations of Q the same places to apply.
    bool RangeOnClient = false;
    // Q may not change once set (checked where the range is).
    bool QFixed = false;
    bool SRequired = false;
    // A CHECK over the record: S <> 7 AND (Ref IS NULL OR Ref < 1000 OR S < 5); the SQL moves of masters
    // go past 1000, and their cascades with them, so a move may cascade to some masters' details and be
    // refused by another's.
    bool Check = false;
    // Empty when W has no default; DrawRules sets WOnModify only together with a default.
    TVal WDefault;
    bool WOnModify = false;
    bool DeleteCascades = false;
    bool ModifyCascades = false;
};

// Detail fields in order: ID, Ref, Q, S, W; master fields: ID, V.
struct TDetail
{
    // The order matters to the brace initializers: TDetail{1, 15, 6, 5} is Ref 1, Q 15, S 6, W 5.
    // The ID is not here, as it is the key in TState.
    TVal Ref, Q, S, W;
};

// The maps keep their entries in ID order, so two states with the same rows give the same Dump
// whatever the order of the writes.
struct TState
{
    std::map<int32_t, int32_t> Masters;
    std::map<int32_t, TDetail> Details;
};

// The thread's last converted message.
std::u16string LastMessage()
{
    // Only the text is wanted, for failure messages; the verdict is judged by the code that the
    // write itself returned.
    uint32_t code;
    std::u16string message;
    EqmBaseException::GetLastConvertedException(code, message);
    return message;
}

// Serves the traces and, through Sql, the statements, which is why an empty value has to read
// "null".
std::string Shown(const TVal& aValue)
{
    return aValue ? std::to_string(*aValue) : "null";
}

std::u16string Sql(const TVal& aValue)
{
    return Utf8ToUtf16(Shown(aValue));
}

// States are compared as this text, so a failure shows both sides in full. Master 1 with V 3 and
// its detail 10 read "m: 1/3 d: 10/1,15,6,5".
std::string Dump(const TState& aState)
{
    std::string text = "m:";
    for (const auto& [id, v] : aState.Masters)
        text += " " + std::to_string(id) + "/" + std::to_string(v);
    text += " d:";
    for (const auto& [id, d] : aState.Details)
        text += " " + std::to_string(id) + "/" + Shown(d.Ref) + "," + Shown(d.Q) + "," + Shown(d.S) + "," +
                Shown(d.W);
    return text;
}

// The values index cPathNames and pPaths is their number, which bounds the random draw; a new path
// goes before pPaths and needs its name at the same place below.
enum TPath
{
    pCursor,
    pClient,
    pSql,
    pSqlSelect,
    // The table component's batch append; it only inserts.
    pClientBatch,
    pPaths
};
constexpr const char* cPathNames[] = {"cursor", "client", "sql", "sql-select", "client-batch"};

// What one write answers: 0, or the refusal's code; a statement over several rows may stop at any
// of its failing rows, so each of their codes is a right answer.
struct TVerdict
{
    // No code at all means the write is accepted.
    std::set<uint32_t> Codes;
    bool Accepted() const { return Codes.empty(); }
};

// The validations of Q in their order.
uint32_t QCode(const TRules& aRules, const TDetail& aNew, const TDetail* aOld)
{
    // A NULL Q passes both bounds, and the range is judged before the fixed value: with Min 5 and
    // a fixed Q, a change from 15 to 3 answers cBelowMinimum and not cReadOnlyField.
    if (aNew.Q && aRules.Min && *aNew.Q < *aRules.Min) return cBelowMinimum;
    if (aNew.Q && aRules.Max && *aNew.Q > *aRules.Max) return cAboveMaximum;
    // There is no old record on insert. A Q that was NULL may still be set once; after that,
    // clearing it counts as a change and is refused too.
    if (aRules.QFixed && aOld && aOld->Q && aNew.Q != aOld->Q) return cReadOnlyField;
    return 0;
}

// The checks of a detail's insert or change in the engine's order: the record's validations, those of
// the fields in field order, then the key, then the master.
uint32_t DetailCode(const TRules& aRules, const TState& aState, int32_t aId, const TDetail& aNew,
                    bool aInsert, const TDetail* aOld, TPath aPath)
{
    // The table component checks first: the framework its required fields (not in a batch append), then
    // the client's validations.
    const bool client = aPath == pClient || aPath == pClientBatch;
    // Which check comes first decides the code. With S required and missing and Q 3 under a Min of
    // 5, the table component answers cNoCode, while the other paths answer cBelowMinimum.
    if (aPath == pClient && !aNew.S && aRules.SRequired) return cNoCode;
    // Here the client's range check comes ahead of the record's CHECK: for S 7 and a Q too small
    // the client paths answer the range code, the others cCheckFailed.
    if (client && aRules.RangeOnClient)
        if (const uint32_t code = QCode(aRules, aNew, aOld)) return code;
    // Unknown passes: a NULL S never refuses.
    if (aRules.Check && aNew.S && (*aNew.S == 7 || (aNew.Ref && *aNew.Ref >= 1000 && *aNew.S >= 5)))
        return cCheckFailed;
    // Asked again for the server's side. A write that passed the client's check passes here too;
    // the other paths meet the range for the first time, after the CHECK.
    if (const uint32_t code = QCode(aRules, aNew, aOld)) return code;
    if (!aNew.S && aRules.SRequired) return cRequired;
    // The key comes after the field rules, so a row with a taken ID and a missing required S is
    // refused as cRequired.
    if (aInsert && aState.Details.count(aId)) return cKeyViolation;
    // An unchanged reference needs no lookup.
    if (aNew.Ref && !(aOld && aOld->Ref == aNew.Ref) && !aState.Masters.count(*aNew.Ref))
        return qmMasterMissingErrorCode;
    return 0;
}

class DictionaryRulesPathsTest : public StudySqlEngineTest
{
  public:
    void SetUp() override
    {
        StudySqlEngineTest::SetUp();
        fDatabase->Open();
    }
    // The cursors go before the base class takes the engine down, since they were opened on it.
    void TearDown() override
    {
        CloseCursors();
        StudySqlEngineTest::TearDown();
    }

    TqmAbstractDatabase* Engine() { return fDatabase->AbstractDatabase(); }
    // The map is emptied as well as the cursors freed, so that the next Cursor call opens a new
    // one instead of finding a null left behind.
    void CloseCursors()
    {
        for (auto& [name, cursor] : fCursors)
            qmFreeAndNil(cursor);
        fCursors.clear();
    }
    // Cursors must not outlive the engine they were opened on, so they are closed first. Later
    // reads open new ones on the new engine and see what was stored.
    void Restart()
    {
        CloseCursors();
        RestartEngine();
        fDatabase->Open();
    }

    using TDictionary = std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)>;
    // The dictionary is made by qmNew, so the pointer carries qmFree as its deleter in place of
    // delete.
    static TDictionary NewDictionary()
    {
        return {qmNew<TqmDataDictionary>(), [](TqmDataDictionary* d) { qmFree(d); }};
    }
    // The key is one field, given by its position from 0. aDups decides between a unique index
    // (idNone) and one that takes equal keys (idAll).
    static void AddIndex(TqmDataDictionary& aDict, const std::u16string& aName, int32_t aField, bool aDups)
    {
        static_cast<TqmCompKeyDescriptor*>(
            aDict.EnsureIndicesDescriptor()->AddIndex(aName, 0, aDups ? idAll : idNone)->KeyDescriptor())
            ->Add(aField);
    }
    // Links field aSource of this dictionary to index aIndex of table aTarget. The reference has
    // no effect of its own yet: the caller adds the actions, which make it a cascade, a block or a
    // demand for a master.
    static TqmReferenceDescriptor* Reference(TqmDataDictionary& aDict, const std::u16string& aTarget,
                                             const std::u16string& aIndex, int32_t aSource)
    {
        TqmReferenceDescriptor* ref = EnsureRefIntegrityDescriptor(&aDict)->AddReference(
            nullptr, TqmTableTargetCursorDescriptor::StaticClass());
        static_cast<TqmTableTargetCursorDescriptor*>(ref->TargetCursor())->SetTableName(aTarget);
        ref->SetTargetIndex(aIndex);
        static_cast<TqmFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(aSource);
        return ref;
    }
    // ASSERT_EQ leaves only this function when it fails, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void Build(const std::u16string& aName, TqmDataDictionary& aDict)
    {
        ASSERT_EQ(Engine()->TableBuild(false, aName, u"", &aDict, tsPersistent, false), 0u)
            << Utf16ToUtf8(aName) << ": " << Utf16ToUtf8(LastMessage());
    }
    // The detail's fields (also those of the staging table the INSERT ... SELECT reads).
    static void DetailFields(TqmDataDictionary& aDict, bool aRequired)
    {
        // The order fixes the field numbers used elsewhere: ID 0, Ref 1, Q 2, S 3, W 4. The
        // indexes, validations, cursor writes and Stored all rely on them.
        TqmFieldsDescriptor* fields = aDict.FieldsDescriptor();
        fields->AddField(u"ID", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"Ref", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"Q", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"S", u"", qmtInt32, 0, 0, aRequired);
        fields->AddField(u"W", u"", qmtInt32, 0, 0, false);
        AddIndex(aDict, u"ById", 0, false);
    }
    // Makes m, d and s of case aCase with aRules.
    void MakeTables(const TRules& aRules)
    {
        {
            TDictionary master = NewDictionary();
            master->FieldsDescriptor()->AddField(u"ID", u"", qmtInt32, 0, 0, false);
            master->FieldsDescriptor()->AddField(u"V", u"", qmtInt32, 0, 0, false);
            AddIndex(*master, u"ById", 0, false);
            // The master's reference names the detail table and its index "ByRef" before that
            // table is built; the names must match what the second block makes.
            TqmReferenceDescriptor* ref = Reference(*master, fD, u"ByRef", 0);
            // One action for deletion and one for key change, each a cascade or a block, so the
            // four combinations can all be drawn.
            ref->AddAction(aRules.DeleteCascades ? TqmCascadeDeleteActionDescriptor::StaticClass()
                                                 : TqmBlockDeleteActionDescriptor::StaticClass());
            ref->AddAction(aRules.ModifyCascades ? TqmCascadeModifyActionDescriptor::StaticClass()
                                                 : TqmBlockModifyActionDescriptor::StaticClass());
            ASSERT_NO_FATAL_FAILURE(Build(fM, *master));
        }
        {
            TDictionary detail = NewDictionary();
            DetailFields(*detail, aRules.SRequired);
            // Many details may share one master, so this index takes duplicates. The master's
            // cascades and blocks find their details through it.
            AddIndex(*detail, u"ByRef", 1, true);
            TqmFieldsDescriptor* fields = detail->FieldsDescriptor();
            if (aRules.Check)
            {
                // Added to the validations of the whole record, because the constraint reads two
                // fields; the range and the fixed value belong to field Q alone.
                auto* check = static_cast<TqmSqlCheckValidationDescriptor*>(
                    static_cast<TqmFieldValidationsDescriptor*>(fields->EnsureValidations())
                        ->AddValidation(u"NotSeven", TqmSqlCheckValidationDescriptor::StaticClass()));
                check->SetConstraint(u"S <> 7 AND (Ref IS NULL OR Ref < 1000 OR S < 5)");
            }
            if (aRules.Min || aRules.Max)
            {
                // Both bounds sit in one validation, and a bound that was not drawn is left unset.
                auto* range = static_cast<TqmMinMaxValidationDescriptor*>(
                    static_cast<TqmFieldValidationsDescriptor*>(
                        fields->FieldDescriptor(2)->EnsureValidations())
                        ->AddValidation(u"Range", TqmMinMaxValidationDescriptor::StaticClass()));
                if (aRules.Min) range->SetMinAsVariant(Variant(*aRules.Min));
                if (aRules.Max) range->SetMaxAsVariant(Variant(*aRules.Max));
                if (aRules.RangeOnClient) range->SetApplyAt({aaServer, aaClient});
            }
            // Added after the range, in the order in which QCode tests them; swapping the two
            // would change the code for a value that breaks both.
            if (aRules.QFixed)
                static_cast<TqmFieldValidationsDescriptor*>(fields->FieldDescriptor(2)->EnsureValidations())
                    ->AddValidation(u"Fixed", TqmNoChangeValidationDescriptor::StaticClass())
                    ->SetApplyAt(aRules.RangeOnClient ? TqmApplyAtSet{aaServer, aaClient}
                                                      : TqmApplyAtSet{aaServer});
            if (aRules.WDefault)
            {
                auto* value =
                    static_cast<TqmConstDefaultValueDescriptor*>(fields->FieldDescriptor(4)->AddDefaultValue(
                        TqmConstDefaultValueDescriptor::StaticClass()));
                value->SetAsVariant(Variant(*aRules.WDefault));
                value->SetApplyOnModify(aRules.WOnModify);
            }
            // The other direction of the link: Ref must be the ID of a master. SkipOnNull lets a
            // detail without a reference stand alone, as DetailCode expects.
            Reference(*detail, fM, u"ById", 1)
                ->AddAction(TqmTargetRequiredActionDescriptor::StaticClass())
                ->SetSkipOnNull(true);
            ASSERT_NO_FATAL_FAILURE(Build(fD, *detail));
        }
        // The staging table has the same fields but no rules, and S is not required, so any drawn
        // row can be put there and a refusal can only come from the INSERT ... SELECT into the
        // detail table.
        TDictionary staging = NewDictionary();
        DetailFields(*staging, false);
        ASSERT_NO_FATAL_FAILURE(Build(fS, *staging));
    }

    TqmAbstractCursor* Cursor(const std::u16string& aName)
    {
        // A reference into the map, so CursorOpen stores the new cursor there and later calls for
        // the same table get it back. It stays open between writes until CloseCursors.
        TqmAbstractCursor*& cursor = fCursors[aName];
        if (!cursor)
        {
            EXPECT_EQ(Engine()->CursorOpen(cursor, aName, u"", omReadWrite, smShared, 5000, false), 0u)
                << Utf16ToUtf8(aName) << ": " << Utf16ToUtf8(LastMessage());
        }
        return cursor;
    }
    static std::vector<uint8_t> Record(TqmAbstractCursor* aCursor, const std::vector<TVal>& aValues)
    {
        std::vector<uint8_t> record(size_t(aCursor->TableDescriptor()->FieldsDescriptor()->RecordLength()) +
                                    4);
        // A field without a value stays as the clearing leaves it, which is with its insert
        // default. That is why a NULL W inserted by cursor is stored as the default, as
        // ModelInsertDetails has it.
        aCursor->RecordBufferClear(record.data());
        for (size_t i = 0; i < aValues.size(); ++i)
            if (aValues[i])
                aCursor->SetFieldByIndexAsVariant(record.data(), int32_t(i), Variant(*aValues[i]));
        return record;
    }
    // The cursor on record aId of aTable (index ById).
    TqmAbstractCursor* SeekId(const std::u16string& aTable, int32_t aId, std::vector<uint8_t>& aRecord)
    {
        // aRecord is used twice: first it holds the search key, with only the ID filled in, then
        // RecordGetNext reads the whole record into it. The read also makes the record current,
        // which the RecordModify or RecordDelete that follows needs.
        TqmAbstractCursor* cursor = Cursor(aTable);
        EXPECT_EQ(cursor->SwitchToIndex(u"ById", -1, false), 0u);
        aRecord = Record(cursor, {aId});
        EXPECT_EQ(cursor->SetToKey(skaEqualFirst, 1, 0, false, aRecord.data()), 0u) << aId;
        EXPECT_EQ(cursor->RecordGetNext(qmltNoLock, aRecord.data()), 0u) << aId;
        return cursor;
    }
    std::vector<std::vector<TVal>> ReadAll(const std::u16string& aTable)
    {
        TqmAbstractCursor* cursor = Cursor(aTable);
        const int32_t count = cursor->TableDescriptor()->FieldsDescriptor()->FieldCount();
        std::vector<uint8_t> record = Record(cursor, {});
        EXPECT_EQ(cursor->SwitchToIndex(u"ById", -1, false), 0u);
        EXPECT_EQ(cursor->SetToBegin(), 0u);
        std::vector<std::vector<TVal>> rows;
        // Any answer other than 0 ends the reading, so an error halfway gives fewer rows and shows
        // up as a difference from the model.
        while (cursor->RecordGetNext(qmltNoLock, record.data()) == 0)
        {
            std::vector<TVal>& row = rows.emplace_back();
            for (int32_t i = 0; i < count; ++i)
            {
                // NULL becomes an empty value and so stays distinct from 0 in the comparison.
                const Variant value = cursor->GetFieldByIndexAsVariant(record.data(), i);
                row.push_back(value.IsNull() ? TVal() : TVal(int32_t(value.AsInt64())));
            }
        }
        return rows;
    }
    TState Stored()
    {
        TState state;
        // A NULL in a key or in V would read -1, a value the model never holds, so it cannot pass
        // unnoticed.
        for (const std::vector<TVal>& row : ReadAll(fM))
            state.Masters[row[0].value_or(-1)] = row[1].value_or(-1);
        for (const std::vector<TVal>& row : ReadAll(fD))
            state.Details[row[0].value_or(-1)] = TDetail{row[1], row[2], row[3], row[4]};
        return state;
    }

    // Runs a write that reports failure by raising, and answers its code.
    template <class F> static uint32_t Raised(F&& aWrite)
    {
        try
        {
            aWrite();
            return 0;
        }
        catch (const Exception& e)
        {
            const auto* coded = dynamic_cast<const IqmBaseException*>(&e);
            // An exception without a code, or with code 0, answers 1, which equals cNoCode. It
            // must not answer 0, since that means the write was accepted.
            return coded && coded->ErrorCode() ? coded->ErrorCode() : 1;
        }
    }
    uint32_t ExecSql(const std::u16string& aText)
    {
        return Raised(
            [&]
            {
                // Each statement gets its own query, which is freed also when ExecSQL raises.
                TOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
                query->SetName(u"qryWrite");
                query->SetDatabase(fDatabase.get());
                query->SQL().SetText(aText);
                query->ExecSQL();
            });
    }
    TOwned<TqmTable> ClientTable(const std::u16string& aName)
    {
        TOwned<TqmTable> table = Table(aName, u"tblWrite");
        // FindKey looks in the index that is set, so with "ById" the one value it gets is an ID.
        table->SetIndexName(u"ById");
        table->Open();
        return table;
    }
    // A change through the table component: aChange sets the fields of the appended or edited record.
    uint32_t ClientWrite(const std::u16string& aName, std::optional<int32_t> aEditId,
                         const std::function<void(TqmTable&)>& aChange)
    {
        TOwned<TqmTable> table = ClientTable(aName);
        const uint32_t code = Raised(
            [&]
            {
                if (aEditId)
                {
                    // The model says the record is there. If it is not, the plain exception gives
                    // code 1 and the verdict does not match.
                    if (!table->FindKey({Variant(*aEditId)})) throw Exception(u"record missing");
                    table->Edit();
                }
                else
                    table->Append();
                aChange(*table);
                table->Post();
            });
        // After a refused Post the record is still being edited; Cancel drops it before the table
        // goes out of scope.
        if (code != 0) table->Cancel();
        return code;
    }
    uint32_t ClientDelete(const std::u16string& aName, int32_t aId)
    {
        TOwned<TqmTable> table = ClientTable(aName);
        return Raised(
            [&]
            {
                if (!table->FindKey({Variant(aId)})) throw Exception(u"record missing");
                table->Delete();
            });
    }
    // An empty value clears the field, which is a write of its own and not the same as leaving the
    // field alone.
    static void Set(TqmTable& aTable, const char16_t* aField, const TVal& aValue)
    {
        if (aValue)
            aTable.FieldByName(aField)->SetAsInteger(*aValue);
        else
            aTable.FieldByName(aField)->Clear();
    }

    // ---- the writes, each through aPath -----------------------------------------------------------

    uint32_t InsertMaster(TPath aPath, int32_t aId, int32_t aV)
    {
        // The default branch serves both SQL paths. The batch path does not come here, as the test
        // turns it into pClient for masters.
        switch (aPath)
        {
        case pCursor:
        {
            std::vector<uint8_t> record = Record(Cursor(fM), {aId, aV});
            return Cursor(fM)->RecordInsert(qmltNoLock, record.data());
        }
        case pClient:
            return ClientWrite(fM, std::nullopt,
                               [&](TqmTable& aTable)
                               {
                                   Set(aTable, u"ID", aId);
                                   Set(aTable, u"V", aV);
                               });
        default:
            return ExecSql(u"INSERT INTO " + fM + u" VALUES (" + Sql(aId) + u", " + Sql(aV) + u")");
        }
    }
    // Inserts aRows (with W left out when aOmitW) in one write; cursor and client take one row.
    uint32_t InsertDetails(TPath aPath, const std::vector<std::pair<int32_t, TDetail>>& aRows, bool aOmitW)
    {
        // The column list and the values leave W out together; SQL is where the difference between
        // W left out and W given as NULL shows in the stored row.
        const std::u16string columns = aOmitW ? u"(ID, Ref, Q, S)" : u"(ID, Ref, Q, S, W)";
        auto values = [&](int32_t aId, const TDetail& aRow)
        {
            return Sql(aId) + u", " + Sql(aRow.Ref) + u", " + Sql(aRow.Q) + u", " + Sql(aRow.S) +
                   (aOmitW ? u"" : u", " + Sql(aRow.W));
        };
        switch (aPath)
        {
        case pCursor:
        {
            // Only the first row is written, which is enough because the test draws a single row
            // for the cursor and for pClient.
            const auto& [id, row] = aRows.front();
            std::vector<uint8_t> record =
                Record(Cursor(fD), {id, row.Ref, row.Q, row.S, aOmitW ? TVal() : row.W});
            return Cursor(fD)->RecordInsert(qmltNoLock, record.data());
        }
        case pClient:
            return ClientWrite(fD, std::nullopt,
                               [&](TqmTable& aTable)
                               {
                                   const auto& [id, row] = aRows.front();
                                   Set(aTable, u"ID", id);
                                   // Ref, Q and S are left alone when empty, while an empty W that
                                   // was not omitted is cleared, so both ways to a NULL are used.
                                   if (row.Ref) Set(aTable, u"Ref", row.Ref);
                                   if (row.Q) Set(aTable, u"Q", row.Q);
                                   if (row.S) Set(aTable, u"S", row.S);
                                   if (!aOmitW) Set(aTable, u"W", row.W);
                               });
        case pClientBatch:
        {
            // A record the client refuses drops the batch; the engine takes the rest whole or not at all.
            TOwned<TqmTable> table = ClientTable(fD);
            table->BeginBatchAppend(1 << 20);
            // Only the client's checks can refuse inside this loop; the engine judges the rows
            // when the batch is flushed by EndBatchAppend below.
            const uint32_t refused = Raised(
                [&]
                {
                    for (const auto& [id, row] : aRows)
                    {
                        table->Append();
                        Set(*table, u"ID", id);
                        if (row.Ref) Set(*table, u"Ref", row.Ref);
                        if (row.Q) Set(*table, u"Q", row.Q);
                        if (row.S) Set(*table, u"S", row.S);
                        if (!aOmitW) Set(*table, u"W", row.W);
                        table->Post();
                    }
                });
            if (refused != 0)
            {
                // First the record still being edited is dropped, then the rows already gathered,
                // so that the EndBatchAppend below has none of them to store.
                table->Cancel();
                table->CancelBatchAppend();
            }
            const uint32_t flushed = Raised([&] { table->EndBatchAppend(); });
            // The client's refusal came first and is the answer; what the flush says counts only
            // when all the rows got through the client.
            return refused ? refused : flushed;
        }
        case pSql:
        {
            std::u16string text = u"INSERT INTO " + fD + u" " + columns + u" VALUES ";
            // Builds one statement for all rows, such as VALUES (4, 1, 12, 3), (9, null, 8, 2), so
            // that a single failing row has to refuse them all.
            for (size_t i = 0; i < aRows.size(); ++i)
                text += (i ? u", (" : u"(") + values(aRows[i].first, aRows[i].second) + u")";
            return ExecSql(text);
        }
        default:
        {
            // The rows are put aside one by one, and each of these inserts has to succeed; the
            // write under test is the single INSERT ... SELECT after them.
            for (const auto& [id, row] : aRows)
                EXPECT_EQ(
                    ExecSql(u"INSERT INTO " + fS + u" " + columns + u" VALUES (" + values(id, row) + u")"),
                    0u)
                    << Utf16ToUtf8(LastMessage());
            const std::u16string list = aOmitW ? u"ID, Ref, Q, S" : u"ID, Ref, Q, S, W";
            const uint32_t code =
                ExecSql(u"INSERT INTO " + fD + u" " + columns + u" SELECT " + list + u" FROM " + fS);
            // Emptied after a refusal too, or the next write through this path would insert these
            // rows again.
            EXPECT_EQ(ExecSql(u"DELETE FROM " + fS), 0u) << Utf16ToUtf8(LastMessage());
            return code;
        }
        }
    }
    // One detail's change through the cursor or the table component.
    uint32_t ChangeDetail(TPath aPath, int32_t aId, const TDetail& aNew)
    {
        if (aPath == pCursor)
        {
            // The record as read: a cleared buffer would carry the insert defaults.
            std::vector<uint8_t> record;
            // The seek makes the record current and fills the buffer with its stored values, so S,
            // which no change touches, keeps its value.
            TqmAbstractCursor* cursor = SeekId(fD, aId, record);
            cursor->SetFieldByIndexAsVariant(record.data(), 1,
                                             aNew.Ref ? Variant(*aNew.Ref) : Variant::Null());
            cursor->SetFieldByIndexAsVariant(record.data(), 2, aNew.Q ? Variant(*aNew.Q) : Variant::Null());
            cursor->SetFieldByIndexAsVariant(record.data(), 4, aNew.W ? Variant(*aNew.W) : Variant::Null());
            return cursor->RecordModify(record.data(), true);
        }
        // Ref, Q and W are set each time, also those that stay as they are, so a rule on change
        // has to compare values and not merely notice that a field was set.
        return ClientWrite(fD, aId,
                           [&](TqmTable& aTable)
                           {
                               Set(aTable, u"Ref", aNew.Ref);
                               Set(aTable, u"Q", aNew.Q);
                               Set(aTable, u"W", aNew.W);
                           });
    }
    uint32_t ChangeMasterId(TPath aPath, int32_t aId, int32_t aNewId)
    {
        if (aPath == pCursor)
        {
            std::vector<uint8_t> record;
            TqmAbstractCursor* cursor = SeekId(fM, aId, record);
            // Only the key changes; following it in the details is left to the reference's action
            // in the engine.
            cursor->SetFieldByIndexAsVariant(record.data(), 0, Variant(aNewId));
            return cursor->RecordModify(record.data(), true);
        }
        return ClientWrite(fM, aId, [&](TqmTable& aTable) { Set(aTable, u"ID", aNewId); });
    }
    uint32_t DeleteOne(TPath aPath, const std::u16string& aTable, int32_t aId)
    {
        if (aPath == pCursor)
        {
            std::vector<uint8_t> record;
            return SeekId(aTable, aId, record)->RecordDelete(nullptr);
        }
        return ClientDelete(aTable, aId);
    }

    // Each case has its own three tables, m3, d3 and s3 for case 3, so the tables of earlier cases
    // can stay in the database.
    void Name(int aCase)
    {
        const std::u16string n = Utf8ToUtf16(std::to_string(aCase));
        fM = u"m" + n;
        fD = u"d" + n;
        fS = u"s" + n;
    }

    // Open cursors by table name. The fixture owns them, and they must be closed before the engine
    // restarts or goes down.
    std::map<std::u16string, TqmAbstractCursor*> fCursors;
    std::u16string fM, fD, fS;
};

// ---- the model's writes ---------------------------------------------------------------------------

// Applies the detail rows in turn; any failing row refuses the whole write. A record image carries no
// difference between a NULL and a value left out, so the cursor and the table component give a NULL W
// its default too; SQL stores a NULL it is given.
TVerdict ModelInsertDetails(const TRules& aRules, TState& aState,
                            const std::vector<std::pair<int32_t, TDetail>>& aRows, bool aOmitW, TPath aPath)
{
    TVerdict verdict;
    // The rows go into a copy, so a refusal leaves the state untouched however many rows had
    // passed. Going on after a failing row gathers the codes of the others, since the engine may
    // stop at any of them.
    TState next = aState;
    for (auto [id, row] : aRows)
    {
        // row is a copy, so the default filled in here does not reach aRows, which the real write
        // gets afterwards. Without a default W simply stays NULL.
        if (aOmitW || ((aPath == pCursor || aPath == pClient || aPath == pClientBatch) && !row.W))
            row.W = aRules.WDefault;
        if (const uint32_t code = DetailCode(aRules, next, id, row, true, nullptr, aPath))
            verdict.Codes.insert(code);
        else
            next.Details[id] = row;
    }
    if (verdict.Accepted()) aState = next;
    return verdict;
}

// Changes each detail of aIds through aChange.
template <class F>
TVerdict ModelChangeDetails(const TRules& aRules, TState& aState, const std::vector<int32_t>& aIds,
                            TPath aPath, F&& aChange)
{
    // An empty list of IDs is accepted and changes nothing, just as an UPDATE whose condition
    // matches no row does.
    TVerdict verdict;
    TState next = aState;
    for (int32_t id : aIds)
    {
        const TDetail old = aState.Details.at(id);
        TDetail row = old;
        aChange(row);
        // Fires on a change of any field, not only of W: with a default of 45 on modify, a detail
        // whose W is NULL gets 45 when just its Q changes.
        if (aRules.WOnModify && !row.W) row.W = aRules.WDefault;
        // The old row goes along so that a fixed Q and an unchanged reference can be told.
        // Checking against aState instead of next is enough, as these changes touch neither keys
        // nor masters.
        if (const uint32_t code = DetailCode(aRules, aState, id, row, false, &old, aPath))
            verdict.Codes.insert(code);
        else
            next.Details[id] = row;
    }
    if (verdict.Accepted()) aState = next;
    return verdict;
}

bool HasDetails(const TState& aState, int32_t aMaster)
{
    // A NULL Ref equals no master, so such details neither block anything nor follow a cascade.
    for (const auto& [id, d] : aState.Details)
        if (d.Ref == aMaster) return true;
    return false;
}

// Moves the masters of aMoves (old ID to new ID); the new IDs are distinct from every ID there is.
TVerdict ModelChangeMasters(const TRules& aRules, TState& aState,
                            const std::vector<std::pair<int32_t, int32_t>>& aMoves)
{
    TVerdict verdict;
    TState next = aState;
    for (const auto& [from, to] : aMoves)
    {
        // A move onto its own key changes nothing and is accepted, although the key is taken.
        if (from == to) continue;
        // The taken key is looked at before the details, so a master with blocked details moving
        // to an existing ID answers cKeyViolation.
        if (aState.Masters.count(to))
        {
            verdict.Codes.insert(cKeyViolation);
            continue;
        }
        if (HasDetails(aState, from) && !aRules.ModifyCascades)
        {
            verdict.Codes.insert(qmDetailExistsErrorCode);
            continue;
        }
        // The cascade changes each detail through its table's cursor, which fills its modify defaults and
        // checks its rules; the master has its new key by then.
        TState moved = aState;
        // The detail's reference check looks the new key up among the masters, so it has to be
        // there already; with the old state each cascade would be refused for a missing master.
        moved.Masters[to] = moved.Masters.at(from);
        moved.Masters.erase(from);
        std::set<uint32_t> refused;
        std::map<int32_t, TDetail> changed;
        for (const auto& [id, d] : aState.Details)
            if (d.Ref == from)
            {
                TDetail row = d;
                row.Ref = to;
                if (aRules.WOnModify && !row.W) row.W = aRules.WDefault;
                // Judged as a cursor write whatever path moved the master, because the cascade
                // runs in the engine: the client's own checks and their codes do not appear. A
                // detail with S 6 moved to Ref 1500 fails the CHECK here.
                if (const uint32_t code = DetailCode(aRules, moved, id, row, false, &d, pCursor))
                    refused.insert(code);
                changed[id] = row;
            }
        // The changed details are taken over only when none was refused, so master and details
        // move together or not at all.
        if (!refused.empty())
        {
            verdict.Codes.insert(refused.begin(), refused.end());
            continue;
        }
        next.Masters[to] = aState.Masters.at(from);
        next.Masters.erase(from);
        for (const auto& [id, row] : changed)
            next.Details[id] = row;
    }
    if (verdict.Accepted()) aState = next;
    return verdict;
}

TVerdict ModelDeleteMasters(const TRules& aRules, TState& aState, const std::vector<int32_t>& aIds)
{
    TVerdict verdict;
    TState next = aState;
    for (int32_t from : aIds)
    {
        // A master without details may be deleted even when deletion is blocked. One blocked
        // master refuses the whole statement, including the masters that could have gone.
        if (HasDetails(aState, from) && !aRules.DeleteCascades)
        {
            verdict.Codes.insert(qmDetailExistsErrorCode);
            continue;
        }
        next.Masters.erase(from);
        // Only the details that refer to this master go; no rule of the detail is asked on
        // deletion.
        std::erase_if(next.Details, [&](const auto& aEntry) { return aEntry.second.Ref == from; });
    }
    if (verdict.Accepted()) aState = next;
    return verdict;
}

// ---- the cases --------------------------------------------------------------------------------------

class Draw
{
  public:
    // The generator's sequence for a seed is fixed by the C++ standard, so a failing case can be
    // repeated from its number.
    explicit Draw(uint32_t aSeed) : fRandom(aSeed) {}
    int32_t Int(int32_t aLow, int32_t aHigh)
    {
        // Both ends are included: Int(20, 30) takes the remainder by 11 and adds it to 20. The
        // standard distributions are avoided here, whose results may differ between libraries.
        // aHigh must not be below aLow.
        return aLow + int32_t(fRandom() % uint32_t(aHigh - aLow + 1));
    }
    bool Chance(int aPercent) { return Int(0, 99) < aPercent; }
    TVal Maybe(int aNullPercent, int32_t aLow, int32_t aHigh)
    {
        return Chance(aNullPercent) ? TVal() : TVal(Int(aLow, aHigh));
    }
    // aItems must not be empty, since Int would then divide by zero; callers test for that first.
    // The answer is a copy and stays good when the container changes.
    template <class C> auto Pick(const C& aItems)
    {
        auto it = aItems.begin();
        std::advance(it, Int(0, int32_t(aItems.size()) - 1));
        return *it;
    }

  private:
    std::mt19937 fRandom;
};

TRules DrawRules(Draw& aDraw)
{
    TRules rules;
    // The minimum is at most 10 and the maximum at least 20, so the range is never empty, and the
    // Q values drawn later, from -3 to 33, fall on both sides of it.
    if (aDraw.Chance(70)) rules.Min = aDraw.Int(0, 10);
    if (aDraw.Chance(70)) rules.Max = aDraw.Int(20, 30);
    rules.RangeOnClient = aDraw.Chance(50);
    rules.QFixed = aDraw.Chance(25);
    rules.SRequired = aDraw.Chance(50);
    rules.Check = aDraw.Chance(40);
    // Defaults lie between 40 and 49 and written values of W between 0 and 9, so a stored W shows
    // which of the two it came from.
    if (aDraw.Chance(60)) rules.WDefault = aDraw.Int(40, 49);
    rules.WOnModify = rules.WDefault && aDraw.Chance(50);
    rules.DeleteCascades = aDraw.Chance(50);
    rules.ModifyCascades = aDraw.Chance(50);
    return rules;
}

std::string RulesText(const TRules& aRules)
{
    return "Q in [" + Shown(aRules.Min) + "," + Shown(aRules.Max) + "]" +
           (aRules.RangeOnClient ? " also on client" : "") + (aRules.QFixed ? ", Q fixed" : "") +
           (aRules.SRequired ? ", S required" : "") + (aRules.Check ? ", CHECK on S and Ref" : "") +
           ", W default " + Shown(aRules.WDefault) + (aRules.WOnModify ? " also on modify" : "") +
           (aRules.DeleteCascades ? ", delete cascades" : ", delete blocked") +
           (aRules.ModifyCascades ? ", key change cascades" : ", key change blocked");
}

TEST_F(DictionaryRulesPathsTest, EveryPathGivesTheModelsVerdictAndRows)
{
    constexpr int cCases = 40;
    constexpr int cWrites = 14;
    for (int c = 0; c < cCases; ++c)
    {
        // The seed depends on the case number alone, so a case runs the same whether or not others
        // ran before it.
        Draw draw(uint32_t(7001 + c * 31));
        const TRules rules = DrawRules(draw);
        Name(c);
        SCOPED_TRACE("case " + std::to_string(c) + ": " + RulesText(rules));
        ASSERT_NO_FATAL_FAILURE(MakeTables(rules));
        TState model;
        // Some cases write inside one transaction of the database, which ends committed or rolled back.
        const bool inTransaction = draw.Chance(30);
        // Started after the tables are made, so a rollback takes back the rows but leaves the
        // tables.
        if (inTransaction) fDatabase->StartTransaction();
        int32_t nextMaster = 1;
        for (int w = 0; w < cWrites; ++w)
        {
            TPath path = TPath(draw.Int(0, pPaths - 1));
            // Needed after the write for the trace, and to find the old row of a detail, since the
            // model may already hold the new one by the time the engine is called.
            const TState before = model;
            TVerdict verdict;
            uint32_t code = 0;
            std::string what;
            // All the other writes pick from the masters, so without any the only choice is to
            // insert one.
            const int kind = model.Masters.empty() ? 0 : draw.Int(0, 8);
            // The batch append can only insert details, kinds 1 and 2; for anything else the draw
            // falls back to the ordinary table component.
            if (path == pClientBatch && (kind < 1 || kind > 2)) path = pClient;
            if (kind == 0)
            {
                // A new master, sometimes with a key that is taken.
                const int32_t id =
                    !model.Masters.empty() && draw.Chance(15) ? draw.Pick(model.Masters).first : nextMaster++;
                const int32_t v = draw.Int(0, 30);
                what = "insert master " + std::to_string(id);
                if (model.Masters.count(id))
                    verdict.Codes.insert(cKeyViolation);
                else
                    model.Masters[id] = v;
                code = InsertMaster(path, id, v);
            }
            else if (kind <= 2)
            {
                // Details: keys new or taken, masters there or missing, values in and out of range.
                const int count =
                    path == pSql || path == pSqlSelect || path == pClientBatch ? draw.Int(1, 3) : 1;
                std::vector<std::pair<int32_t, TDetail>> rows;
                std::set<int32_t> ids;
                for (int i = 0; i < count; ++i)
                {
                    // Few enough IDs that later writes often hit one that is taken.
                    int32_t id = draw.Int(1, 40);
                    // An ID occurs once per write, so a key violation comes from stored rows
                    // alone. There may be fewer rows than count but never none, as the first ID is
                    // always new.
                    if (!ids.insert(id).second) continue;
                    TDetail row;
                    // 900 is a master that never exists: new masters get small numbers and the SQL
                    // moves add whole thousands. The same holds for 901 below.
                    row.Ref = draw.Chance(20)   ? TVal()
                              : draw.Chance(85) ? TVal(draw.Pick(model.Masters).first)
                                                : TVal(900);
                    row.Q = draw.Maybe(15, -3, 33);
                    row.S = draw.Maybe(draw.Chance(50) ? 10 : 40, 0, 9);
                    row.W = draw.Maybe(20, 0, 9);
                    rows.emplace_back(id, row);
                }
                const bool omitW = draw.Chance(50);
                what = "insert " + std::to_string(rows.size()) + " details" + (omitW ? " without W" : "");
                // The model goes first and changes its state only if it accepts; the engine then
                // gets the same rows.
                verdict = ModelInsertDetails(rules, model, rows, omitW, path);
                code = InsertDetails(path, rows, omitW);
            }
            else if (kind <= 4 && !model.Details.empty())
            {
                // A detail's Q or Ref changed; the statements change several.
                const bool ref = draw.Chance(40);
                const TVal value = ref ? (draw.Chance(20)   ? TVal()
                                          : draw.Chance(75) ? TVal(draw.Pick(model.Masters).first)
                                                            : TVal(901))
                                       : draw.Maybe(10, -3, 33);
                if (path == pCursor || path == pClient)
                {
                    const int32_t id = draw.Pick(model.Details).first;
                    what =
                        "change detail " + std::to_string(id) + (ref ? " Ref" : " Q") + " to " + Shown(value);
                    verdict = ModelChangeDetails(rules, model, {id}, path,
                                                 [&](TDetail& aRow) { (ref ? aRow.Ref : aRow.Q) = value; });
                    // Taken from the state before the write: an accepted change is already in the
                    // model, perhaps with a W filled in by default, and the engine has to do that
                    // by itself.
                    TDetail row = before.Details.at(id);
                    (ref ? row.Ref : row.Q) = value;
                    code = ChangeDetail(path, id, row);
                }
                else if (path == pSql)
                {
                    // An expression over the old value of every detail of one master.
                    const int32_t master = draw.Pick(model.Masters).first;
                    const int32_t step = draw.Int(-4, 6);
                    std::vector<int32_t> ids;
                    for (const auto& [id, d] : model.Details)
                        if (d.Ref == master) ids.push_back(id);
                    what = "update Q + " + std::to_string(step) + " of master " + std::to_string(master);
                    verdict = ModelChangeDetails(rules, model, ids, path,
                                                 [&](TDetail& aRow)
                                                 {
                                                     // NULL plus a number is NULL, so an empty Q stays
                                                     // empty and passes the range.
                                                     if (aRow.Q) *aRow.Q += step;
                                                 });
                    // The parentheses keep a negative step valid: Q + (-4).
                    code = ExecSql(u"UPDATE " + fD + u" SET Q = Q + (" + Sql(step) + u") WHERE Ref = " +
                                   Sql(master));
                }
                else
                {
                    // Subqueries: the largest V of the masters, for the details of masters with V at
                    // least some bound.
                    const int32_t bound = draw.Int(0, 30);
                    const int32_t step = draw.Int(-30, 5);
                    // The masters are not empty here, so there is a largest V. With V 20 and a
                    // step of -30 the new Q is -10, below any minimum that can be drawn.
                    TVal largest;
                    for (const auto& [id, v] : model.Masters)
                        largest = std::max(largest.value_or(v), v);
                    std::vector<int32_t> ids;
                    for (const auto& [id, d] : model.Details)
                        if (d.Ref && model.Masters.count(*d.Ref) && model.Masters.at(*d.Ref) >= bound)
                            ids.push_back(id);
                    what = "update Q = max(V) + " + std::to_string(step) +
                           " where V >= " + std::to_string(bound);
                    verdict = ModelChangeDetails(rules, model, ids, path,
                                                 [&](TDetail& aRow)
                                                 { aRow.Q = largest ? TVal(*largest + step) : TVal(); });
                    code = ExecSql(u"UPDATE " + fD + u" SET Q = (SELECT MAX(V) FROM " + fM + u") + (" +
                                   Sql(step) + u") WHERE Ref IN (SELECT ID FROM " + fM + u" WHERE V >= " +
                                   Sql(bound) + u")");
                }
            }
            else if (kind == 5)
            {
                // Masters' keys changed.
                std::vector<std::pair<int32_t, int32_t>> moves;
                if (path == pCursor || path == pClient)
                {
                    const int32_t id = draw.Pick(model.Masters).first;
                    // One time in five the target is an existing key, which may be the master's
                    // own; then the move changes nothing.
                    const int32_t to = draw.Chance(20) ? draw.Pick(model.Masters).first : nextMaster++;
                    moves.emplace_back(id, to);
                    what = "move master " + std::to_string(id) + " to " + std::to_string(to);
                    verdict = ModelChangeMasters(rules, model, moves);
                    code = ChangeMasterId(path, id, to);
                }
                else
                {
                    // Every master with V at least a bound moves up by a step past every key there is.
                    const int32_t bound = draw.Int(0, 30);
                    // The map is ordered, so its last key is the largest. With the keys 3 and 1007
                    // the step is 2000 and the new keys are 2003 and 3007, which meet neither an
                    // old key nor each other. All of them pass 1000, where the CHECK refuses
                    // details with S of 5 and more.
                    const int32_t step = (model.Masters.rbegin()->first / 1000 + 1) * 1000;
                    for (const auto& [id, v] : model.Masters)
                        if (v >= bound) moves.emplace_back(id, id + step);
                    what = "move masters with V >= " + std::to_string(bound) + " by " + std::to_string(step);
                    verdict = ModelChangeMasters(rules, model, moves);
                    code = ExecSql(u"UPDATE " + fM + u" SET ID = ID + " + Sql(step) + u" WHERE V >= " +
                                   Sql(bound));
                }
            }
            else if (kind == 6)
            {
                std::vector<int32_t> ids;
                if (path == pCursor || path == pClient)
                {
                    ids.push_back(draw.Pick(model.Masters).first);
                    what = "delete master " + std::to_string(ids[0]);
                    verdict = ModelDeleteMasters(rules, model, ids);
                    code = DeleteOne(path, fM, ids[0]);
                }
                else
                {
                    const int32_t bound = draw.Int(0, 30);
                    // The bound may match no master at all; then the statement has to succeed
                    // without deleting anything.
                    for (const auto& [id, v] : model.Masters)
                        if (v <= bound) ids.push_back(id);
                    what = "delete masters with V <= " + std::to_string(bound);
                    verdict = ModelDeleteMasters(rules, model, ids);
                    code = ExecSql(u"DELETE FROM " + fM + u" WHERE V <= " + Sql(bound));
                }
            }
            else if (kind == 8 && !model.Details.empty())
            {
                // W set, cleared or set to its default.
                const TVal value = draw.Maybe(40, 0, 9);
                if (path == pCursor || path == pClient)
                {
                    const int32_t id = draw.Pick(model.Details).first;
                    what = "change detail " + std::to_string(id) + " W to " + Shown(value);
                    verdict =
                        ModelChangeDetails(rules, model, {id}, path, [&](TDetail& aRow) { aRow.W = value; });
                    TDetail row = before.Details.at(id);
                    row.W = value;
                    code = ChangeDetail(path, id, row);
                }
                else
                {
                    // DEFAULT is tried only in place of a NULL, so value is empty whenever it is
                    // used.
                    const bool useDefault = !value && draw.Chance(50);
                    const int32_t bound = draw.Int(0, 9);
                    std::vector<int32_t> ids;
                    // A NULL S does not satisfy S >= bound, so those details stay out, as they do
                    // in the statement.
                    for (const auto& [id, d] : model.Details)
                        if (d.S && *d.S >= bound) ids.push_back(id);
                    what = "update W = " + (useDefault ? std::string("DEFAULT") : Shown(value)) +
                           " where S >= " + std::to_string(bound);
                    // SET W = DEFAULT stores the column's default, whatever it applies to.
                    const TVal stored = useDefault ? rules.WDefault : value;
                    verdict =
                        ModelChangeDetails(rules, model, ids, path, [&](TDetail& aRow) { aRow.W = stored; });
                    code = ExecSql(u"UPDATE " + fD + u" SET W = " + (useDefault ? u"DEFAULT" : Sql(value)) +
                                   u" WHERE S >= " + Sql(bound));
                }
            }
            else if (kind == 7 && !model.Details.empty())
            {
                const int32_t id = draw.Pick(model.Details).first;
                what = "delete detail " + std::to_string(id);
                // Nothing refuses the deletion of a detail, so the verdict stays empty and the
                // model changes at once.
                model.Details.erase(id);
                code = path == pCursor || path == pClient
                           ? DeleteOne(path, fD, id)
                           : ExecSql(u"DELETE FROM " + fD + u" WHERE ID = " + Sql(id));
            }
            else
                continue;
            // Opened after the write, so it labels the checks below. Draws that found no detail to
            // work on have left through continue and are not checked.
            SCOPED_TRACE("write " + std::to_string(w) + " through " + cPathNames[path] + ": " + what +
                         "; before " + Dump(before));
            if (verdict.Accepted())
                EXPECT_EQ(code, 0u) << Utf16ToUtf8(LastMessage());
            else
                EXPECT_TRUE(verdict.Codes.count(code))
                    << "code " << code << ", model " << *verdict.Codes.begin() << ": "
                    << Utf16ToUtf8(LastMessage());
            // Read back after refused writes too: the model has not changed then, so any row that
            // did is found here.
            const TState stored = Stored();
            // Stops the test at the first difference, as the later writes are drawn from the model
            // and would mean little on other rows.
            ASSERT_EQ(Dump(stored), Dump(model));
        }
        if (inTransaction)
        {
            if (draw.Chance(50))
                fDatabase->Commit();
            else
            {
                fDatabase->Rollback();
                // The tables were empty when the transaction began, so the rollback leads back to
                // the empty state.
                model = TState();
            }
        }
        // Reading again through a new engine shows that the rows were really stored, and that a
        // rolled back case left none.
        Restart();
        EXPECT_EQ(Dump(Stored()), Dump(model)) << "after a restart";
        CloseCursors();
    }
}

// A write through one path on tables with the rules given, after master 1 (V 3) with details 10 and
// 11 (Q 15, S 6, W 5); then the verdict and the rows.
struct TReducedCase
{
    // Rows is in the form Dump gives. Write gets the test as an argument because a plain function
    // pointer cannot capture it.
    const char* Name;
    TRules Rules;
    TPath Path;
    uint32_t (*Write)(DictionaryRulesPathsTest&, TPath);
    uint32_t Code;
    std::string Rows;
};

// Rarely drawn above: a key change whose cascade the details' CHECK refuses leaves master and details.
TEST_F(DictionaryRulesPathsTest, ACascadeThatTheDetailsRulesRefuseChangesNothing)
{
    // Only these two rules are on, so the CHECK is all that can refuse, and it is reached only
    // through the cascade.
    TRules cascadeChecked;
    cascadeChecked.Check = true;
    cascadeChecked.ModifyCascades = true;
    const TReducedCase cases[] = {
        {"a key change whose cascade the detail's CHECK refuses, by cursor", cascadeChecked, pCursor,
         [](DictionaryRulesPathsTest& aTest, TPath aPath) { return aTest.ChangeMasterId(aPath, 1, 1500); },
         cCheckFailed, "m: 1/3 d: 10/1,15,6,5 11/1,15,6,5"},
        {"a key change whose cascade the detail's CHECK refuses, by table component", cascadeChecked, pClient,
         [](DictionaryRulesPathsTest& aTest, TPath aPath) { return aTest.ChangeMasterId(aPath, 1, 1500); },
         cCheckFailed, "m: 1/3 d: 10/1,15,6,5 11/1,15,6,5"},
        {"a key change whose cascade the detail's CHECK refuses, by UPDATE", cascadeChecked, pSql,
         [](DictionaryRulesPathsTest& aTest, TPath)
         { return aTest.ExecSql(u"UPDATE " + aTest.fM + u" SET ID = ID + 1000"); },
         cCheckFailed, "m: 1/3 d: 10/1,15,6,5 11/1,15,6,5"},
    };
    // Numbers well past those of the random cases, which keeps the table names of the two tests
    // apart.
    int n = 1000;
    for (const TReducedCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        Name(n++);
        ASSERT_NO_FATAL_FAILURE(MakeTables(c.Rules));
        ASSERT_EQ(InsertMaster(pCursor, 1, 3), 0u);
        // S 6 is allowed while Ref is 1. Once the master moves to 1500, or to 1001 by the UPDATE,
        // Ref is past 1000 and S is not below 5, so both details are refused.
        ASSERT_EQ(InsertDetails(pCursor, {{10, TDetail{1, 15, 6, 5}}}, false), 0u);
        ASSERT_EQ(InsertDetails(pCursor, {{11, TDetail{1, 15, 6, 5}}}, false), 0u);
        const uint32_t code = c.Write(*this, c.Path);
        EXPECT_EQ(code, c.Code) << Utf16ToUtf8(LastMessage());
        // The master must have its old key again as well: a refusal in the details takes back the
        // change that started the cascade.
        EXPECT_EQ(Dump(Stored()), c.Rows);
        CloseCursors();
    }
}

} // namespace
} // namespace qm::test
