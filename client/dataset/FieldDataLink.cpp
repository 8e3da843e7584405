/*
 * Keeps the cached field in step with its name and the link's state: renaming, activation and
 * layout changes all go through UpdateField, which reports a changed pointer as a data change.
 */
#include "client/dataset/FieldDataLink.h"

#include "client/dataset/DataSet.h"

namespace qm
{

void TFieldDataLink::SetFieldName(const std::u16string& aValue)
{
    if (aValue == fFieldName) return;
    fFieldName = aValue;
    UpdateField();
}

bool TFieldDataLink::CanModify() const
{
    return !ReadOnly() && fField && fField->CanModify();
}

bool TFieldDataLink::Edit()
{
    if (CanModify()) TDataLink::Edit();
    return Editing();
}

void TFieldDataLink::UpdateField()
{
    TField* field = Active() && !fFieldName.empty() ? DataSet()->FindField(fFieldName) : nullptr;
    if (field == fField) return;
    fField = field;
    RecordChanged(nullptr);
}

void TFieldDataLink::ActiveChanged()
{
    UpdateField();
    if (OnActiveChange) OnActiveChange(*this);
}

void TFieldDataLink::EditingChanged()
{
    if (OnEditingChange) OnEditingChange(*this);
}

void TFieldDataLink::LayoutChanged()
{
    UpdateField();
}

void TFieldDataLink::RecordChanged(TField* aField)
{
    // A null argument concerns the whole record, so it refreshes the control whatever field is
    // linked.
    if (aField && aField != fField) return;
    fModified = false;
    if (OnDataChange) OnDataChange(*this);
}

void TFieldDataLink::UpdateData()
{
    if (!fModified) return;
    if (fField && OnUpdateData) OnUpdateData(*this);
    // Cleared after the handler, so a handler that throws leaves the value pending.
    fModified = false;
}

} // namespace qm
