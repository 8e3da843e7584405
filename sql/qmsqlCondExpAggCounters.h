#pragma once
// The accumulators of the aggregates: one counter per aggregate and execution, fed value by value by the
// SELECT and emptied at the start of every group. FCount counts every value offered since the last
// Reset; each counter keeps what its function needs and answers in its own result slot (the others
// raise "Not implemented").
//
// SUM and AVG add integers exactly (in 128 bits, which no count of 64-bit values can overflow) and
// Currency in ten-thousandths, floating values in a double, and give the total as a double; an FmtBCD
// value switches the counter to a variant sum, into which everything so far is carried.

#include "foundation/qmllList.h"
#include "foundation/qmllMemoryManager.h"
#include "platform/Variant.h"
#include "sql/qmsqlCondExpTypes.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qm
{

class TAggCounter : public TqmObject
{
  public:
    virtual Variant GetMaximum();
    virtual Variant GetMinimum();
    virtual Variant GetTotal();
    virtual Variant GetAverage();
    virtual Variant GetMedian();
    virtual Variant GetStdDev();
    virtual std::u16string GetList();
    virtual void Add(const Variant& Value) = 0;
    virtual void Increment();
    virtual void Reset() { FCount = 0; }

    int64_t FCount = 0;
    bool fDistinct = false;
};

// The variant kinds SUM, AVG, MED and STD take as numbers: the signed and unsigned integers up to 32
// bits, Int64, Single, Double and Currency.
bool AggIsNumericKind(TVarType aType);

class TAggCounterCount : public TAggCounter
{
  public:
    void Add(const Variant&) override { ++FCount; }
    void Increment() override { ++FCount; }
};

class TAggCounterMin : public TAggCounter
{
  public:
    ~TAggCounterMin() override { Reset(); }
    Variant GetMinimum() override;
    void Add(const Variant& Value) override;
    void Reset() override;

    Variant FMin;
};

class TAggCounterMax : public TAggCounter
{
  public:
    ~TAggCounterMax() override { Reset(); }
    Variant GetMaximum() override;
    void Add(const Variant& Value) override;
    void Reset() override;

    Variant FMax;
};

class TAggCounterSum : public TAggCounter
{
  public:
    ~TAggCounterSum() override { Reset(); }
    // NULL without values; the variant sum after an FmtBCD value; else the exact sum as a double.
    Variant GetTotal() override;
    void Add(const Variant& Value) override;
    // Add of an integer value.
    void AddInteger(int64_t aValue);
    void Reset() override;

    bool FSumAsVariant = false;
    Variant FSumVariant;

  protected:
    // The sum as a double.
    double Sum() const;
    // The sum so far as a value: exact while it is an Int64 or a Currency amount.
    Variant Carried() const;

  private:
    // The integers, the Currency amounts (ten-thousandths) and the floating values apart.
    __int128 fIntegers = 0;
    __int128 fCurrency = 0;
    double fFloats = 0;
    bool fHasCurrency = false;
};

class TAggCounterAvg : public TAggCounterSum
{
  public:
    // NULL without values; else the sum divided by the count.
    Variant GetAverage() override;
};

class TAggCounterMed : public TAggCounter
{
  public:
    ~TAggCounterMed() override { Reset(); }
    // NULL without values; else the middle value (of the two middle ones, their mean), as a double.
    Variant GetMedian() override;
    void Add(const Variant& Value) override;
    void Reset() override;

    TqmDynDoubleArray Values;
};

class TAggCounterMedVar : public TAggCounter
{
  public:
    ~TAggCounterMedVar() override { Reset(); }
    Variant GetMedian() override;
    void Add(const Variant& Value) override;
    void Reset() override;

    TqmDynVariantArray Values;
};

class TAggCounterStd : public TAggCounter
{
  public:
    ~TAggCounterStd() override { Reset(); }
    // NULL without values, the integer 0 for one, else the sample standard deviation (divisor n - 1).
    Variant GetStdDev() override;
    Variant GetMean() const;
    void Add(const Variant& Value) override;
    void Reset() override;

    double FSum = 0;
    TqmDynDoubleArray Values;
};

class TAggCounterStdVar : public TAggCounter
{
  public:
    ~TAggCounterStdVar() override { Reset(); }
    Variant GetStdDev() override;
    Variant GetMean() const;
    void Add(const Variant& Value) override;
    void Reset() override;

    Variant FSum = Variant(0);
    TqmDynVariantArray Values;
};

// The texts of the values, without their outer blanks and control characters, joined by ", "; in
// order of arrival, or (DISTINCT) sorted and without case-insensitive duplicates.
class TAggCounterList : public TAggCounter
{
  public:
    ~TAggCounterList() override { Reset(); }
    std::u16string GetList() override;
    void Add(const Variant& Value) override;
    void Reset() override;

    std::unique_ptr<TqmFastStringListIC> StringValues;
};

} // namespace qm
