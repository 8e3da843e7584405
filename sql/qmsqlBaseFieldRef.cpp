/*
 * Implements the node for a column reference, which becomes a call once it has an argument list.
 * The names can come from tokens, strings, another node or a stream, and are turned back into SQL
 * text with quotes where they are needed. A missing argument list and an empty one mean different
 * things, F against F(), and copying, printing and streaming all keep them apart.
 */
#include "sql/qmsqlBaseFieldRef.h"

#include "foundation/qmllUtils.h"
#include "sql/qmsqlBaseNodeCast.h"
#include "sql/qmsqlCondExpExpressions.h"

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlFieldRef, TqmSqlNode)

namespace
{

bool IsLetter(char16_t c)
{
    // Only ASCII letters count, so a name with an accented letter is put in quotes.
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// The name as a part of a title: in double quotes when it needs them or is a reserved word.
std::u16string TitlePart(const std::u16string& aName, bool aQuoted)
{
    if (aQuoted && (SqlNameNeedsQuotes(aName) || IsSqlReservedWord(aName))) return u"\"" + aName + u"\"";
    return aName;
}

} // namespace

bool SqlNameNeedsQuotes(std::u16string_view aName)
{
    for (size_t i = 0; i < aName.size(); ++i)
    {
        char16_t c = aName[i];
        // A digit is plain only after the first character: A1 needs no quotes, 1A does. Reserved
        // words are not looked at here; TitlePart tests them separately.
        bool plain = IsLetter(c) || c == u'@' || c == u'_' || (i > 0 && c >= u'0' && c <= u'9');
        if (!plain) return true;
    }
    // An empty name also ends here, so it gets no quotes.
    return false;
}

TqmSqlFieldRef::TqmSqlFieldRef(TqmSqlNode* AOwner) : TqmSqlNode(AOwner) {}

TqmSqlFieldRef::~TqmSqlFieldRef()
{
    DropFunction();
}

void TqmSqlFieldRef::SetFieldName(PTokenRecord aToken)
{
    FFieldName.SetToken(aToken);
    // Set both ways: a nil token or an unquoted one clears the flag.
    fQuoted = aToken && (aToken->TokenType2 == tkQuotedName || aToken->TokenType2 == tkQuotedTempName);
}

void TqmSqlFieldRef::SetFieldNameStr(const std::u16string& aValue)
{
    FFieldName.Set(aValue);
    // Only turns the flag on; a name without a leading quote leaves it as it was.
    if (qmTrim(aValue).starts_with(u'"')) fQuoted = true;
}

TqmSqlSimpleExpression* TqmSqlFieldRef::AddArg(TqmSqlSimpleExpression* Arg)
{
    OpenArgs();
    return FArgs->Add(Arg);
}

void TqmSqlFieldRef::OpenArgs()
{
    // An existing list is kept, so this can be called repeatedly without losing arguments.
    if (!FArgs) FArgs = std::make_unique<TqmSqlChildList<TqmSqlSimpleExpression>>();
}

TqmSqlSimpleExpression* TqmSqlFieldRef::GetArg(int32_t Index) const
{
    if (!FArgs) throw EAssertionFailed(u"A field reference without arguments was asked for one");
    return FArgs->Get(Index);
}

std::u16string TqmSqlFieldRef::GetTitle(bool Qualified, bool Quoted)
{
    std::u16string table = TableNameStr();
    std::u16string field = FieldNameStr();
    // An empty field name stands for the wildcard, so table T alone gives T.*, while field A B
    // with Quoted gives T."A B". Without Qualified the table is left out.
    if (Qualified && !table.empty())
        return TitlePart(table, Quoted) + (field.empty() ? u".*" : u"." + TitlePart(field, Quoted));
    return TitlePart(field, Quoted);
}

void TqmSqlFieldRef::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlFieldRef>(Source);
    Unbind();
    FDatabaseName = source.FDatabaseName;
    FTableName = source.FTableName;
    FFieldName = source.FFieldName;
    fQuoted = source.fQuoted;
    FArgs.reset();
    if (source.FArgs)
    {
        // Opened even when the source list is empty, so a copy of F() remains a call.
        OpenArgs();
        FArgs->CloneFrom(*source.FArgs, this);
    }
}

bool TqmSqlFieldRef::Equals(TqmSqlNode* ANode)
{
    auto* other = SqlNodeAs<TqmSqlFieldRef>(ANode);
    // Names are compared without regard to case and fQuoted takes no part, so T.a matches t.A.
    if (!other || !SqlSameText(TableNameStr(), other->TableNameStr()) ||
        !SqlSameText(DatabaseNameStr(), other->DatabaseNameStr()) ||
        !SqlSameText(FieldNameStr(), other->FieldNameStr()) || ArgCount() != other->ArgCount())
        return false;
    return !FArgs || FArgs->EqualTo(*other->FArgs);
}

std::u16string TqmSqlFieldRef::ToString()
{
    std::u16string text = u" ";
    if (std::u16string database = DatabaseNameStr(); !database.empty())
        text += TitlePart(database, true) + u".";
    // A wildcard without qualifier prints its star, so that the text reads back.
    text += FieldNameStr().empty() && TableNameStr().empty() && !FArgs ? u"*" : GetTitle(true, true);
    // Each argument is trimmed because node texts may begin with a blank, as this one does; two
    // arguments print as F(a, b).
    if (FArgs)
    {
        text += u"(";
        for (int32_t i = 0; i < FArgs->Count(); ++i)
            text += (i ? u", " : u"") + qmTrim((*FArgs)[i]->ToString());
        text += u")";
    }
    return text;
}

void TqmSqlFieldRef::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    if (FArgs) FArgs->Traverse(Callback, UserData, IncludeNested);
}

void TqmSqlFieldRef::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FFieldName.Set(Stream.ReadLString());
    FTableName.Set(Stream.ReadLString());
    // The list is opened just to read into, as the stream holds one in either case. An empty
    // result is dropped again, since it may stand for no list at all.
    OpenArgs();
    FArgs->Load(Stream, this);
    if (FArgs->Empty()) FArgs.reset();
    if (Stream.Version() >= 2)
    {
        // Brings back the empty list of a call such as F(), which the count alone cannot show.
        if (Stream.ReadBool()) OpenArgs();
        fQuoted = Stream.ReadBool();
        FDatabaseName.Set(Stream.ReadLString());
    }
}

void TqmSqlFieldRef::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FieldNameStr());
    Stream.WriteLString(TableNameStr());
    if (FArgs)
        FArgs->Save(Stream);
    else
        Stream.WriteInt(0);
    // These three values must stay in the order in which LoadFromStream reads them, after the part
    // that both versions share.
    if (GetVersion() >= 2)
    {
        Stream.WriteBool(FArgs != nullptr);
        Stream.WriteBool(fQuoted);
        Stream.WriteLString(FDatabaseName.Get());
    }
}

} // namespace qm
