/*
 * Clearing drops the refusal lines and the same-session flag together.
 */
#include "storage/qmsrTypes.h"

namespace qm
{

void TqmLockFailureReason::Clear()
{
    TStringList::Clear();
    SameSession = false;
}

} // namespace qm
