#pragma once
// The indexed dataset: a client dataset over a table cursor that chooses the index it reads by, by
// name (IndexName) or by the key field names (IndexFieldNames), the default index of the table when
// neither is set. The index definitions come from the table's indices descriptor (rebuilt once until
// they are marked stale: by a property change and by closing). A table opened on an index switches
// its cursor to the index once the record buffer is laid out; the bookmark size is the index's.
//
// Keys are entered in the set-key state into one of six key buffers, or passed as value arrays, and
// searched exactly (GotoKey, FindKey) or for the nearest key (GotoNearest, FindNearest); a range shows
// only the records between two keys; a detail dataset follows the current record of a master through
// a range on its leading key fields. Locate and Lookup search through an index when one begins with
// their fields (a duplicate of the cursor on that index when the active one does not).
//
// Key buffer: a 10-byte header, then the key data.
//
//   offset  size  content
//   0       1     modified: the buffer holds a key (a range bound is set)
//   1       1     exclusive: the bound leaves out equal keys
//   2       4     field count: key fields given (0: all of the index)
//   6       4     partial length: when above 0 the last given field is compared by prefix
//   10      ...   a record image with the key fields set; for a record-reference or token index the
//                 key itself
//
// An index definition of this family also carries the filter of a filtered index.

#include "client/dataset/DataSource.h"
#include "client/dataset/IndexDefs.h"
#include "client/dataset/Params.h"
#include "client/qmdbDataSet.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <string>
#include <vector>

namespace qm
{

class TqmIndexDef : public TIndexDef
{
  public:
    using TIndexDef::TIndexDef;
    TqmFilterType FilterType() const { return FFilterType; }
    void SetFilterType(TqmFilterType aValue) { FFilterType = aValue; }
    const std::u16string& FilterExpression() const { return FFilterExpression; }
    void SetFilterExpression(const std::u16string& aValue) { FFilterExpression = aValue; }
    void Assign(const TIndexDef& aSource) override;

  private:
    TqmFilterType FFilterType = ftSimple;
    std::u16string FFilterExpression;
};

class TqmIndexDefs : public TIndexDefs
{
  public:
    using TIndexDefs::TIndexDefs;

  protected:
    std::unique_ptr<TIndexDef> NewItem() override { return std::make_unique<TqmIndexDef>(this); }
};

// The name of the sequential access index, which index definitions leave out.
inline constexpr char16_t qmSequentialAccessIndexName[] = u"Sequential Access Index";

enum TqmSetKeyOption : uint8_t
{
    skoExclusive,
    skoPartialMatch,
};
using TqmSetKeyOptions = TSmallSet<TqmSetKeyOption>;

class TqmKeyFieldDescriptor;

// Engine field types that index keys compare as text.
bool qmdbIsTextEngineType(TqmFieldType aType);
// A text key field that ignores case.
bool qmdbKeyFieldIgnoresCase(TqmKeyFieldDescriptor& aKeyField);

// The partial length that compares the last key field by the prefix given.
inline constexpr int32_t qmdbPartialKeyLength = 2147483646;

// The six key buffers, by their use.
enum TqmKeyIndex : uint8_t
{
    kiLookup,
    kiRangeStart,
    kiRangeEnd,
    kiCurRangeStart,
    kiCurRangeEnd,
    kiSave,
};

class TqmIndexDataSet : public TqmDataset
{
    QM_CLASS(TqmIndexDataSet)

  public:
    explicit TqmIndexDataSet(TComponent* aOwner);
    ~TqmIndexDataSet() override;

    TqmIndexDefs& IndexDefs() { return *idIndexDefs; }
    // Empty unless the index was chosen by name and is not the default.
    std::u16string IndexName() const;
    void SetIndexName(const std::u16string& aValue);
    // Empty unless the index was chosen by fields and is not the default.
    std::u16string IndexFieldNames() const;
    void SetIndexFieldNames(const std::u16string& aValue);
    const std::u16string& ActiveIndexName() const { return idIndexName; }
    // Key fields of the active composite index.
    int32_t IndexFieldCount() const { return int32_t(idIndexFieldMap.size()); }
    // The dataset field of key field aPosition (from 0).
    TField* IndexFields(int32_t aPosition);
    // Key field aPosition takes aValue's value.
    void SetIndexFields(int32_t aPosition, const TField& aValue);
    void GetIndexNames(TStrings* aList);
    void DataEvent(TDataEvent aEvent, intptr_t aInfo) override;
    // In the set-key state only the key fields of the index take values.
    void SetFieldData(TField* aField, const void* aBuffer) override;
    using TqmDataset::SetFieldData;

    // ---- Keys, searches and ranges
    // Edit the lookup key, cleared (SetKey) or as it is (EditKey).
    void SetKey();
    void EditKey();
    void SetRangeStart();
    void EditRangeStart();
    void SetRangeEnd();
    void EditRangeEnd();
    // The key being edited (only in the set-key state).
    bool KeyExclusive();
    void SetKeyExclusive(bool aValue);
    int32_t KeyFieldCount();
    void SetKeyFieldCount(int32_t aValue);
    int32_t KeyPartialLen();
    void SetKeyPartialLen(int32_t aValue);
    // Searches for the lookup key; False when there is no such record.
    bool GotoKey();
    // Goes to the first record at or after the lookup key (after, when it is exclusive).
    void GotoNearest();
    void GotoNearestBackward();
    bool FindKey(const std::vector<Variant>& aKeyValues, TqmSetKeyOptions aOptions = {});
    void FindNearest(const std::vector<Variant>& aKeyValues, TqmSetKeyOptions aOptions = {});
    void SetRange(const std::vector<Variant>& aStartValues, const std::vector<Variant>& aEndValues,
                  TqmSetKeyOptions aStartOptions = {});
    void SetRange(const std::vector<Variant>& aStartValues, const std::vector<Variant>& aEndValues,
                  TqmSetKeyOptions aStartOptions, TqmSetKeyOptions aEndOptions);
    // Both bounds the one value.
    void SetRangeSimple(const Variant& aValue, TqmSetKeyOptions aOptions = {});
    // The shared values lead both bounds.
    void SetRangeShared(const std::vector<Variant>& aSharedValues, const std::vector<Variant>& aStartValues,
                        const std::vector<Variant>& aEndValues, TqmSetKeyOptions aStartOptions = {});
    void SetRangeShared(const std::vector<Variant>& aSharedValues, const std::vector<Variant>& aStartValues,
                        const std::vector<Variant>& aEndValues, TqmSetKeyOptions aStartOptions,
                        TqmSetKeyOptions aEndOptions);
    // Applies the edited range and goes to its first record.
    void ApplyRange();
    void CancelRange();
    bool HasActiveRange();
    bool HasActiveRangeStart();
    bool HasActiveRangeEnd();
    // In the set-key state: ends the key edit, keeping it (Post) or restoring it (Cancel).
    void Post() override;
    void Cancel() override;

    // ---- Master/detail
    TDataSource* MasterSource() const { return idMasterLink.DataSource(); }
    // "Circular data link with data source [%s]" when the source is fed by this dataset.
    void SetMasterSource(TDataSource* aValue);
    const std::u16string& MasterFields() const { return idMasterLink.FieldNames(); }
    void SetMasterFields(const std::u16string& aValue) { idMasterLink.SetFieldNames(aValue); }
    TDataSource* GetDataSource() const override { return MasterSource(); }

    // ---- Provider support
    // A copy of the definition of the active index, else of the first primary, else unique, one whose
    // fields the dataset has; nil when none.
    std::unique_ptr<TqmIndexDef> PSGetDefaultOrder();
    // The definitions with one of the options (all for none), without the sequential access index.
    std::unique_ptr<TqmIndexDefs> PSGetIndexDefs(TIndexOptions aIndexTypes = {});
    // The fields of the first unique index whose fields the dataset has (";"-separated).
    std::u16string PSGetKeyFields();
    // With parameters: a range from them (named ones by field name, the others by key position);
    // without: no range (unless dsoKeepExistingRangeForPSSetParams).
    void PSSetParams(TParams& aParams);

  protected:
    void UpdateIndexDefs() override;
    uint8_t* KeyRecordBuffer() override;
    void BeforeLayoutChange() override { FreeKeyBuffers(); }
    // A detail dataset starts on its master's range.
    void AfterEngineOpen() override;
    // A new detail record takes the master's key values.
    void DoOnNewRecord() override;
    void LookupStateInvalid() override;
    uint32_t LocateRecord(const std::u16string& aKeyFields, const Variant& aKeyValues,
                          TLocateOptions aOptions, bool aPosition) override;
    int32_t ComputeBookmarkSize() override;
    // A table opened on an index switches its cursor to it now.
    void AfterLayout() override;
    // Closing marks the index definitions stale.
    void DoAfterClose() override;
    // The index the choice names: the default index for none, by fields (the framework's search) or
    // by name (9997 when there is none).
    std::u16string ResolveIndexName(bool aByFields, const std::u16string& aValue);
    // The applied range bounds (empty without a range), and the same bounds applied again.
    std::pair<std::vector<uint8_t>, std::vector<uint8_t>> SaveRange();
    void RestoreRange(const std::pair<std::vector<uint8_t>, std::vector<uint8_t>>& aRange);
    // Switches the open cursor, keeping the record when it can, and lays the buffers out again.
    void SwitchCursorToIndex(const std::u16string& aIndexName);
    // The index chosen, as the open resolves it.
    std::u16string ChosenIndexName();
    void SetActiveIndexName(const std::u16string& aValue) { idIndexName = aValue; }

  private:
    struct TKeyHeader
    {
        bool Modified;
        bool Exclusive;
        int32_t FieldCount;
        int32_t PartialLen;
    };
    using TDirectKeySetter = void (TqmIndexDataSet::*)(std::span<const Variant> aValues,
                                                       TqmSetKeyOptions aOptions);

    void SetIndex(bool aByFields, const std::u16string& aValue);
    // ---- Key buffers
    void AllocKeyBuffers();
    void FreeKeyBuffers();
    void InitKeyBuffer(TqmKeyIndex aIndex);
    uint8_t* KeyBuffer(TqmKeyIndex aIndex) { return idKeyBuffers[aIndex].data(); }
    TKeyHeader KeyHeader(TqmKeyIndex aIndex);
    void SetKeyHeader(TqmKeyIndex aIndex, const TKeyHeader& aHeader);
    // The key being edited; the framework's error outside the set-key state.
    TqmKeyIndex EditedKey();
    template <class F> void EditKeyHeader(F aChange)
    {
        const TqmKeyIndex key = EditedKey();
        TKeyHeader header = KeyHeader(key);
        aChange(header);
        SetKeyHeader(key, header);
    }
    void EditKeyBuffer(TqmKeyIndex aIndex, bool aClear);
    void EndKeyEdit(bool aKeep);
    // Runs aFill in the set-key state on buffer aIndex, freshly initialised.
    template <class F> void FillKeyBuffer(TqmKeyIndex aIndex, F aFill);
    // Fills buffer aIndex from the values of both arrays (the first leads).
    void SetKeyFields(TqmKeyIndex aIndex, std::span<const Variant> aValues1,
                      std::span<const Variant> aValues2, TqmSetKeyOptions aOptions);
    void SetRefKey(std::span<const Variant> aValues, TqmSetKeyOptions aOptions);
    void SetTokenKey(std::span<const Variant> aValues, TqmSetKeyOptions aOptions);
    // The fields and partial length the engine takes for a key header.
    static void EngineKeyCounts(const TKeyHeader& aHeader, int32_t& aFieldCount, int32_t& aPartialLen);
    // ---- Ranges and master/detail
    // The edited range to the cursor (nothing when it is the applied one).
    void ApplyRangeToCursor();
    // Drops an applied range; False when there was none.
    bool ResetRangeOnCursor();
    // Key field i takes the value of master field i.
    void TakeMasterValues();
    void SetLinkRanges();
    void MasterChanged();
    void MasterDisabled();
    // ---- Locate through an index
    // The cursor to search for these key fields (own or lookup); nil when no index serves.
    TqmAbstractCursor* LocateCursor(const std::vector<TField*>& aFields, const std::u16string& aKeyFields,
                                    bool aCaseInsensitive);
    // Sets the key fields in the spare buffer from the values (the last one to aLast when given).
    void SetLocateKey(const std::vector<TField*>& aFields, const Variant& aKeyValues, const Variant* aLast);
    uint32_t IntegerPrefixSearch(TqmAbstractCursor& aCursor, const std::vector<TField*>& aFields,
                                 const Variant& aKeyValues, bool aBackward);

    std::unique_ptr<TqmIndexDefs> idIndexDefs;
    bool idFieldsIndex = false;
    bool idDefaultIndex = true;
    std::u16string idIndexName;
    std::u16string idIndexFieldNames;
    // 1-based field numbers of the key fields and whether each ignores case.
    std::vector<int32_t> idIndexFieldMap;
    std::vector<bool> idIndexFieldMapNC;
    bool idIndexDirectKey = false;
    int32_t idIndexKeySize = 0;
    TDirectKeySetter idDirectKeySetFields = nullptr;
    int32_t idKeyBufferSize = 0;
    std::array<std::vector<uint8_t>, 6> idKeyBuffers;
    // The buffer being edited in the set-key state; -1 outside.
    int32_t idKeyBuffer = -1;
    std::u16string idLookupFieldNames;
    bool idLookupCaseIns = false;
    TqmAbstractCursor* idLookupCursorID = nullptr;
    TMasterDataLink idMasterLink{this};
};

} // namespace qm
