#pragma once
// Data sources and data links: how controls and dependent datasets follow a dataset. A data source
// sits between one dataset and any number of data links; it follows the dataset's state and passes
// every data event on to its links. A data link sees a window of BufferCount records of the dataset's
// buffers (a grid shows several, an edit one) and turns the events into its hooks (ActiveChanged,
// RecordChanged, DataSetChanged, DataSetScrolled, ...). A master data link makes a detail dataset
// follow the current record of a master.

#include "client/dataset/DbTypes.h"
#include "foundation/qmllComponent.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qm
{

class TDataLink;
class TDataSet;
class TDataSource;
class TField;

using TDataChangeEvent = std::function<void(TDataSource& aSender, TField* aField)>;
using TDataSourceNotifyEvent = std::function<void(TDataSource& aSender)>;

class TDataSource : public TComponent
{
    QM_CLASS(TDataSource)

  public:
    explicit TDataSource(TComponent* aOwner);
    ~TDataSource() override;

    TDataSet* DataSet() const { return fDataSet; }
    // SCircularDataLink when the dataset is fed by this source.
    void SetDataSet(TDataSet* aDataSet);
    bool Enabled() const { return fEnabled; }
    void SetEnabled(bool aValue);
    // The dataset's state while enabled, dsInactive otherwise.
    TDataSetState State() const { return fState; }
    // Starts editing the dataset from browsing, when AutoEdit is set.
    void Edit();
    bool AutoEdit() const { return fAutoEdit; }
    void SetAutoEdit(bool aValue) { fAutoEdit = aValue; }
    // True when aDataSet is this source's dataset or one of its masters.
    bool IsLinkedTo(TDataSet* aDataSet) const;
    int DataLinkCount() const { return int(fDataLinks.size()); }

    TDataSourceNotifyEvent OnStateChange;
    TDataChangeEvent OnDataChange;
    TDataSourceNotifyEvent OnUpdateData;

  private:
    friend class TDataSet;
    friend class TDataLink;

    void DataEvent(TDataEvent aEvent, intptr_t aInfo);
    void NotifyDataLinks(TDataEvent aEvent, intptr_t aInfo);
    void UpdateState();
    void SetState(TDataSetState aValue);

    TDataSet* fDataSet = nullptr;
    std::vector<TDataLink*> fDataLinks;
    TDataSetState fState = dsInactive;
    bool fEnabled = true;
    bool fAutoEdit = true;
};

class TDataLink
{
  public:
    TDataLink() = default;
    virtual ~TDataLink();
    TDataLink(const TDataLink&) = delete;
    TDataLink& operator=(const TDataLink&) = delete;

    TDataSource* DataSource() const { return fDataSource; }
    void SetDataSource(TDataSource* aValue);
    TDataSet* DataSet() const;
    // The data source is enabled and its dataset open.
    bool Active() const { return fActive; }
    // The active record's position within this link's window.
    int ActiveRecord() const;
    void SetActiveRecord(int aValue);
    // The number of records the link wants to see at once (at least 1).
    int BufferCount() const { return fBufferCount; }
    void SetBufferCount(int aValue);
    // The valid records in the window.
    int RecordCount() const;
    bool Editing() const { return fEditing; }
    bool ReadOnly() const { return fReadOnly; }
    void SetReadOnly(bool aValue);
    // Starts editing through the data source; answers Editing.
    bool Edit();
    // Writes the control's pending value (UpdateData) unless already doing so.
    void UpdateRecord();

  protected:
    virtual void ActiveChanged() {}
    virtual void CheckBrowseMode() {}
    virtual void DataEvent(TDataEvent aEvent, intptr_t aInfo);
    virtual void DataSetChanged() { RecordChanged(nullptr); }
    virtual void DataSetScrolled(int aDistance)
    {
        (void)aDistance;
        DataSetChanged();
    }
    virtual void EditingChanged() {}
    virtual void FocusControl(TField* aField) { (void)aField; }
    virtual void LayoutChanged() { DataSetChanged(); }
    virtual void RecordChanged(TField* aField) { (void)aField; }
    virtual void UpdateData() {}

  private:
    friend class TDataSource;
    friend class TDataSet;

    void UpdateRange();
    void UpdateActiveAndEditing();
    void SetEditing(bool aValue);

    TDataSource* fDataSource = nullptr;
    int fFirstRecord = 0;
    int fBufferCount = 1;
    bool fActive = false;
    bool fEditing = false;
    bool fReadOnly = false;
    bool fUpdating = false;
};

// A link whose owner is a dataset that depends on the source's dataset.
class TDetailDataLink : public TDataLink
{
  public:
    virtual TDataSet* DetailDataSet() const { return nullptr; }
};

using TMasterLinkEvent = std::function<void(class TMasterDataLink& aSender)>;

// Tells a detail dataset when the master's record or its key fields change (OnMasterChange) and when
// the master goes away (OnMasterDisable).
class TMasterDataLink : public TDetailDataLink
{
  public:
    explicit TMasterDataLink(TDataSet* aDataSet) : fDataSet(aDataSet) {}

    TDataSet* DetailDataSet() const override { return fDataSet; }
    const std::u16string& FieldNames() const { return fFieldNames; }
    // Resolves the names again while active.
    void SetFieldNames(const std::u16string& aValue);
    // The master's fields of FieldNames while active.
    const std::vector<TField*>& Fields() const { return fFields; }

    TMasterLinkEvent OnMasterChange;
    TMasterLinkEvent OnMasterDisable;

  protected:
    void ActiveChanged() override;
    void CheckBrowseMode() override;
    void LayoutChanged() override { ActiveChanged(); }
    void RecordChanged(TField* aField) override;

  private:
    TDataSet* fDataSet;
    std::u16string fFieldNames;
    std::vector<TField*> fFields;
};

} // namespace qm
