/*
 * Classifies and promotes field types, and compares, hashes and sorts values for SQL conditions. A
 * comparison takes one of two routes. Variants go through VariantRelationHolds, which settles
 * Nulls, byte arrays, locales, trailing blanks and tolerances before CompareVariantsFast orders
 * the rest. Field proxies go through comparers that read the record buffers directly; their
 * factories return nullptr for types they do not take, so a caller needs the variant route as
 * well. Results become qmSqlCmp codes, which CodeHolds turns into the truth of an operator. A
 * numeric comparer built without a second column must get its value from SetValue before Compare.
 */
#include "sql/qmsqlCondExpTypes.h"

#include "dictionary/qmsdLocaleDescriptor.h"
#include "platform/DateTime.h"
#include "platform/Nls.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExpNodeBase.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesDatabase.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace qm
{

namespace
{

constexpr TqmFieldTypes cTextTypes{qmtChar,       qmtWideChar,   qmtBlobMemo,    qmtShortString,
                                   qmtNullString, qmtWideString, qmtBlobWideMemo};
constexpr TqmFieldTypes cDateTimeTypes{qmtDate, qmtTime, qmtDateTime};
// The numeric types of cFunctionNumericTypes plus the text and the date/time types.
// FieldTypeIsAdditiveOperand takes the date/time types out again.
constexpr TqmFieldTypes cAdditiveTypes{
    qmtChar,   qmtWideChar, qmtByte,         qmtWord16,   qmtWord32,      qmtInt8,       qmtInt16,
    qmtInt32,  qmtInt64,    qmtAutoInc,      qmtSingle,   qmtDouble,      qmtExtended,   qmtCurrency,
    qmtDate,   qmtTime,     qmtDateTime,     qmtBlobMemo, qmtShortString, qmtNullString, qmtWideString,
    qmtRecRev, qmtBCD,      qmtBlobWideMemo, qmtFmtBCD};
constexpr TqmFieldTypes cFunctionNumericTypes{qmtByte,     qmtWord16,   qmtWord32,  qmtInt8,   qmtInt16,
                                              qmtInt32,    qmtInt64,    qmtAutoInc, qmtSingle, qmtDouble,
                                              qmtExtended, qmtCurrency, qmtRecRev,  qmtBCD,    qmtFmtBCD};

// The character promotion table over the seven text types, in the order of cTextOrder.
constexpr TqmFieldType cTextOrder[] = {qmtChar,       qmtWideChar,   qmtBlobMemo,    qmtShortString,
                                       qmtNullString, qmtWideString, qmtBlobWideMemo};
// Short names that keep the promotion table readable as a grid.
constexpr TqmFieldType N = qmtNullString, W = qmtWideString, M = qmtBlobMemo, WM = qmtBlobWideMemo,
                       S = qmtShortString;
// Row is the first operand, column the second, both numbered as in cTextOrder; a change of that
// order must move rows and columns too. A wide operand makes the result wide and a memo makes it a
// memo, so BlobMemo with WideChar gives BlobWideMemo. Operand order matters for one pair:
// ShortString with Char stays ShortString, while Char with ShortString gives NullString.
constexpr TqmFieldType cStringPromotion[7][7] = {
    /* Char       */ {N, W, M, N, N, W, WM},
    /* WideChar   */ {W, W, WM, W, W, W, WM},
    /* BlobMemo   */ {M, WM, M, M, M, WM, WM},
    /* Short      */ {S, W, M, S, N, W, WM},
    /* Null       */ {N, W, M, N, N, W, WM},
    /* Wide       */ {W, W, WM, W, W, W, WM},
    /* WideMemo   */ {WM, WM, WM, WM, WM, WM, WM},
};

int TextIndex(TqmFieldType aType)
{
    for (int i = 0; i < 7; ++i)
        if (cTextOrder[i] == aType) return i;
    // Not a text type. PromoteStringTypes tests for this before it indexes the table.
    return -1;
}

// The integer payload of one of the integer tags, widened to 64 bits.
int64_t IntegerPayload(const Variant& V)
{
    // The mask drops the array and by-reference flags, leaving the bare type tag.
    switch (V.VarType() & varTypeMask)
    {
    case varSmallint:
        return V.VSmallint();
    case varInteger:
        return V.VInteger();
    case varShortInt:
        return V.VShortInt();
    case varByte:
        return V.VByte();
    case varWord:
        return V.VWord();
    case varLongWord:
        return V.VLongWord();
    // Any tag not listed is read as Int64, so callers check SqlIsIntegerVarType or the tag itself
    // first.
    default:
        return V.VInt64();
    }
}

// Copies the bytes instead of casting the pointer, since a field may start at any address in the
// record buffer.
template <class T> T Load(const uint8_t* aBuffer)
{
    T value;
    std::memcpy(&value, aBuffer, sizeof value);
    return value;
}

// Uses only the less-than operator. A NaN would come out equal to everything here, which is why
// floats go through CompareFloats.
template <class T> int32_t ThreeWay(T a, T b)
{
    return a < b ? qmSqlCmpLess : b < a ? qmSqlCmpGreater : qmSqlCmpEqual;
}

// NaN after +infinity, all NaNs equal.
int32_t CompareFloats(double a, double b)
{
    const bool nanA = std::isnan(a), nanB = std::isnan(b);
    // With one NaN, the side that holds it is the greater: NaN against 5 gives Greater, 5 against
    // NaN gives Less. This makes the order total, which SortDoubles depends on.
    if (nanA || nanB) return nanA == nanB ? qmSqlCmpEqual : nanA ? qmSqlCmpGreater : qmSqlCmpLess;
    return ThreeWay(a, b);
}

double FloatPayload(const Variant& V)
{
    switch (V.VarType() & varTypeMask)
    {
    case varSingle:
        return V.VSingle();
    case varDate:
        return V.VDate();
    default:
        return V.VDouble();
    }
}

// Equal within the tolerance; NaNs are equal to each other only, infinities to themselves.
bool WithinTolerance(double a, double b, double aTolerance)
{
    // Must come first: infinity minus infinity is NaN, and the tolerance test below would then
    // call two equal infinities different.
    if (a == b) return true;
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    // Strictly less, so two values exactly one tolerance apart are unequal.
    return std::fabs(a - b) < aTolerance;
}

// The value's bytes for a byte comparison: a byte array's own, any other value's text in the system
// code page.
std::vector<uint8_t> ComparisonBytes(const Variant& V)
{
    if (V.VarType() == varByteArray) return V.VBytes();
    const std::string text = V.AsAnsiString();
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A Null code satisfies no operator, not even the inequality in the default branch, because that
// branch asks for Less or Greater by name.
bool CodeHolds(TqmSqlRelOp Op, int32_t aCode)
{
    switch (Op)
    {
    case roEQ:
        return aCode == qmSqlCmpEqual;
    case roL:
        return aCode == qmSqlCmpLess;
    case roLE:
        return aCode == qmSqlCmpLess || aCode == qmSqlCmpEqual;
    case roG:
        return aCode == qmSqlCmpGreater;
    case roGE:
        return aCode == qmSqlCmpGreater || aCode == qmSqlCmpEqual;
    default:
        return aCode == qmSqlCmpLess || aCode == qmSqlCmpGreater;
    }
}

std::u16string TrimTrailingBlanks(const std::u16string& aText)
{
    size_t end = aText.size();
    while (end > 0 && aText[end - 1] == u' ')
        --end;
    return aText.substr(0, end);
}

// Hashes the locale's sort key rather than the characters, so that texts the locale sorts as equal
// share a hash. Without a locale, the locale id and flags are both 0.
uint32_t SortKeyHash(const std::u16string& aText, TqmLocaleDescriptor* Locale)
{
    const uint32_t lcid = Locale ? Locale->Locale() : 0;
    const uint32_t flags = Locale ? Locale->Flags() : 0;
    uint32_t hash = 0;
    for (uint8_t byte : SortKey(lcid, flags, aText))
    {
        // The hash covers the key only up to its first zero byte.
        if (byte == 0) break;
        // The rotation makes the position of a byte count. Key bytes 3, 1 give 3, then 1 xor 6 =
        // 7; in the order 1, 3 they give 1, then 3 xor 2 = 1.
        hash = byte ^ std::rotl(hash, 1);
    }
    return hash;
}

// Mixes both halves into 32 bits: 0x0000000100000002 becomes 2 xor 1 = 3. A small non-negative
// number keeps its own value.
uint32_t Fold64(uint64_t aBits)
{
    return uint32_t(aBits) ^ uint32_t(aBits >> 32);
}

// Quicksort with the middle element as pivot, following the pivot when it is swapped; the smaller
// part recurses and the larger one loops, so the stack stays logarithmic on any input.
template <class T, class Less> void QuickSort(std::vector<T>& A, int32_t Lo, int32_t Hi, const Less& aLess)
{
    // Both bounds are inclusive; an empty or one-element range ends here at once.
    while (Lo < Hi)
    {
        // The pivot is kept as an index, not as a copy of the element. The midpoint is computed
        // from the distance, since Lo + Hi could overflow.
        int32_t i = Lo, j = Hi, p = Lo + (Hi - Lo) / 2;
        do
        {
            // The bounds only matter for an ordering that is not consistent (values the platform
            // relates inconsistently); a consistent one stops at the pivot.
            while (i < Hi && aLess(A[i], A[p]))
                ++i;
            while (j > Lo && aLess(A[p], A[j]))
                --j;
            if (i <= j)
            {
                std::swap(A[i], A[j]);
                // The swap may have moved the pivot element, and the scans must go on comparing
                // with the same value. In {3, 1, 2} the pivot 1 sits at index 1; swapping indexes
                // 0 and 1 gives {1, 3, 2}, and p follows to 0.
                if (p == i)
                    p = j;
                else if (p == j)
                    p = i;
                ++i;
                --j;
            }
        } while (i <= j);
        // Now Lo..j holds nothing greater than the pivot and i..Hi nothing less; an element left
        // between j and i is already in place.
        if (j - Lo < Hi - i)
        {
            QuickSort(A, Lo, j, aLess);
            Lo = i;
        }
        else
        {
            QuickSort(A, i, Hi, aLess);
            Hi = j;
        }
    }
}

// Serves equality only, so the width of TField matters and its signedness does not: signed fields
// can use the unsigned type of the same size.
template <class TField> class TqmSqlFixedComparer : public TqmSqlNativeComparer
{
  public:
    using TqmSqlNativeComparer::TqmSqlNativeComparer;

  protected:
    bool BuffersEqual(const uint8_t* A, const uint8_t* B) override
    {
        return std::memcmp(A, B, sizeof(TField)) == 0;
    }
};

class TqmSqlBooleanComparer : public TqmSqlNativeComparer
{
  public:
    using TqmSqlNativeComparer::TqmSqlNativeComparer;

  protected:
    // Any non-zero byte is True.
    bool BuffersEqual(const uint8_t* A, const uint8_t* B) override { return (*A & *B) != 0 || *A == *B; }
};

// The first byte is the length. Comparing lengths first limits memcmp to the characters in use, so
// leftover bytes behind a shorter text do not count.
class TqmSqlShortStringComparer : public TqmSqlNativeComparer
{
  public:
    using TqmSqlNativeComparer::TqmSqlNativeComparer;

  protected:
    bool BuffersEqual(const uint8_t* A, const uint8_t* B) override
    {
        return *A == *B && std::memcmp(A + 1, B + 1, *A) == 0;
    }
};

// Both texts must be zero-terminated, as nothing else bounds the loop. "ab" and "abc" differ where
// the terminator meets the "c", and bytes behind the terminators are not read.
class TqmSqlNullStringComparer : public TqmSqlNativeComparer
{
  public:
    using TqmSqlNativeComparer::TqmSqlNativeComparer;

  protected:
    bool BuffersEqual(const uint8_t* A, const uint8_t* B) override
    {
        for (;; ++A, ++B)
        {
            if (*A != *B) return false;
            if (*A == 0) return true;
        }
    }
};

class TqmSqlWideStringComparer : public TqmSqlNativeComparer
{
  public:
    using TqmSqlNativeComparer::TqmSqlNativeComparer;

  protected:
    // Record buffers need not align the field: the units are read byte-wise.
    bool BuffersEqual(const uint8_t* A, const uint8_t* B) override
    {
        for (;; A += 2, B += 2)
        {
            if (A[0] != B[0] || A[1] != B[1]) return false;
            // Only a unit with both bytes zero ends the text; one zero byte is normal, as in the
            // letter A, stored as 0x41 0x00.
            if (A[0] == 0 && A[1] == 0) return true;
        }
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// Field-type classes

bool FieldTypeIsText(TqmFieldType aType)
{
    return cTextTypes.Contains(aType);
}

bool FieldTypeIsTextOrBlob(TqmFieldType aType)
{
    return FieldTypeIsText(aType) || aType == qmtBlob || aType == qmtBlobGraphic;
}

bool FieldTypeIsInteger(TqmFieldType aType)
{
    return qmSqlIntegerTypes.Contains(aType);
}

bool FieldTypeIsNumeric(TqmFieldType aType)
{
    return qmSqlNumericTypes.Contains(aType);
}

// Floats, currency, BCD, DateTime, Boolean and text types are among those that answer false.
bool FieldTypeHasExactKey(TqmFieldType aType)
{
    switch (aType)
    {
    case qmtByte:
    case qmtWord16:
    case qmtWord32:
    case qmtInt8:
    case qmtInt16:
    case qmtInt32:
    case qmtInt64:
    case qmtAutoInc:
    case qmtDate:
    case qmtTime:
        return true;
    default:
        return false;
    }
}

// Time has an exact key by the test above but is still refused as a join key.
bool FieldTypeIsExactJoinKey(TqmFieldType aType)
{
    return aType != qmtTime && FieldTypeHasExactKey(aType);
}

bool FieldTypeIsDateTime(TqmFieldType aType)
{
    return cDateTimeTypes.Contains(aType);
}

bool FieldTypeIsAdditive(TqmFieldType aType)
{
    return cAdditiveTypes.Contains(aType);
}

bool FieldTypeIsAdditiveOperand(TqmFieldType aType)
{
    return FieldTypeIsAdditive(aType) && !FieldTypeIsDateTime(aType);
}

bool FieldTypeIsFunctionNumeric(TqmFieldType aType)
{
    return cFunctionNumericTypes.Contains(aType);
}

bool SqlIsIntegerVarType(TVarType aType)
{
    switch (aType)
    {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------------------
// Promotion

TqmFieldType PromoteNumericTypes(TqmFieldType A, TqmFieldType B)
{
    // Comes before the test for equal types, so even two Byte operands give Int64.
    if (FieldTypeIsInteger(A) && FieldTypeIsInteger(B)) return qmtInt64;
    if (A == B) return A;
    // An integer yields to the non-integer type: Int32 with Currency gives Currency. Two different
    // non-integer types, such as Single and Currency, reach the last line and give Extended.
    if (FieldTypeIsInteger(B)) return A;
    if (FieldTypeIsInteger(A)) return B;
    return qmtExtended;
}

TqmFieldType PromoteStringTypes(TqmFieldType A, TqmFieldType B)
{
    const int a = TextIndex(A), b = TextIndex(B);
    // A type outside the text group leaves the first operand's type unchanged.
    return a < 0 || b < 0 ? A : cStringPromotion[a][b];
}

// Types from different groups, or from neither, are not promoted: the first operand's type stands.
TqmFieldType PromoteFieldTypes(TqmFieldType A, TqmFieldType B)
{
    if (FieldTypeIsNumeric(A) && FieldTypeIsNumeric(B)) return PromoteNumericTypes(A, B);
    if (FieldTypeIsText(A) && FieldTypeIsText(B)) return PromoteStringTypes(A, B);
    return A;
}

// Returns one of the two proxies, not a new one. P1 stays unless promotion would change its type:
// Int32 with Double returns P2, Double with Int32 returns P1. Unrelated types also keep P1.
TqmSqlFieldProxy* WiderFieldProxy(TqmSqlFieldProxy* P1, TqmSqlFieldProxy* P2)
{
    const TqmFieldType t1 = P1->GetType(), t2 = P2->GetType();
    if (t1 == t2) return P1;
    if (FieldTypeIsNumeric(t1) && FieldTypeIsNumeric(t2)) return PromoteNumericTypes(t1, t2) != t1 ? P2 : P1;
    if (FieldTypeIsText(t1) && FieldTypeIsText(t2)) return PromoteStringTypes(t1, t2) != t1 ? P2 : P1;
    return P1;
}

// ---------------------------------------------------------------------------------------------------
// Locales

bool LocalesCompatible(TqmLocaleDescriptor* Locale1, TqmLocaleDescriptor* Locale2)
{
    // A missing locale goes with any other. The next line is reached only when both exist, so it
    // may dereference them.
    if (!Locale1 || !Locale2 || Locale1->IsCompareable(Locale2)) return true;
    return Locale1->IsDefaultStringLiteralLocale() || Locale2->IsDefaultStringLiteralLocale();
}

// On false, Chosen is left untouched. On true it can still be null, for example when neither side
// has a locale.
bool ChooseLocale(TqmLocaleDescriptor* Locale1, TqmLocaleDescriptor* Locale2, TqmLocaleDescriptor*& Chosen)
{
    if (!LocalesCompatible(Locale1, Locale2)) return false;
    Chosen = Locale1 && !Locale1->IsDefaultStringLiteralLocale() ? Locale1 : Locale2;
    return true;
}

void GetCompareLocale(TqmLocaleDescriptor* Locale1, TqmLocaleDescriptor* Locale2, uint32_t& Lcid,
                      uint32_t& Flags)
{
    TqmLocaleDescriptor* used = Locale1;
    // Moves to the second locale if the first is missing, or if the first is only the string
    // literals' default and the second is not. So a column's locale wins over a literal's, and
    // between two literals the first is kept.
    if (!(Locale1 && !Locale1->IsDefaultStringLiteralLocale()) && Locale2 &&
        (!Locale1 || !Locale2->IsDefaultStringLiteralLocale()))
        used = Locale2;
    Lcid = used ? used->Locale() : 0;
    Flags = used ? used->Flags() : 0;
}

// ---------------------------------------------------------------------------------------------------
// Comparison

int32_t CompareBytes(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B)
{
    const size_t common = std::min(A.size(), B.size());
    // Bytes compare unsigned. The call is skipped for an empty side, whose data pointer may be
    // null, and the result is cut to its sign, since memcmp promises no more than that.
    if (int order = common ? std::memcmp(A.data(), B.data(), common) : 0) return order < 0 ? -1 : 1;
    // With an equal common part the shorter array comes first: {1, 2} before {1, 2, 0}. The result
    // is -1, 0 or 1, so callers add 1 to get a comparison code.
    return A.size() < B.size() ? -1 : A.size() > B.size() ? 1 : 0;
}

// Same-typed common values and mixed integer types are settled here without VarCmp. Lcid and Flags
// affect only the comparison of two strings.
int32_t CompareVariantsFast(const Variant& V1, const Variant& V2, uint32_t Lcid, uint32_t Flags)
{
    const TVarType t1 = V1.VarType(), t2 = V2.VarType();
    if (t1 == t2)
    {
        switch (t1)
        {
        case varSmallint:
        case varInteger:
        case varShortInt:
        case varByte:
        case varWord:
        case varLongWord:
        case varInt64:
            return ThreeWay(IntegerPayload(V1), IntegerPayload(V2));
        case varBoolean:
            return ThreeWay(V1.VBoolean(), V2.VBoolean());
        case varSingle:
        case varDouble:
            return CompareFloats(FloatPayload(V1), FloatPayload(V2));
        case varDate:
            // In the order of the moments, which the numbers below zero do not keep.
            return VarCmp(V1, V2, LOCALE_USER_DEFAULT, 0);
        case varOleStr:
            if (Lcid != 0) return VarCmp(V1, V2, Lcid, Flags);
            // Locale id 0 means plain ordinal order; adding 1 shifts the result from -1, 0, 1 to
            // the comparison codes.
            return CompareOrdinal(V1.VOleStr(), V2.VOleStr()) + 1;
        default:
            break;
        }
    }
    else if (SqlIsIntegerVarType(t1) && SqlIsIntegerVarType(t2))
        return ThreeWay(IntegerPayload(V1), IntegerPayload(V2));
    // Two Nulls arrive here as well, because their shared type has no case in the switch.
    if (V1.IsNull() || V2.IsNull()) return qmSqlCmpNull;
    return VarCmp(V1, V2, LOCALE_USER_DEFAULT, 0);
}

// For callers that treat two Nulls as the same value. A single Null still yields the Null code.
int32_t CompareVariantsNullEqual(const Variant& V1, const Variant& V2, uint32_t Lcid, uint32_t Flags)
{
    if (V1.IsNull() && V2.IsNull()) return qmSqlCmpEqual;
    return CompareVariantsFast(V1, V2, Lcid, Flags);
}

bool VariantRelationHolds(TqmSqlRelOp Op, const Variant& V1, const Variant& V2, TqmLocaleDescriptor* Locale1,
                          TqmLocaleDescriptor* Locale2, bool Pad1, bool Pad2, bool SkipLocaleCheck)
{
    // Null makes every operator false, including <>. This precedes the operator check, so a Null
    // operand does not raise the assertion.
    if (V1.IsNull() || V2.IsNull()) return false;
    if (Op == roNone) throw EAssertionFailed(u"A value relation without operator was asked");
    // One byte array is enough to turn the comparison into bytes; locales, padding and tolerances
    // then play no part.
    if (V1.VarType() == varByteArray || V2.VarType() == varByteArray)
        return CodeHolds(Op, CompareBytes(ComparisonBytes(V1), ComparisonBytes(V2)) + 1);
    if (!SkipLocaleCheck && !LocalesCompatible(Locale1, Locale2))
        throw EqmInternalSQLException(u"Incompatible locales");
    // Each side is trimmed only under its own flag. With both set, "ab  " equals "ab"; with Pad1
    // alone, trailing blanks in V2 still count.
    const Variant padded1 =
        Pad1 && V1.VarType() == varOleStr ? Variant(TrimTrailingBlanks(V1.VOleStr())) : V1;
    const Variant padded2 =
        Pad2 && V2.VarType() == varOleStr ? Variant(TrimTrailingBlanks(V2.VOleStr())) : V2;
    uint32_t lcid, flags;
    GetCompareLocale(Locale1, Locale2, lcid, flags);

    const TVarType t1 = padded1.VarType(), t2 = padded2.VarType();
    if (Op == roEQ || Op == roNE)
    {
        // The tolerance pairs: equality within the tolerance, inequality beyond it.
        const bool floats = t1 == t2 && (t1 == varDouble || t1 == varSingle);
        if (floats || (t1 == varDate && t2 == varDate))
        {
            const bool equal = WithinTolerance(FloatPayload(padded1), FloatPayload(padded2),
                                               floats ? qmSqlFloatTolerance() : qmSqlDateTimeTolerance());
            // <> is the plain negation, so exactly one of the two operators holds, even for NaN or
            // for values a hair apart.
            return Op == roEQ ? equal : !equal;
        }
        if (t1 == varCurrency && t2 == varCurrency)
            return (padded1.VCurrency() == padded2.VCurrency()) == (Op == roEQ);
        // A Boolean meets an Int64 as True exactly for 1; <> is the negation, so that the two never
        // agree.
        if ((t1 == varBoolean && t2 == varInt64) || (t1 == varInt64 && t2 == varBoolean))
        {
            // The Int64 side is reduced to "is 1" before the two truth values meet: for 5 this
            // gives false, so True <> 5 holds.
            const bool b1 = t1 == varBoolean ? padded1.VBoolean() : padded1.VInt64() == 1;
            const bool b2 = t2 == varBoolean ? padded2.VBoolean() : padded2.VInt64() == 1;
            return (b1 == b2) == (Op == roEQ);
        }
    }
    return CodeHolds(Op, CompareVariantsFast(padded1, padded2, lcid, flags));
}

// ---------------------------------------------------------------------------------------------------
// Native comparers

TqmSqlTriStateBool TqmSqlNativeComparer::Compare()
{
    // Null is decided before any buffer is touched, so BuffersEqual gets only buffers of non-Null
    // fields.
    if (F1->IsNull() || F2->IsNull()) return tsbUnknown;
    return BuffersEqual(F1->GetFieldBuffer(), F2->GetFieldBuffer()) ? tsbTrue : tsbFalse;
}

// Only the type of F1 is examined, so both proxies must have the same field type. The caller must
// be ready for nullptr; Single and Double get it, since equal bits are not the tolerance equality
// that VariantRelationHolds applies.
std::unique_ptr<TqmSqlNativeComparer> CreateNativeComparer(TqmSqlFieldProxy* F1, TqmSqlFieldProxy* F2)
{
    switch (F1->GetType())
    {
    case qmtBoolean:
        return std::make_unique<TqmSqlBooleanComparer>(F1, F2);
    case qmtChar:
    case qmtByte:
    case qmtInt8:
        return std::make_unique<TqmSqlFixedComparer<uint8_t>>(F1, F2);
    case qmtWideChar:
    case qmtWord16:
    case qmtInt16:
        return std::make_unique<TqmSqlFixedComparer<uint16_t>>(F1, F2);
    case qmtWord32:
    case qmtAutoInc:
    case qmtInt32:
        return std::make_unique<TqmSqlFixedComparer<uint32_t>>(F1, F2);
    case qmtInt64:
        return std::make_unique<TqmSqlFixedComparer<uint64_t>>(F1, F2);
    case qmtShortString:
        // The same locale object is required on both sides; otherwise equal bytes need not mean
        // equal text.
        if (F1->GetLocale() != F2->GetLocale()) return nullptr;
        return std::make_unique<TqmSqlShortStringComparer>(F1, F2);
    case qmtNullString:
        if (F1->GetLocale() != F2->GetLocale()) return nullptr;
        return std::make_unique<TqmSqlNullStringComparer>(F1, F2);
    case qmtWideString:
        return std::make_unique<TqmSqlWideStringComparer>(F1, F2);
    default:
        return nullptr;
    }
}

// Two columns can be compared only within one kind, because the kind decides which member of
// TNumber is filled and read.
TqmSqlNumericComparer::TKind TqmSqlNumericComparer::KindOf(TqmFieldType aType)
{
    switch (aType)
    {
    case qmtByte:
    case qmtWord16:
    case qmtInt8:
    case qmtInt16:
    case qmtInt32:
    case qmtInt64:
        return nkInt;
    case qmtSingle:
    case qmtDouble:
        return nkFloat;
    case qmtDate:
        return nkDate;
    default:
        return nkNone;
    }
}

// As VariantFromFieldBuffer reads the types KindOf takes.
TqmSqlNumericComparer::TNumber TqmSqlNumericComparer::Read(TqmFieldType aType, const uint8_t* aBuffer)
{
    TNumber n{};
    switch (aType)
    {
    case qmtByte:
        n.Int = aBuffer[0];
        break;
    case qmtWord16:
        n.Int = Load<uint16_t>(aBuffer);
        break;
    case qmtInt8:
        n.Int = Load<int8_t>(aBuffer);
        break;
    case qmtInt16:
        n.Int = Load<int16_t>(aBuffer);
        break;
    case qmtInt32:
        n.Int = Load<int32_t>(aBuffer);
        break;
    case qmtInt64:
        n.Int = Load<int64_t>(aBuffer);
        break;
    case qmtSingle:
        n.Float = double(Load<float>(aBuffer));
        break;
    case qmtDouble:
        n.Float = Load<double>(aBuffer);
        break;
    default:
        // A date is stored as a 32-bit day count; subtracting DateDelta moves it to the day zero
        // of variant dates, so a stored DateDelta + 2 reads as 2.0.
        n.Float = double(Load<int32_t>(aBuffer)) - DateDelta;
        break;
    }
    return n;
}

TqmSqlNumericComparer::TqmSqlNumericComparer(TqmSqlFieldProxy* aF1, TqmSqlRelOp aOp, TqmSqlFieldProxy* aF2,
                                             TKind aKind)
    : F1(aF1), F2(aF2), fType1(aF1->GetType()), fOp(aOp), fKind(aKind)
{
    // Without a second column fType2 is not set and the comparer waits for SetValue.
    if (aF2)
        fType2 = aF2->GetType();
    else
        fNeedsValue = true;
}

std::unique_ptr<TqmSqlNumericComparer> TqmSqlNumericComparer::ForColumns(TqmSqlFieldProxy* F1, TqmSqlRelOp Op,
                                                                         TqmSqlFieldProxy* F2)
{
    const TKind kind = KindOf(F1->GetType());
    // The range test relies on the enumeration running from roEQ to roNE without other members in
    // use between them; roNone is refused with it.
    if (kind == nkNone || KindOf(F2->GetType()) != kind || Op < roEQ || Op > roNE) return nullptr;
    return std::unique_ptr<TqmSqlNumericComparer>(new TqmSqlNumericComparer(F1, Op, F2, kind));
}

std::unique_ptr<TqmSqlNumericComparer> TqmSqlNumericComparer::ForValue(TqmSqlFieldProxy* F, TqmSqlRelOp Op)
{
    const TKind kind = KindOf(F->GetType());
    if (kind == nkNone || Op < roEQ || Op > roNE) return nullptr;
    return std::unique_ptr<TqmSqlNumericComparer>(new TqmSqlNumericComparer(F, Op, nullptr, kind));
}

// Accepts only values of the column's kind. On false, for Null too, the earlier value and
// fNeedsValue stay as they were, so the caller must not use Compare for the refused value.
bool TqmSqlNumericComparer::SetValue(const Variant& V)
{
    const TVarType type = V.VarType();
    // A float column reads as Double; a Single value would meet it without the tolerance.
    if (fKind == nkInt && SqlIsIntegerVarType(type))
        fValue.Int = IntegerPayload(V);
    else if ((fKind == nkFloat && type == varDouble) || (fKind == nkDate && type == varDate))
        fValue.Float = FloatPayload(V);
    else
        return false;
    fNeedsValue = false;
    return true;
}

TqmSqlTriStateBool TqmSqlNumericComparer::Compare()
{
    if (F1->IsNull() || (F2 && F2->IsNull())) return tsbUnknown;
    const TNumber a = Read(fType1, F1->GetFieldBuffer());
    // Without a second column the stored value is the right side. Whether it was ever set is not
    // checked here.
    const TNumber b = F2 ? Read(fType2, F2->GetFieldBuffer()) : fValue;
    bool holds;
    if (fKind == nkInt)
        holds = CodeHolds(fOp, ThreeWay(a.Int, b.Int));
    else if (fOp == roEQ || fOp == roNE)
        holds = WithinTolerance(a.Float, b.Float,
                                fKind == nkFloat ? qmSqlFloatTolerance() : qmSqlDateTimeTolerance()) ==
                (fOp == roEQ);
    else
        holds = CodeHolds(fOp, CompareFloats(a.Float, b.Float));
    return holds ? tsbTrue : tsbFalse;
}

// ---------------------------------------------------------------------------------------------------
// The statement around a node

TqmSqlDatabaseProxy* SqlNodeDatabase(TqmSqlNode* aNode, TqmSqlContext* aContext)
{
    // A root node is its own owner; any other node is asked for its root. Both arguments may be
    // null.
    TqmSqlRootNode* owner =
        aNode ? (aNode->IsRootNode() ? static_cast<TqmSqlRootNode*>(aNode) : aNode->Owner()) : nullptr;
    TqmSqlDatabaseProxy* proxy = owner ? owner->Database() : nullptr;
    // The order is the root's own database, then its binding database, then the context's. The
    // result is null when none of them supplies one.
    if (!proxy && owner) proxy = owner->BindingDatabase();
    if (!proxy && aContext) proxy = aContext->DatabaseProxy();
    return proxy;
}

std::u16string SqlSessionOption(TqmSqlNode* aNode, TqmSqlContext* aContext, const std::u16string& aName)
{
    std::u16string value;
    // A non-zero result counts as failure, and whatever the call left in the value is dropped. No
    // database, a failed call and an empty option all look the same to the caller.
    if (TqmSqlDatabaseProxy* proxy = SqlNodeDatabase(aNode, aContext))
        if (proxy->SessionOptionGetEffective(aName, value) != 0) value.clear();
    return value;
}

bool SqlNonStrictAssignment(TqmSqlNode* aNode, TqmSqlContext* aContext)
{
    return SqlSessionOption(aNode, aContext, u"NONSTRICTASSIGNMENT") == u"1";
}

// ---------------------------------------------------------------------------------------------------
// Hashing and sorting

uint32_t HashSqlVariant(const Variant& V, TqmLocaleDescriptor* Locale)
{
    switch (V.VarType())
    {
    case varSmallint:
        return uint32_t(int32_t(V.VSmallint()));
    case varBoolean:
        return V.VBoolean() ? 0xFFFFFFFFu : 0u;
    case varInteger:
        return uint32_t(V.VInteger());
    // Adding zero turns negative zero into zero, the value it equals.
    case varSingle:
        return std::bit_cast<uint32_t>(V.VSingle() + 0.0f);
    case varLongWord:
        return V.VLongWord();
    case varDouble:
        return Fold64(std::bit_cast<uint64_t>(V.VDouble() + 0.0));
    case varDate:
        return Fold64(std::bit_cast<uint64_t>(V.VDate()));
    case varCurrency:
        return Fold64(uint64_t(V.VCurrency()));
    case varInt64:
        return Fold64(uint64_t(V.VInt64()));
    case varShortInt:
        return uint32_t(int32_t(V.VShortInt()));
    case varByte:
        return V.VByte();
    case varWord:
        return V.VWord();
    case varOleStr:
        return SortKeyHash(V.VOleStr(), Locale);
    default:
        // Null and the types not listed share hash 0, so a match of hashes must be confirmed by
        // comparing the values.
        return 0;
    }
}

std::u16string SqlWithoutTrailingBlanks(std::u16string aText)
{
    // For empty or all-blank text the search returns npos, and adding 1 wraps it to 0, so
    // everything is erased.
    aText.erase(std::min(aText.size(), aText.find_last_not_of(u' ') + 1));
    return aText;
}

void SortDoubles(TqmDynDoubleArray& A, int32_t Lo, int32_t Hi)
{
    // CompareFloats puts NaNs last; a plain less-than would not order them consistently.
    QuickSort(A, Lo, Hi, [](double a, double b) { return CompareFloats(a, b) == qmSqlCmpLess; });
}

// Lo and Hi are inclusive and the sort is not stable: equal values may change places.
void SortVariants(TqmDynVariantArray& A, int32_t Lo, int32_t Hi)
{
    QuickSort(A, Lo, Hi, [](const Variant& a, const Variant& b) { return a < b; });
}

} // namespace qm
