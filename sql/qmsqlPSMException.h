#pragma once
// The error of the procedural statements and stored routines (declarations, assignments, cursors,
// routine definitions and calls), raised with its message text.

#include "foundation/qmllException.h"

namespace qm
{

QM_DECLARE_EXCEPTION(EqmSqlPSMException, EqmBaseException)

} // namespace qm
