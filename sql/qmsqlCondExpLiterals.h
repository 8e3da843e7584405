#pragma once
// Literal nodes: the constants written in SQL text. NULL, TRUE/FALSE/UNKNOWN, integers, decimal and
// floating numbers, character strings (national prefix N), Unicode escape strings (U&'...'), BLOB
// constants (X'..' and [..]), DATE, TIME, TIMESTAMP and GUID constants, and intervals. A literal keeps
// the token the parser gave it (or, once its text was set, its own copy of the text) and converts the
// text into a value on first use. Literals are leaves: a literal factor wraps each one in an expression.
//
// Streamed bodies: NULL nothing; Boolean one Boolean (version 2, for UNKNOWN: the value Boolean, then
// a Boolean "unknown"); integer Int64; float the source text (LString); string the written text
// (WString) and the national flag (Boolean); Unicode the written text and the escape text (WStrings);
// BLOB the new-form and the old-form text (LStrings); date, time, timestamp and GUID the raw text
// (LString); interval int32 end unit, int32 start unit, the source text (LString), Boolean negated.

#include "platform/Bcd.h"
#include "platform/DateTime.h"
#include "platform/Variant.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlBaseTokens.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm
{

class TqmLocaleDescriptor;
class TqmSqlFacParm;

class TqmSqlLiteral : public TqmSqlNode
{
    QM_CLASS(TqmSqlLiteral)

  public:
    using TqmSqlNode::TqmSqlNode;

    // Nothing in any literal.
    virtual void Clear() {}
    // The literal's value in Context; converted from the text on first use.
    virtual Variant GetValue(TqmSqlContext* Context) = 0;
    virtual TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext*) { return nullptr; }
    // Raises the type mismatch for an expected type the literal does not accept.
    virtual void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) = 0;
    // Only interval literals move a date; the others raise "Type mismatch".
    virtual TDateTime AddIntervalTo(TqmSqlContext* Context, TDateTime Target);
    virtual TDateTime SubtractIntervalFrom(TqmSqlContext* Context, TDateTime Target);

    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;

  protected:
    // The type mismatch unless aAccepted holds ExpectedType.
    void MatchTypeIn(TqmFieldType ExpectedType, TqmFieldTypes aAccepted, std::u16string_view aText = u"");
};

class TqmSqlNullLiteral : public TqmSqlLiteral
{
    QM_CLASS(TqmSqlNullLiteral)

  public:
    using TqmSqlLiteral::TqmSqlLiteral;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override { return u"NULL"; }
    Variant GetValue(TqmSqlContext*) override { return Variant::Null(); }
    // qmtBoolean where the context allows NULL; elsewhere "Literal NULL cannot be used in this context".
    TqmFieldType GetType(TqmSqlContext* Context) override;
    void MatchType(TqmSqlContext*, TqmFieldType) override {}
    // Reports nothing, not even itself.
    void Traverse(const TqmSqlCallback&, void*, bool) override {}
    void LoadFromStream(TqmSqlPSMReader&) override {}
    void SaveToStream(TqmSqlPSMWriter&) override {}
};

// TRUE, FALSE, or UNKNOWN (the Null value).
class TqmSqlBooleanLiteral : public TqmSqlLiteral
{
    QM_CLASS(TqmSqlBooleanLiteral)

  public:
    using TqmSqlLiteral::TqmSqlLiteral;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " TRUE", " FALSE" or " NULL".
    std::u16string ToString() override;
    Variant GetValue(TqmSqlContext*) override { return FValue; }
    TqmFieldType GetType(TqmSqlContext*) override { return qmtBoolean; }
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    int32_t GetVersion() const override { return FValue.IsNull() ? 2 : 1; }
    int32_t HighestVersion() const override { return 2; }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    Variant FValue = Variant(false);
};

class TqmSqlIntegerLiteral : public TqmSqlLiteral
{
    QM_CLASS(TqmSqlIntegerLiteral)

  public:
    using TqmSqlLiteral::TqmSqlLiteral;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " " and the decimal value.
    std::u16string ToString() override;
    Variant GetValue(TqmSqlContext*) override { return Variant((long long)FValue); }
    // qmtInt32 for -2147483647 .. 2147483647, else qmtInt64.
    TqmFieldType GetType(TqmSqlContext*) override;
    // Numbers and strings; Boolean only where the session allows non-strict assignment.
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    int64_t FValue = 0;
};

// A literal whose value is converted from its source text: the token's raw text while a token is set,
// else its own copy.
class TqmSqlTextLiteral : public TqmSqlLiteral
{
    QM_CLASS(TqmSqlTextLiteral)

  public:
    using TqmSqlLiteral::TqmSqlLiteral;

    PTokenRecord Value() const { return FValue.Token(); }
    void SetValue(PTokenRecord aToken)
    {
        FValue.SetToken(aToken);
        Converted = false;
    }
    std::u16string ValueStr() const { return FValue.Get(); }
    void SetValueStr(const std::u16string& aValue);

    // Source texts equal ignoring case.
    bool Equals(TqmSqlNode* ANode) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    bool Converted = false;

  protected:
    void AssignText(TqmSqlTextLiteral& aSource) { FValue = aSource.FValue; }

    TqmSqlTokenText FValue;
};

// A number with a fraction or an exponent; Negated folds a minus sign written before it (DEFAULT values).
class TqmSqlFloatLiteral : public TqmSqlTextLiteral
{
    QM_CLASS(TqmSqlFloatLiteral)

  public:
    using TqmSqlTextLiteral::TqmSqlTextLiteral;

    // The source text, with "-" in front when negated.
    std::u16string Text() const;
    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override { return Text(); }
    // A Double, or a packed decimal for a plain decimal of 19 or more significant digits.
    Variant GetValue(TqmSqlContext* Context) override;
    TqmFieldType GetType(TqmSqlContext* Context) override;
    // 4, or the decimal's precision.
    int32_t GetSize(TqmSqlContext* Context) override;
    // 4, or the decimal's scale.
    int32_t GetDecimals(TqmSqlContext* Context) override;
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmFieldType FType = qmtDouble;
    bool Negated = false;
    double DoubleValue = 0;
    TBcd FmtBcdValue;
    bool FmtBcdValueValid = false;

  private:
    void Convert();
};

// DATE '...', TIME '...', TIMESTAMP '...' (or DATETIME '...') and GUID '...': the raw token text.
class TqmSqlDateLiteral : public TqmSqlTextLiteral
{
    QM_CLASS(TqmSqlDateLiteral)

  public:
    using TqmSqlTextLiteral::TqmSqlTextLiteral;

    void Assign(TqmSqlNode& Source) override;
    // " DATE " and the raw text.
    std::u16string ToString() override;

    Variant GetValue(TqmSqlContext* Context) override;
    TqmFieldType GetType(TqmSqlContext*) override { return qmtDate; }
    // Converts first, so that a malformed text fails when the statement is bound.
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;

    TDateTime DateValue = 0;

  private:
    void Convert();
};

class TqmSqlTimeLiteral : public TqmSqlTextLiteral
{
    QM_CLASS(TqmSqlTimeLiteral)

  public:
    using TqmSqlTextLiteral::TqmSqlTextLiteral;

    void Assign(TqmSqlNode& Source) override;
    std::u16string ToString() override;

    Variant GetValue(TqmSqlContext* Context) override;
    TqmFieldType GetType(TqmSqlContext*) override { return qmtTime; }
    // Converts first, so that a malformed text fails when the statement is bound.
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;

    TDateTime TimeValue = 0;

  private:
    void Convert();
};

class TqmSqlTimestampLiteral : public TqmSqlTextLiteral
{
    QM_CLASS(TqmSqlTimestampLiteral)

  public:
    using TqmSqlTextLiteral::TqmSqlTextLiteral;

    void Assign(TqmSqlNode& Source) override;
    std::u16string ToString() override;

    Variant GetValue(TqmSqlContext* Context) override;
    TqmFieldType GetType(TqmSqlContext*) override { return qmtDateTime; }
    // Converts first, so that a malformed text fails when the statement is bound.
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;

    TDateTime DateTimeValue = 0;

  private:
    void Convert();
};

class TqmSqlGuidLiteral : public TqmSqlTextLiteral
{
    QM_CLASS(TqmSqlGuidLiteral)

  public:
    using TqmSqlTextLiteral::TqmSqlTextLiteral;

    void Assign(TqmSqlNode& Source) override;
    // " GUID " and the upper-cased unquoted text in single quotes.
    std::u16string ToString() override;
    // The upper-cased text, checked as a GUID in registry form.
    Variant GetValue(TqmSqlContext* Context) override;
    TqmFieldType GetType(TqmSqlContext*) override { return qmtGuid; }
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
};

// A character string of one or more adjacent segments. The first segment is kept alone (OneValue);
// from the second on all segments are in MultiValueList. The written text is the segments' unquoted
// texts joined (doubled quotes kept); the value turns every doubled quote into one.
class TqmSQLStringLiteral : public TqmSqlLiteral
{
    QM_CLASS(TqmSQLStringLiteral)

  public:
    using TqmSqlLiteral::TqmSqlLiteral;

    // The parser's segments, in order.
    void AddValue(PTokenRecord aToken);
    std::u16string WrittenText() const;
    // Drops the segments.
    void SetValueStr(const std::u16string& aValue);
    // The written text with every doubled quote made one.
    std::u16string Unescaped() const;

    void Assign(TqmSqlNode& Source) override;
    // Written texts equal, case-sensitively.
    bool Equals(TqmSqlNode* ANode) override;
    // The value in single quotes, inner quotes doubled.
    std::u16string ToString() override;
    Variant GetValue(TqmSqlContext* Context) override;
    // qmtWideString for a national literal, else qmtNullString.
    TqmFieldType GetType(TqmSqlContext*) override { return FIsUnicode ? qmtWideString : qmtNullString; }
    // The number of characters of the value.
    int32_t GetSize(TqmSqlContext* Context) override;
    int32_t GetDecimals(TqmSqlContext* Context) override { return GetSize(Context); }
    // The context's default string-literal locale.
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context) override;
    // The text types, BLOBs and memos.
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    PTokenRecord OneValue = nullptr;
    std::vector<PTokenRecord> MultiValueList;
    std::u16string FValueStr;
    bool FIsUnicode = false;
    bool Converted = false;

  protected:
    // The value derived from the written text, once.
    const std::u16string& Value();
    virtual std::u16string DeriveValue() { return Unescaped(); }
    // " at line %d, pos %d" of the first segment.
    std::u16string LocationText() const;

  private:
    std::u16string fValue;
};

// U&'...' [UESCAPE 'c']: \XXXX and \+XXXXXX escapes (or another escape character) in the written text.
class TqmSqlUnicodeLiteral : public TqmSQLStringLiteral
{
    QM_CLASS(TqmSqlUnicodeLiteral)

  public:
    using TqmSQLStringLiteral::TqmSQLStringLiteral;

    // FEscapeStr when set, else the UESCAPE token's unquoted text, else the backslash.
    std::u16string EscapeText() const;
    // The written text with its escapes decoded and its doubled quotes made one; raises the Unicode
    // escape errors.
    std::u16string DecodedValue() const;

    void Assign(TqmSqlNode& Source) override;
    // Written texts and escape texts equal ignoring case.
    bool Equals(TqmSqlNode* ANode) override;
    // The decoded value in single quotes, inner quotes doubled.
    std::u16string ToString() override;
    TqmFieldType GetType(TqmSqlContext*) override { return qmtWideString; }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    PTokenRecord FEscape = nullptr;
    std::u16string FEscapeStr;

  protected:
    std::u16string DeriveValue() override { return DecodedValue(); }
};

// X'hex' ['hex' ...] (the new form: the segments' raw texts, quotes included, joined) or [hex] (the old
// form, one token).
class TqmSqlBlobLiteral : public TqmSqlLiteral
{
    QM_CLASS(TqmSqlBlobLiteral)

  public:
    using TqmSqlLiteral::TqmSqlLiteral;

    void AddValueNewFormat(PTokenRecord aToken);
    std::u16string NewFormatText() const;
    std::u16string OldFormatText() const;
    // The bytes; raises the BLOB literal errors.
    std::vector<uint8_t> Bytes() const;
    std::u16string NewFormatDigits() const;

    void Assign(TqmSqlNode& Source) override;
    // Both texts equal ignoring case.
    bool Equals(TqmSqlNode* ANode) override;
    // "[" and two upper-case hex digits per byte, then "]".
    std::u16string ToString() override;
    Variant GetValue(TqmSqlContext* Context) override;
    TqmFieldType GetType(TqmSqlContext*) override { return qmtBlob; }
    // The byte count.
    int32_t GetSize(TqmSqlContext* Context) override;
    void MatchType(TqmSqlContext*, TqmFieldType) override {}
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    std::u16string FValueNewFormatStr;
    std::vector<PTokenRecord> ValueNewFormatList;
    PTokenRecord FValueOldFormat = nullptr;
    std::u16string FValueOldFormatStr;
    std::vector<uint8_t> RawValue;
    int32_t FSize = 0;
    bool Converted = false;
};

enum TqmSqlIntervalDef : uint8_t
{
    iUnspec,
    iYear,
    iMonth,
    iDay,
    iHour,
    iMinute,
    iSecond,
};

// "Unspec", "YEAR", ... "SECOND".
std::u16string_view SqlIntervalUnitName(TqmSqlIntervalDef aUnit);

// INTERVAL [-] 'text' unit [TO unit], or with a parameter marker (FFactor, owned) in place of the text.
class TqmSqlIntervalLiteral : public TqmSqlTextLiteral
{
    QM_CLASS(TqmSqlIntervalLiteral)

  public:
    using TqmSqlTextLiteral::TqmSqlTextLiteral;
    ~TqmSqlIntervalLiteral() override;

    // Copies the source text, both units, the sign and a copy of the parameter.
    void Assign(TqmSqlNode& Source) override;
    // Texts equal ignoring case, same units, same sign, equal parameters or none.
    bool Equals(TqmSqlNode* ANode) override;
    // " INTERVAL ", "- " when negated, the source text (or the parameter's), " ", the start unit, " TO "
    // and the end unit.
    std::u16string ToString() override;
    // An interval whose text comes from a parameter is refused as the parameter is.
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    // Never a value of its own: the empty text.
    Variant GetValue(TqmSqlContext*) override { return Variant(std::u16string()); }
    TqmFieldType GetType(TqmSqlContext*) override { return qmtInterval; }
    // Only a date or timestamp takes an interval; converts first, so that a malformed text fails when
    // the statement is bound.
    void MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType) override;
    // Target moved by the interval (back for a negated one); month moves keep the day, clamped to the
    // month's end.
    TDateTime AddIntervalTo(TqmSqlContext* Context, TDateTime Target) override;
    TDateTime SubtractIntervalFrom(TqmSqlContext* Context, TDateTime Target) override;
    // Reads the text into the amounts (again for every use while the text comes from a parameter, whose
    // value may change between runs).
    void Convert(TqmSqlContext* Context);

    TqmSqlIntervalDef FStartDef = iUnspec;
    TqmSqlIntervalDef FEndDef = iUnspec;
    int32_t Y1 = 0, M1 = 0, D1 = 0, H1 = 0, S1 = 0, MS1 = 0;
    bool FNegated = false;
    TqmSqlFacParm* FFactor = nullptr;

  private:
    TDateTime Move(TqmSqlContext* Context, TDateTime Target, int32_t aSign);
};

// Target moved by whole months, keeping the day of the month and clamping it to the target month's
// last day, and keeping the time; a year outside 1..9999 raises "Invalid argument to date encode".
TDateTime SqlAddMonths(TDateTime Target, int64_t aMonths);
// Target moved by a time span (any amounts, of either sign), carried through the clock into days.
TDateTime SqlAddTime(TDateTime Target, int64_t aHours, int64_t aMinutes, int64_t aSeconds,
                     int64_t aMilliseconds);

} // namespace qm
