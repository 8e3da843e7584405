// Filter texts of a table dataset over the in-process engine against a model, over seeded random
// texts: comparisons of integer, float, text (mixed case, trailing blanks, stars and quotes inside),
// date, time, date-time and Boolean columns with constants and with other columns, blank tests, AND,
// OR, NOT and parentheses, prefix matches, LIKE, with and without case-insensitive and no-partial
// options. The records shown forward and backward, and those FindFirst/FindNext reach on an unfiltered
// dataset, must be the model's. Malformed texts raise the framework's error and leave the dataset usable.

#include "StudyEngine.h"

#include "client/qmdbDatabase.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "platform/DateTime.h"
#include "platform/WideStrings.h"
#include "storage/StorageTestSupport.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qm::test
{
namespace
{

// One record of the model, where an empty optional stands for a null column. AddRows fills one
// beside each record it posts, and the predicates read nothing but these values, so what they
// expect doesn't depend on the engine's own filter.
struct TRow
{
    int32_t Id = 0;
    std::optional<int32_t> I;
    std::optional<double> F;
    std::optional<std::u16string> S; // single-byte text
    std::optional<std::u16string> W; // wide text
    std::optional<int32_t> D;        // days after 2020-01-01
    std::optional<int32_t> T;        // seconds of the day
    std::optional<int32_t> Dt;       // seconds after 2020-01-01
    std::optional<bool> B;
    std::optional<std::u16string> K; // letters only, for the order of texts
};

using TPredicate = std::function<bool(const TRow&)>;

// A filter text together with the predicate that gives its meaning. Both are built in one place
// from the same random draws. The predicate holds copies of what it needs, because it is called
// long after the function that made it has returned.
struct TCondition
{
    std::u16string Text;
    TPredicate Matches;
};

// Nulls first, two nulls equal; the result r of the engine's comparison decides the operator.
template <class T> int Compare(const std::optional<T>& aLeft, const std::optional<T>& aRight)
{
    // Compare(null, 3) gives -1, so a null row passes "i < 3", "i <= 3" and "i <> 3" but not "i =
    // 3". The predicates rely on this order for columns and constants alike.
    if (!aLeft) return aRight ? -1 : 0;
    if (!aRight) return 1;
    return *aLeft < *aRight ? -1 : *aRight < *aLeft ? 1 : 0;
}

// The order of the values is a contract: Leaf casts a random number from 0 to 5 to TOp, and both
// cOpText and the table of turned operators in Leaf are indexed by it. A new or moved value must
// be moved in all of them.
enum TOp
{
    opEQ,
    opNE,
    opLT,
    opLE,
    opGT,
    opGE
};
const char16_t* const cOpText[] = {u"=", u"<>", u"<", u"<=", u">", u">="};

// Just the sign of r counts. Callers that know the outcome without comparing, such as a null
// against a constant, pass -1 directly.
bool Decide(TOp aOp, int r)
{
    switch (aOp)
    {
    case opEQ:
        return r == 0;
    case opNE:
        return r != 0;
    case opLT:
        return r < 0;
    case opLE:
        return r <= 0;
    case opGT:
        return r > 0;
    default:
        return r >= 0;
    }
}

std::u16string Lower(std::u16string aText)
{
    for (char16_t& c : aText)
        if ((c >= u'A' && c <= u'Z') || (c >= u'\uFF21' && c <= u'\uFF3A') || c == u'\u00C9')
            c = char16_t(c + 32);
    return aText;
}

std::u16string Num(int64_t aValue)
{
    // Takes 64 bits because Leaf also writes constants beyond the 32-bit range of the column.
    return Utf8ToUtf16(std::to_string(aValue));
}

const TDateTime cBase = EncodeDate(2020, 1, 1);

TDateTime DateOf(int32_t aDays)
{
    // A TDateTime counts in days, so adding a whole number moves the date and leaves the time at
    // midnight.
    return cBase + aDays;
}
TDateTime TimeOf(int32_t aSeconds)
{
    // Needs less than one day of seconds, or the hour would pass 23. For 30600 the hour is 8, the
    // minute 510 % 60 = 30 and the second 0, giving 08:30:00.
    return EncodeTime(uint16_t(aSeconds / 3600), uint16_t(aSeconds / 60 % 60), uint16_t(aSeconds % 60), 0);
}
TDateTime DateTimeOf(int32_t aSeconds)
{
    // For 117000 the quotient is day 1 and the remainder 30600, so the result is 2 January 2020,
    // 08:30.
    return DateOf(aSeconds / 86400) + TimeOf(aSeconds % 86400);
}

// Gives every test a fresh table "rows" and the matching model in fRows. A test calls AddRows
// first, then compares what fTable shows with the rows its predicates pick from fRows. Leaf and
// Condition supply the random texts with their predicates.
class FilterTextModelTest : public StudyEngineTest
{
  protected:
    void SetUp() override
    {
        // The base class goes first, since fDatabase is used right after it.
        StudyEngineTest::SetUp();
        fDatabase->Open();
        // The dictionary is owned here and lent to CreateTable, so it is freed when SetUp ends.
        std::unique_ptr<TqmDataDictionary, TFreeObject> dictionary(qmNew<TqmDataDictionary>());
        TqmFieldsDescriptor& fields = *dictionary->FieldsDescriptor();
        // The column names are the ones Leaf writes into its texts, and the types follow the
        // members of TRow. Generated texts run to 5 characters in s and w and to 4 in k, below the
        // sizes given here.
        fields.AddField(u"id", u"", qmtInt32, 0, 0, true);
        fields.AddField(u"i", u"", qmtInt32, 0, 0, false);
        fields.AddField(u"f", u"", qmtDouble, 0, 0, false);
        fields.AddField(u"s", u"", qmtNullString, 12, 0, false);
        fields.AddField(u"w", u"", qmtWideString, 12, 0, false);
        fields.AddField(u"d", u"", qmtDate, 0, 0, false);
        fields.AddField(u"t", u"", qmtTime, 0, 0, false);
        fields.AddField(u"dt", u"", qmtDateTime, 0, 0, false);
        fields.AddField(u"b", u"", qmtBoolean, 0, 0, false);
        fields.AddField(u"k", u"", qmtWideString, 6, 0, false);
        TqmMainIndicesDescriptor& indices = *dictionary->EnsureIndicesDescriptor();
        TqmIndexDescriptor* key =
            indices.AddIndex(u"ById", 0, idNone, u"", TqmCompKeyDescriptor::StaticClass());
        static_cast<TqmCompKeyDescriptor*>(key->KeyDescriptor())->Add(u"id");
        // The index on id becomes the default, so First and Next walk the records by ascending id.
        // AddRows pairs records with model rows by position, and the tests expect results in this
        // order.
        indices.SetDefaultIndex(key->Number());
        fDatabase->CreateTable(true, u"rows", u"", dictionary.get(), tsPersistent);
        fTable = Table(u"rows", u"tblRows");
        fTable->Open();
    }
    void TearDown() override
    {
        // The table is given up before the base class tears down, the reverse of the order in
        // SetUp.
        fTable.reset();
        StudyEngineTest::TearDown();
    }

    // Wide texts also take a letter the client's code page lacks.
    std::u16string RandomText(std::mt19937& aRandom, bool aWide = false)
    {
        // With so few characters, random constants often equal, contain or begin a stored value.
        // Each capital has its small letter in the pool, so the case option changes results.
        const std::u16string pool = aWide ? u"aAbB*' \uFF21\uFF41\u00C9\u00E9" : u"aAbB*' \uFF21\uFF41";
        std::u16string text;
        // From 0 to 5 characters, so about one text in six is empty.
        const size_t length = aRandom() % 6;
        for (size_t i = 0; i < length; ++i)
            text += pool[aRandom() % pool.size()];
        return text;
    }
    std::u16string Letters(std::mt19937& aRandom)
    {
        // From 0 to 4 letters out of a, A, b and B. Without stars, quotes or blanks the order of
        // two such texts can be worked out in Leaf letter by letter.
        std::u16string text;
        for (size_t n = aRandom() % 5; n > 0; --n)
            text += u"aAbB"[aRandom() % 4];
        return text;
    }
    template <class T> std::optional<T> Maybe(std::mt19937& aRandom, T aValue)
    {
        // One value in five becomes null. The caller has already drawn aValue by then, so the
        // random sequence advances for a null as well.
        return aRandom() % 5 == 0 ? std::nullopt : std::optional<T>(aValue);
    }

    void AddRows(std::mt19937& aRandom, int aCount)
    {
        // These values are exact in binary, so comparing them for equality with the constants in
        // Leaf involves no rounding.
        static const double floats[] = {-2.5, 0, 1.25, 3, 7.75};
        // Call this once per test: the ids start at 1 again, and the check below takes the
        // position in the table as the index in fRows.
        for (int32_t id = 1; id <= aCount; ++id)
        {
            TRow row;
            row.Id = id;
            // Values run from -3 to 5. Leaf draws its constants from -4 to 4, so some constants
            // lie below every row and some rows lie above every constant.
            row.I = Maybe(aRandom, int32_t(aRandom() % 9) - 3);
            row.F = Maybe(aRandom, floats[aRandom() % 5]);
            row.S = Maybe(aRandom, RandomText(aRandom));
            row.W = Maybe(aRandom, RandomText(aRandom, true));
            row.D = Maybe(aRandom, int32_t(aRandom() % 5));
            // One of 08:00, 08:30, 09:00 and 09:30, in seconds of the day.
            row.T = Maybe(aRandom, int32_t(aRandom() % 4) * 1800 + 28800);
            // Days 0 to 4 at 08:00, 08:30 or 09:00, never at midnight. The comparison of d with dt
            // in Leaf depends on that.
            row.Dt = Maybe(aRandom, int32_t(aRandom() % 5) * 86400 + int32_t(aRandom() % 3) * 1800 + 28800);
            row.B = Maybe(aRandom, aRandom() % 2 == 0);
            row.K = Maybe(aRandom, Letters(aRandom));
            fTable->Append();
            fTable->FieldByName(u"id")->SetAsInteger(id);
            // A column without a value is not assigned at all, so it stays null in the new record.
            if (row.I) fTable->FieldByName(u"i")->SetAsInteger(*row.I);
            if (row.F) fTable->FieldByName(u"f")->SetAsFloat(*row.F);
            if (row.S) fTable->FieldByName(u"s")->SetAsString(*row.S);
            if (row.W) fTable->FieldByName(u"w")->SetAsString(*row.W);
            if (row.D) fTable->FieldByName(u"d")->SetAsDateTime(DateOf(*row.D));
            if (row.T) fTable->FieldByName(u"t")->SetAsDateTime(TimeOf(*row.T));
            if (row.Dt) fTable->FieldByName(u"dt")->SetAsDateTime(DateTimeOf(*row.Dt));
            if (row.B) fTable->FieldByName(u"b")->SetAsBoolean(*row.B);
            if (row.K) fTable->FieldByName(u"k")->SetAsString(*row.K);
            fTable->Post();
            fRows.push_back(row);
        }
        // Whether an empty text is kept blank or empty is the field's business: the model takes what the
        // table holds.
        int at = 0;
        for (fTable->First(); !fTable->Eof(); fTable->Next(), ++at)
        {
            // The walk follows the id index, so record number at belongs to fRows[at]; the id
            // check below confirms it.
            TRow& row = fRows[size_t(at)];
            EXPECT_EQ(Id(), row.Id);
            for (const char16_t* name : {u"s", u"w", u"k"})
            {
                // The first letter tells the three text columns apart.
                std::optional<std::u16string>& value = name[0] == u's'   ? row.S
                                                       : name[0] == u'w' ? row.W
                                                                         : row.K;
                TField* field = fTable->FieldByName(name);
                // An empty text that reads back as null becomes null in the model too. The
                // opposite case fails: a field with a value where the model has none is compared
                // with "<null>".
                if (field->IsNull())
                    value.reset();
                else
                    EXPECT_EQ(Utf16ToUtf8(field->AsString()), Utf16ToUtf8(value.value_or(u"<null>")))
                        << row.Id;
            }
        }
    }

    // A random comparison, blank test or Boolean condition.
    TCondition Leaf(std::mt19937& aRandom, TFilterOptions aOptions)
    {
        // Each case builds a text and a lambda that answers for the same text. Options that alter
        // the meaning are read here and captured by value, so the lambda stays right after
        // aOptions has changed.
        const bool ignoreCase = aOptions.Contains(foCaseInsensitive);
        // Drawn for every leaf, including the cases that choose their operator in another way.
        const TOp op = TOp(aRandom() % 6);
        const std::u16string o = cOpText[op];
        static const char16_t* const names[] = {u"i", u"f", u"s", u"w", u"d", u"t", u"dt", u"b"};
        // Cases 3 and 4 share the text comparisons, and 11 and 13 have no label and fall to the
        // blank tests, so these two kinds come up twice as often as the others.
        switch (aRandom() % 14)
        {
        case 0:
        {
            if (aRandom() % 8 == 0)
            {
                // Past the column's range.
                const int64_t v = aRandom() % 2 ? int64_t(1) << 40 : -(int64_t(1) << 33);
                // The column name is written quoted and in upper case, and must still mean i. The
                // row's 32-bit value is widened for the comparison: every number lies below 2^40
                // and above -2^33. A null counts as less than either.
                return {u"\"I\" " + o + u" " + Num(v),
                        [=](const TRow& r) { return Decide(op, r.I ? (*r.I < v ? -1 : 1) : -1); }};
            }
            if (aRandom() % 6 == 0)
            {
                // A fraction between two integers.
                const double v = double(int32_t(aRandom() % 9) - 4) + 0.5;
                // std::to_string writes six decimals, and the cut keeps one: for -3.5 it gives
                // "-3.500000", the point is at index 2, and the first 4 characters are "-3.5".
                return {u"i " + o + u" " +
                            Utf8ToUtf16(std::to_string(v).substr(0, std::to_string(v).find('.') + 2)),
                        [=](const TRow& r)
                        {
                            // The integer is compared as a double and the constant is not rounded:
                            // "i = 1.5" holds for no row, while "i < 1.5" holds for 1 and for
                            // null.
                            const std::optional<double> i = r.I ? std::optional<double>(*r.I) : std::nullopt;
                            return Decide(op, Compare(i, std::optional<double>(v)));
                        }};
            }
            const int32_t v = int32_t(aRandom() % 9) - 4;
            if (aRandom() % 4 == 0)
            {
                // The constant on the left: the operator turns round.
                static const TOp turned[] = {opEQ, opNE, opGT, opGE, opLT, opLE};
                // The lambda always compares the column with the constant, so the operator is
                // mirrored: "3 < i" is decided as i > 3, and "3 > i" as i < 3, which a null also
                // passes. Equality and inequality stay as they are.
                return {Num(v) + u" " + o + u" i", [=](const TRow& r)
                        { return Decide(turned[op], Compare(r.I, std::optional<int32_t>(v))); }};
            }
            return {u"i " + o + u" " + Num(v),
                    [=](const TRow& r) { return Decide(op, Compare(r.I, std::optional<int32_t>(v))); }};
        }
        case 1:
        {
            // Each literal stands beside its value. 2.75 occurs in no row, and 7.75e0 puts the
            // exponent notation through the parser.
            static const std::pair<const char16_t*, double> values[] = {
                {u"-2.5", -2.5}, {u"0", 0}, {u"1.25", 1.25}, {u"3", 3}, {u"2.75", 2.75}, {u"7.75e0", 7.75}};
            const auto& v = values[aRandom() % std::size(values)];
            const double d = v.second;
            return {u"f " + o + u" " + v.first,
                    [=](const TRow& r) { return Decide(op, Compare(r.F, std::optional<double>(d))); }};
        }
        case 2:
            return {u"f " + o + u" i", [=](const TRow& r)
                    {
                        // The integer is widened to double, so 3 in both columns is equal. Two
                        // nulls are equal too, and a null on one side is the lesser.
                        const std::optional<double> i = r.I ? std::optional<double>(*r.I) : std::nullopt;
                        return Decide(op, Compare(r.F, i));
                    }};
        case 3:
        case 4:
        {
            const bool wide = aRandom() % 2;
            const std::u16string name = wide ? u"w" : u"s";
            std::u16string value = RandomText(aRandom, wide);
            const uint32_t how = aRandom() % 4;
            // An empty value does not make a LIKE test but goes on to the comparison below.
            if (how == 0 && !value.empty())
            {
                // Containment.
                return {name + u" like " + Quoted(value), [=](const TRow& r)
                        {
                            // A star in the pattern is an ordinary character here, and the
                            // no-partial option plays no part. A null column contains nothing, not
                            // even under LIKE.
                            const auto& v = wide ? r.W : r.S;
                            if (!v) return false;
                            return ignoreCase ? Lower(*v).find(Lower(value)) != std::u16string::npos
                                              : v->find(value) != std::u16string::npos;
                        }};
            }
            // The star is added only below 5 characters, which keeps the constant within the
            // length of the stored texts. A value may also end in a star by chance, as the pool
            // contains one.
            if (how == 1 && value.size() > 0 && value.size() < 5) value += u'*';
            const bool ne = aRandom() % 2;
            // "=" with a text ending in a star (not the star alone) compares the text before it as a prefix.
            const bool partial =
                !ne && value.size() > 1 && value.back() == u'*' && !aOptions.Contains(foNoPartialCompare);
            // With "ab*" and a stored "abB", the star is dropped, the stored text is cut to "ab"
            // and the row matches. Under "<>" or the no-partial option the star is compared as a
            // character, so the same row differs. A stored text shorter than the prefix is left
            // whole by substr and can't match.
            return {name + (ne ? u" <> " : u" = ") + Quoted(value), [=](const TRow& r)
                    {
                        std::optional<std::u16string> left = wide ? r.W : r.S;
                        std::u16string right = value;
                        if (!left) return ne; // null is less than any text
                        if (partial)
                        {
                            right.pop_back();
                            left = left->substr(0, right.size());
                        }
                        const bool equal = ignoreCase ? Lower(*left) == Lower(right) : *left == right;
                        return equal != ne;
                    }};
        }
        case 5:
        {
            if (aRandom() % 3 == 0)
                return {u"s LIKE [w]", [=](const TRow& r)
                        {
                            // Unlike LIKE with a constant, two nulls match here, while a null on
                            // one side alone does not. An empty w is found in any s that isn't
                            // null.
                            if (!r.S || !r.W) return !r.S && !r.W; // two nulls are equal
                            return ignoreCase ? Lower(*r.S).find(Lower(*r.W)) != std::u16string::npos
                                              : r.S->find(*r.W) != std::u16string::npos;
                        }};
            const bool ne = aRandom() % 2;
            return {ne ? u"s <> w" : u"s = w", [=](const TRow& r)
                    {
                        // The values are copied before folding, and nulls stay null through it, so
                        // Compare still sees them. A star at the end of w is an ordinary
                        // character: no prefix match between two columns.
                        std::optional<std::u16string> a = r.S, b = r.W;
                        if (ignoreCase)
                        {
                            if (a) a = Lower(*a);
                            if (b) b = Lower(*b);
                        }
                        return (Compare(a, b) == 0) != ne;
                    }};
        }
        case 6:
        {
            const int32_t v = int32_t(aRandom() % 5);
            // The literal is written by the framework's own DateToStr, while the model compares
            // plain day numbers. The constant comes from the same five days as the rows, so
            // equality occurs often.
            return {u"d " + o + u" " + Quoted(DateToStr(DateOf(v))),
                    [=](const TRow& r) { return Decide(op, Compare(r.D, std::optional<int32_t>(v))); }};
        }
        case 7:
        {
            const int32_t v = int32_t(aRandom() % 4) * 1800 + 28800;
            return {u"t " + o + u" " + Quoted(TimeToStr(TimeOf(v))),
                    [=](const TRow& r) { return Decide(op, Compare(r.T, std::optional<int32_t>(v))); }};
        }
        case 8:
        {
            const int32_t v = int32_t(aRandom() % 5) * 86400 + int32_t(aRandom() % 3) * 1800 + 28800;
            // As with dates, the text goes through the framework's formatting and the model
            // compares whole seconds, free of rounding in the fraction of a day.
            return {u"dt " + o + u" " + Quoted(DateTimeToStr(DateTimeOf(v))),
                    [=](const TRow& r) { return Decide(op, Compare(r.Dt, std::optional<int32_t>(v))); }};
        }
        case 12:
        {
            // The order of texts: letters first, then lower case before upper case; ignoring case, the
            // letters alone.
            const std::u16string value = Letters(aRandom);
            return {u"k " + o + u" " + Quoted(value), [=](const TRow& r)
                    {
                        // Null is less than every text, the empty one included.
                        if (!r.K) return Decide(op, -1);
                        // The letters decide first, with case ignored: "B" comes after "a" in
                        // either mode.
                        int c = Lower(*r.K).compare(Lower(value));
                        // The texts now differ in case at most. Lower keeps the length, so both
                        // are equally long and (*r.K)[n] stays in range.
                        if (c == 0 && !ignoreCase)
                        {
                            if (op == opEQ || op == opNE)
                                c = r.K->size() != value.size() ? int(r.K->size()) - int(value.size())
                                                                : r.K->compare(value);
                            else
                                for (size_t n = 0; n < value.size() && c == 0; ++n)
                                    c = int((*r.K)[n] < u'a') - int(value[n] < u'a');
                        }
                        return Decide(op, c < 0 ? -1 : c > 0 ? 1 : 0);
                    }};
        }
        case 9:
            if (aRandom() % 2)
            {
                // A bare time counts as a time on 30 December 1899, before any date of the table.
                const bool timeField = aRandom() % 2;
                const int32_t v = int32_t(aRandom() % 4) * 1800 + 28800;
                const std::u16string literal =
                    Quoted(timeField ? DateTimeToStr(DateTimeOf(v)) : TimeToStr(TimeOf(v)));
                return {(timeField ? u"t " : u"[dt] ") + o + u" " + literal, [=](const TRow& r)
                        {
                            const bool isNull = timeField ? !r.T : !r.Dt;
                            // The column t lies in 1899 and so before the date-time literal, while
                            // dt lies after the bare time. "[dt] > '08:30:00'" thus holds for
                            // every row with a dt, whatever its time, and a null stays the least
                            // in both forms.
                            return Decide(op, isNull ? -1 : timeField ? -1 : 1);
                        }};
            }
            return {u"d " + o + u" dt", [=](const TRow& r)
                    {
                        // A date counts as its midnight: day 1 is 86400 seconds. The times in dt
                        // start at 08:00, so d and dt are equal only when both are null, and on
                        // the same day d is the lesser.
                        const std::optional<int32_t> d =
                            r.D ? std::optional<int32_t>(*r.D * 86400) : std::nullopt;
                        return Decide(op, Compare(d, r.Dt));
                    }};
        case 10:
        {
            const uint32_t form = aRandom() % 4;
            const bool value = aRandom() % 2;
            const std::u16string text = form == 0   ? u"b"
                                        : form == 1 ? (value ? u"b = true" : u"b = FALSE")
                                        : form == 2 ? (value ? u"b <> true" : u"b <> false")
                                                    : u"b > false";
            // The bare column means "b = true". With "b <> true" a null row matches as well as a
            // false one, because null is less than true, while "b > false" leaves true alone.
            return {
                text, [=](const TRow& r)
                {
                    const std::optional<bool> c(form == 0 ? true : form == 3 ? false : value);
                    return Decide(form == 0 || form == 1 ? opEQ : form == 2 ? opNE : opGT, Compare(r.B, c));
                }};
        }
        default:
        {
            const std::u16string name = names[aRandom() % std::size(names)];
            const uint32_t form = aRandom() % 4;
            static const char16_t* const forms[] = {u" is null", u" IS NOT NULL", u" = null", u" <> NULL"};
            // The even forms ask for null and the odd ones for a value: "= null" must act as "is
            // null", and "<> NULL" as "IS NOT NULL".
            const bool blank = form % 2 == 0;
            return {name + forms[form], [=](const TRow& r)
                    {
                        const bool isNull = name == u"i"    ? !r.I
                                            : name == u"f"  ? !r.F
                                            : name == u"s"  ? !r.S
                                            : name == u"w"  ? !r.W
                                            : name == u"d"  ? !r.D
                                            : name == u"t"  ? !r.T
                                            : name == u"dt" ? !r.Dt
                                                            : !r.B;
                        return isNull == blank;
                    }};
        }
        }
    }

    TCondition Condition(std::mt19937& aRandom, TFilterOptions aOptions, int aDepth)
    {
        // Half of the draws give a leaf. From depth 3 on there is nothing but leaves, so a text
        // holds 8 of them at most.
        const uint32_t k = aDepth > 2 ? 0 : aRandom() % 6;
        if (k <= 2) return Leaf(aRandom, aOptions);
        if (k == 3)
        {
            // Every operand is put in parentheses, so the text has the same grouping as the
            // predicate and does not depend on operator precedence.
            TCondition inner = Condition(aRandom, aOptions, aDepth + 1);
            return {u"not (" + inner.Text + u")", [m = inner.Matches](const TRow& r) { return !m(r); }};
        }
        // Two separate statements fix the order of the draws; within one expression the order
        // could vary and the same seed could give another text.
        TCondition a = Condition(aRandom, aOptions, aDepth + 1);
        TCondition b = Condition(aRandom, aOptions, aDepth + 1);
        // One spelling of AND has mixed case and no blanks around it, so the parser must find the
        // keyword between two parentheses.
        if (k == 4)
            return {u"(" + a.Text + (aRandom() % 2 ? u")AnD(" : u") and (") + b.Text + u")",
                    [m = a.Matches, n = b.Matches](const TRow& r) { return m(r) && n(r); }};
        return {u"(" + a.Text + u") OR (" + b.Text + u")",
                [m = a.Matches, n = b.Matches](const TRow& r) { return m(r) || n(r); }};
    }

    // The records one side has and the other lacks, with their values.
    std::string Differences(const std::vector<int32_t>& aShown, const std::vector<int32_t>& aExpected) const
    {
        // Looks at membership alone: two lists with the same ids in a different order give an
        // empty string.
        std::string out;
        for (const TRow& row : fRows)
        {
            const bool shown = std::find(aShown.begin(), aShown.end(), row.Id) != aShown.end();
            const bool expected = std::find(aExpected.begin(), aExpected.end(), row.Id) != aExpected.end();
            if (shown == expected) continue;
            const auto text = [](const std::optional<std::u16string>& v)
            { return v ? "'" + Utf16ToUtf8(*v) + "'" : std::string("null"); };
            // Serves integers, doubles and Booleans alike; std::to_string shows a Boolean as 1 or
            // 0.
            const auto num = [](const auto& v) { return v ? std::to_string(*v) : std::string("null"); };
            out += "\nid " + std::to_string(row.Id) + (shown ? " shown" : " missing") + ": i=" + num(row.I) +
                   " f=" + num(row.F) + " s=" + text(row.S) + " w=" + text(row.W) + " d=" + num(row.D) +
                   " t=" + num(row.T) + " dt=" + num(row.Dt) + " b=" + num(row.B);
        }
        return out;
    }

    int32_t Id() const { return fTable->FieldByName(u"id")->AsInteger(); }

    // After the filter "i is not null": the dataset shows every row with an i.
    void ExpectShowsTheRowsWithI()
    {
        // Walks to the end, so the current record is lost to the caller. It compares counts, which
        // is independent of the order shown.
        int shown = 0;
        for (fTable->First(); !fTable->Eof(); fTable->Next())
            ++shown;
        int expected = 0;
        for (const TRow& row : fRows)
            expected += row.I ? 1 : 0;
        EXPECT_EQ(shown, expected);
    }

    TOwned<TqmTable> fTable;
    // In id order with no gaps, so the row with id n is at index n - 1.
    std::vector<TRow> fRows;
};

TEST_F(FilterTextModelTest, RandomFilterTextsShowTheModelsRecords)
{
    const uint32_t seed = TestSeed(20261217);
    // One generator feeds the rows, the options and the texts. A failing round can therefore be
    // repeated only by running from round 0 with the seed given in the trace.
    std::mt19937 random(seed);
    AddRows(random, 40);
    const int rounds = 400 * ScaledRounds();
    for (int round = 0; round < rounds; ++round)
    {
        TFilterOptions options;
        if (random() % 2) options.Include(foCaseInsensitive);
        if (random() % 3 == 0) options.Include(foNoPartialCompare);
        const TCondition c = Condition(random, options, 0);
        const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " +
                                  Utf16ToUtf8(c.Text) + (options.Contains(foCaseInsensitive) ? " [ci]" : "") +
                                  (options.Contains(foNoPartialCompare) ? " [np]" : "");
        SCOPED_TRACE(where);
        std::vector<int32_t> expected;
        for (const TRow& row : fRows)
            if (c.Matches(row)) expected.push_back(row.Id);
        // The flipped order shows and finds the records the other way round.
        const bool flip = random() % 4 == 0;
        if (flip) std::reverse(expected.begin(), expected.end());
        SCOPED_TRACE(flip ? "flipped" : "in key order");
        try
        {
            // The previous round leaves the filter switched on, so it is switched off before the
            // new options and text are set and the find operations run.
            fTable->SetFlipOrder(flip);
            fTable->SetFiltered(false);
            fTable->SetFilterOptions(options);
            fTable->SetFilter(c.Text);
            // The find operations honour the filter on an unfiltered dataset.
            std::vector<int32_t> found;
            for (bool ok = fTable->FindFirst(); ok; ok = fTable->FindNext())
                found.push_back(Id());
            ASSERT_EQ(found, expected) << "find" << Differences(found, expected);
            std::vector<int32_t> foundBack;
            for (bool ok = fTable->FindLast(); ok; ok = fTable->FindPrior())
                foundBack.insert(foundBack.begin(), Id());
            ASSERT_EQ(foundBack, expected) << "find backward" << Differences(foundBack, expected);
            // The search left the filter off: the records around the one found are all there.
            if (!found.empty())
            {
                // Next must step to the neighbour in the table and not to the next match. Ids have
                // no gaps, so that is found[0] + 1, or found[0] - 1 when flipped. If 40 of 40 rows
                // is found in key order, 41 does not exist and Next must reach the end.
                ASSERT_TRUE(fTable->FindFirst());
                fTable->Next();
                const int32_t next = flip ? found[0] - 1 : found[0] + 1;
                if (next >= 1 && next <= int32_t(fRows.size()))
                    ASSERT_EQ(Id(), next);
                else
                    ASSERT_TRUE(fTable->Eof());
            }
            // Still unfiltered, the dataset counts all records, whatever the searches did.
            ASSERT_EQ(fTable->RecordCount(), int32_t(fRows.size()));
            // The same text now restricts the dataset itself, and must give the same records as
            // the searches above.
            fTable->SetFiltered(true);
            std::vector<int32_t> forward, backward;
            for (fTable->First(); !fTable->Eof(); fTable->Next())
                forward.push_back(Id());
            ASSERT_EQ(forward, expected) << "forward" << Differences(forward, expected);
            for (fTable->Last(); !fTable->Bof(); fTable->Prior())
                backward.insert(backward.begin(), Id());
            ASSERT_EQ(backward, expected) << "backward" << Differences(backward, expected);
            ASSERT_EQ(fTable->IsEmpty(), expected.empty());
        }
        catch (const Exception& e)
        {
            // FAIL and the ASSERT macros leave the test, so the first bad round ends it.
            FAIL() << Utf16ToUtf8(e.Message());
        }
    }
}

// Locate by one or two fields, with Null values, ignoring case and by prefix, on a filtered and an
// unfiltered dataset: the first record in key order that matches, or none.
TEST_F(FilterTextModelTest, LocateFindsTheModelsFirstRecord)
{
    const uint32_t seed = TestSeed(20261217);
    std::mt19937 random(seed);
    AddRows(random, 40);
    const int rounds = 600 * ScaledRounds();
    for (int round = 0; round < rounds; ++round)
    {
        TLocateOptions options;
        if (random() % 2) options.Include(loCaseInsensitive);
        if (random() % 2) options.Include(loPartialKey);
        const bool ci = options.Contains(loCaseInsensitive);
        const bool prefix = options.Contains(loPartialKey);
        // A value of a row, or a random one.
        const TRow& source = fRows[random() % fRows.size()];
        const bool fromRow = random() % 3 != 0;
        // The text may be null when it comes from a row, which makes a search for Null.
        std::optional<std::u16string> text =
            fromRow ? source.S : std::optional<std::u16string>(RandomText(random));
        // Dropping the last character gives a true prefix of the stored text; otherwise the whole
        // text serves as the prefix.
        if (text && prefix && !text->empty() && random() % 2) text->pop_back();
        // Changing the case matters only if case is ignored, so it is done just then. It touches
        // plain letters and leaves the full-width ones.
        if (text && ci && random() % 2)
            for (char16_t& c : *text)
                if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
        const std::optional<int32_t> i =
            fromRow ? source.I : std::optional<int32_t>(int32_t(random() % 9) - 3);
        // A value with a fraction matches no integer.
        const bool fraction = i && random() % 8 == 0;
        const uint32_t form = random() % 3;
        const bool filtered = random() % 3 == 0;
        const auto textMatches = [&](const std::optional<std::u16string>& aField)
        {
            // Null finds null and nothing else; it is not taken as an empty text.
            if (!text) return !aField;
            if (!aField) return false;
            std::u16string left = *aField;
            // The prefix length of an empty text is 0, which the tree reads as no prefix at all.
            if (prefix && !text->empty()) left = left.substr(0, text->size());
            return ci ? Lower(left) == Lower(*text) : left == *text;
        };
        const auto valueOf = [&](const std::optional<std::u16string>& aText)
        { return aText ? Variant(*aText) : Variant::Null(); };
        std::u16string fields;
        Variant values;
        std::function<bool(const TRow&)> matches;
        switch (form)
        {
        case 0:
            fields = u"s";
            values = valueOf(text);
            // The lambdas refer to variables of this round, so they must not be kept beyond it.
            matches = [&](const TRow& r) { return textMatches(r.S); };
            break;
        case 1:
            fields = u"i";
            values = fraction ? Variant(*i + 0.25) : i ? Variant(*i) : Variant::Null();
            // Comparing the optionals makes a Null value match a null column, with no case of its
            // own.
            matches = [&](const TRow& r) { return !fraction && r.I == i; };
            break;
        default:
            fields = u"i;s";
            // The values stand in the same order as the names in fields, and both have to match in
            // the same record.
            values = Variant::FromArray({i ? Variant(*i) : Variant::Null(), valueOf(text)});
            matches = [&](const TRow& r) { return r.I == i && textMatches(r.S); };
        }
        const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " +
                                  Utf16ToUtf8(fields) + " = " + (i ? std::to_string(*i) : "null") + " / " +
                                  (text ? "'" + Utf16ToUtf8(*text) + "'" : "null") + (ci ? " [ci]" : "") +
                                  (prefix ? " [partial]" : "") + (filtered ? " filtered" : "");
        SCOPED_TRACE(where);
        fTable->SetFiltered(false);
        fTable->SetFilter(filtered ? u"b is not null or b is null" : u"");
        std::optional<int32_t> expected;
        // fRows is in key order, so the first match here is the one the table must find.
        for (const TRow& row : fRows)
            if (matches(row))
            {
                expected = row.Id;
                break;
            }
        // Puts the dataset on a known record, against which the checks below tell whether it
        // moved.
        fTable->First();
        const int32_t before = Id();
        try
        {
            // Lookup answers the same record and leaves the current one.
            fTable->LookupOptions = options;
            const Variant id = fTable->Lookup(fields, values, u"id");
            // Ids start at 1, so -1 can stand for no record on both sides.
            ASSERT_EQ(id.IsNull() ? -1 : id.AsInteger(), expected.value_or(-1)) << "lookup";
            ASSERT_EQ(Id(), before);
            const bool found = fTable->Locate(fields, values, options);
            ASSERT_EQ(found, expected.has_value());
            // A successful Locate moves to the record; a failed one must stay where it was.
            ASSERT_EQ(Id(), expected.value_or(before));
        }
        catch (const Exception& e)
        {
            FAIL() << Utf16ToUtf8(e.Message());
        }
    }
}

TEST_F(FilterTextModelTest, MalformedTextsRaiseTheFrameworksErrorAndLeaveTheDatasetUsable)
{
    std::mt19937 random(1);
    AddRows(random, 10);
    // Unbalanced brackets and quotes, an unknown column, constants and columns of unlike types,
    // missing or surplus parts, and syntax the filter does not take. In 'it''s the doubled quote
    // is part of the text, so the text is not closed. A bare i or s fails where Leaf's bare b is
    // valid, since it is not Boolean.
    const char16_t* const texts[] = {
        u"(i = 1",
        u"i = 1)",
        u"((i = 1) or (i = 2)",
        u"nosuch = 1",
        u"s = 'abc",
        u"s = 'it''s",
        u"i = 'abc'",
        u"i = true",
        u"b = 'maybe'",
        u"d = 'not a date'",
        u"t > 'x'",
        u"i like 'a'",
        u"i",
        u"s",
        u"i = ",
        u"= 1",
        u"i = 1 and",
        u"not",
        u"i < null",
        u"i = 1 i = 2",
        u"i ! 1",
        u"s = w + 'a'",
        u"upper(s) = 'A'",
        u"i in (1, 2)",
        u"s = d",
        u"b = i",
        u"[i = 1",
        u"\"s = 'a'",
        u"1 = 1",
        u"'a' = 'a'",
        u"i is 1",
    };
    // With the filter on and the dataset open, SetFilter has to raise at once. On a closed dataset
    // the error waits for Open, as the next test shows.
    fTable->SetFiltered(true);
    for (const char16_t* text : texts)
    {
        SCOPED_TRACE(Utf16ToUtf8(text));
        bool raised = false;
        try
        {
            fTable->SetFilter(text);
        }
        catch (const EDatabaseError& e)
        {
            // Only EDatabaseError counts. Any other exception leaves the test body and is reported
            // as a failure.
            raised = true;
            EXPECT_FALSE(e.Message().empty());
        }
        EXPECT_TRUE(raised);
        // A good text follows each bad one, so any state left over from the failure would show in
        // the count.
        fTable->SetFilter(u"i is not null");
        ExpectShowsTheRowsWithI();
    }
}

// A bad text set on a closed dataset raises when it opens; the dataset stays closed and opens once the
// text is mended.
TEST_F(FilterTextModelTest, ABadTextRaisesAtOpenAndLeavesTheDatasetClosed)
{
    std::mt19937 random(3);
    AddRows(random, 10);
    // The dataset must be closed before the bad text is set, or SetFilter itself would raise.
    fTable->Close();
    fTable->SetFilter(u"nosuch = 1");
    fTable->SetFiltered(true);
    EXPECT_THROW(fTable->Open(), EDatabaseError);
    EXPECT_FALSE(fTable->Active());
    // The second attempt must fail in the same way: the text is still there, and the first failure
    // must not have left the dataset half open.
    EXPECT_THROW(fTable->Open(), EDatabaseError);
    fTable->SetFilter(u"i is not null");
    fTable->Open();
    ExpectShowsTheRowsWithI();
}

// Texts at and past the size and nesting the tree allows: they filter, or raise the framework's error.
TEST_F(FilterTextModelTest, LongAndDeepTextsFilterOrRaise)
{
    std::mt19937 random(2);
    AddRows(random, 20);
    const auto repeat = [](std::u16string_view aPiece, int aCount)
    {
        std::u16string out;
        for (int n = 0; n < aCount; ++n)
            out += aPiece;
        return out;
    };
    std::vector<int32_t> withI, all;
    for (const TRow& row : fRows)
    {
        all.push_back(row.Id);
        if (row.I) withI.push_back(row.Id);
    }
    struct TCase
    {
        std::u16string Text;
        // An empty list allows two outcomes below: the framework's error, or a filter that shows
        // nothing. A list with ids allows no error.
        std::vector<int32_t> Ids; // empty: the text is too large or too deep
    };
    // The number of nots is even, so they cancel out: 100 of them leave "i is not null". The long
    // constants of a's equal no stored text, which has 5 characters at most, so the second half of
    // the OR decides alone.
    const TCase cases[] = {
        {repeat(u"(", 100) + u"i is not null" + repeat(u")", 100), withI},
        {repeat(u"(", 5000) + u"i is not null" + repeat(u")", 5000), {}},
        {repeat(u"not ", 100) + u"i is not null", withI},
        {repeat(u"not ", 20000) + u"i is not null", {}},
        {u"i is null" + repeat(u" or i is not null", 400), all},
        {u"i is null" + repeat(u" or i is not null", 20000), {}},
        {u"s = '" + std::u16string(20000, u'a') + u"' or i is not null", withI},
        {u"s = '" + std::u16string(70000, u'a') + u"' or i is not null", {}},
    };
    fTable->SetFiltered(true);
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.Text.size());
        try
        {
            fTable->SetFilter(c.Text);
            std::vector<int32_t> shown;
            for (fTable->First(); !fTable->Eof(); fTable->Next())
                shown.push_back(Id());
            // Inside the try on purpose of both outcomes: a text that is accepted must show
            // exactly the listed records, in key order.
            EXPECT_EQ(shown, c.Ids);
        }
        catch (const EDatabaseError& e)
        {
            EXPECT_TRUE(c.Ids.empty()) << Utf16ToUtf8(e.Message());
            EXPECT_FALSE(e.Message().empty());
        }
        // Clears the text after success and failure alike, so each case starts without the one
        // before it.
        fTable->SetFilter(u"");
    }
}

} // namespace
} // namespace qm::test
