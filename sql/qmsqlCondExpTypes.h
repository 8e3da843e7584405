#pragma once
// The rule book of value types shared by expressions, predicates, functions, aggregates and query
// execution: the classes of field types the type checks test, how two operand types combine into a
// result type, how two values compare (three-way codes, relational operators with NULL, tolerances
// and locales), the equality comparers that work directly on two record buffers, the hash of a value,
// and the in-place sorts of the median aggregate.
//
// Comparison codes are the OLE ones: 0 less, 1 equal, 2 greater, 3 NULL. Equality allows tolerances
// (floating-point values closer than 1e-10, dates closer than one millisecond); the ordering
// operators are exact. NaN sorts after +infinity and all NaNs are equal. Byte arrays compare byte by
// byte as unsigned values, a proper prefix first.

#include "dictionary/qmsdTypes.h"
#include "platform/Variant.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlCondExpConditions.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace qm
{

class TqmLocaleDescriptor;
class TqmSqlFieldProxy;

// ---------------------------------------------------------------------------------------------------
// Field-type classes

inline constexpr TqmFieldTypes qmSqlIntegerTypes{qmtByte,  qmtWord16, qmtWord32,  qmtInt8,  qmtInt16,
                                                 qmtInt32, qmtInt64,  qmtAutoInc, qmtRecRev};
inline constexpr TqmFieldTypes qmSqlNumericTypes{qmtByte,   qmtWord16,   qmtWord32,   qmtInt8,   qmtInt16,
                                                 qmtInt32,  qmtInt64,    qmtAutoInc,  qmtRecRev, qmtSingle,
                                                 qmtDouble, qmtExtended, qmtCurrency, qmtBCD,    qmtFmtBCD};

bool FieldTypeIsText(TqmFieldType aType);
// The text types, qmtBlob and qmtBlobGraphic.
bool FieldTypeIsTextOrBlob(TqmFieldType aType);
bool FieldTypeIsInteger(TqmFieldType aType);
// The integer types and the floating, Currency and decimal types.
bool FieldTypeIsNumeric(TqmFieldType aType);
bool FieldTypeIsDateTime(TqmFieldType aType);
// The integer types, qmtDate and qmtTime: two keys of them compare equal only when their values are
// equal (no collation, no floating-point zeros).
bool FieldTypeHasExactKey(TqmFieldType aType);
// The exact key types but qmtTime: equal values are equal bit for bit, so a join can compare them by
// value alone, as its hash table and its merge do.
bool FieldTypeIsExactJoinKey(TqmFieldType aType);
// The types + accepts on its left: everything from qmtChar to qmtDateTime and the memo, string,
// RecRev and decimal types (not Boolean, Interval, BLOB, graphic, byte array, GUID).
bool FieldTypeIsAdditive(TqmFieldType aType);
// As FieldTypeIsAdditive without the date and time types.
bool FieldTypeIsAdditiveOperand(TqmFieldType aType);
// qmtByte .. qmtCurrency, qmtRecRev, qmtBCD, qmtFmtBCD: the types the built-in functions accept as
// numbers.
bool FieldTypeIsFunctionNumeric(TqmFieldType aType);

// SmallInt, Integer, ShortInt, Byte, Word, LongWord and Int64: the variant kinds that divide integrally.
bool SqlIsIntegerVarType(TVarType aType);

// ---------------------------------------------------------------------------------------------------
// Promotion

// Two integer types give qmtInt64; equal types stay; an integer meets the other side's type; two
// different other types give qmtExtended.
TqmFieldType PromoteNumericTypes(TqmFieldType A, TqmFieldType B);
// Wide makes wide, memo makes memo, both give qmtBlobWideMemo, qmtNullString beats qmtShortString
// and qmtChar, two single characters give qmtNullString; a pair outside the text types gives A.
TqmFieldType PromoteStringTypes(TqmFieldType A, TqmFieldType B);
// Numeric pairs and text pairs as above; anything else gives A.
TqmFieldType PromoteFieldTypes(TqmFieldType A, TqmFieldType B);
// The proxy whose type the promotion of the two types keeps: P1 unless the promotion gives a type
// other than P1's.
TqmSqlFieldProxy* WiderFieldProxy(TqmSqlFieldProxy* P1, TqmSqlFieldProxy* P2);

// ---------------------------------------------------------------------------------------------------
// Locales

// True when either is nil, the two compare alike, or either is the default string-literal locale.
bool LocalesCompatible(TqmLocaleDescriptor* Locale1, TqmLocaleDescriptor* Locale2);
// False when not compatible; else Chosen is Locale1 when it is set and not the default string-literal
// locale, else Locale2.
bool ChooseLocale(TqmLocaleDescriptor* Locale1, TqmLocaleDescriptor* Locale2, TqmLocaleDescriptor*& Chosen);
// The LCID and compare flags two values of these locales are compared with; 0 and 0 without locale.
void GetCompareLocale(TqmLocaleDescriptor* Locale1, TqmLocaleDescriptor* Locale2, uint32_t& Lcid,
                      uint32_t& Flags);

// ---------------------------------------------------------------------------------------------------
// Comparison

inline constexpr int32_t qmSqlCmpLess = 0;
inline constexpr int32_t qmSqlCmpEqual = 1;
inline constexpr int32_t qmSqlCmpGreater = 2;
inline constexpr int32_t qmSqlCmpNull = 3;

// Three-way comparison: integers, Booleans, floats and dates of one kind by value; two wide strings
// in code-unit order when Lcid is 0, else by the locale's collation; every other pair by the
// platform's variant ordering (which converts a string meeting a number, and raises when it cannot).
int32_t CompareVariantsFast(const Variant& V1, const Variant& V2, uint32_t Lcid, uint32_t Flags);
// Equal for two NULLs; otherwise CompareVariantsFast.
int32_t CompareVariantsNullEqual(const Variant& V1, const Variant& V2, uint32_t Lcid, uint32_t Flags);
// The operator applied to two values: False when either is NULL. Equality allows the tolerances;
// Boolean meets Int64 as True exactly for 1. A byte array meets the other side's bytes (its text in
// the system code page). Unless SkipLocaleCheck, locales that cannot be compared raise "Incompatible
// locales". Pad1/Pad2 strip trailing blanks of a wide string first.
bool VariantRelationHolds(TqmSqlRelOp Op, const Variant& V1, const Variant& V2, TqmLocaleDescriptor* Locale1,
                          TqmLocaleDescriptor* Locale2, bool Pad1, bool Pad2, bool SkipLocaleCheck);
// Unsigned bytes in order, a proper prefix first: -1, 0 or 1.
int32_t CompareBytes(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B);

// ---------------------------------------------------------------------------------------------------
// Native comparers: equality of two fields of one type on their record buffers, without variants.

class TqmSqlNativeComparer : public TqmObject
{
  public:
    TqmSqlNativeComparer(TqmSqlFieldProxy* aF1, TqmSqlFieldProxy* aF2) : F1(aF1), F2(aF2) {}

    // tsbUnknown when either field is null, else whether the stored values are equal.
    TqmSqlTriStateBool Compare();

  protected:
    virtual bool BuffersEqual(const uint8_t* A, const uint8_t* B) = 0;

    TqmSqlFieldProxy* F1;
    TqmSqlFieldProxy* F2;
};

// A comparer for two fields of F1's type; nil for a type without one, or for 8-bit strings of
// different locales.
std::unique_ptr<TqmSqlNativeComparer> CreateNativeComparer(TqmSqlFieldProxy* F1, TqmSqlFieldProxy* F2);

// A number or date column compared with another column of its kind or with a value fixed for the
// statement, read from the record buffers: the answer VariantRelationHolds gives for the values the
// columns read as, without building them. Integers meet integers, floats floats (equality within the
// float tolerance) and dates dates (within the date tolerance); other pairs have no comparer.
class TqmSqlNumericComparer
{
  public:
    // F1 Op F2; nil for a type or pair without a comparer, or an operator that is no comparison.
    static std::unique_ptr<TqmSqlNumericComparer> ForColumns(TqmSqlFieldProxy* F1, TqmSqlRelOp Op,
                                                             TqmSqlFieldProxy* F2);
    // F Op value, the value given later by SetValue.
    static std::unique_ptr<TqmSqlNumericComparer> ForValue(TqmSqlFieldProxy* F, TqmSqlRelOp Op);

    bool NeedsValue() const { return fNeedsValue; }
    // Takes the value compared with; False (nothing taken) when it is of another kind than the
    // column, or NULL.
    bool SetValue(const Variant& V);
    // tsbUnknown when a column is null.
    TqmSqlTriStateBool Compare();

  private:
    enum TKind : uint8_t
    {
        nkNone,
        nkInt,
        nkFloat,
        nkDate,
    };
    union TNumber
    {
        int64_t Int;
        double Float;
    };
    static TKind KindOf(TqmFieldType aType);
    static TNumber Read(TqmFieldType aType, const uint8_t* aBuffer);

    TqmSqlNumericComparer(TqmSqlFieldProxy* aF1, TqmSqlRelOp aOp, TqmSqlFieldProxy* aF2, TKind aKind);

    TqmSqlFieldProxy* F1;
    TqmSqlFieldProxy* F2;
    TqmFieldType fType1, fType2 = qmtBoolean;
    TqmSqlRelOp fOp;
    TKind fKind;
    bool fNeedsValue = false;
    TNumber fValue{};
};

// ---------------------------------------------------------------------------------------------------
// The statement around a node

// The database proxy of aNode's statement (its own, else the one its block binds to), else the
// context's; nil when none is at hand.
TqmSqlDatabaseProxy* SqlNodeDatabase(TqmSqlNode* aNode, TqmSqlContext* aContext);
// The effective session option through that proxy; empty without proxy or when the option is set
// nowhere.
std::u16string SqlSessionOption(TqmSqlNode* aNode, TqmSqlContext* aContext, const std::u16string& aName);
// The session option "NONSTRICTASSIGNMENT" is "1": Booleans may be assigned from and to other types.
bool SqlNonStrictAssignment(TqmSqlNode* aNode, TqmSqlContext* aContext);

// ---------------------------------------------------------------------------------------------------
// Hashing and sorting

// Equal values of one kind hash alike: integers by their value, floats, Currency and dates by their
// bits, wide strings by the locale's sort key (so that strings the locale calls equal collide); NULL,
// Empty, arrays and other kinds hash to 0.
uint32_t HashSqlVariant(const Variant& V, TqmLocaleDescriptor* Locale);
// A fixed-width text as comparisons see it: without its trailing blanks.
std::u16string SqlWithoutTrailingBlanks(std::u16string aText);

using TqmDynDoubleArray = std::vector<double>;
using TqmDynVariantArray = std::vector<Variant>;
// Ascending in place over A[Lo..Hi]; NaN sorts last.
void SortDoubles(TqmDynDoubleArray& A, int32_t Lo, int32_t Hi);
// Ascending in place over A[Lo..Hi] by the platform's variant ordering.
void SortVariants(TqmDynVariantArray& A, int32_t Lo, int32_t Hi);

} // namespace qm
