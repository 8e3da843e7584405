#pragma once
// The errors of the statements that test and signal: ASSERT TABLE fails with EqmSqlTestException (also
// the error a TRY makes of a protected block's non-zero result code), SIGNAL raises
// EqmSqlSignalException with code 15507 and the signalled text.

#include "foundation/qmllException.h"

#include <cstdint>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmSqlTestException, EqmBaseException)
QM_DECLARE_EXCEPTION(EqmSqlSignalException, EqmBaseException)

// The error code of SIGNAL ("A SIGNAL has been raised").
inline constexpr uint32_t qmSqlSignalErrorCode = 15507;

} // namespace qm
