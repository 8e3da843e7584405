/*
 * Gives stored procedures, functions and triggers their persistent form, descriptive text, tree
 * traversal and cleanup of owned child nodes. Each SaveToStream writes its fields untagged, one
 * after the other, and the matching LoadFromStream reads them back by position, so a change to one
 * side needs the same change in the other. Small shared helpers handle the parts the routines have
 * in common: the engine version, the default string locale and the characteristics. A function
 * also supports copying and comparison, and its Clear is the common starting point for
 * destruction, assignment and loading.
 */
#include "sql/qmsqlPSMRoutines.h"

#include "dictionary/qmsdLocaleDescriptor.h"
#include "foundation/qmllList.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseNodeList.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlPSMControl.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

// The second argument repeats the direct base that the class has in the header.
QM_SQL_NODE_CLASS_INFO(TqmSqlCREATEPROC, TqmSqlCREATE)
QM_SQL_NODE_CLASS_INFO(TqmSqlCREATEFUNC, TqmSqlAbstractFunc)
QM_SQL_NODE_CLASS_INFO(TqmSqlCREATETRIGGER, TqmSqlCREATE)

namespace
{

// Passes the last enumerator of each enum as the highest value to accept, so an enumerator added
// at the end of either enum has to be reflected here.
TqmSqlRoutineCharacteristics ReadCharacteristics(TqmSqlPSMReader& aStream)
{
    // Only two of the four members are filled from the stream. IsCLR and IsDeterministic keep
    // their default of false, and a function reads IsDeterministic itself afterwards.
    TqmSqlRoutineCharacteristics characteristics;
    characteristics.NullBehavior = ReadStreamedEnum(aStream, nbCalledWithNulls, u"a null-call behaviour");
    characteristics.SqlAccess = ReadStreamedEnum(aStream, saModifiesData, u"an SQL-data access");
    return characteristics;
}

void WriteCharacteristics(TqmSqlPSMWriter& aStream, const TqmSqlRoutineCharacteristics& aCharacteristics)
{
    aStream.WriteInt(aCharacteristics.NullBehavior);
    aStream.WriteInt(aCharacteristics.SqlAccess);
}

// The locale of the default string literals, streamed as its id (0 for none).
void ReadDefaultStringLocale(TqmSqlPSMReader& aStream, TqmLocaleDescriptor*& aLocale)
{
    // Freed before the version test, so that loading a version 1 payload into a used node leaves
    // nil and not the locale of the previous content.
    qmFreeAndNil(aLocale);
    // This is the version of the node's layout, not the engine version read as the payload's first
    // integer. Procedures and triggers report 2 from GetVersion; a function's form has no locale
    // and never comes here.
    if (aStream.Version() < 2) return;
    if (uint32_t id = uint32_t(aStream.ReadInt()); id != 0)
    {
        aLocale = qmNew<TqmLocaleDescriptor>(nullptr);
        aLocale->SetLocale(id);
    }
}

// The counterpart of ReadDefaultStringLocale: nil is written as 0, and 0 is read back as nil.
int32_t DefaultStringLocaleId(const TqmLocaleDescriptor* aLocale)
{
    return aLocale ? int32_t(aLocale->Locale()) : 0;
}

// The engine version the payload begins with.
int32_t ReadStreamVersion(TqmSqlPSMReader& aStream)
{
    // The number is only handed back for the caller to keep in StreamVersion; no layout decision
    // in the load methods depends on it.
    return aStream.ReadInt();
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmSqlCREATEPROC

TqmSqlCREATEPROC::~TqmSqlCREATEPROC()
{
    FreeNode(FBlock);
    qmFreeAndNil(FDefaultStringLocale);
}

void TqmSqlCREATEPROC::AddParam(const std::u16string& ParamName, TqmFieldType DataType, int32_t DecimalPlaces,
                                int32_t Size, const std::u16string& CharacterSet, int32_t CodePage,
                                const std::u16string& CollationName, int32_t Locale, TqmSqlParmMode Mode,
                                TqmSqlDefaultType aDefaultType, TqmSqlLiteral* aDefaultValue)
{
    // The unique_ptr owns the definition from the moment it is built, so it is freed if Add raises
    // for a repeated name.
    FParmList.Add(std::unique_ptr<TqmSqlParmDef>(
                      qmNew<TqmSqlParmDef>(ParamName, DataType, DecimalPlaces, Size, CharacterSet, CodePage,
                                           CollationName, Locale, Mode, aDefaultType, aDefaultValue)),
                  ProcNameLoc());
}

std::u16string TqmSqlCREATEPROC::ToString()
{
    return u"CREATE PROCEDURE " + FProcName.Get() + u"(" + FParmList.Names() + u") AS " + ChildText(FBlock);
}

void TqmSqlCREATEPROC::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FBlock, Callback, UserData, IncludeNested);
}

void TqmSqlCREATEPROC::LoadFromStream(TqmSqlPSMReader& Stream)
{
    StreamVersion = ReadStreamVersion(Stream);
    ReadDefaultStringLocale(Stream, FDefaultStringLocale);
    // The stored form of a procedure carries no database name, so FDatabaseName is left as it was.
    FProcName.Set(Stream.ReadLString());
    FDescription.Set(Stream.ReadWString());
    FParmList.Load(Stream, true, ProcNameLoc());
    // The block is mandatory here, in line with SaveToStream, which refuses a procedure without
    // one. A function's body parts are optional.
    ReplaceChild(FBlock, Stream.ReadNodeOf<TqmSqlStatementBlock>(this));
    FSource = Stream.ReadWString();
    FCharacteristics = ReadCharacteristics(Stream);
}

void TqmSqlCREATEPROC::SaveToStream(TqmSqlPSMWriter& Stream)
{
    // The stored form has no place for an external name.
    if (!FBlock) RaiseStatementError(u"An external procedure cannot be stored: it has no body");
    // The body test comes before this first write, so a refused procedure leaves nothing
    // half-written in the stream. The current constant is written, not StreamVersion, so a
    // procedure loaded from an older payload is stamped anew when saved.
    Stream.WriteInt(qmSqlRoutineStreamVersion);
    Stream.WriteInt(DefaultStringLocaleId(FDefaultStringLocale));
    Stream.WriteLString(FProcName.Get());
    Stream.WriteWString(FDescription.Get());
    FParmList.Save(Stream, true);
    Stream.WriteNode(*FBlock);
    Stream.WriteWString(FSource);
    WriteCharacteristics(Stream, FCharacteristics);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlCREATEFUNC

TqmSqlCREATEFUNC::~TqmSqlCREATEFUNC()
{
    Clear();
}

void TqmSqlCREATEFUNC::AddParam(const std::u16string& ParamName, TqmFieldType DataType, int32_t DecimalPlaces,
                                int32_t Size, const std::u16string& CharacterSet, int32_t CodePage,
                                const std::u16string& CollationName, int32_t Locale,
                                TqmSqlDefaultType aDefaultType, TqmSqlLiteral* aDefaultValue)
{
    // The mode is fixed at pmIn, which is why the function's parameter list is streamed without
    // modes (the false passed to Load and Save).
    FParmList.Add(std::unique_ptr<TqmSqlParmDef>(
                      qmNew<TqmSqlParmDef>(ParamName, DataType, DecimalPlaces, Size, CharacterSet, CodePage,
                                           CollationName, Locale, pmIn, aDefaultType, aDefaultValue)),
                  FuncNameLoc());
}

// Without a block, a value body or an external function gives false. With one, the whole block is
// walked on each call: a RETURN of a SELECT plus a RETURN of a plain value leaves anyReturn true
// but allSelect false, so the answer is false.
bool TqmSqlCREATEFUNC::ReturnsTable()
{
    if (!FBlock) return FSelect != nullptr;
    bool anyReturn = false, allSelect = true;
    FBlock->Traverse(
        [&](TqmSqlNode* aNode, void*)
        {
            if (auto* statement = dynamic_cast<TqmSqlRETURN*>(aNode))
            {
                anyReturn = true;
                allSelect = allSelect && statement->FSelect;
            }
        },
        nullptr, true);
    // anyReturn is needed because allSelect stays true for a block that has no RETURN at all.
    return anyReturn && allSelect;
}

// Leaves the name, database, description and return type alone. The runtime objects go first: the
// result table, then the kept context, and only then the locals that context refers to.
void TqmSqlCREATEFUNC::Clear()
{
    ReleaseResultTable();
    // The kept context holds the prepared locals' names.
    qmFreeAndNil(fIdleContext);
    FLocals.reset();
    FResultDef.reset();
    FParmList.Clear();
    FreeNode(FValueExp);
    FreeNode(FBlock);
    FreeNode(FSelect);
    FSource.clear();
    FIsTableFunction = false;
    FCharacteristics = TqmSqlRoutineCharacteristics();
}

void TqmSqlCREATEFUNC::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlCREATEFUNC>(Source);
    // The prepared locals, kept context and result table are dropped here and not copied from the
    // source, since they belong to one node and are built again when needed.
    Clear();
    AssignCreateFlags(source);
    FFuncName.Set(source.FFuncName.Get());
    FDatabaseName.Set(source.FDatabaseName.Get());
    FDescriptionStr = source.FDescriptionStr;
    SetReturnType(source.FReturnType, source.FReturnDecimals, source.FReturnSize, source.FReturnCharacterSet,
                  source.FReturnCodePage, source.FReturnCollationName, source.FReturnLocale);
    FIsTableFunction = source.FIsTableFunction;
    // The clones get this node as their parent, so the copy shares no body nodes with the source.
    FValueExp = CloneChild(source.FValueExp, this);
    FBlock = CloneChild(source.FBlock, this);
    FSelect = CloneChild(source.FSelect, this);
    FParmList.CloneFrom(source.FParmList, this);
    FSource = source.FSource;
    FCharacteristics = source.FCharacteristics;
}

// A nil or differently typed node gives false through the failed cast. The return type,
// characteristics, description and source text do not take part in the comparison.
bool TqmSqlCREATEFUNC::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlCREATEFUNC*>(ANode);
    return other && SqlSameText(FFuncName.Get(), other->FFuncName.Get()) &&
           SqlSameText(FDatabaseName.Get(), other->FDatabaseName.Get()) &&
           FIsTableFunction == other->FIsTableFunction && NodesIdentical(FValueExp, other->FValueExp) &&
           NodesIdentical(FSelect, other->FSelect) && NodesIdentical(FBlock, other->FBlock) &&
           FParmList.EqualTo(other->FParmList);
}

void TqmSqlCREATEFUNC::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FBlock, Callback, UserData, IncludeNested);
    TraverseChild(FValueExp, Callback, UserData, IncludeNested);
    TraverseChild(FSelect, Callback, UserData, IncludeNested);
}

void TqmSqlCREATEFUNC::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // Empties the node first, so body parts and characteristics of earlier content cannot survive
    // next to the loaded ones.
    Clear();
    StreamVersion = ReadStreamVersion(Stream);
    FFuncName.Set(Stream.ReadLString());
    FDescriptionStr = Stream.ReadWString();
    FParmList.Load(Stream, false, FuncNameLoc());
    FReturnType = ReadStreamedEnum(Stream, TqmFieldType(qmFieldTypeCount - 1), u"a field type");
    // Size comes before decimals in the stream, the reverse of the order in which SetReturnType
    // takes them.
    FReturnSize = Stream.ReadInt();
    FReturnDecimals = Stream.ReadInt();
    FBlock = ReadChildOpt<TqmSqlStatementBlock>(Stream, this);
    FValueExp = ReadChildOpt<TqmSqlCondExp>(Stream, this);
    FSelect = ReadChildOpt<TqmSqlSELECT>(Stream, this);
    FSource = Stream.ReadWString();
    FCharacteristics = ReadCharacteristics(Stream);
    // Has to follow the line above, which replaces the whole structure and would reset the flag to
    // false.
    FCharacteristics.IsDeterministic = Stream.ReadBool();
    FIntrinsic = false;
}

void TqmSqlCREATEFUNC::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteInt(qmSqlRoutineStreamVersion);
    Stream.WriteLString(FFuncName.Get());
    Stream.WriteWString(FDescriptionStr);
    FParmList.Save(Stream, false);
    Stream.WriteInt(FReturnType);
    Stream.WriteInt(FReturnSize);
    Stream.WriteInt(FReturnDecimals);
    // All three body parts are written, present or not, so an external function, which has none of
    // them, can be stored where an external procedure cannot.
    Stream.WriteNodeOpt(FBlock);
    Stream.WriteNodeOpt(FValueExp);
    Stream.WriteNodeOpt(FSelect);
    Stream.WriteWString(FSource);
    WriteCharacteristics(Stream, FCharacteristics);
    Stream.WriteBool(FCharacteristics.IsDeterministic);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlCREATETRIGGER

TqmSqlCREATETRIGGER::~TqmSqlCREATETRIGGER()
{
    // Comes first because it unbinds the body and lets the OLD and NEW proxies go, which needs the
    // block still alive.
    EndRuns();
    FreeNode(FBlock);
    FreeNode(FUpdateColumnList);
    FreeNode(FTriggerCond);
    qmFreeAndNil(FDefaultStringLocale);
}

std::u16string TqmSqlCREATETRIGGER::DatabaseNameStr() const
{
    std::u16string name = FDatabaseName.Get();
    // The result stays empty when there is neither a written database nor a database proxy;
    // ToString then leaves out the dot as well.
    if (name.empty() && Database()) name = Database()->DefaultDatabaseStr();
    return name;
}

// Descriptive text only: the UPDATE OF list and the OLD and NEW aliases are left out, and events
// follow one another without a separator word. An event set of 3 gives " INSERT  UPDATE ".
std::u16string TqmSqlCREATETRIGGER::ToString()
{
    std::u16string database = DatabaseNameStr();
    std::u16string text = u"CREATE TRIGGER " + (database.empty() ? database : database + u".") +
                          FTriggerName.Get() + (FTriggerType == ttAfter ? u" AFTER " : u" BEFORE");
    if (FTriggerIntercept & tiInsert) text += u" INSERT ";
    if (FTriggerIntercept & tiUpdate) text += u" UPDATE ";
    if (FTriggerIntercept & tiDelete) text += u" DELETE ";
    text += u" ON " + FTargetTable.Get() + u" ";
    if (FTriggerCond) text += u" WHEN (" + FTriggerCond->ToString() + u") ";
    return text + ChildText(FBlock);
}

void TqmSqlCREATETRIGGER::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FBlock, Callback, UserData, IncludeNested);
}

void TqmSqlCREATETRIGGER::LoadFromStream(TqmSqlPSMReader& Stream)
{
    StreamVersion = ReadStreamVersion(Stream);
    ReadDefaultStringLocale(Stream, FDefaultStringLocale);
    FTriggerName.Set(Stream.ReadLString());
    FDatabaseName.Set(Stream.ReadLString());
    FTargetTable.Set(Stream.ReadLString());
    FDescription.Set(Stream.ReadWString());
    // Held as 32 bits until the range is checked. The valid sets are 0 to 7 (1 + 2 + 4); narrowing
    // first would turn a damaged 257 into 1, a plausible insert trigger.
    int32_t intercept = Stream.ReadInt();
    if (intercept < 0 || intercept > (tiInsert | tiUpdate | tiDelete))
        Stream.RaiseDamaged(u"a trigger event set of " + IntToStr(intercept));
    FTriggerIntercept = uint8_t(intercept);
    FTriggerType = ReadStreamedEnum(Stream, ttAfter, u"a trigger timing");
    ReplaceChild(FBlock, Stream.ReadNodeOf<TqmSqlStatementBlock>(this));
    FSource = Stream.ReadWString();
    // An absent list is stored as such and replaces any earlier one, so the node does not keep
    // columns from previous content.
    ReplaceChild(FUpdateColumnList, ReadChildOpt<TqmSqlNodeList>(Stream, this));
    FOldAlias.Set(Stream.ReadLString());
    FNewAlias.Set(Stream.ReadLString());
    ReplaceChild(FTriggerCond, ReadChildOpt<TqmSqlCondExp>(Stream, this));
}

void TqmSqlCREATETRIGGER::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (!FBlock) RaiseStatementError(u"A trigger without a body cannot be stored");
    Stream.WriteInt(qmSqlRoutineStreamVersion);
    Stream.WriteInt(DefaultStringLocaleId(FDefaultStringLocale));
    Stream.WriteLString(FTriggerName.Get());
    // Writes the resolved name, not FDatabaseName: a trigger created without a database is stored
    // under the default one and has that name explicitly once loaded.
    Stream.WriteLString(DatabaseNameStr());
    Stream.WriteLString(FTargetTable.Get());
    Stream.WriteWString(FDescription.Get());
    Stream.WriteInt(FTriggerIntercept);
    Stream.WriteInt(FTriggerType);
    Stream.WriteNode(*FBlock);
    Stream.WriteWString(FSource);
    Stream.WriteNodeOpt(FUpdateColumnList);
    Stream.WriteLString(FOldAlias.Get());
    Stream.WriteLString(FNewAlias.Get());
    Stream.WriteNodeOpt(FTriggerCond);
}

} // namespace qm
