#pragma once
// Result rows are made by copying fields from the current records of source table proxies into the
// record buffer of a target table proxy, which is then posted. A record copier holds one field copier
// per (source, target) pair, chosen once: a raw byte copy where the layouts agree, a converting copy
// through the field mappers where they do not, a BLOB copy or a BLOB link for BLOB fields. When every
// pair maps a field onto itself, in order, between one source and one target of equal layout, the
// whole record is moved in one block (decided at the first Execute and never revisited).
//
// Byte and mapping copiers remember the target's record buffer as it was when they were made: the
// target must not have its record buffer swapped while the copier is in use.

#include "foundation/qmllMemoryManager.h"
#include "sql/qmsqlProxiesField.h"

#include <cstdint>
#include <vector>

namespace qm
{

class TqmBaseFieldMapper;
class TqmFieldMapperDescriptor;
class TqmSqlTableProxy;

class TqmSqlAbstractFieldCopier : public TqmObject
{
  public:
    virtual void Execute() = 0;
};

// How a byte copy moves a field, by its byte length.
enum TqmSqlCopyType : uint8_t
{
    ct1,
    ct2,
    ct4,
    ct8,
    ct10,
    ctOther,
};

// Fields of identical layout: the bytes, or the NULL bit alone.
class TqmSqlBlitFieldCopier : public TqmSqlAbstractFieldCopier
{
  public:
    TqmSqlBlitFieldCopier(TqmSqlFieldProxy* aSource, TqmSqlFieldProxy* aTarget);
    void Execute() override;
    TqmSqlCopyType CopyType() const { return FCopyType; }

  protected:
    int32_t FSIx, FTIx;
    TqmSqlTableProxy* FSourceTable;
    uint8_t* FTRecBufNull;
    uint8_t* FTRecBufData;
    int32_t FSBaseRecordLength;
    int32_t FMoveSize;
    int32_t FSOffset;
    TqmSqlCopyType FCopyType;
};

// Chosen when both field numbers are below 256; the null bits are reached inline for every field
// number in this record layout, so it behaves as its parent.
class TqmSqlNarrowBlitFieldCopier : public TqmSqlBlitFieldCopier
{
  public:
    using TqmSqlBlitFieldCopier::TqmSqlBlitFieldCopier;
};

// Fields of different layouts, converted by a field mapper.
class TqmSqlMapFieldCopier : public TqmSqlAbstractFieldCopier
{
  public:
    // "No valid FieldMapper found to map values of type ..." when no converter exists.
    TqmSqlMapFieldCopier(TqmSqlFieldProxy* aSource, TqmSqlFieldProxy* aTarget);
    ~TqmSqlMapFieldCopier() override;
    void Execute() override;

  protected:
    struct TMapping;
    TMapping* Mapper;
    int32_t FSIx, FTIx;
    TqmSqlTableProxy* FSourceTable;
    uint8_t* FTRecBufNull;
    uint8_t* FTRecBufData;
    int32_t FSBaseRecordLength;
    int32_t FSOffset;
};

class TqmSqlNarrowMapFieldCopier : public TqmSqlMapFieldCopier
{
  public:
    using TqmSqlMapFieldCopier::TqmSqlMapFieldCopier;
};

// The contents of a BLOB copied into a new BLOB of the target.
class TqmSqlBLOBFieldCopier : public TqmSqlAbstractFieldCopier
{
  public:
    // Both BLOB types, equal or one of them qmtBlob; otherwise EqmSqlException.
    TqmSqlBLOBFieldCopier(TqmSqlFieldProxy* aSource, TqmSqlFieldProxy* aTarget);
    void Execute() override;

  protected:
    TqmSqlFieldProxy* FSourceField;
    TqmSqlFieldProxy* FTargetField;
};

// A BLOB of the same type within one database: a temporary target links to the source BLOB (or to the
// BLOB the source links to); other targets get a copy. A failed link raises its code.
class TqmSqlBLOBFieldRefCopier : public TqmSqlAbstractFieldCopier
{
  public:
    TqmSqlBLOBFieldRefCopier(TqmSqlFieldProxy* aSource, bool aIsView, TqmSqlFieldProxy* aTarget);
    void Execute() override;

  protected:
    TqmSqlFieldProxy* FSourceField;
    TqmSqlFieldProxy* FTargetField;
    bool FCanLinkToSource;
    bool IsView;
};

// A pair with a meta-table whose layouts differ: the value is read as a variant and written through
// the target field's conversions.
class TqmSqlCalcFieldCopier : public TqmSqlAbstractFieldCopier
{
  public:
    TqmSqlCalcFieldCopier(TqmSqlFieldProxy* aSource, TqmSqlFieldProxy* aTarget)
        : FSourceField(aSource), FTargetField(aTarget)
    {
    }
    void Execute() override;

  protected:
    TqmSqlFieldProxy* FSourceField;
    TqmSqlFieldProxy* FTargetField;
};

class TqmSqlRecordCopier : public TqmObject
{
  public:
    // aCopyBlobs: BLOB contents are copied, never linked.
    TqmSqlRecordCopier(bool aCopyBlobs, bool aIsView);
    ~TqmSqlRecordCopier() override;

    // Appends a pair; the order of the calls is the copy order.
    void Add(TqmSqlFieldProxy* SourceField, TqmSqlFieldProxy* TargetField);
    // Copies the current source records into the target's record buffer.
    void Execute();
    bool ContainsBLOBFields() const { return FContainsBLOBFields; }
    // Known after the first Execute.
    bool CopiesWholeRecord() const { return CanBlit; }
    // Execute moves a whole source record over aTarget's record buffer, which then needs no
    // initialising first.
    bool CopiesWholeRecordInto(const TqmSqlTableProxy* aTarget) const
    {
        return CanBlit && FirstTarget == aTarget;
    }
    int32_t FieldCopierCount() const { return int32_t(FFieldCopierList.size()); }
    TqmSqlAbstractFieldCopier* FieldCopier(int32_t aIndex) const { return FFieldCopierList[size_t(aIndex)]; }
    // The target record is more than a copy of one source record (computed columns): never moved in one
    // block.
    void SetCantBlit() { CantBlit = true; }

  private:
    std::vector<TqmSqlAbstractFieldCopier*> FFieldCopierList;
    int32_t RecLen = 0;
    bool FCopyBlobs;
    bool IsView;
    bool FInitialized = false;
    bool CanBlit = false;
    int32_t LastIndex = 0;
    TqmSqlTableProxy* FirstSource = nullptr;
    TqmSqlTableProxy* FirstTarget = nullptr;
    bool FContainsBLOBFields = false;
    bool CantBlit = false;
};

} // namespace qm
