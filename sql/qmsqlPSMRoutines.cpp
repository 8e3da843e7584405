#include "sql/qmsqlPSMRoutines.h"

#include "dictionary/qmsdLocaleDescriptor.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseNodeList.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlCREATEPROC, TqmSqlCREATE)
QM_SQL_NODE_CLASS_INFO(TqmSqlCREATEFUNC, TqmSqlCREATE)
QM_SQL_NODE_CLASS_INFO(TqmSqlCREATETRIGGER, TqmSqlCREATE)

namespace
{

// The smallest streamed parameter: its int32 name length and seven int32 fields.
constexpr int32_t cMinStreamedParameter = 32;

TqmSqlRoutineCharacteristics ReadCharacteristics(TqmSqlPSMReader& aStream)
{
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
    qmFreeAndNil(aLocale);
    if (aStream.Version() < 2) return;
    if (uint32_t id = uint32_t(aStream.ReadInt()); id != 0)
    {
        aLocale = qmNew<TqmLocaleDescriptor>(nullptr);
        aLocale->SetLocale(id);
    }
}

int32_t DefaultStringLocaleId(const TqmLocaleDescriptor* aLocale)
{
    return aLocale ? int32_t(aLocale->Locale()) : 0;
}

// The engine version the payload begins with.
int32_t ReadStreamVersion(TqmSqlPSMReader& aStream)
{
    return aStream.ReadInt();
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Parameter lists

TqmSqlParmDef* TqmSqlRoutineParameters::Get(int32_t aIndex) const
{
    if (aIndex < 0 || aIndex >= Count()) throw EAssertionFailed(u"Parameter index out of range");
    return fItems[size_t(aIndex)].get();
}

void TqmSqlRoutineParameters::Add(std::unique_ptr<TqmSqlParmDef> aParm,
                                  const std::u16string& aRoutineLocation)
{
    for (const auto& parm : fItems)
        if (SqlSameText(parm->FNameStr, aParm->FNameStr))
            throw EqmInternalSQLException(u"Duplicate name in parameter list:\"%s\" %s",
                                          {aParm->FNameStr, aRoutineLocation});
    fItems.push_back(std::move(aParm));
}

std::u16string TqmSqlRoutineParameters::Names() const
{
    std::u16string names;
    for (const auto& parm : fItems)
        names += (names.empty() ? u"" : u", ") + parm->FNameStr;
    return names;
}

bool TqmSqlRoutineParameters::EqualTo(const TqmSqlRoutineParameters& aOther) const
{
    if (aOther.Count() != Count()) return false;
    for (size_t i = 0; i < fItems.size(); ++i)
        if (!fItems[i]->Equals(*aOther.fItems[i])) return false;
    return true;
}

void TqmSqlRoutineParameters::CloneFrom(const TqmSqlRoutineParameters& aSource, TqmSqlNode* aLiteralParent)
{
    Clear();
    for (const auto& parm : aSource.fItems)
        fItems.emplace_back(parm->Clone(aLiteralParent));
}

void TqmSqlRoutineParameters::Save(TqmSqlPSMWriter& aStream, bool aWithMode) const
{
    aStream.WriteInt(Count());
    for (const auto& parm : fItems)
    {
        aStream.WriteLString(parm->FNameStr);
        aStream.WriteInt(parm->FDataType);
        aStream.WriteInt(parm->FSize);
        aStream.WriteInt(parm->FDecimals);
        if (aWithMode) aStream.WriteInt(parm->FMode);
        aStream.WriteLString(parm->FCharacterSet);
        aStream.WriteLString(parm->FCollationName);
        aStream.WriteInt(parm->FLocale);
        aStream.WriteInt(parm->FCodePage);
    }
}

template <class TAdd>
void TqmSqlRoutineParameters::Load(TqmSqlPSMReader& aStream, bool aWithMode, TAdd&& aAdd)
{
    for (int32_t count = aStream.ReadCount(cMinStreamedParameter); count > 0; --count)
    {
        std::u16string name = aStream.ReadLString();
        auto type = ReadStreamedEnum(aStream, TqmFieldType(qmFieldTypeCount - 1), u"a field type");
        int32_t size = aStream.ReadInt();
        int32_t decimals = aStream.ReadInt();
        TqmSqlParmMode mode = aWithMode ? ReadStreamedEnum(aStream, pmInOut, u"a parameter mode") : pmIn;
        std::u16string characterSet = aStream.ReadLString();
        std::u16string collation = aStream.ReadLString();
        int32_t locale = aStream.ReadInt();
        int32_t codePage = aStream.ReadInt();
        aAdd(name, type, decimals, size, characterSet, codePage, collation, locale, mode);
    }
}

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
    FProcName.Set(Stream.ReadLString());
    FDescription.Set(Stream.ReadWString());
    FParmList.Clear();
    TqmSqlRoutineParameters::Load(Stream, true,
                                  [&](const std::u16string& aName, TqmFieldType aType, int32_t aDecimals,
                                      int32_t aSize, const std::u16string& aCharacterSet, int32_t aCodePage,
                                      const std::u16string& aCollation, int32_t aLocale, TqmSqlParmMode aMode)
                                  {
                                      AddParam(aName, aType, aDecimals, aSize, aCharacterSet, aCodePage,
                                               aCollation, aLocale, aMode, dtNull, nullptr);
                                  });
    ReplaceChild(FBlock, Stream.ReadNodeOf<TqmSqlStatementBlock>(this));
    FSource = Stream.ReadWString();
    FCharacteristics = ReadCharacteristics(Stream);
}

void TqmSqlCREATEPROC::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (!FBlock) throw EAssertionFailed(u"A procedure without a body cannot be streamed");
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
    FParmList.Add(std::unique_ptr<TqmSqlParmDef>(
                      qmNew<TqmSqlParmDef>(ParamName, DataType, DecimalPlaces, Size, CharacterSet, CodePage,
                                           CollationName, Locale, pmIn, aDefaultType, aDefaultValue)),
                  FuncNameLoc());
}

void TqmSqlCREATEFUNC::SetReturnType(TqmFieldType DataType, int32_t DecimalPlaces, int32_t Size,
                                     const std::u16string& CharacterSet, int32_t CodePage,
                                     const std::u16string& CollationName, int32_t Locale)
{
    FReturnType = DataType;
    FReturnDecimals = DecimalPlaces;
    FReturnSize = Size;
    FReturnCharacterSet = CharacterSet;
    FReturnCodePage = CodePage;
    FReturnCollationName = CollationName;
    FReturnLocale = Locale;
}

void TqmSqlCREATEFUNC::Clear()
{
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
    Clear();
    AssignCreateFlags(source);
    FFuncName.Set(source.FFuncName.Get());
    FDatabaseName.Set(source.FDatabaseName.Get());
    FDescriptionStr = source.FDescriptionStr;
    SetReturnType(source.FReturnType, source.FReturnDecimals, source.FReturnSize, source.FReturnCharacterSet,
                  source.FReturnCodePage, source.FReturnCollationName, source.FReturnLocale);
    FIsTableFunction = source.FIsTableFunction;
    FValueExp = CloneChild(source.FValueExp, this);
    FBlock = CloneChild(source.FBlock, this);
    FSelect = CloneChild(source.FSelect, this);
    FParmList.CloneFrom(source.FParmList, this);
    FSource = source.FSource;
    FCharacteristics = source.FCharacteristics;
}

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
    Clear();
    StreamVersion = ReadStreamVersion(Stream);
    FFuncName.Set(Stream.ReadLString());
    FDescriptionStr = Stream.ReadWString();
    TqmSqlRoutineParameters::Load(Stream, false,
                                  [&](const std::u16string& aName, TqmFieldType aType, int32_t aDecimals,
                                      int32_t aSize, const std::u16string& aCharacterSet, int32_t aCodePage,
                                      const std::u16string& aCollation, int32_t aLocale, TqmSqlParmMode)
                                  {
                                      AddParam(aName, aType, aDecimals, aSize, aCharacterSet, aCodePage,
                                               aCollation, aLocale, dtNull, nullptr);
                                  });
    FReturnType = ReadStreamedEnum(Stream, TqmFieldType(qmFieldTypeCount - 1), u"a field type");
    FReturnSize = Stream.ReadInt();
    FReturnDecimals = Stream.ReadInt();
    FBlock = ReadChildOpt<TqmSqlStatementBlock>(Stream, this);
    FValueExp = ReadChildOpt<TqmSqlCondExp>(Stream, this);
    FSelect = ReadChildOpt<TqmSqlSELECT>(Stream, this);
    FSource = Stream.ReadWString();
    FCharacteristics = ReadCharacteristics(Stream);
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
    FreeNode(FBlock);
    FreeNode(FUpdateColumnList);
    FreeNode(FTriggerCond);
    qmFreeAndNil(FDefaultStringLocale);
}

std::u16string TqmSqlCREATETRIGGER::ToString()
{
    std::u16string database = FDatabaseName.Get();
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
    int32_t intercept = Stream.ReadInt();
    if (intercept < 0 || intercept > (tiInsert | tiUpdate | tiDelete))
        Stream.RaiseDamaged(u"a trigger event set of " + IntToStr(intercept));
    FTriggerIntercept = uint8_t(intercept);
    FTriggerType = ReadStreamedEnum(Stream, ttAfter, u"a trigger timing");
    ReplaceChild(FBlock, Stream.ReadNodeOf<TqmSqlStatementBlock>(this));
    FSource = Stream.ReadWString();
    ReplaceChild(FUpdateColumnList, ReadChildOpt<TqmSqlNodeList>(Stream, this));
    FOldAlias.Set(Stream.ReadLString());
    FNewAlias.Set(Stream.ReadLString());
    ReplaceChild(FTriggerCond, ReadChildOpt<TqmSqlCondExp>(Stream, this));
}

void TqmSqlCREATETRIGGER::SaveToStream(TqmSqlPSMWriter& Stream)
{
    if (!FBlock) throw EAssertionFailed(u"A trigger without a body cannot be streamed");
    Stream.WriteInt(qmSqlRoutineStreamVersion);
    Stream.WriteInt(DefaultStringLocaleId(FDefaultStringLocale));
    Stream.WriteLString(FTriggerName.Get());
    Stream.WriteLString(FDatabaseName.Get());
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
