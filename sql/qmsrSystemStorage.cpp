/*
 * Puts a record-at-a-time interface over an engine cursor, built on one record buffer, a state
 * (browse, edit or insert) and the flags cwBof and cwEof. Moves fill the buffer; Edit, EditBuffer
 * or Insert opens it for changes, the field setters alter it, and Post or PostBuffer writes it,
 * while Cancel drops the changes. The public operations answer a status code, and their forms with
 * a leading underscore raise when it is not 0. The memo methods at the end use the same buffer but
 * raise their errors directly.
 */
#include "sql/qmsrSystemStorage.h"

#include "dictionary/qmsdDictionaryItem.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllException.h"
#include "foundation/qmllMemoryManager.h"
#include "foundation/qmllStreams.h"
#include "platform/CodePages.h"
#include "platform/Exceptions.h"

#include <cstring>

namespace qm
{

namespace
{

// The record image carries 4 bytes beyond the table's record length.
constexpr int32_t cRecordSlack = 4;

// Whatever aBody throws becomes the one code qmE_UNEXPECTED, so the code and message of the
// exception do not reach the caller.
template <class F> int32_t Guarded(F&& aBody)
{
    try
    {
        aBody();
        return 0;
    }
    catch (...)
    {
        return qmE_UNEXPECTED;
    }
}

void CheckStatus(int32_t aStatus)
{
    if (aStatus != 0) throw Exception(u"Exception in safecall method");
}

} // namespace

// The text is handed over once; a second call with no new error gives an empty string. The clear
// is needed because a moved-from string has no certain content.
int32_t TqmBasewrapper::LastError(std::u16string& aText)
{
    aText = std::move(fLastError);
    fLastError.clear();
    return 0;
}

TqmsdCursorWrapper::TqmsdCursorWrapper(TqmAbstractCursor* aCursor, const std::u16string& aTableName,
                                       bool DoFirst)
    : cwCursor(aCursor), cwFieldsDescriptor(aCursor->TableDescriptor()->FieldsDescriptor()),
      cwTableName(aTableName)
{
    cwRecordLength = cwFieldsDescriptor->RecordLength();
    // A record length of 60 gives a buffer of 64 bytes.
    cwRecordBuffer = static_cast<uint8_t*>(qmAllocMem(size_t(cwRecordLength + cRecordSlack)));
    // The parameter hides the method DoFirst in here, so the first move goes through _First, which
    // raises on failure.
    if (DoFirst) _First();
}

TqmsdCursorWrapper::~TqmsdCursorWrapper()
{
    if (fOwnCursor) qmFreeAndNil(cwCursor);
    qmFreeMem(cwRecordBuffer);
}

void TqmsdCursorWrapper::cwCheck(uint32_t aErrorCode)
{
    if (aErrorCode != 0) throw EqmBaseDictionaryException(int64_t(aErrorCode));
}

// Leaving qmdsEdit has to release the record lock, so state changes go through here. Moves call it
// too: Next during an edit releases the lock and reads over the changes not yet posted.
void TqmsdCursorWrapper::SetState(TqmsdCursorWrapperState aState)
{
    if (aState == cwState) return;
    if (cwState == qmdsEdit) cwCursor->RecordLockRelease(true);
    cwState = aState;
}

void TqmsdCursorWrapper::CheckBrowse()
{
    if (cwState != qmdsBrowse) throw EqmBaseException(u"Already in Insert or Edit mode");
}

void TqmsdCursorWrapper::CheckEditing()
{
    if (cwState == qmdsBrowse) throw EqmBaseException(u"Not in Insert or Edit mode");
}

// ---------------------------------------------------------------------------------------------------
// Status methods

int32_t TqmsdCursorWrapper::GetTableName(std::u16string& aName)
{
    aName = cwTableName;
    return 0;
}

int32_t TqmsdCursorWrapper::GetFieldCount(int32_t& aCount)
{
    aCount = cwFieldsDescriptor->FieldCount();
    return 0;
}

// MemoField takes a negative index to mean an unknown name, so test the index as well as the
// status.
int32_t TqmsdCursorWrapper::GetFieldIndex(const std::u16string& aName, int32_t& aIndex)
{
    return Guarded([&] { aIndex = cwFieldsDescriptor->GetFieldFromName(aName); });
}

int32_t TqmsdCursorWrapper::GetFieldName(int32_t aIndex, std::u16string& aName)
{
    return Guarded([&] { aName = cwFieldsDescriptor->FieldDescriptor(aIndex)->Name(); });
}

// The type is reported 100 higher than its enum value: 3 comes out as 103.
int32_t TqmsdCursorWrapper::GetFieldType(int32_t aIndex, int32_t& aType)
{
    return Guarded([&] { aType = int32_t(cwFieldsDescriptor->FieldDescriptor(aIndex)->FieldType()) + 100; });
}

int32_t TqmsdCursorWrapper::GetFieldLength(int32_t aIndex, int32_t& aLength)
{
    return Guarded([&] { aLength = cwFieldsDescriptor->FieldDescriptor(aIndex)->Units(); });
}

int32_t TqmsdCursorWrapper::GetFieldRequired(int32_t aIndex, bool& aRequired)
{
    return Guarded([&] { aRequired = cwFieldsDescriptor->FieldDescriptor(aIndex)->Required(); });
}

int32_t TqmsdCursorWrapper::Eof(bool& aValue)
{
    aValue = cwEof;
    return 0;
}

int32_t TqmsdCursorWrapper::Bof(bool& aValue)
{
    aValue = cwBof;
    return 0;
}

// cwBof stays true with the first record loaded, and a read that fails counts as the end of the
// data, not as an error. An empty table sets both flags. With two records, First loads one, Next
// the other, and a further Next sets cwEof.
void TqmsdCursorWrapper::DoFirst()
{
    SetState(qmdsBrowse);
    cwEof = false;
    cwBof = true;
    cwCheck(cwCursor->SetToBegin());
    if (cwCursor->RecordGetNext(qmltNoLock, cwRecordBuffer) != 0) cwEof = true;
}

// cwEof is true here even with the last record in the buffer, so a backward loop must test cwBof.
void TqmsdCursorWrapper::DoLast()
{
    SetState(qmdsBrowse);
    cwEof = false;
    cwBof = false;
    cwCheck(cwCursor->SetToEnd());
    if (cwCursor->RecordGetPrior(qmltNoLock, cwRecordBuffer) != 0) cwBof = true;
    cwEof = true;
}

int32_t TqmsdCursorWrapper::First()
{
    return Guarded([&] { DoFirst(); });
}

int32_t TqmsdCursorWrapper::Last()
{
    return Guarded([&] { DoLast(); });
}

int32_t TqmsdCursorWrapper::Next()
{
    return Guarded(
        [&]
        {
            SetState(qmdsBrowse);
            cwEof = false;
            cwBof = false;
            if (cwCursor->RecordGetNext(qmltNoLock, cwRecordBuffer) != 0) cwEof = true;
        });
}

int32_t TqmsdCursorWrapper::Prior()
{
    return Guarded(
        [&]
        {
            SetState(qmdsBrowse);
            cwEof = false;
            cwBof = false;
            if (cwCursor->RecordGetPrior(qmltNoLock, cwRecordBuffer) != 0) cwBof = true;
        });
}

int32_t TqmsdCursorWrapper::Edit()
{
    return Guarded(
        [&]
        {
            CheckBrowse();
            // The record is read again under a write lock, so the edit starts from current data.
            // The state changes only afterwards: a refused lock leaves the wrapper browsing.
            cwCheck(cwCursor->RecordGet(qmltWriteLock, cwRecordBuffer));
            SetState(qmdsEdit);
        });
}

// Takes no lock and reads nothing: the buffer is edited as it was last loaded.
int32_t TqmsdCursorWrapper::EditBuffer()
{
    return Guarded(
        [&]
        {
            CheckBrowse();
            SetState(qmdsEdit);
        });
}

int32_t TqmsdCursorWrapper::Insert()
{
    return Guarded(
        [&]
        {
            CheckBrowse();
            // The buffer is cleared before InitRecord, as the other order would wipe what
            // InitRecord writes.
            std::memset(cwRecordBuffer, 0, size_t(cwRecordLength));
            cwFieldsDescriptor->InitRecord(cwRecordBuffer);
            SetState(qmdsInsert);
        });
}

void TqmsdCursorWrapper::DoPost(bool aReread)
{
    // If the write fails, cwCheck throws before the state changes, so the edit or insert stays
    // open and can be corrected, posted again or cancelled.
    CheckEditing();
    if (cwState == qmdsInsert)
        cwCheck(cwCursor->RecordInsert(qmltNoLock, cwRecordBuffer));
    else
        cwCheck(cwCursor->RecordModify(cwRecordBuffer, true));
    // PostBuffer skips this read and keeps the buffer as it stands after the write.
    if (aReread) cwCursor->RecordGet(qmltNoLock, cwRecordBuffer);
    SetState(qmdsBrowse);
}

int32_t TqmsdCursorWrapper::Post()
{
    return Guarded([&] { DoPost(true); });
}

int32_t TqmsdCursorWrapper::PostBuffer()
{
    return Guarded([&] { DoPost(false); });
}

int32_t TqmsdCursorWrapper::Cancel()
{
    return Guarded(
        [&]
        {
            CheckEditing();
            // Any edit lock goes first, then the cursor's record is read over the abandoned
            // changes.
            SetState(qmdsBrowse);
            cwCursor->RecordGet(qmltNoLock, cwRecordBuffer);
        });
}

// The record before the deleted one is loaded: deleting B of A, B, C leaves A in the buffer.
// Deleting A finds none before it, so cwBof is set and B is loaded. If that read fails too, cwEof
// is set as well.
void TqmsdCursorWrapper::DoDelete()
{
    cwCheck(cwCursor->RecordDelete(cwRecordBuffer));
    if (cwCursor->RecordGetPrior(qmltNoLock, cwRecordBuffer) == 0) return;
    cwBof = true;
    if (cwCursor->RecordGetNext(qmltNoLock, cwRecordBuffer) != 0) cwEof = true;
}

int32_t TqmsdCursorWrapper::Delete()
{
    return Guarded([&] { DoDelete(); });
}

int32_t TqmsdCursorWrapper::EmptyTable()
{
    return Guarded(
        [&]
        {
            cwCheck(cwCursor->DeleteRecords());
            // This also ends an open edit or insert, and with no records left it sets both flags.
            DoFirst();
        });
}

int32_t TqmsdCursorWrapper::RecordCount(uint32_t& aCount)
{
    return Guarded([&] { cwCheck(cwCursor->GetRecordCount(aCount, false)); });
}

// Reads the buffer, not the table, so during an edit it gives values not yet posted.
int32_t TqmsdCursorWrapper::GetFieldByName(const std::u16string& aName, Variant& aValue)
{
    return Guarded([&] { aValue = cwFieldsDescriptor->fsdGetFieldByNameAsVariant(cwRecordBuffer, aName); });
}

int32_t TqmsdCursorWrapper::SetFieldByName(const std::u16string& aName, const Variant& aValue)
{
    return Guarded(
        [&]
        {
            // In browse state a change would be lost at the next move, so it is refused.
            CheckEditing();
            cwFieldsDescriptor->fsdSetFieldByNameAsVariant(cwRecordBuffer, aName, aValue);
        });
}

int32_t TqmsdCursorWrapper::GetFieldByIndex(int32_t aIndex, Variant& aValue)
{
    return Guarded([&] { aValue = cwFieldsDescriptor->fsdGetFieldByIndexAsVariant(cwRecordBuffer, aIndex); });
}

int32_t TqmsdCursorWrapper::SetFieldByIndex(int32_t aIndex, const Variant& aValue)
{
    return Guarded(
        [&]
        {
            CheckEditing();
            cwFieldsDescriptor->fsdSetFieldByIndexAsVariant(cwRecordBuffer, aIndex, aValue);
        });
}

// ---------------------------------------------------------------------------------------------------
// Raising forms

void TqmsdCursorWrapper::_First()
{
    CheckStatus(First());
}
void TqmsdCursorWrapper::_Last()
{
    CheckStatus(Last());
}
void TqmsdCursorWrapper::_Next()
{
    CheckStatus(Next());
}
void TqmsdCursorWrapper::_Prior()
{
    CheckStatus(Prior());
}
void TqmsdCursorWrapper::_Edit()
{
    CheckStatus(Edit());
}
void TqmsdCursorWrapper::_EditBuffer()
{
    CheckStatus(EditBuffer());
}
void TqmsdCursorWrapper::_Insert()
{
    CheckStatus(Insert());
}
void TqmsdCursorWrapper::_Post()
{
    CheckStatus(Post());
}
void TqmsdCursorWrapper::_PostBuffer()
{
    CheckStatus(PostBuffer());
}
void TqmsdCursorWrapper::_Cancel()
{
    CheckStatus(Cancel());
}
void TqmsdCursorWrapper::_Delete()
{
    CheckStatus(Delete());
}
void TqmsdCursorWrapper::_EmptyTable()
{
    CheckStatus(EmptyTable());
}

uint32_t TqmsdCursorWrapper::_RecordCount()
{
    uint32_t count = 0;
    CheckStatus(RecordCount(count));
    return count;
}

// A plain flag cannot fail, so there is no status to check.
bool TqmsdCursorWrapper::_Eof()
{
    return cwEof;
}

bool TqmsdCursorWrapper::_Bof()
{
    return cwBof;
}

Variant TqmsdCursorWrapper::_GetFieldByName(const std::u16string& aFieldName)
{
    Variant value;
    CheckStatus(GetFieldByName(aFieldName, value));
    return value;
}

void TqmsdCursorWrapper::_SetFieldByName(const std::u16string& aFieldName, const Variant& aValue)
{
    CheckStatus(SetFieldByName(aFieldName, aValue));
}

Variant TqmsdCursorWrapper::_GetFieldByIndex(int32_t aFieldIndex)
{
    Variant value;
    CheckStatus(GetFieldByIndex(aFieldIndex, value));
    return value;
}

void TqmsdCursorWrapper::_SetFieldByIndex(int32_t aFieldIndex, const Variant& aValue)
{
    CheckStatus(SetFieldByIndex(aFieldIndex, aValue));
}

std::u16string TqmsdCursorWrapper::_GetFieldName(int32_t aIndex)
{
    std::u16string name;
    CheckStatus(GetFieldName(aIndex, name));
    return name;
}

// ---------------------------------------------------------------------------------------------------
// Memo BLOBs

int32_t TqmsdCursorWrapper::MemoField(const std::u16string& aFieldName, TqmFieldType& aType)
{
    int32_t field = cwFieldsDescriptor->GetFieldFromName(aFieldName);
    if (field < 0) throw EqmBaseException(10038);
    aType = cwFieldsDescriptor->FieldDescriptor(field)->FieldType();
    // Callers handle the content as text, so other types are refused; aType tells them which of
    // the two encodings to use.
    if (aType != qmtBlobMemo && aType != qmtBlobWideMemo) throw EqmBaseException(10000);
    return field;
}

// The record holds the blob's number, not its content. A null field is given as 0, which callers
// take to mean that there is no blob yet.
int64_t TqmsdCursorWrapper::BlobNumber(int32_t aField)
{
    bool isNull = true;
    int64_t number = 0;
    cwFieldsDescriptor->GetRecordField(aField, cwRecordBuffer, isNull, &number);
    return isNull ? 0 : number;
}

// A null field and a blob of length 0 both give an empty string, so the result cannot tell them
// apart.
std::u16string TqmsdCursorWrapper::GetBlob(const std::u16string& aFieldName)
{
    TqmFieldType type;
    int32_t field = MemoField(aFieldName, type);
    int64_t number = BlobNumber(field);
    if (number == 0) return {};
    uint32_t length = 0;
    qmCheckErrorCode(cwCursor->BlobGetLength(field, number, length, false));
    if (length == 0) return {};
    TqmMemoryStream bytes;
    qmCheckErrorCode(cwCursor->BlobRead(field, number, 0, qmWholeBlob, bytes, false));
    const char* data = static_cast<const char*>(bytes.Memory());
    if (type == qmtBlobMemo) return AnsiToUnicode(std::string_view(data, size_t(bytes.GetSize())));
    // A wide memo is stored as 16-bit units: 10 bytes make 5 of them, and an odd count cannot be
    // split.
    if (bytes.GetSize() % 2 != 0) throw EAssertionFailed(u"A wide memo holds an odd number of bytes");
    std::u16string text(size_t(bytes.GetSize() / 2), u'\0');
    std::memcpy(text.data(), data, size_t(bytes.GetSize()));
    return text;
}

// The blob is written at once, but its number, or null for empty text, goes into the record buffer
// only and reaches the table with a later post.
void TqmsdCursorWrapper::SetBlobValue(const std::u16string& aFieldName, const std::u16string& aValue)
{
    TqmFieldType type;
    int32_t field = MemoField(aFieldName, type);
    // Declared outside the block because data points into it until the write.
    std::string ansi;
    const void* data = aValue.data();
    // Lengths are in bytes, so five UTF-16 units count as 10.
    uint32_t length = uint32_t(aValue.size() * 2);
    if (type == qmtBlobMemo)
    {
        ansi = UnicodeToAnsi(aValue);
        data = ansi.data();
        length = uint32_t(ansi.size());
    }
    int64_t number = BlobNumber(field);
    if (number == 0)
    {
        if (length == 0)
        {
            cwFieldsDescriptor->SetRecordFieldNull(field, cwRecordBuffer, true);
            return;
        }
        qmCheckErrorCode(cwCursor->BlobCreate(field, number));
        qmCheckErrorCode(cwCursor->BlobWrite(field, number, 0, length, data));
        // BlobCreate has filled number; the record gets it only after the write succeeded.
        cwFieldsDescriptor->SetRecordField(field, cwRecordBuffer, &number);
        return;
    }
    uint32_t current = 0;
    qmCheckErrorCode(cwCursor->BlobGetLength(field, number, current, false));
    // A write from offset 0 does not shorten the blob, so the old tail is cut first: 10 bytes
    // replaced by 6 are truncated to 6, then written. Going from 6 to 10 needs the write alone.
    if (length < current) qmCheckErrorCode(cwCursor->BlobTruncate(field, number, length));
    if (length > 0)
        qmCheckErrorCode(cwCursor->BlobWrite(field, number, 0, length, data));
    else
        cwFieldsDescriptor->SetRecordFieldNull(field, cwRecordBuffer, true);
}

} // namespace qm
