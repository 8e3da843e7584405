#pragma once
// The only way SQL statements read and write rows: one engine cursor (base table, nested table,
// temporary table or result set), a record buffer in the engine's record-image layout, navigation,
// record ids, iteration, key ranges, index selection, inserts (batched into result tables), updates,
// deletes, field proxies, and the index questions the planner and the schema statements ask.
//
// Batch stream (what BeginBatchPostMode collects and the cursor's sbcRecordInsertBatch reads), all
// integers little-endian:
//   offset 0   Int32 written as 0
//   offset 4   Int32 record count
//   offset 8   per record: Int32 record length, then that many bytes of record image
// A flush writes the count, hands the stream over and starts again at offset 8 (later records
// overwrite earlier ones; the count says how many are valid). A table with a BLOB field never batches.
//
// A proxy is used by the one thread that runs its statement. Cursor moves answer False only at the end
// of data or without a record; any other code raises EqmSqlDatabaseProxyException, as record counts
// do. Index, range, batch and structure failures raise EqmSqlTableProxyException.

#include "conversion/qmsdFieldMapperDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "foundation/qmllList.h"
#include "foundation/qmllMemoryManager.h"
#include "platform/Variant.h"
#include "server/qmsdServerEngineTypes.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesField.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qm
{

class IqmRequestCloseHandler;
class TqmBaseTableDescriptor;
class TqmDataDictionary;
class TqmFieldDescriptor;
class TqmLocaleDescriptor;
class TqmIndexDescriptor;
class TqmIndexFieldDef;
class TqmSqlForeignKeyConstraint;
enum TqmSqlReferenceAction : uint8_t;
class TqmMemoryStream;
class TqmSqlAbstractCursor;

class TqmSqlContext;
class TqmSqlTableProxy;
class TqmServerMappingCursor;
struct TqmSqlLiveColumn;

// True = go on.
using TqmSqlTableIterator = std::function<bool(void* aCookie)>;
// Per key of an index: the record id and the key bytes. True = go on.
using TqmSqlIndexIterator = std::function<bool(void* aCookie, int64_t RefId, const uint8_t* aKey)>;

// Builds a stand-alone index descriptor over the table's fields (the caller owns it): the order a sort
// or a copy asks for.
using TqmSqlIndexDescBuilder =
    std::function<TqmIndexDescriptor*(TqmSqlContext* Context, TqmSqlTableProxy& Table)>;

// One key field as the proxies report it.
struct TqmSqlIndexSegmentInfo
{
    int32_t FieldNo = 0;
    bool IgnoreCase = false;
    bool Ascending = true;
    bool IsTextKey = false;
    TqmNullBehaviour NullBehaviour{};
    TqmLocaleDescriptor* siLocale = nullptr;
};
using TqmSqlIndexSegmentInfoArray = std::vector<TqmSqlIndexSegmentInfo>;

// Told when a table proxy goes; removed by the identity of its code and object.
struct TqmSqlDestroyNotification
{
    void* Object = nullptr;
    void (*Code)(void* aObject, class TqmSqlTableProxy* aSender) = nullptr;
    bool operator==(const TqmSqlDestroyNotification&) const = default;
};

class TqmSqlTableProxy : public TqmLifetimeTrackedObject
{
  public:
    // Takes over the cursor; a field proxy is made when first asked for (at the latest when the cursor
    // is closed, released or replaced).
    TqmSqlTableProxy(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase, TqmSqlAbstractCursor* aCursor,
                     const std::u16string& aName, const std::u16string& aAlias, TqmSqlOpenmode aOpenMode,
                     bool aOwnDatabase);
    ~TqmSqlTableProxy() override;
    // Notifications, then the cursor closed (unless left open) and the database proxy released when
    // owned.
    void BeforeDestruction() override;
    void Close();
    // The cursor is forgotten without being closed.
    void ReleaseCursor();

    // Navigation: False at the end of data or without a record (NoRecord then set).
    virtual bool First();
    virtual bool Last();
    virtual bool Next();
    bool Prior();
    bool Eof();
    // Reads the next record without copying it; True when there is none.
    bool RangeIsEmpty();
    void ClearNoRecordFlag() { NoRecord = false; }
    virtual void NullRecord();
    bool HasNoRecord() const { return NoRecord; }
    // 0 without a record.
    virtual int64_t GetCurrentRecordID();
    virtual uint32_t GetRecordByID(int64_t ID, TqmLockType LockType);
    uint32_t GetRecordByIDDirect(int64_t ID);
    // Counted with client-side filters; a failure raises its code.
    virtual uint32_t GetRecordCount();
    // Every record of the range in the current index, forward or backward; without CopyData the
    // cursor hands each record by address.
    virtual void Iterate(const TqmSqlTableIterator& Iterator, void* Cookie, bool Backward, bool CopyData);
    // The keys of the current index in order, without reading the records.
    void IterateIndex(const TqmSqlIndexIterator& Iterator, void* Cookie);
    // Whether IterateKeys can walk this table now: a base table's own cursor on one of its indexes.
    bool CanIterateKeys();
    // As Iterate, but only the keys of the range are walked: the record buffer is left as it is, so no
    // field may be read; the current record ID is the key's.
    void IterateKeys(const TqmSqlTableIterator& Iterator, void* Cookie, bool Backward);
    // Takes SourceTable's cursor (of the same field layout) and its current index; SourceTable gets this
    // proxy's former cursor and is freed with it.
    void TransplantCursorFrom(TqmSqlTableProxy* SourceTable);

    // Indexes and ranges.
    virtual void SetIndex(const std::u16string& IndexName);
    void ClearRange();
    // Key values from the last key field to the first; trailing unassigned values (and trailing Nulls
    // except a lone one) leave a key out.
    virtual void SetRange(std::span<const Variant> StartValues, std::span<const Variant> EndValues,
                          int32_t LowCount, int32_t HighCount, bool IncludeLowLimit, bool IncludeHighLimit,
                          int32_t PartialLength);
    void SetRange1(const Variant& Value);
    // The range of the keys equal to Values in their first Count segments: the key is built once and
    // serves both ends.
    void SetRangeEqual(std::span<const Variant> Values, int32_t Count);
    // SetRangeEqual on the current index's first key field, an integer field, with an integer it can hold:
    // the key written straight from the number (qmsqlProxiesTableProbe.cpp). False, nothing set, when the
    // index or the field does not take it so.
    bool SetRangeEqualInteger(int64_t aValue);
    // After SetRangeEqualInteger took the index's key: each number's equal range walked forward in
    // turn, as Iterate without a copy (as IterateKeys where aKeysOnly), under one lock of the cursor.
    // Returns how many numbers were walked (0 where the cursor cannot); it ends where Iterator stops or
    // before a number the key refuses.
    size_t IterateEqualIntegers(std::span<const int64_t> aValues, const TqmSqlTableIterator& Iterator,
                                bool aKeysOnly = false);
    const std::u16string& CurrentIndexName() const { return CurIndex; }
    // Moves whenever the current index may have changed (another name, an index added or dropped, another
    // cursor): a caller that set an index keeps it while the stamp stays.
    uint64_t IndexStamp() const { return fIndexStamp; }

    // A new proxy (owned by aOwner) over a second cursor on the same table, writable, with this
    // proxy's database proxy, name, alias and open mode; marked temporary.
    TqmSqlTableProxy* Duplicate(TqmObject* aOwner);
    // Wraps the cursor in a mapping cursor that shows it under the layout of aFieldList (plain base
    // fields by name, computed columns evaluated per record), filtered by aFilterExpr when not empty.
    // The mapping cursor takes the cursor over; Close frees the mapping cursor alone.
    void SetMappingCursor(TqmSqlContext* Context, const std::u16string& aFilterExpr,
                          const std::vector<TqmSqlLiveColumn>& aFieldList);
    TqmServerMappingCursor* MappingCursor() const { return FMappingCursor; }

    // Changes.
    void Insert();
    void SetDefaults();
    // In batch mode 0 at once (the record waits for the flush); otherwise the insert's code, raised
    // unless ResultChecked.
    uint32_t Post(bool ResultChecked);
    uint32_t PostNoDefaults();
    uint32_t Update();
    uint32_t Delete();
    void Empty();
    void BeginBatchPostMode();
    // Flushes the waiting records unless aCancel (which drops them).
    void EndBatchPostMode(bool aCancel);
    bool InBatchPostMode() const { return BatchPostMode; }
    // In batch mode with a stream: aHook runs once before the first records go to the table (a kept
    // result emptied only then) with aContext; EndBatchPostMode drops it. False (and no hook) without a
    // stream. A plain function: it is set on every refill of a kept result.
    bool HookBeforeFlush(void (*aHook)(void* aContext), void* aContext);
    // The one record waiting in the stream when exactly one waits and none went yet, else nil;
    // aLength its length. DropBatched forgets the waiting records (they were stored another way).
    uint8_t* OnlyBatchedRecord(uint32_t& aLength);
    void DropBatched() { BatchPostCount = 0; }
    // Installs another record buffer; the caller restores the old one.
    uint8_t* SwapRecordBuffer(uint8_t* NewBuffer);

    // Fields.
    TqmSqlFieldProxy* FieldC(int32_t Index);
    TqmSqlFieldProxy* FieldNC(int32_t Index) { return FieldList.GetItem(Index); }
    TqmSqlFieldProxy* FieldByName(const std::u16string& Name) { return FieldList.FieldByName(Name); }
    int32_t FieldCount() const { return FieldList.Count(); }
    int32_t VisibleFieldCount();
    TqmSqlFieldProxy* FirstVisibleField();
    // One definition per field; the caller owns the list.
    TqmSqlFieldDefList* ExtractFieldDef();
    bool UseNonStrictAssignment();
    bool IsForceNested();
    bool IsWrapper();
    virtual void SetCloseNotification(TqmIntf<IqmRequestCloseHandler> aRequestCloseHandler);
    void AddDestroyNotifification(const TqmSqlDestroyNotification& OnRequestDestroy);
    void RemoveDestroyNotifification(const TqmSqlDestroyNotification& OnRequestDestroy);

    // Index numbering and questions.
    virtual int32_t GetIndexCount();
    virtual std::u16string IndexName(int32_t aIndex);
    // -1 when none.
    virtual int32_t GetIndexIndex(const std::u16string& IndexName);
    int32_t GetCurrentIndexIndex();
    // Key field count of the current index when it is a compound key, else 0.
    virtual int32_t GetSegments();
    bool CurrentIndexIsFulltext();
    // The index must exist.
    virtual void GetIndexProperties(const std::u16string& aIndexName, TqmIndexDups& aDups, bool& aFiltered,
                                    int32_t& aIndexFieldCount, TqmSqlIndexSegmentInfoArray& SegmentInfo,
                                    std::u16string& aConstraintName);
    bool IndexExists(const std::u16string& IndexName);
    std::u16string UniqueKeyName(const std::u16string& aPrefix);
    bool IsSqlKey(int32_t aIndex);
    // A default index other than the sequential access index (a primary key).
    bool HasDefaultIndex();
    std::u16string DefaultIndex();
    bool HasUniqueKeyOn(const TStrings& FieldList, bool AcceptNulls);
    bool HasKeyOn(const TStrings& FieldList, int32_t StopAt);
    virtual int32_t IndexesOnField(TqmSqlFieldProxy* F, bool MustBeCaseInsensitive, bool MustHaveNulls,
                                   bool MustSupportRangeIntervals, std::vector<std::u16string>& IndexRefs);
    std::u16string IndexOnFields(std::span<TqmSqlFieldProxy* const> aFieldList, bool MustBeCaseInsensitive,
                                 bool MustHaveNulls, bool MustSupportRangeIntervals,
                                 std::vector<std::u16string>& IndexRefs, bool MustBeCaseSensitive);
    bool IndexFitsBlockSize(TqmIndexDescriptor* anIndexDescriptor);
    // Adds and fills an index over the named columns (BLOB and byte-array columns left out). A key too
    // wide for the table's blocks, or one the table refuses, adds nothing and keeps an index of that
    // name; a build that fails drops the new index and raises its code.
    virtual void AddIndex(const std::u16string& Name, const TStrings& ColumnList, TqmIndexDups aDups,
                          bool Default, bool CaseInsensitive);
    // False when the key does not fit; an index of that name already there is made current.
    bool AddAndSetIndex(TqmIndexDescriptor* IndexDescriptor);
    // External indices: temporary tables of the key columns and the record id, ordered by their own
    // index, numbered after the table's indexes. While one is current, ranges and iteration go through
    // it and hand on this table's records. False (nothing built) for more than 3 columns, or when an
    // existing index leads with the columns or a unique key is the first column alone.
    bool AddExternalIndex(const std::u16string& Name, const TStrings& ColumnList);
    void RemoveExternalIndices();
    bool HasExternalIndices() const { return !ExternalIndices.empty(); }
    // The ranged key count of the current index (the external one while it is current).
    uint32_t RangedKeyCount(uint32_t& aCount);
    void DeleteIndex(const std::u16string& IndexName);
    // Adds and fills an index from SQL key columns (CREATE INDEX, keys added by ALTER TABLE); an index
    // whose build fails is dropped again and its code raised.
    void AddIndex(const std::u16string& Name, TqmIndexDups aDups, bool Default,
                  std::span<const TqmIndexFieldDef> ColumnList, const std::u16string& aIndexProperty);
    // The first index whose constraint name is PropertyString (letter case ignored).
    std::u16string IndexNameByProperty(const std::u16string& PropertyString, bool AcceptFailure);
    void CheckThatUniqueKeyDoesNotExist(std::span<const TqmIndexFieldDef> ColumnList);
    // An index led by the column: "Index: <name> - Constraint: <constraint>".
    bool AnyKeyRefersTo(const std::u16string& ColumnName, std::u16string& RefKey);

    // Constraints. Each change copies the dictionary, restructures the table and leaves this proxy
    // closed.
    void AddForeignKeyConstraint(TqmSqlForeignKeyConstraint* aConstraint, TqmSqlTableProxy* aMasterTable);
    void AddMasterConstraint(const std::u16string& aDetailTableName, const std::u16string& aDetailIndexName,
                             const TStrings& aFieldList, bool aListHasMasterFields,
                             TqmSqlReferenceAction aUpdateAction, TqmSqlReferenceAction aDeleteAction);
    // The same into aDictionary (a copy of this table's), without restructuring.
    void AddMasterConstraint2(const std::u16string& aDetailTableName, const std::u16string& aDetailIndexName,
                              const TStrings& aFieldList, bool aListHasMasterFields,
                              TqmSqlReferenceAction aUpdateAction, TqmSqlReferenceAction aDeleteAction,
                              TqmDataDictionary* aDictionary);
    // Whether a reference matched and went; the table is restructured either way.
    bool RemoveConstraint(const std::u16string& aRefTableName, const std::u16string& aRefIndex,
                          const std::u16string& aLocalIndex);
    // The entries of this master for each of aDetailIndexes of aDetailTableName, in one restructure: a
    // detail with several foreign keys to one master loses them all while the master is held once.
    void RemoveMasterEntries(const std::u16string& aDetailTableName,
                             const std::vector<std::u16string>& aDetailIndexes);
    bool IndexHasReferences(const std::u16string& aIndexName, std::u16string& aRefTableName);
    // A foreign key or a CHECK constraint of this table names the table (or its column).
    bool RefersTo(const std::u16string& aTableName);
    bool RefersTo(const std::u16string& aTableName, const std::u16string& aColumnName);

    // Restructuring: the code of the restructure (0 on success); the proxy is closed once the table is
    // handed to the server, whatever the outcome.
    uint32_t AddField(const std::u16string& aName, TqmFieldType aType, int32_t aUnit, int32_t aDec,
                      int64_t aIncStart, int64_t aIncStep, const std::u16string& aDesc, uint32_t aLocale,
                      int32_t aCodepage, TqmSqlDefaultType aDefaultType, const Variant& aDefaultValue,
                      bool aRequired, bool aIgnoreSymbols, bool aIgnoreNonSpace, bool aIgnoreWidth,
                      bool aIgnoreKanaType, bool aUseStringSort);
    uint32_t DeleteField(const std::u16string& aName);
    uint32_t RenameField(const std::u16string& aOldName, const std::u16string& aNewName);
    // ignore: values that do not fit take the nearest value; otherwise such a value fails the change.
    uint32_t CastField(const std::u16string& aColumnName, TqmFieldType aNewType, int32_t aNewDecimalPlaces,
                       int32_t aNewSize, TqmLocaleDescriptor* aNewLocaleDesc, bool ignore);
    uint32_t ClearDefaultValue(const std::u16string& AFieldName);
    uint32_t AlterRequiredConstraint(const std::u16string& AFieldName, bool aNewRequired);
    uint32_t SetDefaultValue(const std::u16string& AFieldName, const Variant& AValue);
    uint32_t SetDefaultSpecial(const std::u16string& AFieldName, bool Empty, bool Date, bool Time,
                               bool Datetime, bool NewGuid, bool CurrentUser);
    uint32_t SetColumnDescription(const std::u16string& aFieldName, const std::u16string& aNewDescription);
    uint32_t SetDescription(const std::u16string& aNewDescription);
    void AddCheckConstraint(const std::u16string& aName, const std::u16string& aExpression);
    bool DropCheckConstraintByName(const std::u16string& aName);
    void SetDefaultIndex(const std::u16string& aIndexName);
    void EnsureRequired(const TStrings& FieldList);
    // A new table of this one's structure (thin: no keys or references) in the target database, with
    // this one's rows when aCopyData. An existing table of that name is refused and kept.
    void CloneTable(const std::u16string& aTargetDatabase, const std::u16string& aNewTableName,
                    bool aCopyData, const TStrings* aNewColumnNames, bool aThinCopy);

    // Copies and sorting of result tables.
    // Puts the rows in the order of the builder's index: a temporary table gets the index (duplicates
    // allowed) and reads in it; one whose key is too wide for an index has its records sorted. 0 or
    // the engine's code; a base table raises "Error setting sorting index".
    uint32_t Sort(TqmSqlContext* Context, const TqmSqlIndexDescBuilder& Builder);
    // "IndexOnAllFields": every field ascending with NULLs first; text fields ignore case unless
    // CaseSensitive. Large-object fields are left out with IgnoreComposites, else refused.
    TqmIndexDescriptor* BuildIndexOnAllFields(bool CaseSensitive, bool IgnoreComposites);
    // A new temporary table (owned by aOwner) with every row, its index "#SORTINDEX" over the orderable
    // columns (at most 64) current; BLOBs are linked. A failed copy raises its code.
    TqmSqlTableProxy* CopySortedOnAllFields(TqmObject* aOwner);
    // A new temporary table (owned by aOwner) with the distinct rows, in the order of a sort on all
    // fields (skipped when IsPresorted); rows that differ in any code unit are all kept, once each.
    TqmSqlTableProxy* CopyUnique(TqmSqlContext* Context, TqmObject* aOwner, bool CaseSensitive,
                                 bool aCopyBlobs, bool IgnoreComposites, bool aIsView, bool IsPresorted);
    // Whether two rows are equal in every field (texts in code units); a row with a NULL is never a
    // duplicate. Sorts the table on all fields.
    bool HasDuplicates(TqmSqlContext* Context, bool CaseSensitive);
    // A new temporary table (owned by aOwner) with RecordCount rows from row LimitBegin on (0 and 1
    // both mean the first row), in the current order.
    TqmSqlTableProxy* CopyLimited(TqmObject* aOwner, int64_t RecordCount, int64_t LimitBegin, bool aCopyBlobs,
                                  bool aIsView);
    // A new temporary table (owned by aOwner) with every row, its first columns named by NewNames in
    // order (BLOBs not copied by value).
    TqmSqlTableProxy* RenameColumns(TqmObject* aOwner, const std::vector<std::u16string>& NewNames,
                                    bool aIsView);

    TqmSqlAbstractCursor* Cursor() const { return stpCursor; }
    const std::u16string& Name() const { return FName; }
    const std::u16string& Alias() const { return FAlias; }
    void SetAlias(const std::u16string& aValue) { FAlias = aValue; }
    uint8_t* RecordBuffer() const { return FRecordBuffer; }
    bool RecordBufferSwapped() const { return FRecordBuffer != FRecordBufferOrg.get(); }
    int32_t RecordLen() const { return FRecordLen; }
    TqmSqlDatabaseProxy* Database() const { return FDataBase; }
    bool IsTemp() const { return FIsTemp; }
    void SetIsTemp(bool aValue) { FIsTemp = aValue; }
    bool LeaveCursorOpen() const { return FLeaveOpen; }
    void SetLeaveCursorOpen(bool aValue) { FLeaveOpen = aValue; }
    TqmObject* Owner() const { return FOwner; }
    void SetOwner(TqmObject* aValue) { FOwner = aValue; }
    bool IsOld() const { return FIsOld; }
    void SetIsOld(bool aValue) { FIsOld = aValue; }
    // The BLOB values the record image had before its change, by field number, which its BLOB fields
    // answer in place of reading the BLOBs: the change rewrites or deletes those in place. Nil: none.
    const std::vector<Variant>* KeptBlobs() const { return fKeptBlobs; }
    void SetKeptBlobs(const std::vector<Variant>* aBlobs) { fKeptBlobs = aBlobs; }
    bool IsMetaTable() const { return FIsMetaTable; }
    bool IsReadOnly() const { return FIsReadOnly; }
    void SetIsReadOnly(bool aValue) { FIsReadOnly = aValue; }
    bool InSetRange() const { return FInSetRange; }
    TqmSqlOpenmode OpenMode() const { return stpOpenMode; }
    // The cursor, or a raised "no cursor" error when it is gone. Asked several times a row: the live
    // case stays inline.
    TqmSqlAbstractCursor& LiveCursor()
    {
        if ((stpCursorMonitor && !stpCursorMonitor->IsAlive()) || !stpCursor) [[unlikely]]
            ClosedCursor();
        return *stpCursor;
    }

    // Carried for the join code and the cursor statements; not used here.
    bool IsJoinResult = false;
    bool Fetched = false;
    std::u16string DebugComment;

  protected:
    // A meta-table (its rows computed by the SQL layer) sets this once.
    void MarkMetaTable() { FIsMetaTable = true; }

  private:
    // LiveCursor's rare case: forgets a cursor that has gone, then raises the error.
    [[noreturn]] void ClosedCursor();
    // An iteration's hold on the proxy: the proxy has a record and is iterating while it lives; its end
    // gives back the record buffer, the no-record state and the outer iteration's reference.
    struct TIterationScope
    {
        explicit TIterationScope(TqmSqlTableProxy* aTable);
        TIterationScope(const TIterationScope&) = delete;
        TIterationScope& operator=(const TIterationScope&) = delete;
        ~TIterationScope();
        TqmSqlTableProxy* Table;
        uint8_t* Own;
        bool WasIterating;
        int64_t FormerRefNr;
    };

    bool MoveResult(uint32_t aCode);
    // The field proxies not asked for yet are made before the cursor goes or changes: they describe
    // the fields as this cursor shows them.
    void MakeFieldsWhileOpen();
    void LogCloseFailure(const std::exception& aException);
    // The key buffers are made at the first range: most proxies never set one.
    void EnsureKeyBuffers();
    void FillKey(std::span<const Variant> aValues, int32_t aCount, uint8_t* aKey, bool& aHasKey);
    void FlushBatch();
    uint32_t InsertRecord(TqmInsertOptions aOptions, bool aRaise);
    // The current index's descriptor (nil for none) and the table's indices.
    TqmIndexDescriptor* CurrentIndexDescriptor();
    // The current index's compound key (nil for none), remembered per cursor and index name: key
    // ranges ask for it at every probe.
    class TqmCompKeyDescriptor* CurrentCompoundKey();
    class TqmMainIndicesDescriptor* Indices();
    // A copy of the root table's dictionary; aTable is this proxy's table inside it.
    TqmDataDictionary* CopyDictionary(TqmBaseTableDescriptor*& aTable);
    // Maps the old dictionary onto aCopy by name (renamed fields by their pairs), closes this proxy and
    // restructures the table into aCopy; the code.
    uint32_t RestructureInto(TqmDataDictionary* aCopy, TqmDataLossAction aLoss,
                             const std::vector<std::pair<std::u16string, std::u16string>>& aRenames = {});
    // One change of one field through a dictionary copy; aChange answers False for "nothing to do".
    uint32_t ChangeField(const std::u16string& aFieldName, TqmDataLossAction aLoss,
                         const std::function<bool(TqmFieldDescriptor* aField)>& aChange);
    uint32_t ChangeTable(TqmDataLossAction aLoss,
                         const std::function<bool(TqmBaseTableDescriptor* aTable)>& aChange);

    TqmSqlAbstractCursor* stpCursor = nullptr;
    TqmServerMappingCursor* FMappingCursor = nullptr;
    TqmIntf<IqmLifetimeMonitorRef> stpCursorMonitor;
    std::u16string FName;
    std::u16string FAlias;
    std::vector<uint8_t> KeyBuffer1;
    std::vector<uint8_t> KeyBuffer2;
    uint8_t* FRecordBuffer = nullptr;
    std::unique_ptr<uint8_t[]> FRecordBufferOrg;
    TqmSqlDatabaseProxy* FDataBase;
    TqmIntf<IqmLifetimeMonitorRef> fDataBaseMonitor;
    std::u16string CurIndex;
    class TqmCompKeyDescriptor* fCurKey = nullptr;
    TqmSqlAbstractCursor* fCurKeyCursor = nullptr;
    uint64_t fCurKeyStamp = 0;
    uint64_t fIndexStamp = 1;
    bool fIndexKnown = false;
    // The cursor and index stamp SetRangeEqualInteger last checked its key under, and the range of
    // numbers the key's first field holds.
    TqmSqlAbstractCursor* fEqualIntegerCursor = nullptr;
    uint64_t fEqualIntegerStamp = 0;
    int64_t fEqualIntegerMin = 0;
    int64_t fEqualIntegerMax = 0;
    // The cursor CanIterateKeys last looked at, as a server table cursor (nil when it is none).
    TqmSqlAbstractCursor* fServerCursorOf = nullptr;
    class TqmServerTableCursor* fServerCursor = nullptr;
    void SetCurIndex(const std::u16string& aName);
    bool FIsTemp = false;
    bool FLeaveOpen = false;
    int32_t FRecordLen = 0;
    bool NoRecord = false;
    TqmObject* FOwner;
    bool FIsOld = false;
    const std::vector<Variant>* fKeptBlobs = nullptr;
    bool FIsMetaTable = false;
    bool FIsReadOnly = false;
    bool FInSetRange = false;
    bool BatchPostMode = false;
    // The record Iterate hands on, while it runs.
    bool fIterating = false;
    int64_t fIterateRefNr = 0;
    int32_t BatchPostCount = 0;
    std::unique_ptr<TqmMemoryStream> BatchPostStream;
    void (*fBeforeFlush)(void*) = nullptr;
    void* fBeforeFlushContext = nullptr;
    // Records went to the table since BeginBatchPostMode.
    bool fBatchFlushed = false;
    // External index name -> its index table (owned); the one in use, nil for a table index; the record
    // visited through it.
    std::vector<std::pair<std::u16string, TqmSqlTableProxy*>> ExternalIndices;
    TqmSqlTableProxy* ExternalIndexTable = nullptr;
    int64_t ExternalIndexIterationID = 0;
    TqmSqlTableProxy* FindExternalIndex(const std::u16string& aName) const;
    void IterateExternal(const TqmSqlTableIterator& Iterator, void* Cookie, bool Backward);
    std::vector<TqmSqlDestroyNotification> fDestroyNotification;
    std::u16string fUseNonstrict;
    bool fOwnDatabase;
    TqmSQLFieldList FieldList{this};
    TqmSqlOpenmode stpOpenMode;
};

} // namespace qm
