#pragma once
// A record-at-a-time view of one abstract cursor for code inside the engine (the statement log): a
// current record in the wrapper's own record image, the states browse, insert and edit, navigation
// with begin- and end-of-table flags, fields by name or number as variants, and whole memo BLOBs as
// text.
//
// Two forms: the status methods never raise and answer 0 or qmE_UNEXPECTED (the failure's message is
// not kept); the raising forms (_First, _Post, ...) call them and raise on a failure status. The
// wrapper owns its cursor and record image and is used by one thread at a time.

#include "platform/Variant.h"
#include "server/qmsdServerEngineCursor.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmFieldsDescriptor;

inline constexpr int32_t qmE_UNEXPECTED = int32_t(0x8000FFFF);

class TqmBasewrapper : public TqmObject
{
  public:
    // The stored text, which is then cleared.
    int32_t LastError(std::u16string& aText);

  protected:
    std::u16string fLastError;
};

enum TqmsdCursorWrapperState : uint8_t
{
    qmdsBrowse,
    qmdsInsert,
    qmdsEdit,
};

class TqmsdCursorWrapper : public TqmBasewrapper
{
  public:
    // Takes the cursor and its ownership; with DoFirst reads the first record.
    TqmsdCursorWrapper(TqmAbstractCursor* aCursor, const std::u16string& aTableName, bool DoFirst);
    ~TqmsdCursorWrapper() override;

    TqmAbstractCursor* Cursor() const { return cwCursor; }
    TqmsdCursorWrapperState State() const { return cwState; }
    const uint8_t* RecordBuffer() const { return cwRecordBuffer; }

    // Status methods: 0 or qmE_UNEXPECTED.
    int32_t GetTableName(std::u16string& aName);
    int32_t GetFieldCount(int32_t& aCount);
    // -1 for an unknown name (case ignored).
    int32_t GetFieldIndex(const std::u16string& aName, int32_t& aIndex);
    int32_t GetFieldName(int32_t aIndex, std::u16string& aName);
    int32_t Eof(bool& aValue);
    int32_t Bof(bool& aValue);
    int32_t First();
    int32_t Last();
    int32_t Next();
    int32_t Prior();
    int32_t Edit();
    int32_t EditBuffer();
    int32_t Insert();
    int32_t Post();
    int32_t PostBuffer();
    int32_t Cancel();
    int32_t Delete();
    int32_t RecordCount(uint32_t& aCount);
    int32_t EmptyTable();
    int32_t GetFieldByName(const std::u16string& aName, Variant& aValue);
    int32_t SetFieldByName(const std::u16string& aName, const Variant& aValue);
    int32_t GetFieldByIndex(int32_t aIndex, Variant& aValue);
    int32_t SetFieldByIndex(int32_t aIndex, const Variant& aValue);
    // The field type's ordinal plus 100.
    int32_t GetFieldType(int32_t aIndex, int32_t& aType);
    int32_t GetFieldLength(int32_t aIndex, int32_t& aLength);
    int32_t GetFieldRequired(int32_t aIndex, bool& aRequired);

    // Raising forms.
    void _First();
    void _Last();
    void _Next();
    void _Prior();
    void _Edit();
    void _EditBuffer();
    void _Insert();
    void _Post();
    void _PostBuffer();
    void _Cancel();
    void _Delete();
    void _EmptyTable();
    uint32_t _RecordCount();
    bool _Eof();
    bool _Bof();
    Variant _GetFieldByName(const std::u16string& aFieldName);
    void _SetFieldByName(const std::u16string& aFieldName, const Variant& aValue);
    Variant _GetFieldByIndex(int32_t aFieldIndex);
    void _SetFieldByIndex(int32_t aFieldIndex, const Variant& aValue);
    std::u16string _GetFieldName(int32_t aIndex);

    // A whole memo BLOB of the current record as text: 10038 for an unknown field, 10000 for a field
    // that is not a memo; cursor failures raise their codes.
    std::u16string GetBlob(const std::u16string& aFieldName);
    void SetBlobValue(const std::u16string& aFieldName, const std::u16string& aValue);

    // Raises EqmBaseDictionaryException with a code that is not 0.
    static void cwCheck(uint32_t aErrorCode);

  private:
    void SetState(TqmsdCursorWrapperState aState);
    void CheckBrowse();
    void CheckEditing();
    int32_t MemoField(const std::u16string& aFieldName, TqmFieldType& aType);
    int64_t BlobNumber(int32_t aField);
    void DoFirst();
    void DoLast();
    void DoPost(bool aReread);
    void DoDelete();

    bool fOwnCursor = true;
    TqmAbstractCursor* cwCursor;
    TqmFieldsDescriptor* cwFieldsDescriptor;
    uint8_t* cwRecordBuffer = nullptr;
    int32_t cwRecordLength = 0;
    std::u16string cwTableName;
    TqmsdCursorWrapperState cwState = qmdsBrowse;
    bool cwBof = false;
    bool cwEof = false;
};

} // namespace qm
