/*
 * Gives the CREATE TABLE, DROP TABLE and ALTER TABLE statement nodes their copying, comparing,
 * text output and streaming. A node gets its content from another node through Assign or from a
 * record through LoadFromStream. For CREATE and ALTER both first free the old child nodes with
 * Clear, then take new ones with this node as parent. SaveToStream and LoadFromStream are
 * positional mirrors, so a field moved in one must move in the other. A locale or code page is
 * held as a name and a number, where 0 means not resolved yet; the number is looked up when first
 * needed and then kept.
 */
#include "sql/qmsqlDataDefTables.h"

#include "foundation/qmllLocales.h"
#include "platform/Format.h"
#include "sql/qmsqlBaseNodeList.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpLiterals.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

// Pairs a class with its direct base, down to the three concrete statements: TqmSqlCREATETABLE
// sits under TqmSqlCREATE, which sits under TqmSqlDDLRootNode.
QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlDDLRootNode, TqmSqlRootNode)
QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlCREATE, TqmSqlDDLRootNode)
QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlDROP, TqmSqlDDLRootNode)
QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlALTER, TqmSqlDDLRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlCREATETABLE, TqmSqlCREATE)
QM_SQL_NODE_CLASS_INFO(TqmSqlDROPTABLE, TqmSqlDROP)
QM_SQL_NODE_CLASS_INFO(TqmSqlALTERTABLE, TqmSqlALTER)

namespace
{

// A locale or code page named by aName when aValue is 0: the id found (else aUnknown's answer), kept in
// aValue.
template <class T, class Unknown>
T ResolveByName(T& aValue, const TqmSqlTokenName& aName, int32_t (*aLookUp)(std::u16string_view),
                Unknown&& aUnknown)
{
    // A number other than 0 wins over the name, so a name changed after the lookup has no effect
    // until the number is set back to 0. With no number and an empty name the answer stays 0.
    if (aValue == 0)
        if (std::u16string name = aName.Get(); !name.empty())
        {
            int32_t id = aLookUp(name);
            // The look-up reports an unknown name as -1. If aUnknown throws, aValue stays 0 and
            // the next call tries again; if it returns -1, that -1 is kept and later calls return
            // it without another look-up.
            aValue = id == -1 ? T(aUnknown(name)) : T(id);
        }
    return aValue;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmSqlCREATETABLE

TqmSqlCREATETABLE::TqmSqlCREATETABLE(TqmSqlNode* AParent) : TqmSqlCREATE(AParent) {}

TqmSqlCREATETABLE::~TqmSqlCREATETABLE()
{
    Clear();
}

void TqmSqlCREATETABLE::AddCloneName(PTokenRecord CloneSchemaName, PTokenRecord CloneTableName)
{
    // The new node is handed to CloneNames, which Clear empties, so the pointer here is only used
    // to fill it in.
    auto* clone = CloneNames.Add(qmNew<TqmSqlCloneName>(this));
    clone->FSchemaName.SetToken(CloneSchemaName);
    clone->FTableName.SetToken(CloneTableName);
    // Records how many elements came before the LIKE clause. With column a, then LIKE s, then
    // column b, the index is 1, and InsertCloneColumns puts the columns of s between a and b.
    // Calling this before the preceding elements are added would move the place.
    clone->FIndex = ElementCount();
}

int32_t TqmSqlCREATETABLE::ColumnIndex(const std::u16string& Column) const
{
    // Elements without a column node are skipped but still counted, so the result is an index for
    // GetElement and not a count of columns. With duplicate names the first one is returned.
    for (int32_t i = 0; i < ElementList.Count(); ++i)
        if (TqmSqlColumn* column = ElementList[i]->FCol;
            column && SqlSameText(column->ColumnNameStr(), Column))
            return i;
    return -1;
}

uint32_t TqmSqlCREATETABLE::DefaultLocale()
{
    return ResolveByName(FDefaultLocale, FDefaultCollationName, qmLocaleFromName,
                         [&](const std::u16string& aName) -> int32_t
                         {
                             // The place in the text is only added when the name still has its
                             // token; a name that was set as plain text is reported alone. In both
                             // cases FDefaultLocale stays 0, so each later call raises again.
                             if (FDefaultCollationName.HasToken())
                                 throw EqmInternalSQLException(u"Invalid collation name:%s %s",
                                                               {aName, FDefaultCollationName.Location()});
                             throw EqmInternalSQLException(u"Invalid collation name:%s", {aName});
                         });
}

int32_t TqmSqlCREATETABLE::DefaultCodepage()
{
    // Returns 0 when neither a code page nor a character set name was given. An unknown name
    // raises, so a caller never gets -1 from the look-up.
    return ResolveByName(FDefaultCodepage, FDefaultCharacterSet, qmCodePageFromName,
                         [](const std::u16string& aName) -> int32_t
                         { throw EqmInternalSQLException(u"Invalid character set:%s", {aName}); });
}

// Names, sizes, flags and the resolved locale and code page survive, so whoever refills the node
// has to overwrite them. A leftover number would hide a newly set collation or character set name.
void TqmSqlCREATETABLE::Clear()
{
    ElementList.Clear();
    Constraints.Clear();
    CloneNames.Clear();
    FreeNode(FSubQuery);
    FreeNode(FSubQueryColumnList);
    FreeNode(FDefaultCompareFlags);
}

void TqmSqlCREATETABLE::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlCREATETABLE>(Source);
    // The children are freed before the source's are cloned, so Source must be a different node
    // from this one.
    Clear();
    AssignCreateFlags(source);
    // Goes through the source's resolver instead of its field, which also fills in the source's
    // number. The copy then needs no look-up of its own, but an unknown collation or character set
    // name raises here, after this node has been cleared.
    FDefaultLocale = source.DefaultLocale();
    FDefaultCodepage = source.DefaultCodepage();
    FDefaultCollationName.Set(source.FDefaultCollationName.Get());
    FDefaultCharacterSet.Set(source.FDefaultCharacterSet.Get());
    FTableName.Set(source.FTableName.Get());
    FDatabaseName.Set(source.FDatabaseName.Get());
    FBlockSize = source.FBlockSize;
    FEmptySubQuery = source.FEmptySubQuery;
    FInitialSize = source.FInitialSize;
    FGrowSize = source.FGrowSize;
    FTableDescription.Set(source.FTableDescription.Get());
    FEncryptionEngine.Set(source.FEncryptionEngine.Get());
    FEncryptionKey.Set(source.FEncryptionKey.Get());
    FStorageEngine.Set(source.FStorageEngine.Get());
    // The children are cloned with this node as parent, so the two statements share no nodes and
    // can be freed in either order.
    ElementList.CloneFrom(source.ElementList, this);
    Constraints.CloneFrom(source.Constraints, this);
    CloneNames.CloneFrom(source.CloneNames, this);
    FDefaultCompareFlags = CloneChild(source.FDefaultCompareFlags, this);
    FSubQuery = CloneChild(source.FSubQuery, this);
    FSubQueryColumnList = CloneChild(source.FSubQueryColumnList, this);
}

bool TqmSqlCREATETABLE::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlCREATETABLE*>(ANode);
    // A null or foreign node gives false, and the ClassType test also turns away a class derived
    // from this one. Names are compared exactly here: Orders and orders differ, while the DROP
    // TABLE and ALTER TABLE nodes treat such table names as equal. The code page and locale are
    // resolved only once their names have matched, and an unknown name raises instead of giving
    // false.
    return other && other->ClassType() == ClassType() && FTableName.Get() == other->FTableName.Get() &&
           FBlockSize == other->FBlockSize &&
           FDefaultCharacterSet.Get() == other->FDefaultCharacterSet.Get() &&
           DefaultCodepage() == other->DefaultCodepage() &&
           FDefaultCollationName.Get() == other->FDefaultCollationName.Get() &&
           DefaultLocale() == other->DefaultLocale() &&
           FEncryptionEngine.Get() == other->FEncryptionEngine.Get() &&
           FEncryptionKey.Get() == other->FEncryptionKey.Get() &&
           FStorageEngine.Get() == other->FStorageEngine.Get() && FEmptySubQuery == other->FEmptySubQuery &&
           FGrowSize == other->FGrowSize && FInitialSize == other->FInitialSize &&
           FTableDescription.Get() == other->FTableDescription.Get() &&
           NodesIdentical(FDefaultCompareFlags, other->FDefaultCompareFlags) &&
           NodesIdentical(FSubQuery, other->FSubQuery) &&
           NodesIdentical(FSubQueryColumnList, other->FSubQueryColumnList) &&
           ElementList.EqualTo(other->ElementList) && Constraints.EqualTo(other->Constraints) &&
           CloneNames.EqualTo(other->CloneNames);
}

// A short description, not the whole statement: the sub-query, the LIKE sources and the storage
// settings are left out, so different statements can give the same text. Use Equals to compare
// them.
std::u16string TqmSqlCREATETABLE::ToString()
{
    std::u16string text = u"CREATE TABLE " +
                          (FTableName.HasToken() ? TokenRecordText(FTableName.Token()) : FTableName.Get()) +
                          u" ";
    // 4 is the field's initial value and is not printed. A block size of 8 gives "CREATE TABLE t
    // BLOCKSIZE: 8 K " before the column list.
    if (FBlockSize != 4) text += u"BLOCKSIZE: " + IntToStr(FBlockSize) + u" K ";
    if (!ElementList.Empty()) text += u"(" + ElementList.Join(u", ") + u") ";
    for (TqmSqlTableConstraint* constraint : Constraints)
        text += constraint->ToString();
    return text;
}

void TqmSqlCREATETABLE::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    // Column definitions, constraints and LIKE sources are not visited; a callback that needs them
    // has to walk the lists itself.
    TraverseChild(FSubQuery, Callback, UserData, IncludeNested);
}

void TqmSqlCREATETABLE::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // Needed when a node is loaded a second time, since the child pointers below are simply
    // overwritten.
    Clear();
    FTableName.Set(Stream.ReadLString());
    FBlockSize = Stream.ReadInt();
    FGrowSize = Stream.ReadInt();
    FInitialSize = Stream.ReadInt();
    FTableDescription.Set(Stream.ReadWString());
    FStorageEngine.Set(Stream.ReadLString());
    FEncryptionEngine.Set(Stream.ReadLString());
    FEncryptionKey.Set(Stream.ReadLString());
    FDefaultCharacterSet.Set(Stream.ReadLString());
    // A number other than 0 from the record is used as it is, without looking up the character set
    // name again. A stored 0 leaves the name to be resolved on first need.
    FDefaultCodepage = Stream.ReadInt();
    FDefaultCollationName.Set(Stream.ReadLString());
    // The locale is unsigned in the node but travels as a signed int32. The casts here and in
    // SaveToStream keep the bits, so 4294967295 is written as -1 and comes back unchanged.
    FDefaultLocale = uint32_t(Stream.ReadInt());
    FSubQuery = ReadChildOpt<TqmSqlSELECT>(Stream, this);
    FSubQueryColumnList = ReadChildOpt<TqmSqlNodeList>(Stream, this);
    FEmptySubQuery = Stream.ReadBool();
    ElementList.Load(Stream, this);
    Constraints.Load(Stream, this);
    CloneNames.Load(Stream, this);
}

void TqmSqlCREATETABLE::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FTableName.Get());
    Stream.WriteInt(FBlockSize);
    Stream.WriteInt(FGrowSize);
    Stream.WriteInt(FInitialSize);
    Stream.WriteWString(FTableDescription.Get());
    Stream.WriteLString(FStorageEngine.Get());
    Stream.WriteLString(FEncryptionEngine.Get());
    Stream.WriteLString(FEncryptionKey.Get());
    Stream.WriteLString(FDefaultCharacterSet.Get());
    // Writes the resolved number and not the bare field, so the reader needs no look-up. An
    // unknown name raises here, when the fields above have already been written, and the same
    // holds for the locale below.
    Stream.WriteInt(DefaultCodepage());
    Stream.WriteLString(FDefaultCollationName.Get());
    Stream.WriteInt(int32_t(DefaultLocale()));
    Stream.WriteNodeOpt(FSubQuery);
    Stream.WriteNodeOpt(FSubQueryColumnList);
    Stream.WriteBool(FEmptySubQuery);
    ElementList.Save(Stream);
    Constraints.Save(Stream);
    CloneNames.Save(Stream);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlDROPTABLE

void TqmSqlDROPTABLE::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlDROPTABLE>(Source);
    FCheckExists = source.FCheckExists;
    FTableName.Set(source.FTableName.Get());
    FDatabaseName.Set(source.FDatabaseName.Get());
}

bool TqmSqlDROPTABLE::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlDROPTABLE*>(ANode);
    // Names are compared without regard to case, so DROP TABLE Orders equals DROP TABLE orders,
    // but IF EXISTS must be the same on both sides.
    return other && SqlSameText(FTableName.Get(), other->FTableName.Get()) &&
           SqlSameText(FDatabaseName.Get(), other->FDatabaseName.Get()) &&
           FCheckExists == other->FCheckExists;
}

std::u16string TqmSqlDROPTABLE::ToString()
{
    // The conversion to a string object is required, because two plain literals cannot be joined
    // with +.
    return u"DROP TABLE " + std::u16string(FCheckExists ? u"IF EXISTS " : u"") + FTableName.Get();
}

void TqmSqlDROPTABLE::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // The name comes before the flag, as SaveToStream writes them; this record has no version
    // check.
    FTableName.Set(Stream.ReadLString());
    FCheckExists = Stream.ReadBool();
}

void TqmSqlDROPTABLE::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FTableName.Get());
    Stream.WriteBool(FCheckExists);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlALTERTABLE

TqmSqlALTERTABLE::~TqmSqlALTERTABLE()
{
    Clear();
    // Clear does not touch the comparison flags, so they are freed separately here.
    FreeNode(FCompareFlags);
}

int32_t TqmSqlALTERTABLE::NewLocale()
{
    // Unlike the CREATE TABLE resolvers this one does not raise: an unknown collation gives -1,
    // which is kept in FLocale, and no collation gives 0. A caller has to tell both from a real
    // locale.
    return ResolveByName(FLocale, FCollationName, qmLocaleFromName, [](const std::u16string&) { return -1; });
}

int32_t TqmSqlALTERTABLE::NewCodePage()
{
    return ResolveByName(FCodepage, FCharacterSet, qmCodePageFromName,
                         [](const std::u16string&) { return -1; });
}

// FCompareFlags, the type change fields and the other names are kept.
void TqmSqlALTERTABLE::Clear()
{
    FreeNode(FCol);
    FreeNode(FDefaultValue);
    FreeNode(FElementToAdd);
    FreeNode(FConstraintToAdd);
    FConstraintToDrop.SetToken(nullptr);
}

void TqmSqlALTERTABLE::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlALTERTABLE>(Source);
    Clear();
    FAddRequired = source.FAddRequired;
    FDropRequired = source.FDropRequired;
    FAlteration = source.FAlteration;
    FCheckExists = source.FCheckExists;
    FCol = CloneChild(source.FCol, this);
    FColumnDescription.Set(source.FColumnDescription.Get());
    FConstraintToAdd = CloneChild(source.FConstraintToAdd, this);
    FConstraintToDrop.Set(source.FConstraintToDrop.Get());
    FDefaultType = source.FDefaultType;
    FDefaultValue = CloneChild(source.FDefaultValue, this);
    FDropDefault = source.FDropDefault;
    FElementToAdd = CloneChild(source.FElementToAdd, this);
    FTableDescription.Set(source.FTableDescription.Get());
    FTableName.Set(source.FTableName.Get());
    FDatabaseName.Set(source.FDatabaseName.Get());
    FConstraintName.Set(source.FConstraintName.Get());
    FChangeType = source.FChangeType;
    FChangeName = source.FChangeName;
    // The code page, and the locale below, are copied unresolved. A 0 is carried over with its
    // name, so the copy does the look-up itself when first asked, and an earlier -1 stays -1.
    FCodepage = source.FCodepage;
    FCollationName.Set(source.FCollationName.Get());
    FCharacterSet.Set(source.FCharacterSet.Get());
    FLocale = source.FLocale;
    FDataType = source.FDataType;
    FDecimalPlaces = source.FDecimalPlaces;
    FSize = source.FSize;
    // The other children were freed by Clear and can be assigned directly. The flags were not, so
    // the old node has to be replaced here.
    ReplaceChild(FCompareFlags, CloneChild(source.FCompareFlags, this));
    FNewName.Set(source.FNewName.Get());
    AccessQualifier = source.AccessQualifier;
    BestFit = source.BestFit;
}

bool TqmSqlALTERTABLE::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlALTERTABLE*>(ANode);
    // Plain values are compared first, and the child nodes are only walked when those match. Table
    // and constraint names ignore case, while the descriptions must match exactly.
    return other && FAlteration == other->FAlteration && FCheckExists == other->FCheckExists &&
           FDefaultType == other->FDefaultType && FAddRequired == other->FAddRequired &&
           FDropRequired == other->FDropRequired && FDropDefault == other->FDropDefault &&
           SqlSameText(FTableName.Get(), other->FTableName.Get()) && NodesIdentical(FCol, other->FCol) &&
           NodesIdentical(FDefaultValue, other->FDefaultValue) &&
           NodesIdentical(FElementToAdd, other->FElementToAdd) &&
           NodesIdentical(FConstraintToAdd, other->FConstraintToAdd) &&
           FTableDescription.Get() == other->FTableDescription.Get() &&
           FColumnDescription.Get() == other->FColumnDescription.Get() &&
           SqlSameText(FConstraintToDrop.Get(), other->FConstraintToDrop.Get()) &&
           SqlSameText(FConstraintName.Get(), other->FConstraintName.Get());
}

std::u16string TqmSqlALTERTABLE::ToString()
{
    std::u16string database = FDatabaseName.Get();
    // A database name is put in front with a dot: d and t give "ALTER TABLE d.t", an empty
    // database gives "ALTER TABLE t".
    std::u16string text =
        u"ALTER TABLE " + (database.empty() ? database : database + u".") + FTableName.Get();
    switch (FAlteration)
    {
    case saAdd:
        return text + u" ADD" + ChildText(FElementToAdd);
    case saAlter:
        text += u" ALTER " + ChildText(FCol);
        // Dropping wins over a default literal that is also set. Without a literal the text ends
        // in SET DEFAULT NULL.
        if (FDropDefault) return text + u" DROP DEFAULT";
        return text + u" SET DEFAULT " +
               (FDefaultValue ? FDefaultValue->ToString() : std::u16string(u"NULL"));
    case saDrop:
        return text + u" DROP " + ChildText(FCol);
    case saAddConstraint:
        return text + u"ADD CONSTRAINT";
    case saDropConstraint:
        return text + u"DROP CONSTRAINT";
    // Renaming a table and setting a table or column description give only the words up to the
    // table name.
    default:
        return text;
    }
}

void TqmSqlALTERTABLE::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FCol, Callback, UserData, IncludeNested);
    TraverseChild(FDefaultValue, Callback, UserData, IncludeNested);
    TraverseChild(FElementToAdd, Callback, UserData, IncludeNested);
    TraverseChild(FConstraintToAdd, Callback, UserData, IncludeNested);
}

void TqmSqlALTERTABLE::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    // Enums are stored as their numbers, from saAdd as 0 to saRenameTable as 7, so reordering the
    // enumerators changes what existing records mean. The last enumerator is passed as the limit
    // and must be replaced here when one is added after it.
    FAlteration = ReadStreamedEnum(Stream, saRenameTable, u"an alteration");
    FCheckExists = Stream.ReadBool();
    FCol = ReadChildOpt<TqmSqlColumn>(Stream, this);
    FDefaultType = ReadStreamedEnum(Stream, dtCurrentUser, u"a default kind");
    FDefaultValue = ReadChildOpt<TqmSqlLiteral>(Stream, this);
    FDropDefault = Stream.ReadBool();
    FAddRequired = Stream.ReadBool();
    FDropRequired = Stream.ReadBool();
    FElementToAdd = ReadChildOpt<TqmSqlTableElement>(Stream, this);
    FTableName.Set(Stream.ReadLString());
    FDatabaseName.Set(Stream.ReadLString());
    FTableDescription.Set(Stream.ReadWString());
    FColumnDescription.Set(Stream.ReadWString());
    FConstraintToAdd = ReadChildOpt<TqmSqlTableConstraint>(Stream, this);
    FConstraintToDrop.Set(Stream.ReadLString());
    FConstraintName.Set(Stream.ReadLString());
    // A version 1 record ends here, and reading on would take bytes that belong to whatever
    // follows. The remaining fields keep their values, which in a new node mean aqNopref with no
    // type or name change.
    if (Stream.Version() < 2) return;
    AccessQualifier = ReadStreamedEnum(Stream, aqRestrict, u"an access qualifier");
    FChangeType = Stream.ReadBool();
    FChangeName = Stream.ReadBool();
    FNewName.Set(Stream.ReadLString());
    // The type fields are only in the record when the flag is set, matching the early return in
    // SaveToStream. A field added after them would be missed by statements that change no type.
    if (!FChangeType) return;
    FDataType = ReadStreamedEnum(Stream, TqmFieldType(qmFieldTypeCount - 1), u"a field type");
    FDecimalPlaces = Stream.ReadInt();
    FSize = Stream.ReadInt();
    FCharacterSet.Set(Stream.ReadLString());
    FCodepage = Stream.ReadInt();
    FCollationName.Set(Stream.ReadLString());
    FLocale = Stream.ReadInt();
    // This node is read as required, not optional, because SaveToStream writes one even when the
    // statement has none.
    ReplaceChild(FCompareFlags, Stream.ReadNodeOf<TqmSqlCompareFlags>(this));
}

void TqmSqlALTERTABLE::SaveToStream(TqmSqlPSMWriter& Stream)
{
    // Writes the version 2 layout that GetVersion announces. A changed layout needs a higher
    // version there and a matching check in LoadFromStream, or older records can no longer be
    // read.
    Stream.WriteInt(FAlteration);
    Stream.WriteBool(FCheckExists);
    Stream.WriteNodeOpt(FCol);
    Stream.WriteInt(FDefaultType);
    Stream.WriteNodeOpt(FDefaultValue);
    Stream.WriteBool(FDropDefault);
    Stream.WriteBool(FAddRequired);
    Stream.WriteBool(FDropRequired);
    Stream.WriteNodeOpt(FElementToAdd);
    Stream.WriteLString(FTableName.Get());
    Stream.WriteLString(FDatabaseName.Get());
    Stream.WriteWString(FTableDescription.Get());
    Stream.WriteWString(FColumnDescription.Get());
    Stream.WriteNodeOpt(FConstraintToAdd);
    Stream.WriteLString(FConstraintToDrop.Get());
    Stream.WriteLString(FConstraintName.Get());
    Stream.WriteInt(AccessQualifier);
    Stream.WriteBool(FChangeType);
    Stream.WriteBool(FChangeName);
    Stream.WriteLString(FNewName.Get());
    if (!FChangeType) return;
    Stream.WriteInt(FDataType);
    Stream.WriteInt(FDecimalPlaces);
    Stream.WriteInt(FSize);
    Stream.WriteLString(FCharacterSet.Get());
    // Stores the resolved code page. An unknown character set is written as -1 without raising,
    // and after loading it stays -1 because only 0 starts a look-up.
    Stream.WriteInt(NewCodePage());
    Stream.WriteLString(FCollationName.Get());
    Stream.WriteInt(NewLocale());
    // The record has no presence flag for the flags; a type change without them writes flags that
    // ignore nothing, which compare as none do.
    if (FCompareFlags)
        Stream.WriteNode(*FCompareFlags);
    else
    {
        TqmSqlNodeHold<TqmSqlCompareFlags> none(qmNew<TqmSqlCompareFlags>(this));
        Stream.WriteNode(*none.get());
    }
}

} // namespace qm
