#pragma once
// The data link of a control that shows and edits one field of a data source (an edit, a memo, an
// image): it finds its field by name while the link is active, tells the control when the field's
// value changed (OnDataChange) and when editing began or ended (OnEditingChange), and asks the control
// for its pending value when the record is written (OnUpdateData, only after Modified was called).

#include "client/dataset/DataSource.h"

#include <functional>
#include <string>

namespace qm
{

class TFieldDataLink : public TDataLink
{
  public:
    using TNotify = std::function<void(TFieldDataLink& aSender)>;

    const std::u16string& FieldName() const { return fFieldName; }
    // Looks the field up again while active.
    void SetFieldName(const std::u16string& aValue);
    // Nil while inactive or when the dataset has no such field.
    TField* Field() const { return fField; }
    // Not read-only, with a field that can be modified.
    bool CanModify() const;
    // Starts editing the record when allowed; answers whether the link is editing.
    bool Edit();
    // The control's value differs from the field's.
    bool IsModified() const { return fModified; }
    void Modified() { fModified = true; }
    // The control shows the field's value again.
    void Reset() { RecordChanged(nullptr); }

    TNotify OnDataChange;
    TNotify OnEditingChange;
    TNotify OnUpdateData;
    TNotify OnActiveChange;

  protected:
    void ActiveChanged() override;
    void EditingChanged() override;
    void LayoutChanged() override;
    void RecordChanged(TField* aField) override;
    void UpdateData() override;

  private:
    void UpdateField();

    std::u16string fFieldName;
    TField* fField = nullptr;
    bool fModified = false;
};

} // namespace qm
