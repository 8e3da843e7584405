#include "client/dataset/DataSource.h"

#include "client/dataset/DataSet.h"

#include <algorithm>

namespace qm
{

QM_CLASS_INFO(TDataSource, TComponent)

TDataSource::TDataSource(TComponent* aOwner) : TComponent(aOwner) {}

TDataSource::~TDataSource()
{
    // Links outlive their source only as unlinked links.
    while (!fDataLinks.empty())
        fDataLinks.back()->SetDataSource(nullptr);
    if (fDataSet) fDataSet->RemoveDataSource(this);
}

void TDataSource::SetDataSet(TDataSet* aDataSet)
{
    if (aDataSet == fDataSet) return;
    if (aDataSet && IsLinkedTo(aDataSet)) DatabaseError(SCircularDataLink, this);
    if (fDataSet) fDataSet->RemoveDataSource(this);
    fDataSet = aDataSet;
    if (fDataSet) fDataSet->AddDataSource(this);
    UpdateState();
}

bool TDataSource::IsLinkedTo(TDataSet* aDataSet) const
{
    // Circular when aDataSet, through its master sources, is fed by this source.
    for (const TDataSource* source = aDataSet ? aDataSet->GetDataSource() : nullptr; source;)
    {
        if (source == this) return true;
        TDataSet* master = source->DataSet();
        if (!master) break;
        source = master->GetDataSource();
    }
    return false;
}

void TDataSource::SetEnabled(bool aValue)
{
    fEnabled = aValue;
    UpdateState();
}

void TDataSource::Edit()
{
    if (fAutoEdit && fState == dsBrowse) fDataSet->Edit();
}

void TDataSource::UpdateState()
{
    SetState(fEnabled && fDataSet ? fDataSet->State() : dsInactive);
}

void TDataSource::SetState(TDataSetState aValue)
{
    if (fState == aValue) return;
    const TDataSetState prior = fState;
    fState = aValue;
    NotifyDataLinks(deUpdateState, 0);
    if (IsDestroying()) return;
    if (OnStateChange) OnStateChange(*this);
    if (prior == dsInactive && OnDataChange) OnDataChange(*this, nullptr);
}

void TDataSource::NotifyDataLinks(TDataEvent aEvent, intptr_t aInfo)
{
    // A link may leave the list while it handles the event.
    const std::vector<TDataLink*> links = fDataLinks;
    for (TDataLink* link : links)
        if (std::find(fDataLinks.begin(), fDataLinks.end(), link) != fDataLinks.end())
            link->DataEvent(aEvent, aInfo);
}

void TDataSource::DataEvent(TDataEvent aEvent, intptr_t aInfo)
{
    if (aEvent == deUpdateState)
    {
        UpdateState();
        return;
    }
    if (fState == dsInactive) return;
    NotifyDataLinks(aEvent, aInfo);
    switch (aEvent)
    {
    case deFieldChange:
    case deRecordChange:
        if (OnDataChange) OnDataChange(*this, reinterpret_cast<TField*>(aInfo));
        break;
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
        if (OnDataChange) OnDataChange(*this, nullptr);
        break;
    case deUpdateRecord:
        if (OnUpdateData) OnUpdateData(*this);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------------

TDataLink::~TDataLink()
{
    SetDataSource(nullptr);
}

void TDataLink::SetDataSource(TDataSource* aValue)
{
    if (aValue == fDataSource) return;
    if (fDataSource)
    {
        auto& links = fDataSource->fDataLinks;
        links.erase(std::remove(links.begin(), links.end(), this), links.end());
        fDataSource = nullptr;
        UpdateActiveAndEditing();
    }
    fDataSource = aValue;
    if (fDataSource)
    {
        fDataSource->fDataLinks.push_back(this);
        UpdateActiveAndEditing();
    }
}

TDataSet* TDataLink::DataSet() const
{
    return fDataSource ? fDataSource->DataSet() : nullptr;
}

int TDataLink::ActiveRecord() const
{
    if (!fActive || fDataSource->State() == dsSetKey) return 0;
    return DataSet()->ActiveRecord() - fFirstRecord;
}

void TDataLink::SetActiveRecord(int aValue)
{
    if (fActive && fDataSource->State() != dsSetKey) DataSet()->SetActiveRecord(aValue + fFirstRecord);
}

void TDataLink::SetBufferCount(int aValue)
{
    aValue = std::max(aValue, 1);
    if (aValue == fBufferCount) return;
    fBufferCount = aValue;
    if (fActive)
    {
        UpdateRange();
        DataSet()->UpdateBufferCount();
        UpdateRange();
    }
}

int TDataLink::RecordCount() const
{
    if (!fActive) return 0;
    return std::min(DataSet()->RecordCountInBuffers() - fFirstRecord, fBufferCount);
}

void TDataLink::SetReadOnly(bool aValue)
{
    fReadOnly = aValue;
    UpdateActiveAndEditing();
}

bool TDataLink::Edit()
{
    if (!fReadOnly && fDataSource) fDataSource->Edit();
    return fEditing;
}

void TDataLink::UpdateRecord()
{
    if (fUpdating) return;
    fUpdating = true;
    struct TReset
    {
        bool& Flag;
        ~TReset() { Flag = false; }
    } reset{fUpdating};
    UpdateData();
}

void TDataLink::UpdateRange()
{
    TDataSet* dataSet = DataSet();
    const int active = dataSet->ActiveRecord();
    const int low = std::max(active - fBufferCount + 1, 0);
    const int high = std::min(std::max(dataSet->BufferCount() - fBufferCount, 0), active);
    fFirstRecord = std::clamp(fFirstRecord, low, std::max(low, high));
}

void TDataLink::SetEditing(bool aValue)
{
    if (fEditing == aValue) return;
    fEditing = aValue;
    EditingChanged();
}

void TDataLink::UpdateActiveAndEditing()
{
    const bool active = fDataSource && fDataSource->Enabled() && fDataSource->State() != dsInactive;
    if (active != fActive)
    {
        fActive = active;
        if (fActive)
            UpdateRange();
        else
            fFirstRecord = 0;
        ActiveChanged();
    }
    SetEditing(fActive && !fReadOnly && dsEditModes.Contains(fDataSource->State()));
}

void TDataLink::DataEvent(TDataEvent aEvent, intptr_t aInfo)
{
    if (aEvent == deUpdateState)
    {
        UpdateActiveAndEditing();
        return;
    }
    if (!fActive) return;
    switch (aEvent)
    {
    case deFieldChange:
    case deRecordChange:
        if (!fUpdating) RecordChanged(reinterpret_cast<TField*>(aInfo));
        break;
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
    {
        // The dataset's buffers moved by aInfo for a scroll: keep the same records in view, then
        // keep the active one inside the window.
        const int first = fFirstRecord + (aEvent == deDataSetScroll ? int(aInfo) : 0);
        fFirstRecord = first;
        UpdateRange();
        if (aEvent == deDataSetChange)
            DataSetChanged();
        else if (aEvent == deDataSetScroll)
            DataSetScrolled(fFirstRecord - first);
        else
            LayoutChanged();
        break;
    }
    case deUpdateRecord:
        UpdateRecord();
        break;
    case deCheckBrowseMode:
        CheckBrowseMode();
        break;
    case deFocusControl:
        FocusControl(reinterpret_cast<TField*>(aInfo));
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------------

void TMasterDataLink::SetFieldNames(const std::u16string& aValue)
{
    if (aValue == fFieldNames) return;
    fFieldNames = aValue;
    ActiveChanged();
}

void TMasterDataLink::ActiveChanged()
{
    fFields.clear();
    if (Active())
    {
        try
        {
            fFields = DataSet()->GetFieldList(fFieldNames);
        }
        catch (...)
        {
            fFields.clear();
            throw;
        }
    }
    if (!fDataSet->Active() || fDataSet->IsDestroying()) return;
    if (Active() && !fFields.empty())
    {
        if (OnMasterChange) OnMasterChange(*this);
    }
    else if (OnMasterDisable)
        OnMasterDisable(*this);
}

void TMasterDataLink::CheckBrowseMode()
{
    if (fDataSet->Active()) fDataSet->CheckBrowseMode();
}

void TMasterDataLink::RecordChanged(TField* aField)
{
    if (DataSource()->State() == dsSetKey || !fDataSet->Active() || fFields.empty()) return;
    if (aField && std::find(fFields.begin(), fFields.end(), aField) == fFields.end()) return;
    if (OnMasterChange) OnMasterChange(*this);
}

} // namespace qm
