#pragma once
// The column a field reference is bound to: one field of a table proxy's current record buffer, read
// as an SQL value, written from one with conversion to the field type, NULL handled, BLOB fields read
// and written through the table's cursor. A table proxy owns one field proxy per field in its field
// list; a statement may close the table and open it again, so holders keep the table's lifetime
// monitor beside the pointer and drop the pointer once the monitor reports the table gone.
//
// Column definitions of new tables and result tables travel as a TqmSqlFieldDefList; key columns made
// by SQL as TqmIndexFieldDef.
//
// BLOB failures raise EqmSqlFieldProxyException with the engine's code: a value is never silently
// left as it was, read as empty, or linked to nothing. A BLOB field's bytes in the record image hold
// the Int64 BLOB number (0 or NULL: no BLOB).

#include "dictionary/qmsdTypes.h"
#include "foundation/qmllList.h"
#include "foundation/qmllMemoryManager.h"
#include "platform/Variant.h"
#include "sql/qmsqlPSMParmDef.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qm
{

class TqmFieldDescriptor;
class TqmFieldsDescriptor;
class TqmLocaleDescriptor;
class TqmSqlAbstractCursor;
class TqmSqlContext;
class TqmSqlTableProxy;
struct FormatSettings;
enum TqmNullBehaviour : uint8_t;

class TqmSqlFieldProxy : public TqmLifetimeTrackedObject
{
  public:
    // Field aIndex of the owner's cursor.
    TqmSqlFieldProxy(TqmSqlTableProxy* aOwnerTable, int32_t aIndex);

    virtual std::u16string Name();
    virtual std::u16string Description();
    // Owner table name + "." + field name.
    std::u16string QualName();
    // The stored type, except AutoInc and RecRev, which read as Word32.
    virtual TqmFieldType GetType();
    TqmFieldType GetRealType() const { return FRealType; }
    // Characters for text fields, bytes for byte arrays.
    virtual int32_t GetSize();
    virtual int32_t GetDecimals();
    int32_t GetPhysicalSize() const { return fFieldBufferLength; }
    int32_t GetHashBufferSize() const;
    virtual TqmSqlTableProxy* OwnerTable();
    virtual TqmIntf<IqmLifetimeMonitorRef> TableLifetimeMonitor();
    bool IsHidden() const;

    // The field of the table's current record.
    virtual bool IsNull();
    // The stored value as an SQL value, padded as the context says; NULL for a null field.
    virtual Variant GetValue(TqmSqlContext* Context);
    Variant GetValue(TqmSqlContext* Context, bool aCast, TqmFieldType aAsType, bool aPad);
    // False (the field left NULL) for Null and Unassigned, True otherwise. A read-only table refuses
    // outside SetRange unless its record buffer is swapped.
    bool SetValue(const Variant& Value, bool Truncate, bool TrimBlanks);
    // The null bit set and the bytes zero-filled.
    void SetFieldToNull();
    // The cursor applies this field's default to the owner's record buffer.
    void SetDefault();
    // The field's bytes in the current record buffer, laid out as its type stores them.
    virtual const uint8_t* GetFieldBuffer();
    // The field's LCID; 0 for byte order.
    virtual uint32_t GetLocale();
    // The field's effective locale descriptor, nil when none.
    virtual TqmLocaleDescriptor* GetLocaleDesc();
    // Of the field's own locale descriptor; 0 when it has none.
    uint16_t GetCodepage();
    uint32_t GetLocaleFlags();

    // The BLOB number the field holds (NULL reads as 0); 0 stores NULL.
    int64_t GetBLOBNo();
    void SetBLOBNo(int64_t aBlobNo);
    // The record's BLOB is a link to another table's BLOB.
    bool IsBlobRef();
    // Null for no BLOB or a zero length; a failed call raises its code.
    Variant ReadBlobAsVariant();
    // Creates, rewrites (truncating) or deletes the BLOB; a failed call raises its code, and a BLOB
    // created here whose first write failed is deleted again.
    void WriteBlobFromVariant(const Variant& Value);
    // Bound again to another cursor's field of the same position (cached layout kept).
    void Rebind(TqmSqlAbstractCursor* aCursor);

    bool IsBlob() const { return FIsBlob; }
    bool CalculatedField() const { return FCalculatedField; }
    int32_t FieldBufferOffset() const { return fFieldBufferOffset; }
    int32_t FieldBufferLength() const { return fFieldBufferLength; }
    int32_t Index() const { return FIndex; }
    TqmFieldDescriptor* Descriptor() const { return FDescriptor; }
    TqmSqlAbstractCursor* Cursor() const { return FCursor; }
    TqmFieldsDescriptor* FieldsDescriptor() const { return FFieldsDescriptor; }

    bool ExactReference = false;
    bool IsFieldBound = false;
    TqmSqlFieldProxy* SlaveField = nullptr;
    void* Cookie = nullptr;

  protected:
    // A field without table, for stand-ins that answer every operation themselves.
    TqmSqlFieldProxy() = default;

  private:
    uint8_t* RecordBuffer();
    // GetValue's general path, kept out of line so that the quick one sets up nothing.
    [[gnu::noinline]] Variant ReadValue(TqmSqlContext* Context, bool aCast, TqmFieldType aAsType, bool aPad);
    TqmSqlAbstractCursor& LiveCursor();
    std::vector<uint8_t> BlobBytes(const Variant& aValue);
    void DeleteBlob(int64_t aBlobNo);

    bool FIsBlob = false;
    std::u16string fName;
    bool FCalculatedField = false;
    int32_t fFieldBufferOffset = 0;
    int32_t fFieldBufferLength = 0;
    int32_t FIndex = 0;
    TqmSqlTableProxy* FOwnerTable = nullptr;
    TqmFieldType FType = qmtInt32;
    TqmFieldType FRealType = qmtInt32;
    TqmFieldDescriptor* FDescriptor = nullptr;
    TqmSqlAbstractCursor* FCursor = nullptr;
    TqmFieldsDescriptor* FFieldsDescriptor = nullptr;
    const FormatSettings* FFormatSettings = nullptr;
    uint16_t sfpCodepage = 0;
    int32_t sfpUnits = 0;
    int32_t sfpDecPl = 0;
};

// The field proxies of a table in field order; names compared ignoring case. Owns its proxies. A
// proxy is made when it is first asked for (a result read by position, or not at all, makes few), all
// of them in one block.
class TqmSQLFieldList
{
  public:
    explicit TqmSQLFieldList(TqmSqlTableProxy* aOwnerTable) : fOwnerTable(aOwnerTable) {}
    ~TqmSQLFieldList() { Clear(); }
    TqmSQLFieldList(const TqmSQLFieldList&) = delete;
    TqmSQLFieldList& operator=(const TqmSQLFieldList&) = delete;

    // Room for aCount proxies, of the owner's fields 0 .. aCount - 1 (the list must be empty).
    void Reserve(int32_t aCount);
    // The first field of that name, or nil.
    TqmSqlFieldProxy* FieldByName(const std::u16string& aName);
    TqmSqlFieldProxy* GetItem(int32_t aIndex)
    {
        TqmSqlFieldProxy* item = Slot(aIndex);
        return fMade[aIndex] ? item : Make(aIndex);
    }
    int32_t Count() const { return fCount; }
    // Every proxy made now, while the owner's cursor is there to describe them.
    void MakeAll();
    void Clear();
    TqmSqlTableProxy* OwnerTable() const { return fOwnerTable; }

  private:
    TqmSqlFieldProxy* Slot(int32_t aIndex) const
    {
        return reinterpret_cast<TqmSqlFieldProxy*>(fBlock + size_t(aIndex) * sizeof(TqmSqlFieldProxy));
    }
    TqmSqlFieldProxy* Make(int32_t aIndex);

    // fCount proxy slots, then one "made" flag per slot.
    uint8_t* fBlock = nullptr;
    bool* fMade = nullptr;
    int32_t fCount = 0;
    // The first fIndexed items by name, brought up to date by the first look-up by name: most
    // proxies (a result read by position) are never asked one.
    std::map<std::u16string, int32_t, TqmTextOrdinalLess> fByName;
    int32_t fIndexed = 0;
    TqmSqlTableProxy* fOwnerTable;
};

// One column definition.
struct TqmSqlFieldDefProxyRec
{
    std::u16string fdName;
    std::u16string fdDescription;
    TqmFieldType fdType = qmtInt32;
    int32_t fdUnits = 0;
    int32_t fdDecimals = 0;
    uint32_t fdIncStart = 1;
    uint32_t fdIncStep = 1;
    bool fdRequired = false;
    TqmSqlDefaultType fdDefaultType = dtNull;
    Variant fdDefaultValue;
    bool fdInternalField = false;
    // Own copy, or nil.
    TqmLocaleDescriptor* fdLocaleDesc = nullptr;
    bool fdAggregate = false;
    // The expression that defines the column (not owned).
    TqmObject* fdExpression = nullptr;
};

// Column definitions in column order, names unique ignoring case. Owns its records and their locales.
class TqmSqlFieldDefList : public TqmObject
{
  public:
    TqmSqlFieldDefList() = default;
    ~TqmSqlFieldDefList() override;

    // Appends a copy with a locale of its own.
    void AddField(const TqmSqlFieldDefProxyRec& FieldDef);
    void AddField(const std::u16string& aName, const std::u16string& aDescription, TqmFieldType aType,
                  int32_t aUnit, int32_t aDec, int64_t aIncStart, int64_t aIncStep, bool aRequired,
                  TqmSqlDefaultType aDefaultType, const Variant& aDefaultValue, bool aHidden,
                  TqmLocaleDescriptor* aLocaleDesc, bool aAggregate, TqmObject* Expression);
    // AutoInc start and step of 0 raise; string columns of size 0 get 255; a duplicate name raises.
    void InsertField(int32_t aIndex, const std::u16string& aName, const std::u16string& aDescription,
                     TqmFieldType aType, int32_t aUnit, int32_t aDec, int64_t aIncStart, int64_t aIncStep,
                     bool aRequired, TqmSqlDefaultType aDefaultType, const Variant& aDefaultValue,
                     bool aHidden, TqmLocaleDescriptor* aLocaleDesc, bool aAggregate, TqmObject* Expression);
    TqmSqlFieldDefProxyRec* GetField(int32_t aIndex) const { return FieldList[size_t(aIndex)]; }
    bool FieldExists(const std::u16string& aFieldName) const;
    // An unknown name raises "Column not found:"%s"".
    void SetRequired(const std::u16string& aFieldName);
    int32_t Count() const { return int32_t(FieldList.size()); }
    // Makes this list the common row type of two operands of a set operation, column i with Other's
    // column i (the caller checks that the counts agree): the types must combine ("Union/except/intersect
    // error: ..."), the combined type is taken, and sizes and decimals widen to hold both.
    void CoerceTypes(const TqmSqlFieldDefList& Other);

  private:
    std::vector<TqmSqlFieldDefProxyRec*> FieldList;
    std::map<std::u16string, TqmSqlFieldDefProxyRec*, TqmTextOrdinalLess> FieldNames;
};

enum TqmSqlKeyFieldDescriptorType : uint8_t
{
    kfdtPlain,
    kfdtSimpleText,
    kfdtExtendedText,
};

// One key column of an index made by SQL.
class TqmIndexFieldDef
{
  public:
    TqmIndexFieldDef(int32_t AFieldIndex, bool ADescending, bool AIgnoreCase, bool AIgnoreKanaType,
                     bool AIgnoreNonSpace, bool AIgnoreSymbols, bool AIgnoreWidth, uint32_t ALocale,
                     bool AUseStringSort, TqmNullBehaviour aNullBehaviour);
    // The comparison flags as the platform packs them.
    TqmIndexFieldDef(int32_t AFieldIndex, bool ADescending, bool AIgnoreCase, uint32_t AFlags,
                     uint32_t ALocale, TqmNullBehaviour aNullBehaviour);
    TqmSqlKeyFieldDescriptorType DescriptorTypeNeeded() const;

    int32_t ifdFieldIndex;
    bool ifdDescending;
    bool ifdIgnoreCase;
    bool ifdIgnoreKanaType;
    bool ifdIgnoreNonSpace;
    bool ifdIgnoreSymbols;
    bool ifdIgnoreWidth;
    uint32_t ifdLocale;
    bool ifdUseStringSort;
    TqmNullBehaviour ifdNullBehaviour;
};

} // namespace qm
