/*
 * Gives the client components a single way of raising errors. Each DoRaiseComponentError override
 * builds an EqmDatabaseError that names this component, then hands it to the Raise function of
 * ExceptionClass, which throws it. A derived component therefore changes the thrown class by
 * overriding ExceptionClass alone, without touching the five overrides. Codes that arrive as
 * 64-bit values are narrowed to 32 bits before the error is built.
 */
#include "client/qmdbStateComponent.h"

namespace qm
{

QM_CLASS_INFO(TqmDataAccessStateComponent, TqmStateComponent)

namespace
{

// Throws with the static type EqmDatabaseError, which decides the handlers that match; a family
// with its own exception class needs its own function here.
void RaiseDatabaseError(EqmDatabaseError&& aError)
{
    throw std::move(aError);
}

constexpr TqmDatabaseErrorClass cDatabaseErrorClass{RaiseDatabaseError};

} // namespace

const TqmDatabaseErrorClass& TqmDataAccessStateComponent::ExceptionClass() const
{
    return cDatabaseErrorClass;
}

void TqmDataAccessStateComponent::DoRaiseComponentError(int64_t aErrorCode)
{
    ExceptionClass().Raise(EqmDatabaseError::qmcCreate(this, uint32_t(aErrorCode)));
}

void TqmDataAccessStateComponent::DoRaiseComponentError(std::u16string_view aMsg)
{
    ExceptionClass().Raise(EqmDatabaseError::qmcCreate(this, aMsg));
}

void TqmDataAccessStateComponent::DoRaiseComponentError(std::u16string_view aMsg,
                                                        std::initializer_list<FormatArg> aArgs)
{
    ExceptionClass().Raise(EqmDatabaseError::qmcCreate(this, aMsg, aArgs));
}

void TqmDataAccessStateComponent::DoRaiseComponentError(int64_t aErrorCode, std::u16string_view aAltMsg)
{
    ExceptionClass().Raise(EqmDatabaseError::qmcCreate(this, uint32_t(aErrorCode), aAltMsg));
}

void TqmDataAccessStateComponent::DoRaiseComponentError(int64_t aErrorCode, std::u16string_view aAltMsg,
                                                        std::initializer_list<FormatArg> aArgs)
{
    ExceptionClass().Raise(EqmDatabaseError::qmcCreate(this, uint32_t(aErrorCode), aAltMsg, aArgs));
}

void TqmDataAccessStateComponent::RaiseCodeMsg(uint32_t aErrorCode, std::u16string_view aAltMsg)
{
    ExceptionClass().Raise(EqmDatabaseError::qmcCreate(this, aErrorCode, aAltMsg));
    // Not reached: a family's Raise always throws.
    RaiseComponentError(int64_t(aErrorCode), aAltMsg);
}

} // namespace qm
