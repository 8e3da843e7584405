// The write side of the client dataset: new records, editing with its record lock, posting with the
// client's default values and validations, optimistic locking, cancel and delete, table and record
// locks, and the BLOB fields of the record being edited.

#include "client/dataset/BlobFields.h"
#include "client/qmdbBlobStream.h"
#include "client/qmdbDataSet.h"
#include "client/qmdbUtils.h"
#include "dictionary/qmsdDefaultValueEngines.h"
#include "dictionary/qmsdValidationEngines.h"

#include <cstring>
#include <vector>

namespace qm
{

namespace
{

bool IsBlobEngineType(TqmFieldType aType)
{
    return aType == qmtBlob || aType == qmtBlobMemo || aType == qmtBlobGraphic || aType == qmtBlobWideMemo;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// New records, editing, posting

void TqmDataset::InternalInitRecord(TRecordBuffer aBuffer)
{
    dsFieldsDescriptor->InitRecord(aBuffer);
    if (dsDefaultValueHandler) dsDefaultValueHandler->SetDefaultValuesInsert(aBuffer);
    std::memset(aBuffer + dsOffsetRecInfos, 0, 4);
}

void TqmDataset::InternalAddRecord(TRecordBuffer aBuffer, bool)
{
    CheckEngineResult(dsAbstractCursor->RecordInsert(qmltNoLock, aBuffer));
}

void TqmDataset::InternalEdit()
{
    if (dsInternalWriteOnly) RaiseCode(qmdbNoCurrentRecord);
    TqmLockType lock = qmltWriteLock;
    if (dsOptions.Contains(dsoOptimisticLocks))
    {
        if (!dsRecRevField) RaiseCodeMsg(qmdbNotSupported, SqmRecRevRequired);
        lock = qmltNoLock;
    }
    // Re-reads the record, so that another user's lock is met now and not at post. The engine may
    // read a record before refusing it (one that left the filter): a refused edit keeps the record
    // as the dataset shows it, so the read goes to a copy, taken back when it succeeded.
    uint8_t* record = ActiveBuffer();
    std::vector<uint8_t> image(record, record + dsRecordLength);
    CheckEngineResult(dsAbstractCursor->RecordGet(lock, image.data()));
    std::memcpy(record, image.data(), image.size());
}

void TqmDataset::DataEvent(TDataEvent aEvent, intptr_t aInfo)
{
    // Out of line: every scroll passes here.
    if (aEvent == deUpdateState) [[unlikely]]
        FollowStateChange();
    TDataSet::DataEvent(aEvent, aInfo);
}

void TqmDataset::FollowStateChange()
{
    // The BLOBs collected for a record of a batch live as long as its insert.
    if (State() != dsInsert) FreeBatchAppendBlobs();
    if (dsOldValuesBuffer) FreeRecordBuffer(dsOldValuesBuffer);
    if (State() == dsEdit && ActiveBuffer())
    {
        dsOldValuesBuffer = AllocRecordBuffer();
        std::memcpy(dsOldValuesBuffer, ActiveBuffer(), size_t(dsRecordBufferSize));
    }
    if (IsDesigning())
        dsActiveDesigntime = Active();
    else
        dsActiveRuntime = Active();
}

void TqmDataset::InternalPost()
{
    PostWorker(false);
}

void TqmDataset::PostWorker(bool aKeepLock)
{
    TDataSet::InternalPost();
    uint8_t* record = ActiveBuffer();
    // The engine writes into the image it stores (a BLOB cut to nothing becomes null); a refused post
    // must leave the edited record as it was, so the engine gets a copy, taken back when it succeeded.
    std::vector<uint8_t> image;
    const auto stored = [&](uint32_t aCode)
    {
        if (aCode == 0) std::memcpy(record, image.data(), image.size());
        return aCode;
    };
    if (State() == dsEdit)
    {
        if (dsDefaultValueHandler) dsDefaultValueHandler->SetDefaultValuesModify(record);
        if (dsValidationsHandler) dsValidationsHandler->ValidateRecord(dsOldValuesBuffer, record);
        image.assign(record, record + dsRecordLength);
        uint32_t code = stored(dsAbstractCursor->RecordModify(image.data(), !aKeepLock));
        // A lost optimistic update: the record went away or moved.
        if (dsOptions.Contains(dsoOptimisticLocks) && (code == qmdbKeyDeleted || code == qmdbNoCurrentRecord))
            code = qmdbRecordMovedOrDeleted;
        CheckEngineResult(code);
    }
    else if (State() == dsInsert)
    {
        if (dsValidationsHandler) dsValidationsHandler->ValidateRecord(nullptr, record);
        image.assign(record, record + dsRecordLength);
        CheckEngineResult(
            stored(dsAbstractCursor->RecordInsert(aKeepLock ? qmltWriteLock : qmltNoLock, image.data())));
    }
    for (TBlobField* blob : dsBlobFields)
        blob->SetModified(false);
}

void TqmDataset::PostAndEdit()
{
    if (State() != dsEdit && State() != dsInsert) return;
    UpdateRecord();
    DataEvent(deCheckBrowseMode, 0);
    DoBeforePost();
    CheckOperation([this] { PostWorker(true); }, OnPostError);
    FreeFieldBuffers();
    SetState(dsEdit);
    Resync({rmExact});
    DoAfterPost();
    DoBeforeEdit();
    GetCalcFields(ActiveBuffer());
    // Still in the edit state: the old values are those of the record just posted.
    DataEvent(deUpdateState, 0);
    DataEvent(deRecordChange, 0);
    DoAfterEdit();
}

void TqmDataset::InternalCancel()
{
    if (State() != dsEdit) return;
    uint32_t code = dsAbstractCursor->RecordLockRelease(false);
    if (dsOptions.Contains(dsoOptimisticLocks) && (code == qmdbKeyDeleted || code == qmdbNoCurrentRecord))
        code = 0;
    if (code && !dsDeactivating) RaiseCode(code);
}

void TqmDataset::InternalDelete()
{
    if (!dsInternalWriteOnly)
    {
        const uint32_t code = dsAbstractCursor->RecordDelete(nullptr);
        // A record that is gone already is deleted.
        if (code && qmdbCategory(code) != qmdbNotFoundCategory) RaiseCode(code);
    }
    if (State() == dsEdit) InternalInitRecord(ActiveBuffer());
}

// ---------------------------------------------------------------------------------------------------
// Locks

void TqmDataset::LockTable(TqmLockType aLockType)
{
    CheckActive();
    CheckEngineResult(dsAbstractCursor->TableLockAcquire(aLockType));
}

void TqmDataset::UnlockTable(TqmLockType aLockType)
{
    CheckActive();
    CheckEngineResult(dsAbstractCursor->TableLockRelease(aLockType, false));
}

void TqmDataset::UnlockTableAll()
{
    CheckActive();
    CheckEngineResult(dsAbstractCursor->TableLockRelease(qmltNoLock, true));
}

TqmLockPresent TqmDataset::IsTableLocked(TqmLockType aLockType)
{
    CheckActive();
    TqmLockPresent present = lpNotAtAll;
    CheckEngineResult(dsAbstractCursor->TableIsLocked(aLockType, present));
    return present;
}

TqmLockPresent TqmDataset::IsRecordLocked()
{
    CheckBiDirectional();
    CheckActive();
    if (IsEmpty()) return lpNotAtAll;
    UpdateCursorPos();
    TqmLockPresent present = lpNotAtAll;
    CheckEngineResult(dsAbstractCursor->RecordIsLocked(qmltWriteLock, present));
    return present;
}

// ---------------------------------------------------------------------------------------------------
// The steps no open BLOB stream may see

void TqmDataset::CheckNoBlobStreams()
{
    if (dsBlobStreamsHead) RaiseMsg(SqmBlobStreamsOpen);
}

void TqmDataset::CheckNotBlockReading()
{
    // The record shown lies in the block, not where the cursor stands: changing it would change
    // another record.
    if (State() == dsBlockRead) CheckBiDirectional();
}

void TqmDataset::DoBeforeCancel()
{
    CheckNoBlobStreams();
    TDataSet::DoBeforeCancel();
}

void TqmDataset::DoBeforeClose()
{
    CheckNoBlobStreams();
    // Records still collected in a batch are inserted before the cursor goes.
    FlushBatchAppend();
    TDataSet::DoBeforeClose();
}

void TqmDataset::DoBeforeDelete()
{
    CheckNotBlockReading();
    CheckNoBlobStreams();
    TDataSet::DoBeforeDelete();
}

void TqmDataset::DoBeforeEdit()
{
    CheckNotBlockReading();
    CheckNoBlobStreams();
    TDataSet::DoBeforeEdit();
}

void TqmDataset::DoBeforeInsert()
{
    CheckNotBlockReading();
    CheckNoBlobStreams();
    TDataSet::DoBeforeInsert();
}

void TqmDataset::DoBeforePost()
{
    CheckNoBlobStreams();
    TDataSet::DoBeforePost();
}

void TqmDataset::DoBeforeRefresh()
{
    CheckNoBlobStreams();
    TDataSet::DoBeforeRefresh();
}

// ---------------------------------------------------------------------------------------------------
// BLOB fields

TStream* TqmDataset::CreateBlobStream(TField* aField, TBlobStreamMode aMode)
{
    CheckActive();
    if (!aField) RaiseCode(qmdbInvalidParameter);
    auto* blob = dynamic_cast<TBlobField*>(aField);
    const TqmFieldDescriptor* field = EngineFieldDescriptor(*aField);
    if (!blob || aField->FieldKind() != fkData || !field || !IsBlobEngineType(field->FieldType()))
        RaiseCode(qmdbNotABlob);
    if (BlockReading() && (dsBlockReadBatchOptions & gboBlobs))
        return new TqmBlockModeBlobStream(*blob, aMode);
    if (State() == dsInsert && dsBatchAppend > 0) return new TqmBatchAppendBlobStream(*blob, aMode);
    return new TqmBlobStream(*blob, State() == dsOldValue, aMode);
}

int64_t TqmDataset::BlobNumber(const uint8_t* aRecord, const TField& aField) const
{
    bool isNull = true;
    int64_t number = 0;
    dsFieldsDescriptor->GetRecordField(aField.FieldNo() - 1, aRecord, isNull, &number);
    return isNull ? 0 : number;
}

void TqmDataset::SetBlobNumber(uint8_t* aRecord, const TField& aField, int64_t aNumber)
{
    if (aNumber == 0)
        dsFieldsDescriptor->SetRecordFieldNull(aField.FieldNo() - 1, aRecord, true);
    else
        dsFieldsDescriptor->SetRecordField(aField.FieldNo() - 1, aRecord, &aNumber);
}

uint32_t TqmDataset::PrepareBlobForWrite(uint8_t* aRecord, const TField& aField)
{
    if (BlobNumber(aRecord, aField) != 0) return 0;
    int64_t number = 0;
    if (uint32_t code = dsAbstractCursor->BlobCreate(aField.FieldNo() - 1, number)) return code;
    SetBlobNumber(aRecord, aField, number);
    return 0;
}

uint32_t TqmDataset::TruncateBlob(uint8_t* aRecord, const TField& aField, uint32_t aLength)
{
    const int64_t number = BlobNumber(aRecord, aField);
    if (number == 0) return aLength > 0 ? qmdbInvalidBlobOffset : 0;
    return dsAbstractCursor->BlobTruncate(aField.FieldNo() - 1, number, aLength);
}

uint32_t TqmDataset::FreeBlob(uint8_t* aRecord, const TField& aField)
{
    const int64_t number = BlobNumber(aRecord, aField);
    if (number == 0) return 0;
    const uint32_t code = dsAbstractCursor->BlobFree(aField.FieldNo() - 1, number);
    // A BLOB written meanwhile is no longer this record's: the field forgets it.
    if (code == qmdbBlobModified)
    {
        dsFieldsDescriptor->SetRecordFieldNull(aField.FieldNo() - 1, aRecord, true);
        return 0;
    }
    return code;
}

void TqmDataset::CloseBlob(TField* aField)
{
    uint8_t* record = GetActiveRecordBuffer();
    if (!record || !dsAbstractCursor || aField->FieldNo() < 1) return;
    if (uint32_t code = FreeBlob(record, *aField)) RaiseFieldError(*aField, code);
    // The stored record's BLOB, when the edit cleared it: its deletion mark goes too, or the cursor would
    // keep reading and posting it as deleted.
    if (State() != dsEdit || !dsOldValuesBuffer) return;
    const int64_t stored = BlobNumber(dsOldValuesBuffer, *aField);
    if (stored == 0 || stored == BlobNumber(record, *aField)) return;
    bool modified = false;
    if (dsAbstractCursor->BlobModified(aField->FieldNo() - 1, stored, modified) != 0 || !modified) return;
    const uint32_t code = dsAbstractCursor->BlobFree(aField->FieldNo() - 1, stored);
    if (code != 0 && code != qmdbBlobModified) RaiseFieldError(*aField, code);
}

uint32_t TqmDataset::AddFileBlobEx(TField* aField, const std::u16string& aFileName)
{
    if (aFileName.empty()) RaiseCode(qmdbInvalidParameter);
    CheckActive();
    if (State() != dsEdit && State() != dsInsert) RaiseMsg(SqmNotEditing);
    uint8_t* record = GetActiveRecordBuffer();
    if (!record) RaiseMsg(SqmNoActiveBuffer);
    const TqmFieldDescriptor* field = aField ? EngineFieldDescriptor(*aField) : nullptr;
    if (!field || aField->FieldKind() != fkData || !IsBlobEngineType(field->FieldType())) return qmdbNotABlob;
    if (BlobNumber(record, *aField) != 0)
    {
        if (uint32_t code = TruncateBlob(record, *aField, 0)) return code;
        if (uint32_t code = FreeBlob(record, *aField)) return code;
    }
    int64_t number = 0;
    if (uint32_t code = dsAbstractCursor->BlobCreateFile(aField->FieldNo() - 1, aFileName, number))
        return code;
    SetBlobNumber(record, *aField, number);
    if (auto* blob = dynamic_cast<TBlobField*>(aField)) blob->SetModified(true);
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(aField));
    return 0;
}

void TqmDataset::AddFileBlob(TField* aField, const std::u16string& aFileName)
{
    if (uint32_t code = AddFileBlobEx(aField, aFileName)) RaiseFieldError(*aField, code);
}

} // namespace qm
