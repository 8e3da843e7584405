#pragma once
// What the server's restructure, pack, backup and recovery need of the record and table mappers. The
// mappers live in the conversion floor above the server, so the server reaches them through this
// abstract class, which the conversion units install at their start and remove at their stop.
// Without it, the operations that copy tables answer 12289.

#include "server/qmsdServerEngine.h"

#include <atomic>
#include <cstdint>

namespace qm
{

class TqmBaseRecordMapperDescriptor;
class TqmBaseTableDescriptor;
class TqmBaseTableMapperDescriptor;

// One table's record copy: BeforeFirstRecord, MapRecord per record (0 or the first error code, the
// thread's pending message naming field and record), BeforeCommit, then freed.
class TqmServerRecordMapping : public TqmObject
{
  public:
    virtual void BeforeFirstRecord() = 0;
    virtual uint32_t MapRecord(const void* aSource, void* aTarget) = 0;
    virtual void BeforeCommit() = 0;
    // MapRecord writes the whole target image, so the caller need not initialise it first.
    virtual bool FillsWholeImage() const { return false; }
    // The target image is the source image as it is: a copy of its bytes is the whole mapping.
    virtual bool CopiesImage() const { return false; }
};

class TqmServerTableMapping
{
  public:
    // Every table and field of aSource mapped to the table and field of the same name in aTarget,
    // refusing values that do not fit; the caller owns the result.
    virtual TqmBaseTableMapperDescriptor* MapAllTablesAndFieldsByName(TqmBaseTableDescriptor* aSource,
                                                                      TqmBaseTableDescriptor* aTarget) = 0;
    // The record copy of one table mapper's record mapper between two cursors; the caller owns it.
    virtual TqmServerRecordMapping* CreateRecordMapper(TqmBaseRecordMapperDescriptor* aDescriptor,
                                                       TqmAbstractCursor* aSourceCursor,
                                                       TqmAbstractCursor* aTargetCursor) = 0;

  protected:
    ~TqmServerTableMapping() = default;
};

inline std::atomic<TqmServerTableMapping*> qmServerTableMappingHook{nullptr};

// The installed mapping; raises EqmServerEngineException 12289 when the conversion units are not
// started.
TqmServerTableMapping& qmServerTableMapping();

} // namespace qm
