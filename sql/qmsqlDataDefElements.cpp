/*
 * Implements the parts that table and index statements are built from: column definitions, table
 * constraints, LIKE clauses and index columns. Each part can be copied, compared, turned into text
 * and streamed. The parser or LoadFromStream fills the fields, and the Run code reads them when a
 * statement executes. Child nodes belong to their part, so copying clones them under the new
 * parent. Each LoadFromStream must read its fields in the very order SaveToStream writes them.
 * Collation and character set names are resolved to numbers at first need and then kept.
 */
#include "sql/qmsqlDataDefElements.h"

#include "foundation/qmllLocales.h"
#include "platform/Format.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpLiterals.h"

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlTableElement, TqmSqlNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlTableConstraint, TqmSqlNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlCloneName, TqmSqlNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlIndexElement, TqmSqlNode)

std::u16string SqlReferenceActionText(TqmSqlReferenceAction aAction)
{
    // The cases cover the four actions, and the empty text after the switch is for a value outside
    // the enumeration.
    switch (aAction)
    {
    case raCascade:
        return u"CASCADE";
    case raRestrict:
        return u"RESTRICT";
    case raSetNull:
        return u"SET NULL";
    case raSetDefault:
        return u"SET DEFAULT";
    }
    return u"";
}

namespace
{

// Accepts the values from 0 to raSetDefault, which is 3, and a stream holding 4 raises as damaged.
// An action added after raSetDefault needs this bound moved, or streams that use it are refused.
TqmSqlReferenceAction ReadAction(TqmSqlPSMReader& aStream)
{
    return ReadStreamedEnum(aStream, raSetDefault, u"a reference action");
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmSqlTableElement

TqmSqlTableElement::~TqmSqlTableElement()
{
    // The element owns these five children. The foreign key column is one of them, although it
    // names a column of the referenced table.
    FreeNode(FCol);
    FreeNode(FDefaultValue);
    FreeNode(FForeignKeyColumn);
    FreeNode(FCheck);
    FreeNode(FCompareFlags);
}

// Evaluates the literal in the given context. An element without one gives Null, whatever its
// default kind is.
Variant TqmSqlTableElement::GetActualDefaultValue(TqmSqlContext* Context)
{
    return FDefaultValue ? FDefaultValue->GetValue(Context) : Variant::Null();
}

// A number already set wins over the collation name. Otherwise the name is looked up and the
// result kept in FLocale, so later calls skip the lookup. An element with neither gives 0, and an
// unknown name raises, so any caller of this getter may see an exception.
uint32_t TqmSqlTableElement::Locale()
{
    if (FLocale == 0)
        if (std::u16string name = FCollationName.Get(); !name.empty())
        {
            int32_t id = qmLocaleFromName(name);
            if (id == -1) throw EqmInternalSQLException(u"Invalid collation name:%s", {name});
            FLocale = uint32_t(id);
        }
    return FLocale;
}

// Works like Locale, with 0 meaning that no code page is known yet and the character set name as
// the source of the number.
int32_t TqmSqlTableElement::Codepage()
{
    if (FCodepage == 0)
        if (std::u16string name = FCharacterSet.Get(); !name.empty())
        {
            int32_t id = qmCodePageFromName(name);
            if (id == -1) throw EqmInternalSQLException(u"Invalid character set:%s", {name});
            FCodepage = id;
        }
    return FCodepage;
}

void TqmSqlTableElement::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlTableElement>(Source);
    // Each child is cloned with this element as its parent, and ReplaceChild puts the clone in
    // place of the one held before. Source and copy share no nodes afterwards, so either can be
    // freed first.
    ReplaceChild(FCol, CloneChild(source.FCol, this));
    ReplaceChild(FCheck, CloneChild(source.FCheck, this));
    ReplaceChild(FCompareFlags, CloneChild(source.FCompareFlags, this));
    ReplaceChild(FDefaultValue, CloneChild(source.FDefaultValue, this));
    ReplaceChild(FForeignKeyColumn, CloneChild(source.FForeignKeyColumn, this));
    FCharacterSet.Set(source.FCharacterSet.Get());
    FDataType = source.FDataType;
    FSize = source.FSize;
    FRequired = source.FRequired;
    FForeignKey = source.FForeignKey;
    FPrimaryKey = source.FPrimaryKey;
    FUniqueKey = source.FUniqueKey;
    FDecimalPlaces = source.FDecimalPlaces;
    FDefaultType = source.FDefaultType;
    FDescription.Set(source.FDescription.Get());
    FForeignKeyTable.Set(source.FForeignKeyTable.Get());
    FCollationName.Set(source.FCollationName.Get());
    FUpdateAction = source.FUpdateAction;
    FDeleteAction = source.FDeleteAction;
    FConstraintNamePrimary.Set(source.FConstraintNamePrimary.Get());
    FConstraintNameUnique.Set(source.FConstraintNameUnique.Get());
    FConstraintNameCheck.Set(source.FConstraintNameCheck.Get());
    FForeignConstraintName.Set(source.FForeignConstraintName.Get());
    FIncStart = source.FIncStart;
    FIncStep = source.FIncStep;
    // Takes the resolved number from the getter, not the field. The source resolves its name if it
    // had not yet, and the copy needs no lookup unless the number is 0.
    FLocale = source.Locale();
    FCodepage = source.Codepage();
}

bool TqmSqlTableElement::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlTableElement*>(ANode);
    // A null or foreign node fails the cast and gives false. The class test also keeps out derived
    // classes. Locale and code page are compared resolved, so it makes no difference whether
    // either side has looked up its names before.
    return other && other->ClassType() == ClassType() && NodesIdentical(FCheck, other->FCheck) &&
           NodesIdentical(FCompareFlags, other->FCompareFlags) &&
           NodesIdentical(FDefaultValue, other->FDefaultValue) &&
           NodesIdentical(FForeignKeyColumn, other->FForeignKeyColumn) && NodesIdentical(FCol, other->FCol) &&
           FDataType == other->FDataType && FSize == other->FSize && FRequired == other->FRequired &&
           FPrimaryKey == other->FPrimaryKey && FUniqueKey == other->FUniqueKey &&
           FDescription.Get() == other->FDescription.Get() && FForeignKey == other->FForeignKey &&
           FForeignKeyTable.Get() == other->FForeignKeyTable.Get() &&
           FConstraintNamePrimary.Get() == other->FConstraintNamePrimary.Get() &&
           FConstraintNameUnique.Get() == other->FConstraintNameUnique.Get() &&
           FConstraintNameCheck.Get() == other->FConstraintNameCheck.Get() &&
           FForeignConstraintName.Get() == other->FForeignConstraintName.Get() &&
           Locale() == other->Locale() && FCollationName.Get() == other->FCollationName.Get() &&
           Codepage() == other->Codepage() && FCharacterSet.Get() == other->FCharacterSet.Get() &&
           FUpdateAction == other->FUpdateAction && FDeleteAction == other->FDeleteAction &&
           FIncStart == other->FIncStart && FIncStep == other->FIncStep;
}

std::u16string TqmSqlTableElement::ToString()
{
    std::u16string text = ChildText(FCol) + FieldTypeSqlText(FDataType, FDecimalPlaces, FSize);
    // The start and step belong to auto-increment columns alone. A start of 1 and a step of 10
    // give "(1, 10)" after the type.
    if (FDataType == qmtAutoInc) text += u"(" + IntToStr(FIncStart) + u", " + IntToStr(FIncStep) + u")";
    text += ChildText(FCompareFlags);
    // DEFAULT is always part of the text, and a column without a literal shows NULL.
    text += u" DEFAULT " + (FDefaultValue ? FDefaultValue->ToString() : std::u16string(u"NULL "));
    if (FRequired) text += u" NOT NULL";
    if (FPrimaryKey) text += u" PRIMARY KEY";
    if (FUniqueKey) text += u" UNIQUE";
    if (FCheck) text += u"CHECK(" + FCheck->ToString() + u") ";
    if (FForeignKey)
    {
        // The referenced column is optional, as a foreign key may name just the table. Both
        // actions are always written out.
        text += u" FOREIGN KEY REFERENCES " + FForeignKeyTable.Get();
        if (FForeignKeyColumn) text += u" (" + FForeignKeyColumn->ColumnNameStr() + u")";
        text += u" ON UPDATE " + SqlReferenceActionText(FUpdateAction) + u" ON DELETE " +
                SqlReferenceActionText(FDeleteAction);
    }
    // The name is preferred to the number. The fields are read directly and not through Locale and
    // Codepage, so building the text never looks up a name and cannot raise for an unknown one.
    if (std::u16string collation = FCollationName.Get(); !collation.empty())
        text += u" COLLATION '" + collation + u"'";
    else if (FLocale != 0)
        text += u" LOCALE " + IntToStr(FLocale);
    if (std::u16string characterSet = FCharacterSet.Get(); !characterSet.empty())
        text += u" CHARACTER SET '" + characterSet + u"'";
    else if (FCodepage != 0)
        text += u" CODEPAGE " + IntToStr(FCodepage);
    return text;
}

void TqmSqlTableElement::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    // The element is reported before its children, so a callback knows the column definition when
    // it meets the nodes inside it.
    Callback(this, UserData);
    TraverseChild(FCol, Callback, UserData, IncludeNested);
    TraverseChild(FDefaultValue, Callback, UserData, IncludeNested);
    TraverseChild(FCheck, Callback, UserData, IncludeNested);
    TraverseChild(FCompareFlags, Callback, UserData, IncludeNested);
}

void TqmSqlTableElement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // The column is required in the stream, while the CHECK and the flags may be absent.
    // ReplaceChild drops whatever an element being reused held before.
    ReplaceChild(FCol, Stream.ReadNodeOf<TqmSqlColumn>(this));
    ReplaceChild(FCheck, ReadChildOpt<TqmSqlCondExp>(Stream, this));
    ReplaceChild(FCompareFlags, ReadChildOpt<TqmSqlCompareFlags>(Stream, this));
    // The last valid field type is one below the count. A larger number raises before it can be
    // used as a type.
    FDataType = ReadStreamedEnum(Stream, TqmFieldType(qmFieldTypeCount - 1), u"a field type");
    FSize = Stream.ReadInt();
    FDecimalPlaces = Stream.ReadInt();
    FDefaultType = ReadStreamedEnum(Stream, dtCurrentUser, u"a default kind");
    // The default kind has to be read first, because it tells whether a literal follows. For any
    // other kind no node is read and an old literal is removed.
    ReplaceChild(FDefaultValue, FDefaultType == dtLiteral ? Stream.ReadNodeOf<TqmSqlLiteral>(this) : nullptr);
    FDescription.Set(Stream.ReadWString());
    FRequired = Stream.ReadBool();
    FLocale = uint32_t(Stream.ReadInt());
    FCollationName.Set(Stream.ReadLString());
    FCodepage = Stream.ReadInt();
    FCharacterSet.Set(Stream.ReadLString());
    FPrimaryKey = Stream.ReadBool();
    FUniqueKey = Stream.ReadBool();
    FForeignKey = Stream.ReadBool();
    FForeignKeyTable.Set(Stream.ReadLString());
    ReplaceChild(FForeignKeyColumn, ReadChildOpt<TqmSqlColumn>(Stream, this));
    FUpdateAction = ReadAction(Stream);
    FDeleteAction = ReadAction(Stream);
    FConstraintNamePrimary.Set(Stream.ReadLString());
    FConstraintNameUnique.Set(Stream.ReadLString());
    FConstraintNameCheck.Set(Stream.ReadLString());
    FForeignConstraintName.Set(Stream.ReadLString());
    // Start and step are in the stream for auto-increment columns alone. Reading them for another
    // type would take the bytes of whatever comes next. For other types the two fields keep their
    // values.
    if (FDataType == qmtAutoInc)
    {
        FIncStart = Stream.ReadInt();
        FIncStep = Stream.ReadInt();
    }
}

void TqmSqlTableElement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    // Both conditions are tested before the first write, so an element that could not be read back
    // leaves nothing in the stream.
    if (!FCol) throw EAssertionFailed(u"A column definition without a column cannot be streamed");
    if (FDefaultType == dtLiteral && !FDefaultValue)
        throw EAssertionFailed(u"A literal default without its literal cannot be streamed");
    Stream.WriteNode(*FCol);
    Stream.WriteNodeOpt(FCheck);
    Stream.WriteNodeOpt(FCompareFlags);
    Stream.WriteInt(FDataType);
    Stream.WriteInt(FSize);
    Stream.WriteInt(FDecimalPlaces);
    Stream.WriteInt(FDefaultType);
    // Written under the same condition the reader tests, right after the default kind.
    if (FDefaultType == dtLiteral) Stream.WriteNode(*FDefaultValue);
    Stream.WriteWString(FDescription.Get());
    Stream.WriteBool(FRequired);
    // The resolved number is stored beside the name, here and for the code page. A reader that
    // finds a nonzero number does not need to look up the name again.
    Stream.WriteInt(int32_t(Locale()));
    Stream.WriteLString(FCollationName.Get());
    Stream.WriteInt(Codepage());
    Stream.WriteLString(FCharacterSet.Get());
    Stream.WriteBool(FPrimaryKey);
    Stream.WriteBool(FUniqueKey);
    Stream.WriteBool(FForeignKey);
    Stream.WriteLString(FForeignKeyTable.Get());
    Stream.WriteNodeOpt(FForeignKeyColumn);
    Stream.WriteInt(FUpdateAction);
    Stream.WriteInt(FDeleteAction);
    Stream.WriteLString(FConstraintNamePrimary.Get());
    Stream.WriteLString(FConstraintNameUnique.Get());
    Stream.WriteLString(FConstraintNameCheck.Get());
    Stream.WriteLString(FForeignConstraintName.Get());
    if (FDataType == qmtAutoInc)
    {
        Stream.WriteInt(FIncStart);
        Stream.WriteInt(FIncStep);
    }
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlTableConstraint

TqmSqlTableConstraint::~TqmSqlTableConstraint()
{
    FreeNode(FCheck);
}

// Empties the parts that loading and copying would otherwise add to. The name, the key flags and
// the actions are left alone, so a caller has to set them itself, as Assign and LoadFromStream
// both do.
void TqmSqlTableConstraint::Clear()
{
    FreeNode(FCheck);
    FForeignKeyTable.Set(u"");
    ColumnList.Clear();
    ForeignColumnList.Clear();
}

void TqmSqlTableConstraint::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlTableConstraint>(Source);
    // Comes first because the new CHECK is assigned directly and not through ReplaceChild, so the
    // old one must be freed by now.
    Clear();
    FCheck = CloneChild(source.FCheck, this);
    ColumnList.CloneFrom(source.ColumnList, this);
    ForeignColumnList.CloneFrom(source.ForeignColumnList, this);
    FPrimaryKey = source.FPrimaryKey;
    FUnique = source.FUnique;
    FForeignKeyTable.Set(source.FForeignKeyTable.Get());
    FUpdateAction = source.FUpdateAction;
    FDeleteAction = source.FDeleteAction;
    FName.Set(source.FName.Get());
}

bool TqmSqlTableConstraint::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlTableConstraint*>(ANode);
    // The constraint's name is not part of the comparison: two constraints that differ in name
    // alone are equal.
    return other && other->ClassType() == ClassType() && NodesIdentical(FCheck, other->FCheck) &&
           ColumnList.EqualTo(other->ColumnList) && ForeignColumnList.EqualTo(other->ForeignColumnList) &&
           FPrimaryKey == other->FPrimaryKey && FUnique == other->FUnique &&
           FForeignKeyTable.Get() == other->FForeignKeyTable.Get() && FDeleteAction == other->FDeleteAction &&
           FUpdateAction == other->FUpdateAction;
}

std::u16string TqmSqlTableConstraint::ToString()
{
    // A CHECK comes before the key flags, in the same order ALTER TABLE uses. With neither key
    // flag set the constraint is a foreign key. UNIQUE over A and B gives "UNIQUE (A, B) ".
    if (FCheck) return u"CHECK(" + FCheck->ToString() + u")";
    std::u16string text = FPrimaryKey ? u"PRIMARY KEY (" : FUnique ? u"UNIQUE (" : u"FOREIGN KEY (";
    text += ColumnList.Join(u", ") + u") ";
    if (!FPrimaryKey && !FUnique) text += u" REFERENCES " + FForeignKeyTable.Get();
    return text;
}

void TqmSqlTableConstraint::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FCheck, Callback, UserData, IncludeNested);
}

void TqmSqlTableConstraint::LoadFromStream(TqmSqlPSMReader& Stream)
{
    Clear();
    FCheck = ReadChildOpt<TqmSqlCondExp>(Stream, this);
    FName.Set(Stream.ReadLString());
    ColumnList.Load(Stream, this);
    FPrimaryKey = Stream.ReadBool();
    FUnique = Stream.ReadBool();
    FForeignKeyTable.Set(Stream.ReadLString());
    // Set before the version test, so that a constraint from a version 1 stream gets CASCADE for
    // both actions.
    FUpdateAction = FDeleteAction = raCascade;
    // A version 1 stream ends the constraint here. The list of referenced columns stays empty from
    // Clear, which ALTER TABLE treats as a foreign key that names no columns.
    if (Stream.Version() < 2) return;
    ForeignColumnList.Load(Stream, this);
    // The delete action comes before the update action here, the reverse of TqmSqlTableElement.
    // Both are read by the same function, so a swap would raise no error and would just exchange
    // the actions.
    FDeleteAction = ReadAction(Stream);
    FUpdateAction = ReadAction(Stream);
}

void TqmSqlTableConstraint::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteNodeOpt(FCheck);
    Stream.WriteLString(FName.Get());
    ColumnList.Save(Stream);
    Stream.WriteBool(FPrimaryKey);
    Stream.WriteBool(FUnique);
    Stream.WriteLString(FForeignKeyTable.Get());
    // From here on come the fields a reader takes from version 2 upwards. The fields before them
    // must keep their order for version 1 streams to stay readable.
    ForeignColumnList.Save(Stream);
    Stream.WriteInt(FDeleteAction);
    Stream.WriteInt(FUpdateAction);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlCloneName

void TqmSqlCloneName::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlCloneName>(Source);
    FTableName.Set(source.FTableName.Get());
    FSchemaName.Set(source.FSchemaName.Get());
    FIndex = source.FIndex;
}

bool TqmSqlCloneName::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlCloneName*>(ANode);
    // Names are compared through SqlSameText, as ALTER TABLE compares table names, and not
    // character by character as in the column definition.
    return other && SqlSameText(FTableName.Get(), other->FTableName.Get()) &&
           SqlSameText(FSchemaName.Get(), other->FSchemaName.Get()) && FIndex == other->FIndex;
}

std::u16string TqmSqlCloneName::ToString()
{
    std::u16string schema = FSchemaName.Get();
    // The dot is added with a schema only: Sales and Orders give "LIKE Sales.Orders", and Orders
    // alone gives "LIKE Orders".
    return u"LIKE " + (schema.empty() ? schema : schema + u".") + FTableName.Get();
}

void TqmSqlCloneName::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // The schema comes before the table in the stream. Both are plain strings, so a changed order
    // would go unnoticed and swap the names.
    FSchemaName.Set(Stream.ReadLString());
    FTableName.Set(Stream.ReadLString());
    FIndex = Stream.ReadInt();
}

void TqmSqlCloneName::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FSchemaName.Get());
    Stream.WriteLString(FTableName.Get());
    Stream.WriteInt(FIndex);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlIndexElement

TqmSqlIndexElement::~TqmSqlIndexElement()
{
    FreeNode(FCompareFlags);
    FreeNode(FCol);
}

// Resolves like the getter of the column definition, but keeps the number signed. A number from
// the stream or an earlier call is used as it is, and -1 from the lookup raises.
int32_t TqmSqlIndexElement::Locale()
{
    if (FLocaleInt == 0)
        if (std::u16string name = FCollationName.Get(); !name.empty())
        {
            int32_t id = qmLocaleFromName(name);
            if (id == -1) throw EqmInternalSQLException(u"Unknown collation:%s", {name});
            FLocaleInt = id;
        }
    return FLocaleInt;
}

void TqmSqlIndexElement::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlIndexElement>(Source);
    ReplaceChild(FCol, CloneChild(source.FCol, this));
    ReplaceChild(FCompareFlags, CloneChild(source.FCompareFlags, this));
    FDescending = source.FDescending;
    FIgnoreCase = source.FIgnoreCase;
    // The number is copied as it stands, resolved or not. The collation name is copied too, so the
    // copy can resolve it later by itself.
    FLocaleInt = source.FLocaleInt;
    FNullBehaviour = source.FNullBehaviour;
    FCollationName.Set(source.FCollationName.Get());
}

bool TqmSqlIndexElement::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlIndexElement*>(ANode);
    // Comparing through Locale makes a column with a collation name equal to one that carries the
    // same locale as a number. An unknown name on either side raises if the comparison gets that
    // far.
    return other && NodesIdentical(FCol, other->FCol) && FDescending == other->FDescending &&
           FIgnoreCase == other->FIgnoreCase && NodesIdentical(FCompareFlags, other->FCompareFlags) &&
           Locale() == other->Locale();
}

std::u16string TqmSqlIndexElement::ToString()
{
    // The texts are indexed by the value of FNullBehaviour, so their order must follow that
    // enumeration. The size test below leaves out the text for a value beyond the fifth entry.
    static const char16_t* const cNulls[] = {u" NULLS AT TOP", u" NULLS AT BOTTOM", u" NULLS AS ASCEND",
                                             u" NO NULLS", u" NULLS ONLY"};
    std::u16string text = ChildText(FCol);
    if (FDescending) text += u" DESC";
    if (FLocaleInt != 0) text += u" LOCALE:" + IntToStr(FLocaleInt);
    text += ChildText(FCompareFlags);
    if (size_t(FNullBehaviour) < std::size(cNulls)) text += cNulls[FNullBehaviour];
    return text;
}

void TqmSqlIndexElement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    ReplaceChild(FCol, Stream.ReadNodeOf<TqmSqlColumn>(this));
    FDescending = Stream.ReadBool();
    FIgnoreCase = Stream.ReadBool();
    ReplaceChild(FCompareFlags, ReadChildOpt<TqmSqlCompareFlags>(Stream, this));
    // The collation name is not in the stream, so the locale of a loaded index column rests on
    // this number.
    FLocaleInt = Stream.ReadInt();
    FNullBehaviour = ReadStreamedEnum(Stream, nbFilterNonNull, u"a null behaviour");
}

// The locale is written resolved from the collation name, which is not streamed, so a stored index
// column keeps its collation.
void TqmSqlIndexElement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    // Tested before anything is written, because the reader expects a column node first and has no
    // way to skip it.
    if (!FCol) throw EAssertionFailed(u"An index column without a column cannot be streamed");
    Stream.WriteNode(*FCol);
    Stream.WriteBool(FDescending);
    Stream.WriteBool(FIgnoreCase);
    Stream.WriteNodeOpt(FCompareFlags);
    Stream.WriteInt(Locale());
    Stream.WriteInt(FNullBehaviour);
}

} // namespace qm
