/*
 * Accumulates the values of a group for the SQL aggregates. Add takes in one value and raises
 * FCount, a getter then delivers the result, and Reset empties the counter for the next group. The
 * getters of the base class raise an error, so each derived counter overrides just the results it
 * can compute. MIN, MAX and SUM keep running values, whereas median, standard deviation and LIST
 * have to keep the values themselves until the result is asked. Median and deviation exist twice,
 * once over doubles and once over Variants.
 */
#include "sql/qmsqlCondExpAggCounters.h"

#include "sql/qmsqlBase.h"

#include <cmath>
#include <limits>

namespace qm
{

namespace
{

// Being noreturn, it lets the base getters below end without returning a value.
[[noreturn]] void RaiseNotImplemented()
{
    throw EqmInternalSQLException(u"Not implemented");
}

// The middle of n sorted entries: entry n div 2, or the mean of the two middle ones for even n.
template <class TArray, class F> auto Middle(const TArray& aValues, F&& aMean)
{
    // Five entries give m = 2 and entry 2; four give the mean of entries 1 and 2. The array must
    // be sorted and not empty, as m - 1 would wrap around for size 0; the callers return Null
    // before that.
    const size_t m = aValues.size() / 2;
    return aValues.size() % 2 ? aValues[m] : aMean(aValues[m - 1], aValues[m]);
}

} // namespace

// The decimal kind varFMTBcd is not included: TAggCounterSum tests for it separately, and the
// counters that work on doubles keep no such value.
bool AggIsNumericKind(TVarType aType)
{
    return SqlIsIntegerVarType(aType) || aType == varSingle || aType == varDouble || aType == varCurrency;
}

// ---------------------------------------------------------------------------------------------------
// Base

Variant TAggCounter::GetMaximum()
{
    RaiseNotImplemented();
}

Variant TAggCounter::GetMinimum()
{
    RaiseNotImplemented();
}

Variant TAggCounter::GetTotal()
{
    RaiseNotImplemented();
}

Variant TAggCounter::GetAverage()
{
    RaiseNotImplemented();
}

Variant TAggCounter::GetMedian()
{
    RaiseNotImplemented();
}

Variant TAggCounter::GetStdDev()
{
    RaiseNotImplemented();
}

std::u16string TAggCounter::GetList()
{
    RaiseNotImplemented();
}

void TAggCounter::Increment()
{
    RaiseNotImplemented();
}

// ---------------------------------------------------------------------------------------------------
// MIN, MAX

Variant TAggCounterMin::GetMinimum()
{
    return FCount ? FMin : Variant::Null();
}

void TAggCounterMin::Add(const Variant& Value)
{
    // The first value is taken without a comparison, so the cleared FMin is not compared with
    // anything. An equal value leaves the earlier one in place.
    if (FCount++ == 0 || Value < FMin) FMin = Value;
}

void TAggCounterMin::Reset()
{
    TAggCounter::Reset();
    FMin.Clear();
}

Variant TAggCounterMax::GetMaximum()
{
    return FCount ? FMax : Variant::Null();
}

void TAggCounterMax::Add(const Variant& Value)
{
    if (FCount++ == 0 || Value > FMax) FMax = Value;
}

void TAggCounterMax::Reset()
{
    TAggCounter::Reset();
    FMax.Clear();
}

// ---------------------------------------------------------------------------------------------------
// SUM, AVG

void TAggCounterSum::Add(const Variant& Value)
{
    ++FCount;
    const TVarType kind = Value.VarType();
    // The first decimal switches the counter to Variant arithmetic for the rest of the group.
    // After integer 2 and double 1.5, a decimal 3 gives 3 + 3.5 = 6.5. Carried reads the separate
    // sums, so they are zeroed only afterwards; from then on FSumVariant alone holds the total.
    if (kind == varFMTBcd && !FSumAsVariant)
    {
        // Everything summed so far joins the decimal sum.
        FSumVariant = Value;
        if (fIntegers != 0 || fCurrency != 0 || fFloats != 0) FSumVariant = FSumVariant + Carried();
        fIntegers = fCurrency = 0;
        fFloats = 0;
        fHasCurrency = false;
        FSumAsVariant = true;
        return;
    }
    if (FSumAsVariant)
    {
        // Values of other kinds are counted but leave the sum as it is.
        if (kind == varFMTBcd || AggIsNumericKind(kind)) FSumVariant = FSumVariant + Value;
        return;
    }
    switch (kind)
    {
    case varSingle:
    case varDouble:
        fFloats += Value.AsDouble();
        break;
    case varCurrency:
        // VCurrency is the amount in ten-thousandths, so 1.25 adds 12500 and the sum stays free of
        // rounding.
        fCurrency += Value.VCurrency();
        fHasCurrency = true;
        break;
    default:
        if (AggIsNumericKind(kind)) fIntegers += Value.AsInt64();
        break;
    }
}

void TAggCounterSum::AddInteger(int64_t aValue)
{
    // Returns before the increment below because Add counts the value itself. Otherwise the
    // integer is added without building a Variant.
    if (FSumAsVariant) return Add(Variant((long long)aValue));
    ++FCount;
    fIntegers += aValue;
}

namespace
{

// The sums are kept in 128 bits and may outgrow int64_t; this has to be asked before narrowing
// them.
bool FitsInt64(__int128 aValue)
{
    return aValue >= std::numeric_limits<int64_t>::min() && aValue <= std::numeric_limits<int64_t>::max();
}

} // namespace

// Gives the sum so far in the narrowest kind that holds it: double once floats take part, else
// Currency, else integer, with double again when the exact sum exceeds 64 bits. Integer 3 and
// Currency 1.25 make 30000 + 12500 = 42500, which is Currency 4.25.
Variant TAggCounterSum::Carried() const
{
    if (fFloats != 0) return Variant(Sum());
    // Asks the flag and not the amount, so that 1.25 and -1.25 cancelling to 0 still leave a
    // Currency result.
    if (fHasCurrency)
    {
        const __int128 exact = fIntegers * 10000 + fCurrency;
        return FitsInt64(exact) ? Variant::FromCurrency(int64_t(exact)) : Variant(Sum());
    }
    return FitsInt64(fIntegers) ? Variant((long long)fIntegers) : Variant(Sum());
}

double TAggCounterSum::Sum() const
{
    // One rounding for the exact part: integers and Currency in ten-thousandths.
    const __int128 exact = fIntegers * 10000 + fCurrency;
    // Integer 2, Currency 0.5 and double 0.25 give 25000 / 10000 = 2.5, then 2.75.
    return double((long double)exact / 10000.0L) + fFloats;
}

Variant TAggCounterSum::GetTotal()
{
    if (FCount == 0) return Variant::Null();
    return FSumAsVariant ? FSumVariant : Variant(Sum());
}

void TAggCounterSum::Reset()
{
    TAggCounter::Reset();
    FSumAsVariant = false;
    FSumVariant = Variant::Null();
    fIntegers = fCurrency = 0;
    fFloats = 0;
    fHasCurrency = false;
}

Variant TAggCounterAvg::GetAverage()
{
    if (FCount == 0) return Variant::Null();
    // Dividing as Variants keeps a decimal sum from passing through double.
    if (FSumAsVariant) return FSumVariant / Variant((long long)FCount);
    return Variant(Sum() / double(FCount));
}

// ---------------------------------------------------------------------------------------------------
// MED

Variant TAggCounterMed::GetMedian()
{
    if (Values.empty()) return Variant::Null();
    // Sorts the stored values in place; the bounds are inclusive. Values 4, 1, 3, 2 become 1, 2,
    // 3, 4 with the median (2 + 3) / 2 = 2.5. Values may still be added later, as the next call
    // sorts again.
    if (Values.size() > 1) SortDoubles(Values, 0, int32_t(Values.size()) - 1);
    return Variant(Middle(Values, [](double a, double b) { return (a + b) / 2; }));
}

void TAggCounterMed::Add(const Variant& Value)
{
    ++FCount;
    if (AggIsNumericKind(Value.VarType())) Values.push_back(Value.AsDouble());
}

void TAggCounterMed::Reset()
{
    TAggCounter::Reset();
    // Swapping with an empty array gives the memory back, which clear() need not do.
    TqmDynDoubleArray().swap(Values);
}

Variant TAggCounterMedVar::GetMedian()
{
    if (Values.empty()) return Variant::Null();
    if (Values.size() > 1) SortVariants(Values, 0, int32_t(Values.size()) - 1);
    return Middle(Values, [](const Variant& a, const Variant& b) { return (a + b) / Variant(2); });
}

void TAggCounterMedVar::Add(const Variant& Value)
{
    ++FCount;
    // Unlike the counter over doubles, this one keeps each value whatever its kind, so sorting and
    // averaging follow the Variant operators.
    Values.push_back(Value);
}

void TAggCounterMedVar::Reset()
{
    TAggCounter::Reset();
    TqmDynVariantArray().swap(Values);
}

// ---------------------------------------------------------------------------------------------------
// STD

Variant TAggCounterStd::GetMean() const
{
    return FCount ? Variant(FSum / double(FCount)) : Variant::Null();
}

// Computes the sample deviation, dividing by n - 1. Values 1, 2, 3 have the mean 2 and squares
// adding up to 2, so the result is the root of 2 / 2 = 1. The mean must be known before the first
// square, which is why the values are stored.
Variant TAggCounterStd::GetStdDev()
{
    if (Values.empty()) return Variant::Null();
    // With one value n - 1 would be 0, so the result is set to 0 directly.
    if (Values.size() == 1) return Variant(uint8_t(0));
    const double mean = FSum / double(FCount);
    double squares = 0;
    for (double value : Values)
        squares += (value - mean) * (value - mean);
    return Variant(std::sqrt(squares / double(Values.size() - 1)));
}

void TAggCounterStd::Add(const Variant& Value)
{
    ++FCount;
    if (!AggIsNumericKind(Value.VarType())) return;
    FSum += Value.AsDouble();
    Values.push_back(Value.AsDouble());
}

void TAggCounterStd::Reset()
{
    TAggCounter::Reset();
    FSum = 0;
    TqmDynDoubleArray().swap(Values);
}

Variant TAggCounterStdVar::GetMean() const
{
    return FCount ? FSum / Variant((long long)FCount) : Variant::Null();
}

Variant TAggCounterStdVar::GetStdDev()
{
    if (Values.empty()) return Variant::Null();
    if (Values.size() == 1) return Variant(uint8_t(0));
    const Variant mean = GetMean();
    Variant squares = Variant(0);
    for (const Variant& value : Values)
    {
        const Variant deviation = value - mean;
        squares = squares + deviation * deviation;
    }
    // Only the finished quotient becomes a double, for the square root; the sums before it stay in
    // Variant arithmetic.
    return Variant(std::sqrt((squares / Variant((long long)(Values.size() - 1))).AsDouble()));
}

void TAggCounterStdVar::Add(const Variant& Value)
{
    ++FCount;
    FSum = FSum + Value;
    Values.push_back(Value);
}

void TAggCounterStdVar::Reset()
{
    TAggCounter::Reset();
    // Restarts as the number 0, to which Add adds the first value.
    FSum = Variant(0);
    TqmDynVariantArray().swap(Values);
}

// ---------------------------------------------------------------------------------------------------
// LIST

namespace
{

// Stands for a CR LF inside a value, so that GetList can tell it from the line breaks between
// entries.
constexpr char16_t cLineBreakMark = 14;

// Matches spaces and control characters but spares CR and LF, so line breaks at the ends of a
// value survive the trimming.
bool Trimmable(char16_t c)
{
    return c <= 32 && c != 13 && c != 10;
}

} // namespace

void TAggCounterList::Add(const Variant& Value)
{
    ++FCount;
    // Other kinds are counted but contribute no text.
    if (Value.VarType() != varOleStr && Value.VarType() != varString) return;
    if (!StringValues)
    {
        StringValues = std::make_unique<TqmFastStringListIC>();
        if (fDistinct)
        {
            // The list itself accepts duplicates, since the IndexOf test below already keeps them
            // out. Sorting means that distinct values come out in the list's order, not in order
            // of arrival.
            StringValues->SetDuplicates(dupAccept);
            StringValues->SetSorted(true);
        }
    }
    std::u16string text = Value.AsString();
    size_t first = 0, last = text.size();
    // Trimming has to come before the marks are put in, because the mark is itself a trimmable
    // character and would be lost at the ends.
    while (first < last && Trimmable(text[first]))
        ++first;
    while (last > first && Trimmable(text[last - 1]))
        --last;
    text = text.substr(first, last - first);
    // A line break inside a value is kept through the list's lines as one mark.
    for (size_t at = text.find(u"\r\n"); at != std::u16string::npos; at = text.find(u"\r\n", at + 1))
        text.replace(at, 2, 1, cLineBreakMark);
    // Compares the trimmed and marked text, so " a" and "a" count as one value.
    if (fDistinct && StringValues->IndexOf(text) >= 0) return;
    StringValues->Add(text);
}

std::u16string TAggCounterList::GetList()
{
    // No list exists when no string was added; the result is then empty.
    if (!StringValues) return std::u16string();
    std::u16string text = StringValues->Text();
    for (char16_t& c : text)
        if (c == u'\n')
            c = u' ';
        else if (c == u'\r')
            c = u',';
    // Entries a and b, each ended by CR LF, have become "a, b, " by now; this cuts off the
    // separator after the last one.
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == u' ' || text[end - 1] == u','))
        --end;
    text.resize(end);
    // The marks are turned back only after the separators are made, or the line breaks inside
    // values would become commas too.
    std::u16string result;
    result.reserve(text.size());
    for (char16_t c : text)
        if (c == cLineBreakMark)
            result += u"\r\n";
        else
            result += c;
    return result;
}

void TAggCounterList::Reset()
{
    TAggCounter::Reset();
    // The next string added creates a new list and sets up the distinct handling again.
    StringValues.reset();
}

} // namespace qm
