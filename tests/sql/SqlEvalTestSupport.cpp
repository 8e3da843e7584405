#include "SqlEvalTestSupport.h"

#include "dictionary/qmsdLocaleDescriptor.h"
#include "platform/Bcd.h"
#include "platform/DateTime.h"
#include "platform/Format.h"
#include "platform/WideStrings.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExp.h"
#include "sql/qmsqlFunctions.h"
#include "sql/qmsqlTableExpSelect.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace qm::sqltest
{

QM_SQL_ABSTRACT_NODE_CLASS_INFO(TestScope, TqmSqlRootNode)

// ---------------------------------------------------------------------------------------------------
// Stand-in table

TqmSqlTableProxy* FakeField::OwnerTable()
{
    return fTable->AsProxy();
}

TqmIntf<IqmLifetimeMonitorRef> FakeField::TableLifetimeMonitor()
{
    return fTable->GetLifetimeMonitor();
}

// Builds the stored form of the column's value afresh at each call, so a changed Column.Value is
// seen at the next one. The returned pointer holds only until this field's next call, which
// refills the same buffer.
const uint8_t* FakeField::GetFieldBuffer()
{
    // Sixteen zero bytes are the starting point. The one-byte types overwrite only the first of
    // them, and a type without a case below leaves them all zero.
    fBuffer.assign(16, 0);
    const Variant& value = Column.Value;
    // Replaces the whole buffer, so its length becomes exactly that of the stored value.
    auto put = [&](const void* aData, size_t aSize)
    { fBuffer.assign((const uint8_t*)aData, (const uint8_t*)aData + aSize); };
    switch (Column.Type)
    {
    case qmtBoolean:
        fBuffer[0] = value.AsBoolean() ? 0xFF : 0;
        break;
    case qmtByte:
    case qmtInt8:
    case qmtChar:
        fBuffer[0] = uint8_t(value.AsInteger());
        break;
    case qmtWord16:
    case qmtInt16:
    case qmtWideChar:
    {
        const uint16_t v = uint16_t(value.AsInteger());
        put(&v, 2);
        break;
    }
    case qmtWord32:
    case qmtAutoInc:
    case qmtInt32:
    {
        // Going through 64 bits keeps unsigned values above the signed 32-bit range: 4294967295
        // ends as the four bytes FF FF FF FF.
        const uint32_t v = uint32_t(value.AsInt64());
        put(&v, 4);
        break;
    }
    case qmtInt64:
    {
        const int64_t v = value.AsInt64();
        put(&v, 8);
        break;
    }
    case qmtSingle:
    {
        const float v = float(value.AsDouble());
        put(&v, 4);
        break;
    }
    case qmtDouble:
    {
        const double v = value.AsDouble();
        put(&v, 8);
        break;
    }
    case qmtDate:
    {
        // Whole days from the stored epoch.
        const int32_t v = int32_t(std::floor(value.AsDouble())) + DateDelta;
        put(&v, 4);
        break;
    }
    case qmtWideString:
    {
        const std::u16string text = value.AsString();
        // The extra unit is the terminating zero, so "ab" takes 6 bytes.
        put(text.data(), (text.size() + 1) * 2);
        break;
    }
    case qmtNullString:
    {
        const std::string text = value.AsAnsiString();
        put(text.c_str(), text.size() + 1);
        break;
    }
    case qmtShortString:
    {
        // One length byte comes first and no terminator follows: "abc" becomes 03 61 62 63. The
        // length has to fit that byte, so test values stay within 255 bytes.
        const std::string text = char(value.AsAnsiString().size()) + value.AsAnsiString();
        put(text.data(), text.size());
        break;
    }
    default:
        break;
    }
    // Bytes past the stored form differ between fields, so a comparer that reads too far is seen.
    fBuffer.resize(fBuffer.size() + 8, uint8_t(reinterpret_cast<uintptr_t>(this)));
    return fBuffer.data();
}

// The table owns the fields that Add allocates, so callers must not delete them.
FakeTable::~FakeTable()
{
    for (FakeField* field : Fields)
        delete field;
}

// The list holds pointers, so a field returned earlier stays valid when more are added.
FakeField* FakeTable::Add(TEvalColumn aColumn)
{
    Fields.push_back(new FakeField(this, std::move(aColumn)));
    return Fields.back();
}

FakeField* FakeTable::Find(const std::u16string& aName)
{
    for (FakeField* field : Fields)
        if (SqlSameText(field->Column.Name, aName)) return field;
    return nullptr;
}

// Looks for the column in the tables that fit TableName, or in all of them when it is empty.
// DatabaseName plays no part in that search and is only handed on to the base class.
TqmSqlFieldProxy* TestScope::BindColumn(TqmSqlContext* Context, bool aInAggregate,
                                        const std::u16string& DatabaseName, const std::u16string& TableName,
                                        const std::u16string& ColumnName, const std::u16string& SourceLoc,
                                        TqmSqlNode* BindingNode, TqmSqlBindingStyle BindingStyle,
                                        bool& aIsOuterReference, bool MustSucceed)
{
    // Counted before the search, so requests that fail or prove ambiguous count too.
    ++BindRequests;
    TqmSqlFieldProxy* found = nullptr;
    for (FakeTable* table : Tables)
        if (TableName.empty() || SqlSameText(TableName, table->Name))
            if (FakeField* field = table->Find(ColumnName))
            {
                // The search goes on after the first hit just to notice a second one. Find answers
                // one field per table, so the ambiguity is between tables.
                if (found)
                    throw EqmInternalSQLException(u"Ambiguous column name %s", {ColumnName + SourceLoc});
                found = field;
            }
    if (found) return found;
    // Without a hit the base class decides, with MustSucceed passed on unchanged.
    return TqmSqlNode::BindColumn(Context, aInAggregate, DatabaseName, TableName, ColumnName, SourceLoc,
                                  BindingNode, BindingStyle, aIsOuterReference, MustSucceed);
}

// ---------------------------------------------------------------------------------------------------
// Expressions

TEvalExpression::TEvalExpression(std::u16string_view aText, TEvalHarness& aHarness)
    : fScript(u"SELECT " + std::u16string(aText) + u" FROM t")
{
    // A text that does not parse ends the construction here; Outcome then finds no expression and
    // reports the parse error.
    if (!fScript.Block) return;
    fScript.Block->SetOwnerStatement(&aHarness.Statement);
    fScript.Block->Traverse(
        [&](TqmSqlNode* aNode, void*)
        {
            // Only the first selection visited is kept, so further select items, or those of a
            // subquery, do not replace it.
            if (auto* selection = dynamic_cast<TqmSqlSelection*>(aNode); selection && !fItem)
                fItem = selection->FSimpleExpression;
        },
        nullptr, true);
    fScope = qmNew<TestScope>(fScript.Block);
    fScope->Tables = aHarness.Tables;
    // Column names in the clone resolve through the scope, not through the FROM t of the parsed
    // text. The loop after it repeats Simplify until nothing changes, with 100 rounds as a bound
    // against an endless run.
    fScope->Expression = CloneChild(fItem, fScope);
    // A parenthesised lone value becomes its inner factor, as binding a statement leaves it.
    for (int i = 0; i < 100 && fScope->Expression->Simplify(&aHarness.Context()); ++i)
    {
    }
}

// The scope was made with the script's block, and this body runs before the member fScript is
// destroyed, so the scope goes first.
TEvalExpression::~TEvalExpression()
{
    TqmSqlNode::FreeNode(fScope);
}

// A fixed moment, 13:45:30.250 on 17 May 2024, keeps results that depend on the context's time
// repeatable.
TEvalHarness::TEvalHarness() : Start(EncodeDate(2024, 5, 17) + EncodeTime(13, 45, 30, 250))
{
    Statement.Proxy = &Proxy;
    // The locale has to be ready before ResetContext, which hands it to the new context.
    fLiteralLocale = qmNew<TqmLocaleDescriptor>(nullptr);
    fLiteralLocale->SetLocale(1041);
    fLiteralLocale->SetIsDefaultStringLiteralLocale(true);
    ResetContext(&Proxy);
}

// Makes a new context over aProxy and gives the statement the same proxy, so the two never
// disagree. The callbacks are installed again because they belong to the context being replaced.
void TEvalHarness::ResetContext(TqmSqlDatabaseProxy* aProxy)
{
    Statement.Proxy = aProxy;
    fContext = std::make_unique<TqmSqlContext>(aProxy, Start, fLiteralLocale);
    fContext->AllowNull = true;
    // The answer is the position in External, or -1 for an unknown name, and the getter takes that
    // same position. Reordering External between the two calls would read another column's value.
    fContext->SetExternalColumnResolver(
        [this](const std::u16string& aName, TqmFieldType& aType, int32_t& aSize, int32_t& aDecimals,
               TqmLocaleDescriptor*& aLocale) -> int32_t
        {
            for (size_t i = 0; i < External.size(); ++i)
                if (SqlSameText(External[i].Name, aName))
                {
                    aType = External[i].Type;
                    aSize = External[i].Size;
                    aDecimals = External[i].Decimals;
                    aLocale = External[i].Locale;
                    return int32_t(i);
                }
            return -1;
        });
    fContext->SetExternalColumnGetter(
        [this](int32_t aIndex)
        {
            // Counts reads of values, not lookups of names. An index out of range makes at()
            // throw, which Outcome would show as an error text.
            ++ExternalReads;
            return External.at(size_t(aIndex)).Value;
        });
}

TEvalHarness::~TEvalHarness()
{
    // The context was given the locale's raw pointer, so it goes first; left to the member's own
    // destructor, it would outlive the locale.
    fContext.reset();
    qmFree(fLiteralLocale);
}

std::string TEvalHarness::Outcome(std::u16string_view aExpression)
{
    TEvalExpression expression(aExpression, *this);
    return Outcome(expression);
}

std::string TEvalHarness::Outcome(TEvalExpression& aExpression)
{
    // Every failure comes back as a text beginning with "error: ", so tests compare errors in the
    // same way as values.
    if (!aExpression.Expression()) return "error: parse: " + Utf16ToUtf8(aExpression.Error());
    try
    {
        TqmSqlSimpleExpression* expression = aExpression.Expression();
        // The declared type is printed beside the value's own variant type, so a disagreement
        // between GetType and GetValue shows in the text.
        const TqmFieldType type = expression->GetType(fContext.get());
        const Variant value = expression->GetValue(fContext.get());
        return ValueText(value) + " " + Utf16ToUtf8(VarTypeAsText(value.VarType())) + " " + TypeName(type);
    }
    catch (const std::exception& error)
    {
        return "error: " + ErrorText(error);
    }
}

void SqlEvalTest::SetUp()
{
    SqlNodeTest::SetUp();
    qmStartSqlCondExp();
    qmStartSqlFunctions();
    Harness = std::make_unique<TEvalHarness>();
    // The columns cover the edges: both 64-bit limits, NaN, infinity, an empty string beside a
    // null, and wide texts whose size counts characters, such as 7 for w.
    Harness->External = {
        {u"i", qmtInt32, Variant(42)},
        {u"zero", qmtInt32, Variant(0)},
        {u"big", qmtInt64, Variant((long long)std::numeric_limits<int64_t>::max())},
        {u"small", qmtInt64, Variant((long long)std::numeric_limits<int64_t>::min())},
        {u"d", qmtDouble, Variant(2.5)},
        {u"nan", qmtDouble, Variant(std::nan(""))},
        {u"inf", qmtDouble, Variant(HUGE_VAL)},
        {u"cur", qmtCurrency, Variant::FromCurrency(123456)},
        {u"curmin", qmtCurrency, Variant::FromCurrency(std::numeric_limits<int64_t>::min())},
        {u"s", qmtNullString, Variant(u"abc"), 3},
        {u"w", qmtWideString, Variant(u"日本語テキスト"), 7},
        {u"e", qmtNullString, Variant(u""), 10},
        {u"b", qmtBlob, Variant(std::vector<uint8_t>{0x01, 0xFF})},
        {u"old", qmtDate, Variant::FromDate(EncodeDate(1850, 3, 1))},
        {u"t", qmtTime, Variant::FromDate(EncodeTime(12, 34, 56, 789))},
        {u"nul", qmtInt32, Variant::Null()},
        {u"jw", qmtWideString, Variant(u"ａｂｃ日本"), 5},
    };
}

void SqlEvalTest::TearDown()
{
    // The harness goes before the units its expressions rely on, in the reverse order of SetUp.
    Harness.reset();
    qmStopSqlFunctions();
    qmStopSqlCondExp();
    SqlNodeTest::TearDown();
}

void SqlEvalTest::ExpectOutcomes(std::initializer_list<TCase> aCases)
{
    // A mismatch does not stop the loop, so one run reports all failing cases, each with its
    // expression.
    for (const TCase& c : aCases)
        EXPECT_EQ(Harness->Outcome(c.Expression), c.Outcome) << Utf16ToUtf8(c.Expression);
}

// ---------------------------------------------------------------------------------------------------
// Texts

std::string ValueText(const Variant& aValue)
{
    // Strings come out in quotes and NULL without, so a null, an empty string and the word NULL
    // stay distinct.
    switch (aValue.VarType())
    {
    case varNull:
        return "NULL";
    case varEmpty:
        return "Unassigned";
    case varBoolean:
        return aValue.VBoolean() ? "True" : "False";
    case varSingle:
    case varDouble:
    {
        const double value = aValue.AsDouble();
        // NaN and infinity are handled before printf, whose spelling of them differs between C
        // libraries.
        if (std::isnan(value)) return "NaN";
        if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
        char buffer[40];
        // Seventeen significant digits tell any two doubles apart: 2.5 prints as 2.5, but 0.1 as
        // 0.10000000000000001. A single is widened first and shows its own rounding.
        std::snprintf(buffer, sizeof buffer, "%.17g", value);
        return buffer;
    }
    case varCurrency:
        // Invariant settings keep the text independent of the machine's regional settings.
        return Utf16ToUtf8(CurrToStr(aValue.VCurrency(), InvariantFormatSettings()));
    case varDate:
        return Utf16ToUtf8(FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", aValue.VDate()));
    case varOleStr:
    case varString:
        return "'" + Utf16ToUtf8(aValue.AsString()) + "'";
    case varByteArray:
    {
        // The bytes 01 and FF give [01FF].
        std::string text = "[";
        for (uint8_t byte : aValue.VBytes())
        {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%02X", byte);
            text += buffer;
        }
        return text + "]";
    }
    case varFMTBcd:
        return Utf16ToUtf8(BcdToStr(aValue.VBcd(), u'.'));
    default:
        return Utf16ToUtf8(aValue.AsString());
    }
}

std::string ErrorText(const std::exception& aError)
{
    // The dynamic type decides: the engine's error string if there is one, then the platform's
    // message, both after the class name. Any other exception gives its what() alone.
    if (auto* engine = dynamic_cast<const EqmBaseException*>(&aError))
        return std::string(engine->ClassName()) + ": " + Utf16ToUtf8(engine->ErrorString());
    if (auto* platform = dynamic_cast<const Exception*>(&aError))
        return std::string(platform->ClassName()) + ": " + Utf16ToUtf8(platform->Message());
    return aError.what();
}

std::string TypeName(TqmFieldType aType)
{
    // The type indexes the name table directly, so it must be one the table covers; the first of
    // its names is used.
    return Utf16ToUtf8(std::u16string(qmFieldTypeSqlNames[aType][0]));
}

} // namespace qm::sqltest
