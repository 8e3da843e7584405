// Referential and CHECK constraints of the table proxy. A FOREIGN KEY is two references in the
// "RefIntegrity" descriptors: one on the detail table that requires a master row, one on the master
// that carries the ON UPDATE and ON DELETE actions towards the detail rows. Every change goes through a
// copy of the table's dictionary and a restructure; the referential-integrity engines enforce them.

#include "sql/qmsqlProxiesConstraints.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDataDictionaryRefInt.h"
#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdValidationDescriptors.h"
#include "platform/Exceptions.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsdServerEngineDatabase.h"
#include "sql/CocoaBaseWTokenList.h"
#include "sql/qmSQLParse.h"
#include "sql/qmSQLTok.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlProxiesTable.h"

#include <algorithm>
#include <functional>
#include <memory>

namespace qm
{

namespace
{

// Frees a dictionary copy through qmFree on each way out of its scope, so the methods below can
// throw halfway through a change without leaking it.
struct TFreeDictionary
{
    void operator()(TqmDataDictionary* aDictionary) const { qmFree(aDictionary); }
};
using TDictionaryPtr = std::unique_ptr<TqmDataDictionary, TFreeDictionary>;

constexpr TqmFieldTypes cTextDefaults{qmtChar,        qmtWideChar,   qmtBlobMemo,
                                      qmtShortString, qmtNullString, qmtWideString};
constexpr TqmFieldTypes cNumberDefaults{qmtByte,     qmtWord16,   qmtWord32,  qmtInt8,   qmtInt16,
                                        qmtInt32,    qmtInt64,    qmtAutoInc, qmtSingle, qmtDouble,
                                        qmtExtended, qmtCurrency, qmtBCD,     qmtFmtBCD};
constexpr TqmFieldTypes cDateDefaults{qmtDate, qmtTime, qmtDateTime};

// The literal suits the column's type (types outside the three sets and Boolean are not checked).
bool DefaultFitsType(TqmFieldType aType, const Variant& aValue)
{
    // Only the kind of the value is compared, not its range or length: an integer literal passes
    // for a qmtDouble column, a string holding digits does not pass for qmtInt32. A value of the
    // right kind that does not fit is left for qmSqlSetLiteralDefault to report.
    const TVarType kind = aValue.VarType();
    if (aType == qmtBoolean) return kind == varBoolean;
    if (cTextDefaults.Contains(aType)) return kind == varOleStr || kind == varString;
    if (cDateDefaults.Contains(aType)) return kind == varDate;
    if (cNumberDefaults.Contains(aType))
        return kind == varSmallint || kind == varInteger || kind == varSingle || kind == varDouble ||
               kind == varCurrency || kind == varShortInt || kind == varByte || kind == varWord ||
               kind == varLongWord || kind == varInt64 || kind == varUInt64;
    return true;
}

[[noreturn]] void DefaultTypeMismatch(const TqmFieldDescriptor* aField)
{
    throw EqmInternalSQLException(u"Type mismatch in DEFAULT expression for field \"%s\"", {aField->Name()});
}

std::u16string RootOf(const std::u16string& aName)
{
    // Without a colon, find gives npos and substr returns the whole name, so a root table is its
    // own root: "a:b:c" gives "a", and "a" gives "a".
    return aName.substr(0, aName.find(u':'));
}

// How many ":"-separated levels lie below the root.
int32_t Depth(const std::u16string& aName)
{
    // "a" gives 0 and "a:b:c" gives 2, which is the number of steps up from the nested table to
    // its root.
    return int32_t(std::count(aName.begin(), aName.end(), u':'));
}

TqmClass ModifyActionClass(TqmSqlReferenceAction aAction)
{
    // raRestrict leaves the switch for the blocking class below it, so a value outside the four
    // cases would block the change too rather than let it through.
    switch (aAction)
    {
    case raCascade:
        return TqmCascadeModifyActionDescriptor::StaticClass();
    case raSetNull:
        return TqmClearModifyActionDescriptor::StaticClass();
    case raSetDefault:
        return TqmSetDefaultModifyActionDescriptor::StaticClass();
    case raRestrict:
        break;
    }
    return TqmBlockModifyActionDescriptor::StaticClass();
}

TqmClass DeleteActionClass(TqmSqlReferenceAction aAction)
{
    switch (aAction)
    {
    case raCascade:
        return TqmCascadeDeleteActionDescriptor::StaticClass();
    case raSetNull:
        return TqmClearDeleteActionDescriptor::StaticClass();
    case raSetDefault:
        return TqmSetDefaultDeleteActionDescriptor::StaticClass();
    case raRestrict:
        break;
    }
    return TqmBlockDeleteActionDescriptor::StaticClass();
}

void AddAction(TqmReferenceDescriptor* aReference, TqmClass aClass)
{
    // The flag is set here, in the one place where this file adds actions, so both the detail's
    // and the master's side get it.
    aReference->AddAction(aClass)->SetSkipOnNull(true);
}

void AddFieldSource(TqmReferenceDescriptor* aReference, int32_t aField)
{
    // The cast relies on AddSource without an argument making a field source. Sources are matched
    // to the target index's fields by position, so callers must add them in key order;
    // RemoveMatchingReference compares them by position as well.
    auto* source = static_cast<TqmFieldSourceDescriptor*>(aReference->AddSource());
    source->SetFieldNumber(aField);
    source->SetSkipOnNull(true);
}

TqmCompKeyDescriptor* CompoundKey(TqmIndexDescriptor* aIndex)
{
    // Nil both for a nil index and for an index whose key is of another kind. A caller that has
    // not just made the index with a compound key must test the result.
    return aIndex ? dynamic_cast<TqmCompKeyDescriptor*>(aIndex->KeyDescriptor()) : nullptr;
}

// The CHECK validations of the table's record level, in order.
template <class F> bool AnyCheck(TqmBaseTableDescriptor* aTable, F&& aTest)
{
    // A table without validations, or with validations of another class, gives nil here, and the
    // loop condition then ends the search before the first step. Validations that are not CHECKs
    // are passed over, and the first true answer stops the walk.
    auto* validations =
        dynamic_cast<TqmFieldValidationsDescriptor*>(aTable->FieldsDescriptor()->Validations());
    for (int32_t i = 0; validations && i < validations->ValidationCount(); ++i)
        if (auto* check =
                dynamic_cast<TqmSqlCheckValidationDescriptor*>(validations->ValidationDescriptor(i)))
            if (aTest(check)) return true;
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Helpers shared with table creation

TqmSqlCompiledCheck::TqmSqlCompiledCheck() = default;

TqmSqlCompiledCheck::~TqmSqlCompiledCheck()
{
    // The body of a destructor runs before the members are destroyed, so the nodes are freed while
    // the text and tokens they were compiled from still exist.
    TqmSqlNode::FreeNode(Block);
}

std::unique_ptr<TqmSqlCompiledCheck> CompileCheckExpression(const std::u16string& aCondition)
{
    auto compiled = std::make_unique<TqmSqlCompiledCheck>();
    // The parser takes whole statements, so the condition becomes the WHERE clause of a dummy
    // query: "a > 0" turns into "SELECT * FROM x WHERE a > 0;". The table x is only a name here
    // and is not opened. The text is kept in the result, and the tokenizer works on that copy
    // rather than on a temporary.
    compiled->Text = u"SELECT * FROM x WHERE " + aCondition + u";";
    TqmSQLTokenizer tokenizer;
    if (!tokenizer.Tokenize(compiled->Text.data(), int32_t(compiled->Text.size()), false, false,
                            compiled->Tokens))
        throw EqmInternalSQLException(qmSqlInvalidTokenMessage(*compiled->Tokens));
    TqmSQLParser parser(compiled->Tokens.get());
    if (!parser.Parse()) throw EqmInternalSQLException(parser.SyntaxErrorMessage(true));
    parser.SetSource(compiled->Text);
    parser.Compile();
    // The parser gives up the tree here, before it is destroyed at the return. From then on the
    // result owns the tree and frees it in its destructor.
    compiled->Block = parser.TakeRootNode();
    return compiled;
}

void qmSqlSetLiteralDefault(TqmFieldDescriptor* aField, const Variant& aValue)
{
    // Handlers are tried in order, so the general one must stay last. The two conversion errors
    // become a type mismatch that names the field, the engine's own exceptions and failed
    // assertions pass through unchanged, and what remains is rethrown with the field's name added.
    try
    {
        static_cast<TqmConstDefaultValueDescriptor*>(
            aField->AddDefaultValue(TqmConstDefaultValueDescriptor::StaticClass()))
            ->SetAsVariant(aValue);
    }
    catch (const EVariantTypeCastError&)
    {
        DefaultTypeMismatch(aField);
    }
    catch (const EConvertError&)
    {
        DefaultTypeMismatch(aField);
    }
    catch (const EqmBaseException&)
    {
        throw;
    }
    catch (const EAssertionFailed&)
    {
        throw;
    }
    catch (const Exception& e)
    {
        // A value past the column's range or width fails as storing it in a row would, naming the field.
        throw EqmInternalSQLException(e.Message() + u" [Field: " + aField->Name() + u"]");
    }
}

void qmSqlAddDefault(TqmFieldDescriptor* aField, TqmSqlDefaultType aDefaultType, const Variant& aValue,
                     bool aCheckType)
{
    switch (aDefaultType)
    {
    case dtLiteral:
        // A null literal adds no default, just like dtNull. This comes before the type check,
        // which would refuse a null for a Boolean, text, date or number column.
        if (aValue.IsEmptyOrNull()) return;
        // With aCheckType false the kind of the literal is not compared, and only a value that
        // fails to convert in qmSqlSetLiteralDefault is refused.
        if (aCheckType && !DefaultFitsType(aField->FieldType(), aValue)) DefaultTypeMismatch(aField);
        qmSqlSetLiteralDefault(aField, aValue);
        return;
    case dtEmpty:
        aField->AddDefaultValue(TqmEmptyDefaultValueDescriptor::StaticClass());
        return;
    // The three cases share one descriptor class and pass on no difference between them; the
    // column's type is not checked here.
    case dtDate:
    case dtTime:
    case dtDateTime:
        aField->AddDefaultValue(TqmCurrentDateTimeDefaultValueDescriptor::StaticClass());
        return;
    case dtNewGuid:
        aField->AddDefaultValue(TqmAutoGuidDefaultValueDescriptor::StaticClass());
        return;
    case dtCurrentUser:
        aField->AddDefaultValue(TqmCurrentUserDefaultValueDescriptor::StaticClass());
        return;
    // Nothing is added, and a default the field already has is not taken away.
    case dtNull:
        return;
    }
}

bool qmSqlIsParentChild(const std::u16string& aFirst, const std::u16string& aSecond)
{
    // One name must be the root itself and the other lie below it, in either order. "a:b" and "a"
    // are related, as are "a" and "a:b:c". Two nested tables of one root, such as "a:b" and "a:c",
    // are not, nor are "a:b:c" and "a:b", because the root "a" is compared with the whole of the
    // other name.
    if (aFirst.find(u':') != std::u16string::npos && qmCompareTextOrdinal(RootOf(aFirst), aSecond) == 0)
        return true;
    return aSecond.find(u':') != std::u16string::npos && qmCompareTextOrdinal(RootOf(aSecond), aFirst) == 0;
}

TqmReferenceDescriptor* qmSqlAddReference(TqmBaseTableDescriptor* aHolder, const std::u16string& aHolderName,
                                          const std::u16string& aTargetName)
{
    TqmRefIntegrityDescriptor* integrity = EnsureRefIntegrityDescriptor(aHolder);
    // A table that refers to itself gets a clone cursor, which is given no table name;
    // qmSqlReferenceTarget therefore answers with the holder's name for it. This test comes before
    // the parent and child one.
    if (qmCompareTextOrdinal(aHolderName, aTargetName) == 0)
        return integrity->AddReference(nullptr, TqmCloneTargetCursorDescriptor::StaticClass());
    if (qmSqlIsParentChild(aHolderName, aTargetName))
    {
        TqmReferenceDescriptor* reference =
            integrity->AddReference(nullptr, TqmRelativeTargetCursorDescriptor::StaticClass());
        // The path from the holder: down from the root to a nested table, up from a nested table to
        // the root.
        std::u16string path;
        // From "orders" to "orders:lines:parts" the path is "lines:parts". From
        // "orders:lines:parts" back to "orders" it is "..:..", one step for each level below the
        // root.
        if (aHolderName.find(u':') == std::u16string::npos)
            path = aTargetName.substr(aTargetName.find(u':') + 1);
        else
            for (int32_t i = 0; i < Depth(aHolderName); ++i)
                path += i ? u":.." : u"..";
        static_cast<TqmRelativeTargetCursorDescriptor*>(reference->TargetCursor())->SetTableName(path);
        return reference;
    }
    // Everything else is referred to by its full name, including two nested tables that share a
    // root.
    TqmReferenceDescriptor* reference =
        integrity->AddReference(nullptr, TqmTableTargetCursorDescriptor::StaticClass());
    static_cast<TqmTableTargetCursorDescriptor*>(reference->TargetCursor())->SetTableName(aTargetName);
    return reference;
}

void qmSqlAddMasterActions(TqmReferenceDescriptor* aReference, TqmSqlReferenceAction aUpdateAction,
                           TqmSqlReferenceAction aDeleteAction)
{
    // Each master reference gets one action for changed keys and one for deleted rows, even for
    // raRestrict, which adds blocking actions instead of none.
    AddAction(aReference, ModifyActionClass(aUpdateAction));
    AddAction(aReference, DeleteActionClass(aDeleteAction));
}

std::u16string qmSqlReferenceTarget(TqmReferenceDescriptor* aReference, const std::u16string& aHolderName)
{
    TqmBaseTargetCursorDescriptor* target = aReference->TargetCursor();
    // An empty name stands for a reference without a target cursor.
    if (!target) return {};
    if (dynamic_cast<TqmCloneTargetCursorDescriptor*>(target)) return aHolderName;
    if (auto* table = dynamic_cast<TqmTableTargetCursorDescriptor*>(target)) return table->TableName();
    try
    {
        // What is left is taken to be a relative cursor. Its path has to be resolved to a table
        // name before it can be compared with one; when that fails, the stored path itself, such
        // as "..", is returned instead of an error.
        return target->ReferencedTableName();
    }
    catch (const EqmBaseException&)
    {
        return static_cast<TqmRelativeTargetCursorDescriptor*>(target)->TableName();
    }
}

// ---------------------------------------------------------------------------------------------------
// Foreign keys

namespace
{

// The master side of a foreign key into aDictionary, on its table aMasterName (the root of the
// dictionary or a table nested in it).
void AddMasterSide(TqmDataDictionary* aDictionary, const std::u16string& aMasterName,
                   const std::u16string& aDetailTableName, const std::u16string& aDetailIndexName,
                   const TStrings& aFieldList, bool aListHasMasterFields, TqmSqlReferenceAction aUpdateAction,
                   TqmSqlReferenceAction aDeleteAction)
{
    // The dictionary is itself the descriptor of its root table. GetChild takes the path below the
    // root, so "orders:lines" is looked up as "lines".
    TqmBaseTableDescriptor* table = aDictionary;
    if (const size_t colon = aMasterName.find(u':'); colon != std::u16string::npos)
        table = aDictionary->GetChild(aMasterName.substr(colon + 1));
    TqmFieldsDescriptor* fields = table->FieldsDescriptor();
    std::vector<std::u16string> columns;
    for (int32_t i = 0; i < aFieldList.Count(); ++i)
        columns.push_back(aFieldList.Get(i));
    // Without a list of master columns, aFieldList holds the detail's column names. If the master
    // has a column of each name they are used as they are, and no key is searched for.
    bool allFields = true;
    for (const std::u16string& name : columns)
        allFields = allFields && fields->GetFieldFromName(name) >= 0;
    if (!aListHasMasterFields && !allFields)
    {
        // The referencing columns are named differently: the master's unique key of that width.
        TqmMainIndicesDescriptor* indices = table->IndicesDescriptor();
        TqmCompKeyDescriptor* found = nullptr;
        for (int32_t i = 0; indices && !found && i < indices->IndexCount(); ++i)
        {
            TqmIndexDescriptor* index = indices->IndexDescriptor(i);
            TqmCompKeyDescriptor* key = CompoundKey(index);
            // The first index in order that has a compound key, no filter, idNull for its
            // duplicates and as many fields as there are columns wins; the types of the fields are
            // not compared.
            if (key && !key->Filter() && index->Dups() == idNull &&
                key->KeyFieldCount() == int32_t(columns.size()))
                found = key;
        }
        if (!found)
            throw EqmInternalSQLException(u"The master table in a references clause must have a unique or "
                                          u"primary key that matches the referenced columns");
        // Names are replaced by position: for detail columns x, y and a master key on a, b, the
        // columns become a, b. The search made sure that both have the same length.
        for (int32_t k = 0; k < found->KeyFieldCount(); ++k)
            columns[size_t(k)] = fields->FieldDescriptor(found->ckdGetKeyField(k)->FieldNumber())->Name();
    }
    TqmReferenceDescriptor* reference = qmSqlAddReference(table, aMasterName, aDetailTableName);
    reference->SetTargetIndex(aDetailIndexName);
    for (const std::u16string& name : columns)
    {
        const int32_t field = fields->GetFieldFromName(name);
        // The reference is already in the dictionary at this point, so a throw leaves it half
        // built. The dictionary must then be dropped and not restructured from, as happens when a
        // TDictionaryPtr goes out of scope.
        if (field < 0)
            throw EqmInternalSQLException(u"Invalid master column (%s) in REFERENCES clause", {name});
        AddFieldSource(reference, field);
    }
    qmSqlAddMasterActions(reference, aUpdateAction, aDeleteAction);
}

} // namespace

void TqmSqlTableProxy::AddMasterConstraint2(const std::u16string& aDetailTableName,
                                            const std::u16string& aDetailIndexName,
                                            const TStrings& aFieldList, bool aListHasMasterFields,
                                            TqmSqlReferenceAction aUpdateAction,
                                            TqmSqlReferenceAction aDeleteAction,
                                            TqmDataDictionary* aDictionary)
{
    // Changes only the dictionary it is given, which stays the caller's; the change reaches the
    // table when the caller restructures with it.
    AddMasterSide(aDictionary, FName, aDetailTableName, aDetailIndexName, aFieldList, aListHasMasterFields,
                  aUpdateAction, aDeleteAction);
}

void TqmSqlTableProxy::AddMasterConstraint(const std::u16string& aDetailTableName,
                                           const std::u16string& aDetailIndexName, const TStrings& aFieldList,
                                           bool aListHasMasterFields, TqmSqlReferenceAction aUpdateAction,
                                           TqmSqlReferenceAction aDeleteAction)
{
    TqmBaseTableDescriptor* table = nullptr;
    // CopyDictionary also points table at this table's descriptor inside the copy. It is not
    // needed here, since the master's side is found by its name.
    TDictionaryPtr copy(CopyDictionary(table));
    AddMasterConstraint2(aDetailTableName, aDetailIndexName, aFieldList, aListHasMasterFields, aUpdateAction,
                         aDeleteAction, copy.get());
    // Zero means success; any other code is thrown on.
    if (uint32_t code = RestructureInto(copy.get(), dlaFail)) throw EqmSqlTableProxyException(int64_t(code));
}

void TqmSqlTableProxy::AddForeignKeyConstraint(TqmSqlForeignKeyConstraint* aConstraint,
                                               TqmSqlTableProxy* aMasterTable)
{
    // The detail's reference and index are built in a copy first. The master's side then goes into
    // the same copy or, for another file, into the master table, and the restructure of this table
    // comes last. Errors found while the copy is being built thus leave both tables as they were.
    TqmBaseTableDescriptor* table = nullptr;
    TDictionaryPtr copy(CopyDictionary(table));
    const std::u16string& master = aConstraint->TableName;
    // From here on table is this table's descriptor within the copy, so changes made through it
    // take part in the restructure and it must not be used once the copy is gone.
    TqmReferenceDescriptor* reference = qmSqlAddReference(table, FName, master);
    reference->SetTargetIndex(aConstraint->IndexName);
    for (int32_t i = 0; i < aConstraint->ColumnCount(); ++i)
        AddFieldSource(reference, aConstraint->GetColumn(i));
    // This action marks the detail's side of a key. RefersTo looks for it to tell such a reference
    // from the master's side, which carries only modify and delete actions.
    AddAction(reference, TqmTargetRequiredActionDescriptor::StaticClass());

    TqmMainIndicesDescriptor* indices = table->EnsureIndicesDescriptor();
    std::u16string detailIndex;
    // Counts up until the name is free: if the names with 0 and 1 are taken for this master, 2 is
    // used. Several keys to the same master can so exist side by side.
    for (int32_t i = 0;; ++i)
    {
        detailIndex = qmSqlDetailIndexPrefix + IntToStr(i) + u"$" + master;
        if (table->GetIndexFromName(detailIndex) < 0) break;
    }
    // An unnamed constraint takes the name of its index. The check covers both cases, since a free
    // index name may still be in use as a constraint name.
    const std::u16string constraint = aConstraint->Name.empty() ? detailIndex : aConstraint->Name;
    if (table->GetConstraintByName(constraint))
        throw EqmInternalSQLException(u"Duplicate constraint name:%s", {constraint});
    TqmIndexDescriptor* index = indices->AddIndex(detailIndex, 0, idAll, qmSqlGeneratedKeyDescription,
                                                  TqmCompKeyDescriptor::StaticClass());
    // CompoundKey cannot give nil here, as the index was just made with that key class. The fields
    // go in the same order as the reference's sources, which lets RemoveConstraint find the
    // reference by comparing the two.
    for (int32_t i = 0; i < aConstraint->ColumnCount(); ++i)
        CompoundKey(index)->Add(aConstraint->GetColumn(i));
    index->SetConstraintName(constraint);

    TqmFastStringListIC masterColumns;
    bool listHasMasterFields = aConstraint->ForeignColumns().Count() > 0;
    // Without a column list in the REFERENCES clause the detail's own names are passed on, and the
    // false flag tells AddMasterSide that it may replace them with those of a master key.
    if (listHasMasterFields)
        masterColumns.Assign(aConstraint->ForeignColumns());
    else
        for (int32_t i = 0; i < aConstraint->ColumnCount(); ++i)
            masterColumns.Add(table->FieldsDescriptor()->FieldDescriptor(aConstraint->GetColumn(i))->Name());
    // A master in the same file (the table itself, its root or a nested table) gets its side in the
    // same restructure: the file cannot be opened a second time for it while this proxy holds it.
    const bool sameFile = qmCompareTextOrdinal(RootOf(master), RootOf(FName)) == 0;
    // The roots decide: "a:b" and "a:c" both live in file "a". With one restructure for both
    // sides, a failure leaves neither behind and nothing has to be undone. In the other branch the
    // master is changed before this table is, hence the clean-up further down.
    if (sameFile)
        AddMasterSide(copy.get(), master, FName, detailIndex, masterColumns, listHasMasterFields,
                      aConstraint->UpdateAction, aConstraint->DeleteAction);
    else
        FDataBase->AddMasterReference(master, FName, aMasterTable, aConstraint->DeleteAction,
                                      aConstraint->UpdateAction, listHasMasterFields, masterColumns,
                                      detailIndex);
    const uint32_t code = RestructureInto(copy.get(), dlaFail);
    if (code == 0) return;
    // The master must not keep pointing at an index the detail never got.
    if (!sameFile)
    {
        // Takes the new reference out of the master again, found by this table's name and the
        // generated index name. An engine exception raised while doing so is swallowed, so that
        // the caller gets the code of the failed restructure and not that of the clean-up.
        try
        {
            std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> masterTable(
                FDataBase->TableByName(nullptr, u"", master, u"", somWriteExclusive, false, u""),
                [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
            if (masterTable) masterTable->RemoveConstraint(FName, detailIndex, u"");
        }
        catch (const EqmBaseException&)
        {
        }
    }
    throw EqmSqlTableProxyException(int64_t(code));
}

namespace
{

// Removes from the custom descriptors of the table aHolder the first reference to aRefTableName that
// matches: its target index is aRefIndex when one is given, and its sources are the first key fields of
// aLocalKey when that has enough of them.
bool RemoveMatchingReference(TqmCustomDescsDescriptor* aCustoms, const std::u16string& aHolder,
                             const std::u16string& aRefTableName, const std::u16string& aRefIndex,
                             TqmCompKeyDescriptor* aLocalKey)
{
    for (int32_t c = 0; c < aCustoms->CustomCount(); ++c)
    {
        // Other custom descriptors may stand in the same list, so both the class and the name must
        // match.
        auto* integrity = dynamic_cast<TqmRefIntegrityDescriptor*>(aCustoms->CustomDescriptor(c));
        if (!integrity || qmCompareTextOrdinal(integrity->Name(), qmRefIntegrityDescriptorName) != 0)
            continue;
        for (int32_t r = 0; r < integrity->ReferenceCount(); ++r)
        {
            TqmReferenceDescriptor* reference = integrity->Reference(r);
            if (!reference->TargetCursor() ||
                qmCompareTextOrdinal(qmSqlReferenceTarget(reference, aHolder), aRefTableName) != 0)
                continue;
            // With no index name given, a reference to the table matches whatever its target index
            // is.
            if (!aRefIndex.empty() && qmCompareTextOrdinal(reference->TargetIndex(), aRefIndex) != 0)
                continue;
            // Sources are compared with the leading key fields. For a reference with sources 3, 5
            // a local key on 3, 5, 7 matches and one on 5, 3 does not. A source that is not a
            // plain field never matches. With no local key, or one shorter than the sources, the
            // table and index names alone decide.
            if (aLocalKey && aLocalKey->KeyFieldCount() >= reference->SourceCount())
            {
                bool same = true;
                for (int32_t k = 0; same && k < reference->SourceCount(); ++k)
                {
                    auto* source = dynamic_cast<TqmFieldSourceDescriptor*>(reference->Source(k));
                    same = source && source->FieldNumber() == aLocalKey->ckdGetKeyField(k)->FieldNumber();
                }
                if (!same) continue;
            }
            // Removing shifts the references behind r, which does no harm because the search ends
            // at once. A caller that wants several gone calls again for each.
            integrity->RemoveReference(r);
            return true;
        }
    }
    return false;
}

} // namespace

bool TqmSqlTableProxy::RemoveConstraint(const std::u16string& aRefTableName, const std::u16string& aRefIndex,
                                        const std::u16string& aLocalIndex)
{
    TqmBaseTableDescriptor* table = nullptr;
    TDictionaryPtr copy(CopyDictionary(table));
    TqmCustomDescsDescriptor* customs = table->CustomDescsDescriptor();
    if (!customs || customs->CustomCount() == 0) throw EqmInternalSQLException(u"No RI descriptor found");
    // An index that is not found gives a negative number and so a nil key; the sources are then
    // left out of the comparison instead of the call failing.
    const int32_t localNumber = table->GetIndexFromName(aLocalIndex);
    TqmCompKeyDescriptor* localKey =
        localNumber >= 0 ? CompoundKey(table->IndicesDescriptor()->IndexDescriptor(localNumber)) : nullptr;
    const bool removed = RemoveMatchingReference(customs, FName, aRefTableName, aRefIndex, localKey);
    // The restructure runs even when nothing matched, so a false result still means that it went
    // through. Only this table's side is removed; the other side needs a call on the proxy of its
    // own table.
    if (uint32_t code = RestructureInto(copy.get(), dlaFail)) throw EqmSqlTableProxyException(int64_t(code));
    return removed;
}

void TqmSqlTableProxy::RemoveMasterEntries(const std::u16string& aDetailTableName,
                                           const std::vector<std::u16string>& aDetailIndexes)
{
    TqmBaseTableDescriptor* table = nullptr;
    TDictionaryPtr copy(CopyDictionary(table));
    TqmCustomDescsDescriptor* customs = table->CustomDescsDescriptor();
    if (!customs || customs->CustomCount() == 0) throw EqmInternalSQLException(u"No RI descriptor found");
    // All entries are taken out of one copy, so the table is restructured once however many
    // indexes are listed. An index without an entry is skipped silently, as the result is not
    // looked at.
    for (const std::u16string& index : aDetailIndexes)
        RemoveMatchingReference(customs, FName, aDetailTableName, index, nullptr);
    if (uint32_t code = RestructureInto(copy.get(), dlaFail)) throw EqmSqlTableProxyException(int64_t(code));
}

bool TqmSqlTableProxy::IndexHasReferences(const std::u16string& aIndexName, std::u16string& aRefTableName)
{
    TqmBaseTableDescriptor* table = LiveCursor().TableDescriptor();
    const int32_t number = table->GetIndexFromName(aIndexName);
    if (number < 0)
        throw EqmInternalSQLException(u"Index descriptor for index \"%s\" not found", {aIndexName});
    // The name is read back from the descriptor, so the comparison below uses the index's stored
    // spelling.
    const std::u16string indexName = table->IndicesDescriptor()->IndexDescriptor(number)->Name();
    TqmSqlAbstractDatabase* database = FDataBase ? FDataBase->ServerDatabase() : nullptr;
    if (!database) throw EqmSqlDatabaseProxyException(u"The database of the statement is no longer open");
    bool found = false;
    aRefTableName.clear();
    // Every reference of every table (nested ones too) whose target is this table's index.
    std::function<void(TqmBaseTableDescriptor*)> visit = [&](TqmBaseTableDescriptor* aTable)
    {
        // The holder's full name is needed to resolve references of a table to itself, which store
        // no name of their own, and it is what the caller gets back.
        const std::u16string holder = aTable->btdFullName();
        if (TqmRefIntegrityDescriptor* integrity = FindRefIntegrityDescriptor(aTable))
            for (int32_t r = 0; r < integrity->ReferenceCount(); ++r)
            {
                TqmReferenceDescriptor* reference = integrity->Reference(r);
                if (qmCompareTextOrdinal(reference->TargetIndex(), indexName) == 0 &&
                    qmCompareTextOrdinal(qmSqlReferenceTarget(reference, holder), FName) == 0)
                {
                    found = true;
                    // The walk does not stop at a match, so with several referring tables the last
                    // one visited is returned. The name stays empty when the result is false.
                    aRefTableName = holder;
                }
            }
        if (TqmTablesDescriptor* nested = aTable->TablesDescriptor())
            for (int32_t i = 0; i < nested->TableCount(); ++i)
                visit(nested->TableDescriptor(i));
    };
    database->sdIterateDictionaries(
        [&](TqmDataDictionary* aDictionary, void*)
        {
            visit(aDictionary);
            return irContinue;
        },
        false, true, nullptr);
    return found;
}

bool TqmSqlTableProxy::RefersTo(const std::u16string& aTableName)
{
    // Without a cursor the foreign keys are passed over, and the answer comes from the CHECK
    // conditions alone.
    if (stpCursor)
    {
        TqmBaseTableDescriptor* table = LiveCursor().TableDescriptor();
        if (TqmRefIntegrityDescriptor* integrity = FindRefIntegrityDescriptor(table))
            for (int32_t r = 0; r < integrity->ReferenceCount(); ++r)
            {
                TqmReferenceDescriptor* reference = integrity->Reference(r);
                bool required = false;
                // Only a reference that requires its target counts. A master's entry for its
                // detail tables does not make the master depend on them.
                for (int32_t a = 0; a < reference->ActionCount(); ++a)
                    required = required || dynamic_cast<TqmTargetRequiredActionDescriptor*>(
                                               reference->Action(a)) != nullptr;
                if (required && qmCompareTextOrdinal(qmSqlReferenceTarget(reference, FName), aTableName) == 0)
                    return true;
            }
    }
    return RefersTo(aTableName, u"");
}

bool TqmSqlTableProxy::RefersTo(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    // Each stored condition is parsed anew on every call, and its tree is freed before the next
    // one is tried. A condition that does not parse ends the search with an exception, not with
    // false.
    return AnyCheck(LiveCursor().TableDescriptor(),
                    [&](TqmSqlCheckValidationDescriptor* aCheck)
                    {
                        std::unique_ptr<TqmSqlCompiledCheck> compiled =
                            CompileCheckExpression(aCheck->Constraint());
                        // An empty column name asks about the table as a whole, which is how the
                        // overload with one argument uses this.
                        return aColumnName.empty() ? compiled->Block->RefersTo(aTableName)
                                                   : compiled->Block->RefersTo2(aTableName, aColumnName);
                    });
}

} // namespace qm
