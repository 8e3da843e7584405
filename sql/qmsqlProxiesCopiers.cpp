/*
 * Copies field values from the current records of source tables into the record buffer of a target
 * table. TqmSqlRecordCopier::Add weighs the types, layouts, databases and BLOB kinds of a pair and
 * makes the field copier that fits; Execute then runs the copiers in the order they were added, or
 * moves the record in one block when the pairs allow it. Byte, mapping and BLOB copiers settle the
 * NULL state first and touch the data only when the source has a value. Byte and mapping copiers
 * write through raw pointers into the target's record buffer, while the others go through the
 * field proxies.
 */
#include "sql/qmsqlProxiesCopiers.h"

#include "conversion/qmsdFieldMapperBase.h"
#include "conversion/qmsdFieldMapperDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdRecordLayout.h"
#include "server/qmsdServerEngineCursor.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlProxiesTable.h"

#include <cstring>

namespace qm
{

namespace
{

// One row of the table below: the field types that share a length, that length in bytes, and the
// move that handles it. The blit constructor checks Bytes against the length of the field at hand,
// so a row that does not fit raises an assertion instead of moving too much or too little.
struct TCopyRule
{
    TqmFieldTypes Types;
    int32_t Bytes;
    TqmSqlCopyType Copy;
};

// The fixed-size moves by field type; every other type moves its field length.
constexpr TCopyRule cCopyRules[] = {
    {{qmtBoolean, qmtChar, qmtByte, qmtInt8}, 1, ct1},
    {{qmtWideChar, qmtWord16, qmtInt16}, 2, ct2},
    {{qmtWord32, qmtInt32, qmtAutoInc, qmtSingle, qmtDate, qmtTime, qmtRecRev}, 4, ct4},
    {{qmtDouble, qmtCurrency, qmtDateTime, qmtBCD}, 8, ct8},
    {{qmtExtended}, 10, ct10},
};

bool IsBlobType(TqmFieldType aType)
{
    return qmBlobFieldTypes.Contains(aType);
}

std::u16string TypeName(TqmFieldType aType)
{
    return std::u16string(qmFieldTypeNames[aType]);
}

// The null bits start right behind the field data, so the descriptor's logical record length
// doubles as their offset in the record buffer.
int32_t NullOffset(TqmSqlFieldProxy* aField)
{
    return aField->FieldsDescriptor()->LogicalRecordLength();
}

// Same SQL type, byte length, size, decimals and code page; neither calculated.
bool Identical(TqmSqlFieldProxy* aSource, TqmSqlFieldProxy* aTarget)
{
    return aSource->GetType() == aTarget->GetType() &&
           aSource->GetPhysicalSize() == aTarget->GetPhysicalSize() &&
           aSource->GetSize() == aTarget->GetSize() && aSource->GetDecimals() == aTarget->GetDecimals() &&
           aSource->GetCodepage() == aTarget->GetCodepage() && !aSource->CalculatedField() &&
           !aTarget->CalculatedField();
}

// The source's null bit goes to the target; True when the source is NULL (the target's bytes are left).
bool CopyNullBit(const uint8_t* aSource, int32_t aSourceNulls, int32_t aSourceField, uint8_t* aTargetNulls,
                 int32_t aTargetField)
{
    // The source is passed as record start plus offset, while the target pointer already stands at
    // its null bits, hence the offset 0 in the second call.
    const bool isNull = qmRecordNullBit(aSource, aSourceNulls, aSourceField);
    qmSetRecordNullBit(aTargetNulls, 0, aTargetField, isNull);
    return isNull;
}

// The target's BLOB gets the contents of the source's, as a new BLOB.
void CopyBlobContents(TqmSqlFieldProxy* aSource, TqmSqlFieldProxy* aTarget)
{
    // The source is read before the target is cleared, and the target is NULL by the time the new
    // contents are written.
    const Variant value = aSource->ReadBlobAsVariant();
    aTarget->SetFieldToNull();
    aTarget->WriteBlobFromVariant(value);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Byte copies

TqmSqlBlitFieldCopier::TqmSqlBlitFieldCopier(TqmSqlFieldProxy* aSource, TqmSqlFieldProxy* aTarget)
    : FSIx(aSource->Index()), FTIx(aTarget->Index()), FSourceTable(aSource->OwnerTable()),
      FTRecBufNull(aTarget->OwnerTable()->RecordBuffer() + NullOffset(aTarget)),
      FTRecBufData(aTarget->OwnerTable()->RecordBuffer() + aTarget->FieldBufferOffset()),
      FSBaseRecordLength(NullOffset(aSource)), FMoveSize(aSource->GetPhysicalSize()),
      FSOffset(aSource->FieldBufferOffset()), FCopyType(ctOther)
{
    // A qmtInt32 field, for example, matches the 4-byte row: with a physical size of 4 it gets
    // ct4, with another size it raises the assertion. A type found in no row keeps ctOther and
    // moves FMoveSize bytes.
    for (const TCopyRule& rule : cCopyRules)
        if (rule.Types.Contains(aSource->GetRealType()))
        {
            if (rule.Bytes != FMoveSize)
                throw EAssertionFailed(u"A field's length does not fit its copy type");
            FCopyType = rule.Copy;
        }
    // Execute writes FMoveSize bytes without looking at the target again, so a shorter target
    // field would have its neighbour overwritten. Type and length are therefore compared here,
    // before a record is copied.
    if (aSource->GetType() != aTarget->GetType() || aTarget->GetPhysicalSize() != FMoveSize)
        throw EAssertionFailed(u"A byte copy between different layouts");
}

// The source's record buffer is asked for at each call, so a source that has swapped buffers is
// still read in the right place. The target addresses are the ones computed in the constructor.
void TqmSqlBlitFieldCopier::Execute()
{
    const uint8_t* source = FSourceTable->RecordBuffer();
    if (CopyNullBit(source, FSBaseRecordLength, FSIx, FTRecBufNull, FTIx)) return;
    const uint8_t* from = source + FSOffset;
    switch (FCopyType)
    {
    case ct1:
        *FTRecBufData = *from;
        break;
    case ct2:
        std::memcpy(FTRecBufData, from, 2);
        break;
    case ct4:
        std::memcpy(FTRecBufData, from, 4);
        break;
    case ct8:
        std::memcpy(FTRecBufData, from, 8);
        break;
    case ct10:
        std::memcpy(FTRecBufData, from, 10);
        break;
    case ctOther:
        std::memmove(FTRecBufData, from, size_t(FMoveSize));
        break;
    }
}

// ---------------------------------------------------------------------------------------------------
// Converting copies

struct TqmSqlMapFieldCopier::TMapping
{
    // The mapper was created with the descriptor, so it is freed before it.
    ~TMapping()
    {
        qmFree(Instance);
        qmFree(Descriptor);
    }
    // Filled in by CreateMapper; if it stays unassigned, there is no converter for the pair and
    // the constructor raises.
    TqmMappingMethod Method;
    TqmBaseFieldMapper* Instance = nullptr;
    TqmFieldMapperDescriptor* Descriptor = nullptr;
};

TqmSqlMapFieldCopier::TqmSqlMapFieldCopier(TqmSqlFieldProxy* aSource, TqmSqlFieldProxy* aTarget)
    : Mapper(new TMapping), FSIx(aSource->Index()), FTIx(aTarget->Index()),
      FSourceTable(aSource->OwnerTable()),
      FTRecBufNull(aTarget->OwnerTable()->RecordBuffer() + NullOffset(aTarget)),
      FTRecBufData(aTarget->OwnerTable()->RecordBuffer() + aTarget->FieldBufferOffset()),
      FSBaseRecordLength(NullOffset(aSource)), FSOffset(aSource->FieldBufferOffset())
{
    try
    {
        Mapper->Descriptor = qmNew<TqmFieldMapperDescriptor>(aSource->Name(), aTarget->Name(), dlaFail);
        Mapper->Instance =
            TqmBaseFieldMapper::CreateMapper(aSource->Descriptor(), aSource->Cursor(), aTarget->Descriptor(),
                                             aTarget->Cursor(), Mapper->Descriptor, Mapper->Method);
        if (!Mapper->Method.Assigned())
            throw Exception(u"No valid FieldMapper found to map values of type " +
                            TypeName(aSource->GetRealType()) + u" to " + TypeName(aTarget->GetRealType()));
    }
    catch (...)
    {
        // The destructor does not run for an object whose constructor throws, so the mapping has
        // to be deleted here.
        delete Mapper;
        throw;
    }
}

TqmSqlMapFieldCopier::~TqmSqlMapFieldCopier()
{
    delete Mapper;
}

// The mapper is not called for a NULL source: the null bit alone is passed on. Otherwise it reads
// at the source field's offset and writes the converted bytes straight into the target's record
// buffer.
void TqmSqlMapFieldCopier::Execute()
{
    const uint8_t* source = FSourceTable->RecordBuffer();
    if (CopyNullBit(source, FSBaseRecordLength, FSIx, FTRecBufNull, FTIx)) return;
    const uint32_t result = Mapper->Method(source + FSOffset, FTRecBufData);
    // CopyNullBit has just cleared the target's null bit, so a mapper that yields no value needs
    // it set again. Results other than these two are raised as error codes.
    if (result == qmMappedNoValue)
        qmSetRecordNullBit(FTRecBufNull, 0, FTIx, true);
    else if (result != qmMappedOk)
        throw EqmSqlMapFieldCopierException(int64_t(result));
}

// ---------------------------------------------------------------------------------------------------
// BLOBs

TqmSqlBLOBFieldCopier::TqmSqlBLOBFieldCopier(TqmSqlFieldProxy* aSource, TqmSqlFieldProxy* aTarget)
    : FSourceField(aSource), FTargetField(aTarget)
{
    // A generic qmtBlob pairs with each BLOB type on either side, so qmtBlob to qmtBlobGraphic
    // passes. Two different types of which neither is qmtBlob are refused, as is a field that is
    // no BLOB.
    const TqmFieldType source = aSource->GetType();
    const TqmFieldType target = aTarget->GetType();
    if (!IsBlobType(source) || !IsBlobType(target) ||
        (source != target && source != qmtBlob && target != qmtBlob))
        throw EqmSqlException(u"Incompatible FieldTypes for BlobFieldCopier: %s -> %s",
                              {TypeName(source), TypeName(target)});
}

void TqmSqlBLOBFieldCopier::Execute()
{
    if (FSourceField->IsNull()) return FTargetField->SetFieldToNull();
    CopyBlobContents(FSourceField, FTargetField);
}

TqmSqlBLOBFieldRefCopier::TqmSqlBLOBFieldRefCopier(TqmSqlFieldProxy* aSource, bool aIsView,
                                                   TqmSqlFieldProxy* aTarget)
    : FSourceField(aSource), FTargetField(aTarget), IsView(aIsView)
{
    TqmSqlTableProxy* source = aSource->OwnerTable();
    // A link is made from a table's full name and a BLOB number, so the source can be named as its
    // origin only if it is a named, lasting table of the same database. Execute asks for this flag
    // only when the source BLOB is not itself a link.
    FCanLinkToSource = source->Database() == aTarget->OwnerTable()->Database() && !source->IsTemp() &&
                       !source->LiveCursor().IsUnnamed;
    if (aSource->GetType() != aTarget->GetType())
        throw EAssertionFailed(u"A BLOB link between different types");
}

// The choice is made per record: NULL clears the target, a lasting target gets a copy, and a
// temporary one gets a link if an origin can be named. One copier may thus link some records and
// copy others.
void TqmSqlBLOBFieldRefCopier::Execute()
{
    if (FSourceField->IsNull()) return FTargetField->SetFieldToNull();
    const int64_t blob = FSourceField->GetBLOBNo();
    TqmSqlTableProxy* target = FTargetField->OwnerTable();
    if (!target->IsTemp()) return CopyBlobContents(FSourceField, FTargetField);
    TqmSqlAbstractCursor& source = FSourceField->OwnerTable()->LiveCursor();
    std::u16string table;
    int64_t linked = 0;
    // If the source BLOB is a link, this call supplies the table and number it leads to, and the
    // new link goes there directly instead of through the source.
    if (!source.sbcBlobIsLink(FSourceField->Index(), blob, table, linked))
    {
        if (!FCanLinkToSource) return CopyBlobContents(FSourceField, FTargetField);
        table = source.FullName();
        linked = blob;
    }
    int64_t link = 0;
    // A link that was not made must not leave the field pointing at nothing.
    if (uint32_t code = target->LiveCursor().sbcBlobCreateLink(FTargetField->Index(), table, linked, link))
    {
        FTargetField->SetFieldToNull();
        throw EqmSqlFieldProxyException(int64_t(code));
    }
    FTargetField->SetBLOBNo(link);
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlRecordCopier

TqmSqlRecordCopier::TqmSqlRecordCopier(bool aCopyBlobs, bool aIsView)
    : FCopyBlobs(aCopyBlobs), IsView(aIsView)
{
}

TqmSqlRecordCopier::~TqmSqlRecordCopier()
{
    // The record copier owns the field copiers that Add made.
    qmFreeAllAndClear(FFieldCopierList);
}

void TqmSqlCalcFieldCopier::Execute()
{
    FTargetField->SetValue(FSourceField->GetValue(nullptr, false, FSourceField->GetType(), true), false,
                           true);
}

// Picks the copier for one pair and keeps track of whether the pairs so far still describe a whole
// record. CantBlit only ever goes from false to true here, so one unsuitable pair rules out the
// block move for good.
void TqmSqlRecordCopier::Add(TqmSqlFieldProxy* SourceField, TqmSqlFieldProxy* TargetField)
{
    const TqmFieldType source = SourceField->GetType();
    const TqmFieldType target = TargetField->GetType();
    const bool narrow = SourceField->Index() < 256 && TargetField->Index() < 256;
    TqmSqlAbstractFieldCopier* copier;
    if (SourceField->OwnerTable()->IsMetaTable() || TargetField->OwnerTable()->IsMetaTable())
    {
        // A pair with a meta-table is never part of a whole-record move; layouts that differ are
        // converted value by value.
        CantBlit = true;
        const bool alike = source == target &&
                           SourceField->GetPhysicalSize() == TargetField->GetPhysicalSize() &&
                           !SourceField->CalculatedField() && !TargetField->CalculatedField();
        // In a meta-table pair only qmtBlob and qmtBlobGraphic may be linked; other BLOB types
        // fall through to the copying branch even when FCopyBlobs is false.
        if (!alike)
            copier = qmNew<TqmSqlCalcFieldCopier>(SourceField, TargetField);
        else if ((source == qmtBlob || source == qmtBlobGraphic) && !FCopyBlobs)
            copier = qmNew<TqmSqlBLOBFieldRefCopier>(SourceField, IsView, TargetField);
        else if (IsBlobType(source))
        {
            FContainsBLOBFields = true;
            copier = qmNew<TqmSqlBLOBFieldCopier>(SourceField, TargetField);
        }
        else
            copier = narrow ? qmNew<TqmSqlNarrowBlitFieldCopier>(SourceField, TargetField)
                            : qmNew<TqmSqlBlitFieldCopier>(SourceField, TargetField);
        FFieldCopierList.push_back(copier);
        return;
    }
    // Linking needs both fields in the same database and of the same type, and a caller that has
    // not asked for copies of the contents.
    if (!FCopyBlobs && SourceField->OwnerTable()->Database() == TargetField->OwnerTable()->Database() &&
        IsBlobType(source) && source == target)
    {
        copier = qmNew<TqmSqlBLOBFieldRefCopier>(SourceField, IsView, TargetField);
        CantBlit = true;
    }
    else
    {
        // One BLOB side is enough to set this flag, so a mapped pair from a BLOB to another type
        // counts too.
        if (IsBlobType(source) || IsBlobType(target)) FContainsBLOBFields = true;
        if (IsBlobType(source) && IsBlobType(target) &&
            (source == target || source == qmtBlob || target == qmtBlob))
        {
            copier = qmNew<TqmSqlBLOBFieldCopier>(SourceField, TargetField);
            // The record holds a BLOB's number and not its contents, so a block move would leave
            // the target pointing at the source's BLOB.
            CantBlit = true;
        }
        else if (Identical(SourceField, TargetField))
            copier = narrow ? qmNew<TqmSqlNarrowBlitFieldCopier>(SourceField, TargetField)
                            : qmNew<TqmSqlBlitFieldCopier>(SourceField, TargetField);
        else
            copier = narrow ? qmNew<TqmSqlNarrowMapFieldCopier>(SourceField, TargetField)
                            : qmNew<TqmSqlMapFieldCopier>(SourceField, TargetField);
        if (!CantBlit)
        {
            if (FFieldCopierList.empty())
            {
                FirstSource = SourceField->OwnerTable();
                FirstTarget = TargetField->OwnerTable();
            }
            // LastIndex is the field number expected next on both sides. After the pairs 0-0, 1-1
            // and 2-2 it is 3; a following 4-4 or 3-2 does not match it and ends the hope of a
            // block move.
            if (!IsBlobType(source) && SourceField->Index() == LastIndex &&
                TargetField->Index() == LastIndex && source == target &&
                SourceField->GetSize() == TargetField->GetSize() &&
                SourceField->OwnerTable() == FirstSource && TargetField->OwnerTable() == FirstTarget)
                ++LastIndex;
            else
                CantBlit = true;
        }
    }
    FFieldCopierList.push_back(copier);
}

void TqmSqlRecordCopier::Execute()
{
    if (!FInitialized)
    {
        // The pairs must also cover the whole source: with LastIndex at 3 and 5 fields in the
        // source, the last two were not asked for and the copiers run one by one. The check waits
        // until the first Execute because pairs may be added up to then.
        if (!FFieldCopierList.empty() && !CantBlit && FirstSource->RecordLen() == FirstTarget->RecordLen() &&
            FirstSource->FieldCount() == LastIndex)
        {
            CanBlit = true;
            RecLen = FirstSource->RecordLen();
        }
        FInitialized = true;
    }
    if (CanBlit)
    {
        std::memmove(FirstTarget->RecordBuffer(), FirstSource->RecordBuffer(), size_t(RecLen));
        return;
    }
    for (TqmSqlAbstractFieldCopier* copier : FFieldCopierList)
        copier->Execute();
}

} // namespace qm
