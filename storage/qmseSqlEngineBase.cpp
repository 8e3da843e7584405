/*
 * Supplies the class information of the abstract SQL engine component.
 */
#include "storage/qmseSqlEngineBase.h"

namespace qm
{

QM_CLASS_INFO(TqmBaseSqlEngine, TqmStateComponent)

} // namespace qm
