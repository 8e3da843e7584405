/*
 * Ties SQL column references to the bytes of a table proxy's record buffer and converts between
 * those bytes and Variant values. A TqmSqlFieldProxy takes its layout from the cursor's field
 * descriptor once, then asks its owner table for the record buffer on each access, so one proxy
 * serves row after row. BLOB fields leave the common path: the record holds only a number, and the
 * content moves through the table's live cursor. TqmSQLFieldList constructs proxies on demand in a
 * single block, which Reserve must set up before an item is asked for. The remaining code keeps
 * column definitions for new and result tables and picks the key descriptor kind an index column
 * needs.
 */
#include "sql/qmsqlProxiesField.h"

#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "dictionary/qmsdNativeVariantConverter.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllStreams.h"
#include "platform/CodePages.h"
#include "server/qmsdServerEngineCursor.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFunctions.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlProxiesTable.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace qm
{

namespace
{

// The unsigned code widens without sign extension: 0xFFFFFFFF arrives as 4294967295, not as -1.
[[noreturn]] void RaiseBlobCode(uint32_t aCode)
{
    throw EqmSqlFieldProxyException(int64_t(aCode));
}

void CheckBlob(uint32_t aCode)
{
    if (aCode != 0) RaiseBlobCode(aCode);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmSqlFieldProxy

TqmSqlFieldProxy::TqmSqlFieldProxy(TqmSqlTableProxy* aOwnerTable, int32_t aIndex)
    : FIndex(aIndex), FOwnerTable(aOwnerTable)
{
    // Comes first because it sets FDescriptor, which the lines below read; it needs FIndex,
    // already set by the initializer list.
    Rebind(&aOwnerTable->LiveCursor());
    FRealType = FDescriptor->FieldType();
    // FType steers value conversion, while FRealType keeps the stored type for the BLOB decisions
    // and the hash size.
    FType = FRealType == qmtAutoInc || FRealType == qmtRecRev ? qmtWord32 : FRealType;
    FIsBlob = qmBlobFieldTypes.Contains(FRealType);
    // Only a pointer is kept, so the settings have to outlive the proxy.
    FFormatSettings =
        aOwnerTable->Database() ? &aOwnerTable->Database()->GetFormatSettings() : &DefaultFormatSettings();
    fFieldBufferOffset = FDescriptor->Offset();
    fFieldBufferLength = FDescriptor->Length();
    sfpUnits = FDescriptor->Units();
    sfpDecPl = FDescriptor->DecPl();
    TqmLocaleDescriptor* locale = FDescriptor->UsedLocaleDescriptor();
    sfpCodepage = locale ? locale->StorageCodepage() : 0;
    fName = FDescriptor->Name();
}

// Replaces just the cursor and descriptor pointers. Offset, length, types, units, codepage and
// name stay as the constructor cached them, so the new cursor's field at FIndex must have the same
// layout.
void TqmSqlFieldProxy::Rebind(TqmSqlAbstractCursor* aCursor)
{
    FCursor = aCursor;
    FFieldsDescriptor = aCursor->TableDescriptor()->FieldsDescriptor();
    FDescriptor = FFieldsDescriptor->FieldDescriptor(FIndex);
}

std::u16string TqmSqlFieldProxy::Name()
{
    return fName;
}

std::u16string TqmSqlFieldProxy::Description()
{
    // The descriptor is nil in a proxy made by the protected default constructor, hence the test
    // here and in the other descriptor queries.
    return FDescriptor ? FDescriptor->Desc() : std::u16string();
}

std::u16string TqmSqlFieldProxy::QualName()
{
    return FOwnerTable->Name() + u"." + Name();
}

TqmFieldType TqmSqlFieldProxy::GetType()
{
    return FType;
}

int32_t TqmSqlFieldProxy::GetSize()
{
    return sfpUnits;
}

int32_t TqmSqlFieldProxy::GetDecimals()
{
    return sfpDecPl;
}

// Counts eight per stored byte for the listed text types and four for the rest, with a fixed size
// for a Guid whatever its length. A wide string field of 42 bytes gives 336, a four-byte integer
// 16. For memos the factor applies to the field's length in the record, not to the BLOB's content.
int32_t TqmSqlFieldProxy::GetHashBufferSize() const
{
    switch (FRealType)
    {
    case qmtBlobMemo:
    case qmtShortString:
    case qmtNullString:
    case qmtWideString:
    case qmtBlobWideMemo:
        return fFieldBufferLength * 8;
    case qmtGuid:
        return 320;
    default:
        return fFieldBufferLength * 4;
    }
}

TqmSqlTableProxy* TqmSqlFieldProxy::OwnerTable()
{
    return FOwnerTable;
}

TqmIntf<IqmLifetimeMonitorRef> TqmSqlFieldProxy::TableLifetimeMonitor()
{
    return FOwnerTable->GetLifetimeMonitor();
}

bool TqmSqlFieldProxy::IsHidden() const
{
    return FDescriptor && FDescriptor->NoClientAccess();
}

uint8_t* TqmSqlFieldProxy::RecordBuffer()
{
    return FOwnerTable->RecordBuffer();
}

// Asked of the owner at each call instead of using FCursor, so BLOB calls follow the table when
// its cursor changes.
TqmSqlAbstractCursor& TqmSqlFieldProxy::LiveCursor()
{
    return FOwnerTable->LiveCursor();
}

bool TqmSqlFieldProxy::IsNull()
{
    return FFieldsDescriptor->IsRecordFieldNullFast(FIndex, RecordBuffer());
}

namespace
{

// The usual columns, read straight from the record without the general conversion's temporary: Int32,
// Int64 and wide text.
inline bool ReadsStraight(TqmFieldType aType, int32_t aLength)
{
    // The length tests protect the fixed copies of 4 and 8 bytes in StraightValue; an integer
    // field of another length takes the general conversion. Wide text needs no such test because
    // its length is passed along.
    return (aType == qmtInt32 && aLength == 4) || (aType == qmtInt64 && aLength == 8) ||
           aType == qmtWideString;
}

// The value of a column ReadsStraight takes (aDecimals the text's padding).
inline Variant StraightValue(TqmFieldType aType, int32_t aLength, const uint8_t* aField, int32_t aDecimals)
{
    if (aType == qmtInt32)
    {
        int32_t v;
        // Copied rather than read through a cast pointer, since nothing here guarantees that the
        // field is aligned within the record.
        std::memcpy(&v, aField, 4);
        return Variant(int(v));
    }
    if (aType == qmtInt64)
    {
        int64_t v;
        std::memcpy(&v, aField, 8);
        return Variant(static_cast<long long>(v));
    }
    return VariantFromWideField(aField, aLength, aDecimals);
}

} // namespace

Variant TqmSqlFieldProxy::GetValue(TqmSqlContext* Context)
{
    // A present column of the usual types, the most read, needs nothing else set up for its value.
    const uint8_t* record = RecordBuffer();
    // A null field fails this test and falls through to ReadValue, which repeats the null check
    // and returns Null. A missing context counts as padding switched on.
    if (ReadsStraight(FType, fFieldBufferLength) && !FFieldsDescriptor->IsRecordFieldNullFast(FIndex, record))
        return StraightValue(FType, fFieldBufferLength, record + fFieldBufferOffset,
                             !Context || Context->PadValues ? sfpDecPl : 0);
    return ReadValue(Context, false, FType, true);
}

Variant TqmSqlFieldProxy::GetValue(TqmSqlContext* Context, bool aCast, TqmFieldType aAsType, bool aPad)
{
    return ReadValue(Context, aCast, aAsType, aPad);
}

// Settles null first, then BLOBs, then the straight types, and leaves the rest to the general
// conversion. A BLOB ignores aCast, aAsType and aPad: its Variant kind follows from the stored
// type or from the value the owner kept.
Variant TqmSqlFieldProxy::ReadValue(TqmSqlContext* Context, bool aCast, TqmFieldType aAsType, bool aPad)
{
    const uint8_t* record = RecordBuffer();
    if (FFieldsDescriptor->IsRecordFieldNullFast(FIndex, record)) return Variant::Null();
    if (FIsBlob)
    {
        // Values the owner table has kept stand in for a cursor read; an index past the end of
        // that list still goes to the cursor.
        const std::vector<Variant>* kept = FOwnerTable->KeptBlobs();
        if (kept && size_t(FIndex) < kept->size()) return (*kept)[size_t(FIndex)];
        return ReadBlobAsVariant();
    }
    const uint8_t* field = record + fFieldBufferOffset;
    // sfpDecPl means padding for string types and decimals for others, so only strings may have it
    // switched off. With PadValues false, a string field with 20 passes 0, while a numeric field
    // with 4 still passes 4. aPad can suppress padding but cannot force it against the context.
    int32_t decimals = sfpDecPl;
    if (qmStringFieldTypes.Contains(FType))
        decimals = aPad && (!Context || Context->PadValues) ? sfpDecPl : 0;
    // A cast to the field's own type changes nothing, so it may take the quick path as well.
    if ((!aCast || aAsType == FType) && ReadsStraight(FType, fFieldBufferLength))
        return StraightValue(FType, fFieldBufferLength, field, decimals);
    Variant value;
    VariantFromFieldBuffer(aCast ? aAsType : FType, sfpCodepage, sfpUnits, decimals, field,
                           fFieldBufferLength, value);
    return value;
}

bool TqmSqlFieldProxy::SetValue(const Variant& Value, bool Truncate, bool TrimBlanks)
{
    // Tested before anything is touched, so a refused write leaves both the record and its BLOB
    // alone. Writing NULL is refused in the same way.
    if (FOwnerTable->IsReadOnly() && !FOwnerTable->InSetRange() && !FOwnerTable->RecordBufferSwapped())
        throw EqmInternalSQLException(u"The value of column %s.%s cannot be modified in this context",
                                      {FOwnerTable->Name(), fName});
    if (Value.IsEmptyOrNull())
    {
        // The BLOB goes before the field is cleared, because SetFieldToNull wipes the number
        // needed to name it. If the deletion raises, the field still holds that number.
        if (FIsBlob)
            if (int64_t blob = GetBLOBNo()) DeleteBlob(blob);
        SetFieldToNull();
        return false;
    }
    if (FIsBlob)
    {
        WriteBlobFromVariant(Value);
        return true;
    }
    uint8_t* record = RecordBuffer();
    // The conversion below receives only the field's bytes, so the null flag has to be cleared
    // separately.
    FFieldsDescriptor->SetRecordFieldNull(FIndex, record, false);
    // Text fields pass sfpDecPl on only when TrimBlanks is set; other types need their decimals
    // either way.
    const int32_t decimals = TrimBlanks || !qmTextFieldTypes.Contains(FType) ? sfpDecPl : 0;
    try
    {
        VariantToFieldBufferFmt(*FFormatSettings, FType, sfpCodepage, sfpUnits, decimals, Value,
                                record + fFieldBufferOffset, fFieldBufferLength, Truncate);
    }
    catch (const Exception& e)
    {
        // The converter is not given the column's name, so it is appended here, as in "... [Field:
        // Amount]".
        throw EqmInternalSQLException(e.Message() + u" [Field: " + fName + u"]");
    }
    return true;
}

// On a BLOB field this drops the number without deleting the BLOB, so callers that own the content
// must delete it beforehand.
void TqmSqlFieldProxy::SetFieldToNull()
{
    uint8_t* record = RecordBuffer();
    FFieldsDescriptor->SetRecordFieldNull(FIndex, record, true);
    std::memset(record + fFieldBufferOffset, 0, size_t(fFieldBufferLength));
}

void TqmSqlFieldProxy::SetDefault()
{
    LiveCursor().sacSetDefault(RecordBuffer(), FIndex);
}

// Points into the owner's current record buffer, so fetch it again once the table uses another
// one. It does not report null; ask IsNull for that.
const uint8_t* TqmSqlFieldProxy::GetFieldBuffer()
{
    return RecordBuffer() + fFieldBufferOffset;
}

uint32_t TqmSqlFieldProxy::GetLocale()
{
    TqmLocaleDescriptor* locale = GetLocaleDesc();
    return locale ? locale->Locale() : 0;
}

TqmLocaleDescriptor* TqmSqlFieldProxy::GetLocaleDesc()
{
    return FDescriptor ? FDescriptor->UsedLocaleDescriptor() : nullptr;
}

// Looks at LocaleDescriptor, whereas GetLocaleDesc and the constructor use UsedLocaleDescriptor.
// The result can therefore be 0 while sfpCodepage, which the conversions use, is not.
uint16_t TqmSqlFieldProxy::GetCodepage()
{
    TqmLocaleDescriptor* own = FDescriptor ? FDescriptor->LocaleDescriptor() : nullptr;
    return own ? own->StorageCodepage() : 0;
}

uint32_t TqmSqlFieldProxy::GetLocaleFlags()
{
    TqmLocaleDescriptor* own = FDescriptor ? FDescriptor->LocaleDescriptor() : nullptr;
    return own ? own->Flags() : 0;
}

// ---------------------------------------------------------------------------------------------------
// BLOBs

int64_t TqmSqlFieldProxy::GetBLOBNo()
{
    const uint8_t* record = RecordBuffer();
    // Tested before the bytes are read, so callers need to compare with 0 only, whether the field
    // is null or holds a stored 0.
    if (FFieldsDescriptor->IsRecordFieldNullFast(FIndex, record)) return 0;
    int64_t blob;
    std::memcpy(&blob, record + fFieldBufferOffset, sizeof blob);
    return blob;
}

// Changes the record alone; a BLOB whose number is overwritten here is not deleted.
void TqmSqlFieldProxy::SetBLOBNo(int64_t aBlobNo)
{
    if (aBlobNo == 0) return SetFieldToNull();
    uint8_t* record = RecordBuffer();
    FFieldsDescriptor->SetRecordFieldNull(FIndex, record, false);
    std::memcpy(record + fFieldBufferOffset, &aBlobNo, sizeof aBlobNo);
}

bool TqmSqlFieldProxy::IsBlobRef()
{
    const int64_t blob = GetBLOBNo();
    if (blob == 0) return false;
    // The cursor call demands these outputs, but only its yes or no matters here.
    std::u16string source;
    int64_t sourceBlob = 0;
    return LiveCursor().sbcBlobIsLink(FIndex, blob, source, sourceBlob);
}

// Leaves the number in the record, so each caller follows up with SetFieldToNull.
void TqmSqlFieldProxy::DeleteBlob(int64_t aBlobNo)
{
    CheckBlob(LiveCursor().sbcBlobDelete(FIndex, aBlobNo));
}

Variant TqmSqlFieldProxy::ReadBlobAsVariant()
{
    const int64_t blob = GetBLOBNo();
    if (blob == 0) return Variant::Null();
    TqmSqlAbstractCursor& cursor = LiveCursor();
    // The same flag goes to the length and the read call, so both ask about the same state of the
    // record.
    const bool old = FOwnerTable->IsOld();
    uint32_t length = 0;
    CheckBlob(cursor.sbcBlobGetLength(FIndex, blob, length, old));
    if (length == 0) return Variant::Null();
    TqmMemoryStream stream;
    CheckBlob(cursor.sbcBlobRead(FIndex, blob, 0, qmWholeBlob, stream, old));
    const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
    const size_t size = size_t(stream.Size());
    if (size == 0) return Variant::Null();
    switch (FRealType)
    {
    case qmtBlobWideMemo:
    {
        // Whole UTF-16 units only: 7 bytes give 3 characters, and the odd last byte is not copied.
        std::u16string text(size / 2, u'\0');
        if (!text.empty()) std::memcpy(text.data(), bytes, text.size() * 2);
        return Variant(std::move(text));
    }
    case qmtBlobMemo:
        return Variant(
            AnsiToUnicode(std::string_view(reinterpret_cast<const char*>(bytes), size), sfpCodepage));
    default:
        return Variant(std::vector<uint8_t>(bytes, bytes + size));
    }
}

// Turns a value into the bytes to store, choosing the encoding from both the value's kind and the
// field's stored type. Byte arrays pass unchanged, even into memo fields.
std::vector<uint8_t> TqmSqlFieldProxy::BlobBytes(const Variant& aValue)
{
    auto utf16 = [](const std::u16string& aText)
    {
        const auto* data = reinterpret_cast<const uint8_t*>(aText.data());
        return std::vector<uint8_t>(data, data + aText.size() * 2);
    };
    auto ansi = [this](const std::u16string& aText)
    {
        const std::string text = UnicodeToAnsi(aText, sfpCodepage);
        return std::vector<uint8_t>(text.begin(), text.end());
    };
    if (aValue.VarType() == (varArray | varByte)) return aValue.VBytes();
    // A wide string is converted to the codepage only for qmtBlobMemo; a binary BLOB gets its
    // UTF-16 bytes, so "AB" takes 4 bytes there.
    if (aValue.VarType() == varOleStr)
        return FRealType == qmtBlobMemo ? ansi(aValue.VOleStr()) : utf16(aValue.VOleStr());
    // Other kinds go by way of their text, and here only qmtBlobWideMemo gets UTF-16. The number
    // 12 written to a binary BLOB thus becomes the codepage bytes of "12".
    const std::u16string text = aValue.AsString();
    if (text.empty()) return {};
    return FRealType == qmtBlobWideMemo ? utf16(text) : ansi(text);
}

void TqmSqlFieldProxy::WriteBlobFromVariant(const Variant& Value)
{
    // Converted before the cursor is involved, so a failing conversion leaves BLOB and record as
    // they were.
    const std::vector<uint8_t> bytes = BlobBytes(Value);
    TqmSqlAbstractCursor& cursor = LiveCursor();
    const int64_t blob = GetBLOBNo();
    const auto size = uint32_t(bytes.size());
    if (blob == 0)
    {
        if (bytes.empty()) return SetFieldToNull();
        int64_t created = 0;
        CheckBlob(cursor.BlobCreate(FIndex, created));
        // A nonzero result is an error code. It is held until the clean-up is done, and the result
        // of that deletion is ignored so that the write's own code is the one raised.
        if (uint32_t written = cursor.sbcBlobWrite(FIndex, created, 0, size, bytes.data()))
        {
            // A BLOB that never got its content would stay behind unreferenced.
            cursor.sbcBlobDelete(FIndex, created);
            RaiseBlobCode(written);
        }
        // Stored only after the write succeeded, so the record never refers to a BLOB whose first
        // write failed.
        SetBLOBNo(created);
        return;
    }
    if (bytes.empty())
    {
        DeleteBlob(blob);
        return SetFieldToNull();
    }
    // The old length is fetched before the write, which may extend the BLOB. Going from 10 bytes
    // to 4 overwrites the first 4 and then truncates; going from 4 to 10 needs no cut.
    uint32_t length = 0;
    CheckBlob(cursor.sbcBlobGetLength(FIndex, blob, length, false));
    // Written before it is cut, so that a failed write leaves the old value whole.
    CheckBlob(cursor.sbcBlobWrite(FIndex, blob, 0, size, bytes.data()));
    if (size < length) CheckBlob(cursor.sbcBlobTruncate(FIndex, blob, size));
}

// ---------------------------------------------------------------------------------------------------
// TqmSQLFieldList

void TqmSQLFieldList::Reserve(int32_t aCount)
{
    // Replacing the block would lose proxies already made in it; Clear has to run first. A call
    // with no fields allocates nothing, so a later Reserve is still accepted.
    if (fBlock) throw EAssertionFailed(u"A field list is filled once");
    if (aCount <= 0) return;
    // Manager memory, as qmNew would give each proxy.
    const size_t slots = size_t(aCount) * sizeof(TqmSqlFieldProxy);
    // The flags follow the slots, so the slots keep the alignment of the block's start. Ten fields
    // take ten proxy sizes plus ten bytes.
    fBlock = static_cast<uint8_t*>(qmGetMem(slots + size_t(aCount)));
    fMade = reinterpret_cast<bool*>(fBlock + slots);
    // The memory arrives uninitialised, and GetItem and Clear rely on the flags to tell which
    // slots hold a proxy.
    std::fill_n(fMade, aCount, false);
    fCount = aCount;
}

// Constructs the proxy in its slot and calls AfterConstruction by hand, undoing the construction
// if that call throws. After any failure the flag stays false, so Clear skips the slot and the
// next GetItem tries again.
TqmSqlFieldProxy* TqmSQLFieldList::Make(int32_t aIndex)
{
    TqmSqlFieldProxy* item = ::new (Slot(aIndex)) TqmSqlFieldProxy(fOwnerTable, aIndex);
    try
    {
        item->AfterConstruction();
    }
    catch (...)
    {
        item->~TqmSqlFieldProxy();
        throw;
    }
    fMade[aIndex] = true;
    return item;
}

// Proxies made earlier stay in their slots, so pointers already handed out remain valid.
void TqmSQLFieldList::MakeAll()
{
    for (int32_t i = 0; i < fCount; ++i)
        GetItem(i);
}

TqmSqlFieldProxy* TqmSQLFieldList::FieldByName(const std::u16string& aName)
{
    // Indexing makes the proxies it passes, since the names come from them. emplace keeps the
    // first entry: with "ID" at 0 and "id" at 3, the look-up returns field 0. Because fIndexed is
    // a member, a look-up interrupted by an exception resumes at the field that failed.
    for (; fIndexed < fCount; ++fIndexed)
        fByName.emplace(GetItem(fIndexed)->Name(), fIndexed);
    auto found = fByName.find(aName);
    return found == fByName.end() ? nullptr : GetItem(found->second);
}

void TqmSQLFieldList::Clear()
{
    // Never filled, or cleared already (the owner clears before it is destroyed).
    if (!fBlock) return;
    fByName.clear();
    // Reset together with the map, so that a refilled list is indexed from its first field again.
    fIndexed = 0;
    // First to last, each told it goes before it is destroyed, as qmFree does.
    for (int32_t i = 0; i < fCount; ++i)
        if (std::exchange(fMade[i], false))
        {
            // Made here as exactly this class: the calls need no dispatch.
            TqmSqlFieldProxy* item = Slot(i);
            // Counterpart of the AfterConstruction call in Make. The flag was cleared beforehand,
            // so the slot is not destroyed a second time.
            item->TqmSqlFieldProxy::BeforeDestruction();
            item->TqmSqlFieldProxy::~TqmSqlFieldProxy();
        }
    // Nulling the pointer lets a repeated Clear return at once and allows a new Reserve. Proxy
    // pointers handed out earlier are dangling from here on.
    qmFreeMem(std::exchange(fBlock, nullptr));
    fMade = nullptr;
    fCount = 0;
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlFieldDefList

TqmSqlFieldDefList::~TqmSqlFieldDefList()
{
    // FieldNames refers to the same records, so they are released through FieldList alone.
    for (TqmSqlFieldDefProxyRec* field : FieldList)
    {
        // Each release matches its allocation in InsertField: qmNew for the locale, plain new for
        // the record.
        qmFree(field->fdLocaleDesc);
        delete field;
    }
}

void TqmSqlFieldDefList::AddField(const TqmSqlFieldDefProxyRec& FieldDef)
{
    InsertField(Count(), FieldDef.fdName, FieldDef.fdDescription, FieldDef.fdType, FieldDef.fdUnits,
                FieldDef.fdDecimals, FieldDef.fdIncStart, FieldDef.fdIncStep, FieldDef.fdRequired,
                FieldDef.fdDefaultType, FieldDef.fdDefaultValue, FieldDef.fdInternalField,
                FieldDef.fdLocaleDesc, FieldDef.fdAggregate, FieldDef.fdExpression);
}

void TqmSqlFieldDefList::AddField(const std::u16string& aName, const std::u16string& aDescription,
                                  TqmFieldType aType, int32_t aUnit, int32_t aDec, int64_t aIncStart,
                                  int64_t aIncStep, bool aRequired, TqmSqlDefaultType aDefaultType,
                                  const Variant& aDefaultValue, bool aHidden,
                                  TqmLocaleDescriptor* aLocaleDesc, bool aAggregate, TqmObject* Expression)
{
    InsertField(Count(), aName, aDescription, aType, aUnit, aDec, aIncStart, aIncStep, aRequired,
                aDefaultType, aDefaultValue, aHidden, aLocaleDesc, aAggregate, Expression);
}

// Makes all its checks before allocating the record, so a rejected definition leaves the list
// unchanged.
void TqmSqlFieldDefList::InsertField(int32_t aIndex, const std::u16string& aName,
                                     const std::u16string& aDescription, TqmFieldType aType, int32_t aUnit,
                                     int32_t aDec, int64_t aIncStart, int64_t aIncStep, bool aRequired,
                                     TqmSqlDefaultType aDefaultType, const Variant& aDefaultValue,
                                     bool aHidden, TqmLocaleDescriptor* aLocaleDesc, bool aAggregate,
                                     TqmObject* Expression)
{
    // Narrowed to 32 bits before the checks, so these see what will be stored: 4294967296 becomes
    // 0 and is refused for an AutoInc column.
    const auto start = uint32_t(aIncStart);
    const auto step = uint32_t(aIncStep);
    if (aType == qmtAutoInc && (start != 1 || step != 1))
    {
        if (start == 0) throw Exception(u"AutoInc start needs to be larger than 0");
        if (step == 0) throw Exception(u"AutoInc step needs to be larger than 0");
    }
    // Needed because emplace would quietly skip a duplicate, leaving a record in FieldList that no
    // name leads to.
    if (FieldNames.count(aName)) throw EStringListError(u"String list does not allow duplicates");
    auto* field = new TqmSqlFieldDefProxyRec;
    field->fdName = aName;
    field->fdDescription = aDescription;
    field->fdType = aType;
    // The default applies to string types only; an integer column given 0 keeps 0.
    field->fdUnits = aUnit == 0 && qmStringFieldTypes.Contains(aType) ? 255 : aUnit;
    field->fdDecimals = aDec;
    field->fdIncStart = start;
    field->fdIncStep = step;
    field->fdRequired = aRequired;
    field->fdDefaultType = aDefaultType;
    field->fdDefaultValue = aDefaultValue;
    field->fdInternalField = aHidden;
    if (aLocaleDesc)
    {
        // A private copy, so the caller's descriptor remains the caller's to release.
        field->fdLocaleDesc = qmNew<TqmLocaleDescriptor>(nullptr);
        field->fdLocaleDesc->Assign(aLocaleDesc);
    }
    field->fdAggregate = aAggregate;
    field->fdExpression = Expression;
    FieldNames.emplace(aName, field);
    // aIndex must lie between 0 and Count(), where Count() appends. Inserting at 1 into A, B gives
    // A, new, B.
    FieldList.insert(FieldList.begin() + aIndex, field);
}

bool TqmSqlFieldDefList::FieldExists(const std::u16string& aFieldName) const
{
    return FieldNames.count(aFieldName) != 0;
}

void TqmSqlFieldDefList::SetRequired(const std::u16string& aFieldName)
{
    auto found = FieldNames.find(aFieldName);
    if (found == FieldNames.end()) throw EqmInternalSQLException(u"Column not found:\"%s\"", {aFieldName});
    found->second->fdRequired = true;
}

void TqmSqlFieldDefList::CoerceTypes(const TqmSqlFieldDefList& Other)
{
    // Keeps Other.GetField(i) within its list for each column of this one.
    if (Other.Count() < Count()) throw EAssertionFailed(u"Coerced column lists must have equal counts");
    for (int32_t i = 0; i < Count(); ++i)
    {
        // Columns are altered in place one after another, so if a later pair cannot be combined,
        // the earlier ones have already changed.
        TqmSqlFieldDefProxyRec& mine = *GetField(i);
        const TqmSqlFieldDefProxyRec& other = *Other.GetField(i);
        TqmFieldType combined;
        if (!SqlCombineTypes(mine.fdType, other.fdType, combined))
            throw EqmInternalSQLException(
                u"Union/except/intersect error: Types %s and %s are not compatible. Fields %s / %s",
                {qmFieldTypeSqlNames[mine.fdType][1], qmFieldTypeSqlNames[other.fdType][1], mine.fdName,
                 other.fdName});
        mine.fdType = combined;
        // Only types listed here widen their size, for example 20 and 50 to 50; for others this
        // list's own units stay.
        switch (combined)
        {
        case qmtByteArray:
        case qmtShortString:
        case qmtNullString:
        case qmtWideString:
        case qmtBCD:
        case qmtFmtBCD:
            mine.fdUnits = std::max(mine.fdUnits, other.fdUnits);
            break;
        default:
            break;
        }
        // For text the value is a padding width and 0 means none, so the result is padded only if
        // both sides are: 10 and 20 give 20, 10 and 0 give 0. For other types the larger wins, so
        // 2 and 4 decimals give 4.
        if (FieldTypeIsText(combined))
            mine.fdDecimals = mine.fdDecimals != 0 && other.fdDecimals != 0
                                  ? std::max(mine.fdDecimals, other.fdDecimals)
                                  : 0;
        else
            mine.fdDecimals = std::max(mine.fdDecimals, other.fdDecimals);
    }
}

// ---------------------------------------------------------------------------------------------------
// TqmIndexFieldDef

TqmIndexFieldDef::TqmIndexFieldDef(int32_t AFieldIndex, bool ADescending, bool AIgnoreCase,
                                   bool AIgnoreKanaType, bool AIgnoreNonSpace, bool AIgnoreSymbols,
                                   bool AIgnoreWidth, uint32_t ALocale, bool AUseStringSort,
                                   TqmNullBehaviour aNullBehaviour)
    : ifdFieldIndex(AFieldIndex), ifdDescending(ADescending), ifdIgnoreCase(AIgnoreCase),
      ifdIgnoreKanaType(AIgnoreKanaType), ifdIgnoreNonSpace(AIgnoreNonSpace),
      ifdIgnoreSymbols(AIgnoreSymbols), ifdIgnoreWidth(AIgnoreWidth), ifdLocale(ALocale),
      ifdUseStringSort(AUseStringSort), ifdNullBehaviour(aNullBehaviour)
{
}

// Unpacks one bit per option and delegates; a nonzero mask result converts to true. AFlags of
// 0x20002 sets ignore-width and ignore-nonspace. Ignoring case comes from its own parameter and is
// not read from AFlags.
TqmIndexFieldDef::TqmIndexFieldDef(int32_t AFieldIndex, bool ADescending, bool AIgnoreCase, uint32_t AFlags,
                                   uint32_t ALocale, TqmNullBehaviour aNullBehaviour)
    : TqmIndexFieldDef(AFieldIndex, ADescending, AIgnoreCase, AFlags & 0x10000, AFlags & 0x2, AFlags & 0x4,
                       AFlags & 0x20000, ALocale, AFlags & 0x1000, aNullBehaviour)
{
}

// Picks the simplest kind that can express the column. Locales 0 and 2048 do not call for extended
// text by themselves: 2048 with only ignore-case set gives kfdtSimpleText, while 1031 without any
// option gives kfdtExtendedText. Sort direction and null behaviour have no influence.
TqmSqlKeyFieldDescriptorType TqmIndexFieldDef::DescriptorTypeNeeded() const
{
    if ((ifdLocale != 0 && ifdLocale != 2048) || ifdIgnoreKanaType || ifdIgnoreNonSpace || ifdIgnoreSymbols ||
        ifdIgnoreWidth || ifdUseStringSort)
        return kfdtExtendedText;
    return ifdIgnoreCase ? kfdtSimpleText : kfdtPlain;
}

} // namespace qm
