// Mapper classes whose families are not built yet: registered, serving nothing.

#include "conversion/qmsdFieldMapper.h"

namespace qm
{

// Both outputs say "no mapping": the null return gives no instance, and Clear leaves no routine
// that aMapper held before the call to pass for this class's answer.
#define QM_PENDING_FIELD_MAPPER(Name)                                                                        \
    QM_FIELD_MAPPER_CLASS_INFO(Name)                                                                         \
    TqmBaseFieldMapper* Name::ProvideMapper(const TqmMapperRequest&, TqmMappingMethod& aMapper)              \
    {                                                                                                        \
        aMapper.Clear();                                                                                     \
        return nullptr;                                                                                      \
    }

// A class that gets a real ProvideMapper must lose its line here, or the function would be defined
// twice.
QM_PENDING_FIELD_MAPPER(TqmGuidMapper)
QM_PENDING_FIELD_MAPPER(TqmByteArrayMapper)
QM_PENDING_FIELD_MAPPER(TqmFmtBCDMapper)

} // namespace qm
