#pragma once
// The indexed dataset: a client dataset over a table cursor that chooses the index it reads by, by
// name (IndexName) or by the key field names (IndexFieldNames), the default index of the table when
// neither is set. The index definitions come from the table's indices descriptor (rebuilt once until
// they are marked stale: by a property change and by closing). A table opened on an index switches
// its cursor to the index once the record buffer is laid out; the bookmark size is the index's.
//
// An index definition of this family also carries the filter of a filtered index.

#include "client/dataset/IndexDefs.h"
#include "client/qmdbDataSet.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm
{

enum TqmFilterType : uint8_t
{
    ftSimple,
    ftSqlWhere,
};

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
    void GetIndexNames(TStrings* aList);
    void DataEvent(TDataEvent aEvent, intptr_t aInfo) override;

  protected:
    void UpdateIndexDefs() override;
    int32_t ComputeBookmarkSize() override;
    // A table opened on an index switches its cursor to it now.
    void AfterLayout() override;
    // Closing marks the index definitions stale.
    void DoAfterClose() override;
    // The index the choice names: the default index for none, by fields (the framework's search) or
    // by name (9997 when there is none).
    std::u16string ResolveIndexName(bool aByFields, const std::u16string& aValue);
    // Switches the open cursor, keeping the record when it can, and lays the buffers out again.
    void SwitchCursorToIndex(const std::u16string& aIndexName);
    // The index chosen, as the open resolves it.
    std::u16string ChosenIndexName();
    void SetActiveIndexName(const std::u16string& aValue) { idIndexName = aValue; }

  private:
    void SetIndex(bool aByFields, const std::u16string& aValue);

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
};

} // namespace qm
