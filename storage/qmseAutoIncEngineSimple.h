#pragma once
// The auto-increment engine "sy3fPpxucqv": the last value handed out, a u32 in a 4-byte header section
// named by the auto-increment descriptor. A fresh counter holds the initial value minus the step
// (modulo 2^32), so that the first value handed out is the initial value.

#include "storage/qmseAutoIncEngineBase.h"

namespace qm
{

QM_DECLARE_EXCEPTION(EqmseAutoIncEngineException, EqmBaseAutoIncEngineException)

inline constexpr uint8_t qmAutoIncHeaderSectionSize = 4;
inline constexpr uint32_t qmAutoIncExhaustedErrorCode = 9731;

class TqmSimpleAutoIncEngine : public TqmBaseAutoIncEngine
{
    QM_CLASS(TqmSimpleAutoIncEngine)

  public:
    // Initial value and step from an advanced descriptor, else 1 and 1. With a transaction (a new
    // table) the section is created holding a fresh counter; without one it is looked up.
    TqmSimpleAutoIncEngine(TqmBaseAutoIncDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                           const std::vector<TqmBlockAccess*>& aFiles);
    static TqmBaseAutoIncEngine* Make(TqmBaseAutoIncDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                      const std::vector<TqmBlockAccess*>& aFiles);

    // The last value plus the step; past 4294967295: 9731 "Maximum AutoInc value has been reached",
    // nothing stored. With an initial value below the step, the value that equals a fresh counter is
    // past the end too (it would make the counter start over).
    uint32_t NextAutoIncValue(TqmBaseTransaction* aTrans) override;
    uint32_t ReadAutoIncValue(TqmBaseTransaction* aTrans) override;
    void SetAutoIncValue(TqmBaseTransaction* aTrans, uint32_t aValue) override;

    uint16_t HeaderSection() const { return aieHeaderSection; }
    uint32_t InitialValue() const { return aieInitialValue; }
    uint32_t Step() const { return aieStep; }

  private:
    uint16_t aieHeaderSection = 0;
    uint32_t aieInitialValue = 1;
    uint32_t aieStep = 1;
};

// The engine under "sy3fPpxucqv" in the auto-increment family (storage start and stop).
void qmRegisterSimpleAutoIncEngine();
void qmUnregisterSimpleAutoIncEngine();

} // namespace qm
