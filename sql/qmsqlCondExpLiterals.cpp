/*
 * Turns the constants of a SQL statement into typed values and lets the syntax tree copy, compare,
 * print and stream them. Literals held as text convert lazily: the first request for a value reads
 * the text, and Converted is set only once that has succeeded, so malformed text raises again on
 * the next use. Whatever changes the source text must reset Converted, or a stale value would be
 * returned. MatchType tests a literal against the type its surroundings expect. Streams carry text
 * and plain values, not tokens, so the loaders drop tokens, and each must read its fields in the
 * order its saver wrote them.
 */
#include "sql/qmsqlCondExpLiterals.h"

#include "dictionary/qmsdDateTimeParser.h"
#include "foundation/qmllUtils.h"
#include "platform/Convert.h"
#include "platform/Format.h"
#include "platform/Guid.h"
#include "platform/Nls.h"
#include "platform/WideStrings.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseNodeCast.h"
#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlCondExpTypes.h"

namespace qm
{

QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlLiteral, TqmSqlNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlNullLiteral, TqmSqlLiteral)
QM_SQL_NODE_CLASS_INFO(TqmSqlBooleanLiteral, TqmSqlLiteral)
QM_SQL_NODE_CLASS_INFO(TqmSqlIntegerLiteral, TqmSqlLiteral)
QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlTextLiteral, TqmSqlLiteral)
QM_SQL_NODE_CLASS_INFO(TqmSqlFloatLiteral, TqmSqlTextLiteral)
QM_SQL_NODE_CLASS_INFO(TqmSqlDateLiteral, TqmSqlTextLiteral)
QM_SQL_NODE_CLASS_INFO(TqmSqlTimeLiteral, TqmSqlTextLiteral)
QM_SQL_NODE_CLASS_INFO(TqmSqlTimestampLiteral, TqmSqlTextLiteral)
QM_SQL_NODE_CLASS_INFO(TqmSqlGuidLiteral, TqmSqlTextLiteral)
QM_SQL_NODE_CLASS_INFO(TqmSQLStringLiteral, TqmSqlLiteral)
QM_SQL_NODE_CLASS_INFO(TqmSqlUnicodeLiteral, TqmSQLStringLiteral)
QM_SQL_NODE_CLASS_INFO(TqmSqlBlobLiteral, TqmSqlLiteral)
QM_SQL_NODE_CLASS_INFO(TqmSqlIntervalLiteral, TqmSqlTextLiteral)

namespace
{

// Text in single quotes with every inner quote doubled.
std::u16string SingleQuoted(std::u16string_view aText)
{
    // The result can stand in SQL text as a string constant: O'Neil becomes 'O''Neil', and an
    // empty text becomes ''.
    std::u16string text = u"'";
    for (char16_t c : aText)
    {
        text += c;
        if (c == u'\'') text += c;
    }
    return text + u"'";
}

// Every doubled quote made one.
std::u16string UndoubleQuotes(std::u16string_view aText)
{
    std::u16string text;
    text.reserve(aText.size());
    for (size_t i = 0; i < aText.size(); ++i)
    {
        text += aText[i];
        // The second quote of a pair is skipped, so pairs are taken from the left: three quotes in
        // a row give two, and a single quote stays as it is.
        if (aText[i] == u'\'' && i + 1 < aText.size() && aText[i + 1] == u'\'') ++i;
    }
    return text;
}

// The value of n hexadecimal digits at aText[aAt], or -1 when they are missing or not all hex.
int64_t HexValue(std::u16string_view aText, size_t aAt, size_t aCount)
{
    // The range is checked before any character is read, so callers may pass a position at or past
    // the end and get -1. They ask for at most six digits, which cannot overflow the result.
    if (aAt + aCount > aText.size()) return -1;
    int64_t value = 0;
    for (size_t i = aAt; i < aAt + aCount; ++i)
    {
        char16_t c = aText[i];
        int digit = c >= u'0' && c <= u'9'   ? c - u'0'
                    : c >= u'A' && c <= u'F' ? c - u'A' + 10
                    : c >= u'a' && c <= u'f' ? c - u'a' + 10
                                             : -1;
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The source as T, once its class is known to be exactly the target's; a derived class is refused
// as well, so a Unicode literal cannot be assigned to a plain string literal. The cast relies on
// RaiseIncompatibleAssign not returning.
template <class T> T& SameLiteral(TqmSqlNode& aTarget, TqmSqlNode& aSource)
{
    if (aSource.ClassType() != aTarget.ClassType()) aTarget.RaiseIncompatibleAssign(aSource);
    return static_cast<T&>(aSource);
}

// The types the literals accept in MatchType.
constexpr TqmFieldTypes cIntegerLiteralTypes{
    qmtByte,        qmtWord16,     qmtWord32,     qmtInt8,   qmtInt16,    qmtInt32,
    qmtInt64,       qmtAutoInc,    qmtSingle,     qmtDouble, qmtExtended, qmtCurrency,
    qmtShortString, qmtNullString, qmtWideString, qmtBCD,    qmtFmtBCD};
// Unlike the integer list, this one holds no string types, so a decimal constant is refused where
// a string is expected while an integer is accepted.
constexpr TqmFieldTypes cFloatLiteralTypes{qmtByte,     qmtWord16,   qmtWord32,  qmtInt8,   qmtInt16,
                                           qmtInt32,    qmtInt64,    qmtAutoInc, qmtSingle, qmtDouble,
                                           qmtExtended, qmtCurrency, qmtRecRev,  qmtBCD,    qmtFmtBCD};
constexpr TqmFieldTypes cStringLiteralTypes{qmtChar,       qmtWideChar,    qmtBlob,
                                            qmtBlobMemo,   qmtBlobGraphic, qmtShortString,
                                            qmtNullString, qmtWideString,  qmtBlobWideMemo};

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmSqlLiteral

void TqmSqlLiteral::MatchTypeIn(TqmFieldType ExpectedType, TqmFieldTypes aAccepted, std::u16string_view aText)
{
    if (!aAccepted.Contains(ExpectedType)) RaiseTypeMismatch(aText);
}

TDateTime TqmSqlLiteral::AddIntervalTo(TqmSqlContext*, TDateTime)
{
    RaiseStatementError(u"Type mismatch");
}

TDateTime TqmSqlLiteral::SubtractIntervalFrom(TqmSqlContext*, TDateTime)
{
    RaiseStatementError(u"Type mismatch");
}

// A literal reports itself alone, so the flag that asks for nested nodes makes no difference here.
void TqmSqlLiteral::Traverse(const TqmSqlCallback& Callback, void* UserData, bool)
{
    Callback(this, UserData);
}

// ---------------------------------------------------------------------------------------------------
// NULL, Boolean, integer

void TqmSqlNullLiteral::Assign(TqmSqlNode& Source)
{
    SameLiteral<TqmSqlNullLiteral>(*this, Source);
}

// This compares nodes, not SQL values: two NULL literals are equal here, although NULL = NULL is
// not true in SQL.
bool TqmSqlNullLiteral::Equals(TqmSqlNode* ANode)
{
    return dynamic_cast<TqmSqlNullLiteral*>(ANode) != nullptr;
}

TqmFieldType TqmSqlNullLiteral::GetType(TqmSqlContext* Context)
{
    // A missing context counts as one that does not allow NULL, so asking for the type without a
    // context raises.
    if (!Context || !Context->AllowNull)
        throw EqmInternalSQLException(u"Literal NULL cannot be used in this context");
    return qmtBoolean;
}

void TqmSqlBooleanLiteral::MatchType(TqmSqlContext*, TqmFieldType ExpectedType)
{
    MatchTypeIn(ExpectedType, {qmtBoolean});
}

TqmFieldType TqmSqlIntegerLiteral::GetType(TqmSqlContext*)
{
    // The range is symmetric, so -2147483648 is reported as qmtInt64 although it would fit in 32
    // bits.
    return FValue >= -2147483647 && FValue <= 2147483647 ? qmtInt32 : qmtInt64;
}

void TqmSqlIntegerLiteral::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    // Boolean is settled before the list is consulted, because the list does not contain it and
    // would refuse it even under non-strict assignment.
    if (ExpectedType == qmtBoolean)
    {
        if (!SqlNonStrictAssignment(this, Context))
            RaiseTypeMismatch(u" (Boolean is not compatible with integer. Use NONSTRICTASSIGNMENT option for "
                              u"query if needed.)");
        return;
    }
    MatchTypeIn(ExpectedType, cIntegerLiteralTypes);
}

void TqmSqlBooleanLiteral::Assign(TqmSqlNode& Source)
{
    FValue = SameLiteral<TqmSqlBooleanLiteral>(*this, Source).FValue;
}

bool TqmSqlBooleanLiteral::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlBooleanLiteral*>(ANode);
    // The Null states are compared first, so AsBoolean below is asked only when both values are
    // known. Two UNKNOWN literals are equal.
    if (!other || other->ClassType() != ClassType() || other->FValue.IsNull() != FValue.IsNull())
        return false;
    return FValue.IsNull() || FValue.AsBoolean() == other->FValue.AsBoolean();
}

std::u16string TqmSqlBooleanLiteral::ToString()
{
    if (FValue.IsNull()) return u" NULL";
    return FValue.AsBoolean() ? u" TRUE" : u" FALSE";
}

void TqmSqlBooleanLiteral::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FValue = Variant(Stream.ReadBool());
    // Version 1 has no second Boolean; reading one there would consume data that belongs to
    // whatever follows in the stream. When the flag is true it overrides the value just read.
    if (Stream.Version() >= 2 && Stream.ReadBool()) FValue = Variant::Null();
}

void TqmSqlBooleanLiteral::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteBool(!FValue.IsNull() && FValue.AsBoolean());
    // GetVersion gives 2 only for a Null value, so TRUE and FALSE write a single Boolean and
    // UNKNOWN writes false followed by true. The loader's version test depends on the same rule.
    if (GetVersion() >= 2) Stream.WriteBool(FValue.IsNull());
}

void TqmSqlIntegerLiteral::Assign(TqmSqlNode& Source)
{
    FValue = SameLiteral<TqmSqlIntegerLiteral>(*this, Source).FValue;
}

bool TqmSqlIntegerLiteral::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlIntegerLiteral*>(ANode);
    return other && other->ClassType() == ClassType() && other->FValue == FValue;
}

std::u16string TqmSqlIntegerLiteral::ToString()
{
    return u" " + Utf8ToUtf16(std::to_string(FValue));
}

void TqmSqlIntegerLiteral::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FValue = Stream.ReadInt64();
}

void TqmSqlIntegerLiteral::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteInt64(FValue);
}

// ---------------------------------------------------------------------------------------------------
// Literals converted from their source text

void TqmSqlTextLiteral::SetValueStr(const std::u16string& aValue)
{
    // Setting the same text again keeps the token, and with it the location used in error
    // messages, as well as the value already converted.
    if (aValue == FValue.Get()) return;
    FValue.Set(aValue);
    Converted = false;
}

bool TqmSqlTextLiteral::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlTextLiteral*>(ANode);
    // The class test keeps apart literals of different kinds with the same text, such as a DATE
    // and a TIMESTAMP constant.
    return other && other->ClassType() == ClassType() && SqlSameText(ValueStr(), other->ValueStr());
}

void TqmSqlTextLiteral::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // A token's raw text takes precedence over the stored copy, so the token has to go or the
    // streamed text would stay hidden.
    FValue.SetToken(nullptr);
    FValue.Set(Stream.ReadLString());
    Converted = false;
}

void TqmSqlTextLiteral::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(ValueStr());
}

std::u16string TqmSqlFloatLiteral::Text() const
{
    return (Negated ? u"-" : u"") + ValueStr();
}

void TqmSqlFloatLiteral::Assign(TqmSqlNode& Source)
{
    auto& source = SameLiteral<TqmSqlFloatLiteral>(*this, Source);
    AssignText(source);
    Negated = source.Negated;
    Converted = false;
}

// Compares the signed texts rather than the Negated flags. A literal loaded from a stream carries
// its sign inside the text with Negated false, and in this way it still equals the parsed literal
// it was saved from.
bool TqmSqlFloatLiteral::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlFloatLiteral*>(ANode);
    return other && SqlSameText(Text(), other->Text());
}

// The sign goes into the text: it is part of what the text reads as.
void TqmSqlFloatLiteral::LoadFromStream(TqmSqlPSMReader& Stream)
{
    TqmSqlTextLiteral::LoadFromStream(Stream);
    // The saver already put the minus sign into the text; if Negated stayed true, Text would give
    // --1.5 for a saved -1.5, which does not read as a number.
    Negated = false;
}

void TqmSqlFloatLiteral::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(Text());
}

void TqmSqlFloatLiteral::Convert()
{
    if (Converted) return;
    const std::u16string text = Text();
    // Both results are reset first, since an earlier text may have left the packed decimal type
    // and its valid flag behind.
    FType = qmtDouble;
    FmtBcdValueValid = false;
    // Only a plain decimal is tried as a packed decimal; an exponent in either case makes the
    // literal a Double. For example, 1234567890.123456789 has 19 digits and becomes qmtFmtBCD,
    // while 12.5 also gets a valid FmtBcdValue but stays qmtDouble.
    if (text.size() > 2 && CharUpper(text).find(u'E') == std::u16string::npos &&
        TryStrToBcd(text, FmtBcdValue, u'.'))
    {
        FmtBcdValueValid = true;
        if (FmtBcdValue.Precision >= 19) FType = qmtFmtBCD;
    }
    // A text that does not read raises here and is read again on the next use.
    DoubleValue = StrToFloat(text, InvariantFormatSettings());
    Converted = true;
}

Variant TqmSqlFloatLiteral::GetValue(TqmSqlContext*)
{
    Convert();
    return FType == qmtFmtBCD ? Variant(FmtBcdValue) : Variant(DoubleValue);
}

TqmFieldType TqmSqlFloatLiteral::GetType(TqmSqlContext*)
{
    // The type depends on the digits, so asking for it converts the text and can raise. FType read
    // directly before that may still be the default or belong to an earlier text.
    Convert();
    return FType;
}

int32_t TqmSqlFloatLiteral::GetSize(TqmSqlContext*)
{
    Convert();
    return FType == qmtFmtBCD ? FmtBcdValue.Precision : 4;
}

int32_t TqmSqlFloatLiteral::GetDecimals(TqmSqlContext*)
{
    Convert();
    return FType == qmtFmtBCD ? FmtBcdValue.Places() : 4;
}

void TqmSqlFloatLiteral::MatchType(TqmSqlContext*, TqmFieldType ExpectedType)
{
    MatchTypeIn(ExpectedType, cFloatLiteralTypes);
}

void TqmSqlDateLiteral::Assign(TqmSqlNode& Source)
{
    AssignText(SameLiteral<TqmSqlDateLiteral>(*this, Source));
    Converted = false;
}

std::u16string TqmSqlDateLiteral::ToString()
{
    // The raw text is printed as it stands, without adding another pair of quotes. The time and
    // timestamp literals do the same.
    return u" DATE " + ValueStr();
}

void TqmSqlDateLiteral::Convert()
{
    if (Converted) return;
    const std::u16string text = ValueStr();
    // The syntax is checked before the conversion, so a bad text is reported as an error in this
    // literal together with its place in the statement. The time and timestamp literals follow the
    // same pattern.
    if (!IsValidSqlDate(text)) RaiseStatementError(u"Syntax error in date literal" + FValue.Location());
    DateValue = SqlDateToDateTime(text);
    Converted = true;
}

Variant TqmSqlDateLiteral::GetValue(TqmSqlContext*)
{
    Convert();
    return Variant::FromDate(DateValue);
}

void TqmSqlDateLiteral::MatchType(TqmSqlContext*, TqmFieldType ExpectedType)
{
    Convert();
    MatchTypeIn(ExpectedType, {qmtDate, qmtDateTime});
}

void TqmSqlTimeLiteral::Assign(TqmSqlNode& Source)
{
    AssignText(SameLiteral<TqmSqlTimeLiteral>(*this, Source));
    Converted = false;
}

std::u16string TqmSqlTimeLiteral::ToString()
{
    return u" TIME " + ValueStr();
}

void TqmSqlTimeLiteral::Convert()
{
    if (Converted) return;
    const std::u16string text = ValueStr();
    if (!IsValidSqlTime(text)) RaiseStatementError(u"Syntax error in time literal" + FValue.Location());
    TimeValue = SqlTimeToDateTime(text);
    Converted = true;
}

Variant TqmSqlTimeLiteral::GetValue(TqmSqlContext*)
{
    Convert();
    return Variant::FromDate(TimeValue);
}

void TqmSqlTimeLiteral::MatchType(TqmSqlContext*, TqmFieldType ExpectedType)
{
    Convert();
    MatchTypeIn(ExpectedType, {qmtTime, qmtDateTime});
}

void TqmSqlTimestampLiteral::Assign(TqmSqlNode& Source)
{
    AssignText(SameLiteral<TqmSqlTimestampLiteral>(*this, Source));
    Converted = false;
}

std::u16string TqmSqlTimestampLiteral::ToString()
{
    return u" TIMESTAMP " + ValueStr();
}

void TqmSqlTimestampLiteral::Convert()
{
    if (Converted) return;
    const std::u16string text = ValueStr();
    if (!IsValidSqlTimestamp(text))
        RaiseStatementError(u"Syntax error in time stamp literal" + FValue.Location());
    DateTimeValue = SqlTimestampToDateTime(text);
    Converted = true;
}

Variant TqmSqlTimestampLiteral::GetValue(TqmSqlContext*)
{
    Convert();
    return Variant::FromDate(DateTimeValue);
}

void TqmSqlTimestampLiteral::MatchType(TqmSqlContext*, TqmFieldType ExpectedType)
{
    Convert();
    MatchTypeIn(ExpectedType, {qmtTime, qmtDateTime});
}

void TqmSqlGuidLiteral::Assign(TqmSqlNode& Source)
{
    AssignText(SameLiteral<TqmSqlGuidLiteral>(*this, Source));
    Converted = false;
}

std::u16string TqmSqlGuidLiteral::ToString()
{
    // Printing removes the quotes, changes the case and quotes again, so two spellings of one GUID
    // that differ in case print alike. The text is not checked here.
    return u" GUID " + SingleQuoted(CharUpper(SqlDequote(ValueStr())));
}

Variant TqmSqlGuidLiteral::GetValue(TqmSqlContext*)
{
    const std::u16string text = CharUpper(SqlDequote(ValueStr()));
    if (!Converted)
    {
        // Called for its check alone; the parsed GUID is dropped and the value stays text.
        // Converted therefore records only that the check has passed, while the text is rebuilt on
        // every call.
        StringToGuid(text);
        Converted = true;
    }
    return Variant(text);
}

void TqmSqlGuidLiteral::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    // The value is not needed here, but asking for it checks the text, so a malformed GUID raises
    // before the type is compared.
    GetValue(Context);
    MatchTypeIn(ExpectedType, {qmtGuid});
}

// ---------------------------------------------------------------------------------------------------
// Character strings

void TqmSQLStringLiteral::AddValue(PTokenRecord aToken)
{
    // Tokens are either in OneValue or in MultiValueList, never in both. With segments a, b and c,
    // a goes to OneValue, b moves a into the list and follows it, and c is appended, so the
    // written order is kept.
    if (!OneValue && MultiValueList.empty())
        OneValue = aToken;
    else
    {
        if (OneValue) MultiValueList.push_back(std::exchange(OneValue, nullptr));
        MultiValueList.push_back(aToken);
    }
    // Segments take precedence over the stored text, so a text set or loaded earlier is dropped
    // here rather than left behind unused.
    FValueStr.clear();
    Converted = false;
}

std::u16string TqmSQLStringLiteral::WrittenText() const
{
    if (OneValue) return TokenRecordUnquoted(OneValue);
    if (MultiValueList.empty()) return FValueStr;
    std::u16string text;
    for (PTokenRecord segment : MultiValueList)
        text += TokenRecordUnquoted(segment);
    return text;
}

void TqmSQLStringLiteral::SetValueStr(const std::u16string& aValue)
{
    // The argument is written text, not the value: quotes inside it are expected doubled, so it''s
    // gives the value it's. An unchanged text keeps the segments and their location.
    if (aValue == WrittenText()) return;
    OneValue = nullptr;
    MultiValueList.clear();
    FValueStr = aValue;
    Converted = false;
}

std::u16string TqmSQLStringLiteral::Unescaped() const
{
    return UndoubleQuotes(WrittenText());
}

void TqmSQLStringLiteral::Assign(TqmSqlNode& Source)
{
    auto& source = SameLiteral<TqmSQLStringLiteral>(*this, Source);
    // The token references are copied, not the text behind them, so both nodes then refer to the
    // same tokens. The derived value is not copied; the copy derives its own on first use.
    OneValue = source.OneValue;
    MultiValueList = source.MultiValueList;
    FValueStr = source.FValueStr;
    FIsUnicode = source.FIsUnicode;
    Converted = false;
}

bool TqmSQLStringLiteral::Equals(TqmSqlNode* ANode)
{
    auto* other = SqlNodeAs<TqmSQLStringLiteral>(ANode);
    return other && other->NodeClass() == NodeClass() && other->WrittenText() == WrittenText();
}

std::u16string TqmSQLStringLiteral::ToString()
{
    return SingleQuoted(Unescaped());
}

const std::u16string& TqmSQLStringLiteral::Value()
{
    // DeriveValue is virtual, so the Unicode literal's decoding shares this cache. If it raises,
    // Converted stays false and the next call tries again.
    if (!Converted)
    {
        fValue = DeriveValue();
        Converted = true;
    }
    return fValue;
}

Variant TqmSQLStringLiteral::GetValue(TqmSqlContext*)
{
    return Variant(Value());
}

int32_t TqmSQLStringLiteral::GetSize(TqmSqlContext*)
{
    // Counts UTF-16 units, so a character outside the basic plane, which takes a surrogate pair,
    // counts as two.
    return int32_t(Value().size());
}

TqmLocaleDescriptor* TqmSQLStringLiteral::GetLocaleDesc(TqmSqlContext* Context)
{
    return Context ? Context->DefaultStringLiteralLocale() : nullptr;
}

std::u16string TqmSQLStringLiteral::LocationText() const
{
    PTokenRecord first = OneValue ? OneValue : MultiValueList.empty() ? nullptr : MultiValueList.front();
    return TokenRecordLocation(first);
}

void TqmSQLStringLiteral::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    // The literal's own type passes at once; otherwise the location text would be built for every
    // call, even when the type is accepted.
    if (ExpectedType != GetType(Context)) MatchTypeIn(ExpectedType, cStringLiteralTypes, LocationText());
}

void TqmSQLStringLiteral::LoadFromStream(TqmSqlPSMReader& Stream)
{
    OneValue = nullptr;
    MultiValueList.clear();
    FValueStr = Stream.ReadWString();
    FIsUnicode = Stream.ReadBool();
    Converted = false;
}

void TqmSQLStringLiteral::SaveToStream(TqmSqlPSMWriter& Stream)
{
    // The segments are written as one joined text, so a loaded literal no longer knows where they
    // met.
    Stream.WriteWString(WrittenText());
    Stream.WriteBool(FIsUnicode);
}

std::u16string TqmSqlUnicodeLiteral::EscapeText() const
{
    if (!FEscapeStr.empty()) return FEscapeStr;
    if (FEscape) return TokenRecordUnquoted(FEscape);
    return u"\\";
}

std::u16string TqmSqlUnicodeLiteral::DecodedValue() const
{
    std::u16string escapeText = EscapeText();
    // The length is counted in UTF-16 units, so a character that needs a surrogate pair is refused
    // as well.
    if (escapeText.size() != 1)
        throw EqmSqlException(u"A Unicode escape sequence must be a single character");
    char16_t escape = escapeText[0];
    // These characters would make the text ambiguous: a hex digit could belong to an escape's
    // number, + marks the six-digit form, and quotes delimit the literal. Control characters and
    // the space are refused too.
    if (escape <= 0xFF && (escape <= 0x20 || escape == u'"' || escape == u'\'' || escape == u'+' ||
                           (escape >= u'0' && escape <= u'9') || (escape >= u'A' && escape <= u'F') ||
                           (escape >= u'a' && escape <= u'f')))
        throw EqmSqlException(u"Invalid Unicode escape character specified");
    std::u16string text = WrittenText();
    std::u16string decoded;
    auto fail = [] { throw EqmSqlException(u"Syntax error in Unicode escape sequence"); };
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != escape)
        {
            decoded += text[i];
            continue;
        }
        // A doubled escape character stands for itself and has to be tested before the numeric
        // forms, or it would fail as a number with a bad first digit.
        if (i + 1 < text.size() && text[i + 1] == escape)
        {
            decoded += escape;
            ++i;
        }
        else if (i + 1 < text.size() && text[i + 1] == u'+')
        {
            // The digits start after the escape character and the plus sign. HexValue gives -1
            // when fewer than six remain or one is not hex, and that fails together with zero, so
            // an escape cannot produce a NUL.
            int64_t value = HexValue(text, i + 2, 6);
            if (value <= 0 || value > 0xFFFFFF) fail();
            if (value <= 0xFFFF)
                decoded += char16_t(value);
            else
            {
                // Splits the value into a surrogate pair; 0xD7C0 is 0xD800 less the 0x40 that
                // 0x10000 contributes after the shift. For 01F600 the high part is 0x7D + 0xD7C0 =
                // 0xD83D and the low part is 0x200 + 0xDC00 = 0xDE00.
                decoded += char16_t((value >> 10) + 0xD7C0);
                decoded += char16_t((value & 0x3FF) + 0xDC00);
            }
            // Moves to the last of the six digits; the loop's own step then goes past it. The
            // four-digit form advances by 4 for the same reason.
            i += 7;
        }
        else
        {
            // With the default escape, \0041 gives A. An escape character at the very end of the
            // text also arrives here and fails, because no digits follow it.
            int64_t value = HexValue(text, i + 1, 4);
            if (value <= 0 || value > 0xFFFF) fail();
            decoded += char16_t(value);
            i += 4;
        }
    }
    return UndoubleQuotes(decoded);
}

void TqmSqlUnicodeLiteral::Assign(TqmSqlNode& Source)
{
    // The base method runs first because its class check is what makes the cast below valid.
    TqmSQLStringLiteral::Assign(Source);
    auto& source = static_cast<TqmSqlUnicodeLiteral&>(Source);
    FEscape = source.FEscape;
    FEscapeStr = source.FEscapeStr;
}

bool TqmSqlUnicodeLiteral::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlUnicodeLiteral*>(ANode);
    // The effective escape characters are compared, so a literal without UESCAPE equals one that
    // names the backslash explicitly.
    return other && SqlSameText(WrittenText(), other->WrittenText()) &&
           SqlSameText(EscapeText(), other->EscapeText());
}

std::u16string TqmSqlUnicodeLiteral::ToString()
{
    // The escapes are already decoded in the printed text, so it needs no U& prefix or UESCAPE
    // clause. Printing a literal with a malformed escape raises.
    return SingleQuoted(DecodedValue());
}

void TqmSqlUnicodeLiteral::LoadFromStream(TqmSqlPSMReader& Stream)
{
    OneValue = nullptr;
    MultiValueList.clear();
    FValueStr = Stream.ReadWString();
    // An empty streamed escape means the default backslash, but EscapeText would turn to a
    // remaining token first, so the token must be cleared.
    FEscape = nullptr;
    FEscapeStr = Stream.ReadWString();
    Converted = false;
}

void TqmSqlUnicodeLiteral::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteWString(WrittenText());
    // An empty text is written when no escape was given; the backslash is then supplied again by
    // EscapeText after loading.
    Stream.WriteWString(FEscape || !FEscapeStr.empty() ? EscapeText() : std::u16string());
}

// ---------------------------------------------------------------------------------------------------
// BLOB constants

void TqmSqlBlobLiteral::AddValueNewFormat(PTokenRecord aToken)
{
    ValueNewFormatList.push_back(aToken);
    // The segment list takes precedence over the stored text, so that text is out of date as soon
    // as a segment is added.
    FValueNewFormatStr.clear();
    Converted = false;
}

std::u16string TqmSqlBlobLiteral::NewFormatText() const
{
    if (ValueNewFormatList.empty()) return FValueNewFormatStr;
    std::u16string text;
    for (PTokenRecord segment : ValueNewFormatList)
        text += TokenRecordText(segment);
    return text;
}

std::u16string TqmSqlBlobLiteral::OldFormatText() const
{
    return FValueOldFormat ? TokenRecordText(FValueOldFormat) : FValueOldFormatStr;
}

// The hex digits of the new form. Adjacent segments join into one value, as X'0A' 'BC' means 0A BC in
// SQL; in the streamed text (no segment tokens) a segment boundary is a pair of quotes, which no hex
// digit string contains.
std::u16string TqmSqlBlobLiteral::NewFormatDigits() const
{
    std::u16string digits;
    if (!ValueNewFormatList.empty())
    {
        for (PTokenRecord segment : ValueNewFormatList)
        {
            const std::u16string text = TokenRecordText(segment);
            digits += text.substr(1, text.size() - 2);
        }
        return digits;
    }
    const std::u16string& text = FValueNewFormatStr;
    // The outer quotes are skipped by the loop bounds. In '0A''BC' the pair at positions 3 and 4
    // is stepped over and the digits are 0ABC. A quote that is not part of such a pair is kept, so
    // that Bytes refuses it as an invalid character.
    for (size_t i = 1; i + 1 < text.size(); ++i)
        if (text[i] == u'\'' && text[i + 1] == u'\'' && i + 2 < text.size())
            ++i;
        else
            digits += text[i];
    return digits;
}

std::vector<uint8_t> TqmSqlBlobLiteral::Bytes() const
{
    // The old form decides if it has any text; the new form is read only when it has none.
    std::u16string digits = OldFormatText();
    if (!digits.empty())
    {
        if (digits.front() != u'[' || digits.back() != u']')
            throw EqmInternalSQLException(u"Invalid character in BLOB literal: %s", {digits.substr(0, 1)});
        // [] therefore gives an empty value, whereas a new-form literal without digits raises.
        digits = digits.substr(1, digits.size() - 2);
        digits.resize(digits.size() & ~size_t(1)); // an odd last digit is ignored
    }
    else
    {
        digits = NewFormatDigits();
        if (digits.empty()) throw EqmInternalSQLException(u"BLOB literal can't be empty");
        if (digits.size() % 2 != 0)
            throw EqmInternalSQLException(u"BLOB literal does not have an even number of characters");
    }
    std::vector<uint8_t> bytes(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); ++i)
    {
        int64_t digit = HexValue(digits, i, 1);
        if (digit < 0)
            throw EqmInternalSQLException(u"Invalid character in BLOB literal: %s",
                                          {std::u16string(1, digits[i])});
        // Both branches leave an even number of digits, so i / 2 stays inside the vector. Each
        // byte starts at zero and takes its high digit first: for 4F it becomes 04 and then 4F.
        bytes[i / 2] = uint8_t(bytes[i / 2] << 4 | digit);
    }
    return bytes;
}

void TqmSqlBlobLiteral::Assign(TqmSqlNode& Source)
{
    auto& source = SameLiteral<TqmSqlBlobLiteral>(*this, Source);
    ValueNewFormatList = source.ValueNewFormatList;
    FValueNewFormatStr = source.FValueNewFormatStr;
    FValueOldFormat = source.FValueOldFormat;
    FValueOldFormatStr = source.FValueOldFormatStr;
    Converted = false;
}

bool TqmSqlBlobLiteral::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlBlobLiteral*>(ANode);
    // The source texts are compared, not the bytes, so X'0A' and [0A] are different literals, as
    // are X'0A' 'BC' and X'0ABC'.
    return other && SqlSameText(NewFormatText(), other->NewFormatText()) &&
           SqlSameText(OldFormatText(), other->OldFormatText());
}

Variant TqmSqlBlobLiteral::GetValue(TqmSqlContext*)
{
    if (!Converted)
    {
        RawValue = Bytes();
        // FSize is valid only after this step, which is why GetSize calls GetValue first.
        FSize = int32_t(RawValue.size());
        Converted = true;
    }
    return Variant(RawValue);
}

int32_t TqmSqlBlobLiteral::GetSize(TqmSqlContext* Context)
{
    GetValue(Context);
    return FSize;
}

std::u16string TqmSqlBlobLiteral::ToString()
{
    static constexpr char16_t cHex[] = u"0123456789ABCDEF";
    std::u16string text = u"[";
    // Either form prints in brackets, from freshly decoded bytes rather than the cached value, so
    // [abc] prints as [AB] and a malformed literal raises here.
    for (uint8_t byte : Bytes())
    {
        text += cHex[byte >> 4];
        text += cHex[byte & 15];
    }
    return text + u"]";
}

void TqmSqlBlobLiteral::LoadFromStream(TqmSqlPSMReader& Stream)
{
    ValueNewFormatList.clear();
    FValueOldFormat = nullptr;
    // The new-form text comes first, then the old-form text, each with its quotes or brackets. The
    // form that was not used is streamed as an empty text.
    FValueNewFormatStr = Stream.ReadLString();
    FValueOldFormatStr = Stream.ReadLString();
    Converted = false;
}

void TqmSqlBlobLiteral::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(NewFormatText());
    Stream.WriteLString(OldFormatText());
}

// ---------------------------------------------------------------------------------------------------
// Intervals

std::u16string_view SqlIntervalUnitName(TqmSqlIntervalDef aUnit)
{
    // Indexed by the enum value, so the names must stay in the order of TqmSqlIntervalDef. A value
    // past iSecond gives Unspec instead of reading beyond the array.
    static constexpr std::u16string_view cNames[] = {u"Unspec", u"YEAR",   u"MONTH", u"DAY",
                                                     u"HOUR",   u"MINUTE", u"SECOND"};
    return aUnit <= iSecond ? cNames[aUnit] : cNames[0];
}

TqmSqlIntervalLiteral::~TqmSqlIntervalLiteral()
{
    FreeNode(FFactor);
}

void TqmSqlIntervalLiteral::Assign(TqmSqlNode& Source)
{
    auto& source = SameLiteral<TqmSqlIntervalLiteral>(*this, Source);
    AssignText(source);
    FStartDef = source.FStartDef;
    FEndDef = source.FEndDef;
    FNegated = source.FNegated;
    // The parameter that gives the text is copied too: a copy without it would be another interval.
    FreeNode(FFactor);
    if (source.FFactor) FFactor = static_cast<TqmSqlFacParm*>(source.FFactor->Clone(Parent()));
    Converted = false;
}

bool TqmSqlIntervalLiteral::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlIntervalLiteral*>(ANode);
    // The negations test that both literals have a parameter or neither has, so the last
    // comparison never passes a null other parameter.
    return other && SqlSameText(ValueStr(), other->ValueStr()) && other->FStartDef == FStartDef &&
           other->FEndDef == FEndDef && other->FNegated == FNegated && !FFactor == !other->FFactor &&
           (!FFactor || FFactor->Equals(other->FFactor));
}

std::u16string TqmSqlIntervalLiteral::ToString()
{
    std::u16string text = u" INTERVAL ";
    if (FNegated) text += u"- ";
    // The parameter's text is trimmed because the spaces around it are added here. A negated
    // three-day interval prints as INTERVAL - '3' DAY with a leading space, and the TO part
    // appears only when an end unit is set.
    text += (FFactor ? qmTrim(FFactor->ToString()) : ValueStr()) + u" " +
            std::u16string(SqlIntervalUnitName(FStartDef));
    if (FEndDef != iUnspec) text += u" TO " + std::u16string(SqlIntervalUnitName(FEndDef));
    return text;
}

namespace
{

TqmSqlIntervalDef ReadIntervalUnit(TqmSqlPSMReader& aStream)
{
    int32_t unit = aStream.ReadInt();
    // The range is checked before the cast, so no value outside the enum gets into a node. iUnspec
    // passes, since an interval without TO has no end unit.
    if (unit < iUnspec || unit > iSecond) aStream.RaiseDamaged(Format(u"an interval unit of %d", {unit}));
    return TqmSqlIntervalDef(unit);
}

} // namespace

void TqmSqlIntervalLiteral::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // The end unit comes before the start unit in the stream, matching SaveToStream; both have the
    // same format, so swapping the reads would go unnoticed and reverse the interval's units.
    FEndDef = ReadIntervalUnit(Stream);
    FStartDef = ReadIntervalUnit(Stream);
    TqmSqlTextLiteral::LoadFromStream(Stream);
    FNegated = Stream.ReadBool();
}

void TqmSqlIntervalLiteral::SaveToStream(TqmSqlPSMWriter& Stream)
{
    // Its text comes from a parameter, which is not streamed: refused as the parameter itself is.
    if (FFactor) FFactor->SaveToStream(Stream);
    Stream.WriteInt(FEndDef);
    Stream.WriteInt(FStartDef);
    TqmSqlTextLiteral::SaveToStream(Stream);
    Stream.WriteBool(FNegated);
}

} // namespace qm
