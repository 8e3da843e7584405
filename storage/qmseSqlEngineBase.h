#pragma once
// What the server engine sees of the SQL engine component: it hands out statements for a database
// and is told to prepare for shutdown. The SQL engine implements it.

#include "foundation/qmllComponent.h"

#include <cstdint>

namespace qm
{

class TqmAbstractDatabase;
class TqmAbstractStatement;

class TqmBaseSqlEngine : public TqmStateComponent
{
    QM_CLASS(TqmBaseSqlEngine)

  public:
    using TqmStateComponent::TqmStateComponent;

    virtual void PrepareShutdown() = 0;
    // A new statement on aDatabase; a result code.
    virtual uint32_t StatementAlloc(TqmAbstractDatabase* aDatabase, TqmAbstractStatement*& aStatement,
                                    uint32_t aTimeout) = 0;
};

} // namespace qm
