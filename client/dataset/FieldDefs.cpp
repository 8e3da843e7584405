/*
 * Keeps the ordered column list of a dataset and builds live fields from it. Update has the
 * dataset fill the list through InitFieldDefs; CreateField asks the same dataset for the field
 * class and copies the definition onto a new instance.
 */
#include "client/dataset/FieldDefs.h"

#include "client/dataset/DataSet.h"
#include "client/dataset/FieldClasses.h"
#include "foundation/qmllNameCompare.h"
#include "foundation/qmllUtils.h"

namespace qm
{

namespace
{

// Types whose field takes the definition's size.
constexpr TFieldTypes cSizedTypes{ftString, ftFixedChar, ftWideString, ftFixedWideChar,
                                  ftBytes,  ftVarBytes,  ftBCD,        ftFMTBcd};

} // namespace

TFieldDef::TFieldDef(TFieldDefs* aOwner, const std::u16string& aName, TFieldType aDataType, int aSize,
                     bool aRequired, int aFieldNo)
    : fOwner(aOwner), fName(aName), fDataType(aDataType), fSize(aSize), fFieldNo(aFieldNo)
{
    SetRequired(aRequired);
}

void TFieldDef::SetRequired(bool aValue)
{
    if (aValue)
        fAttributes.Include(faRequired);
    else
        fAttributes.Exclude(faRequired);
}

int TFieldDef::Index() const
{
    for (int i = 0; i < fOwner->Count(); ++i)
        if (fOwner->Items(i) == this) return i;
    return -1;
}

TField* TFieldDef::CreateField(TComponent* aOwner)
{
    TDataSet* dataSet = fOwner->DataSet();
    TFieldClass fieldClass = dataSet->GetFieldClass(fDataType);
    if (!fieldClass) DatabaseErrorFmt(SUnknownFieldType, {fName}, dataSet);
    TField* field = fieldClass(aOwner);
    try
    {
        field->SetFieldName(fName);
        // For other types fSize is not passed on, and the field keeps the size its class gave it.
        if (cSizedTypes.Contains(fDataType)) field->SetSize(fSize);
        if (auto* bcd = dynamic_cast<TBCDField*>(field)) bcd->SetPrecision(fPrecision);
        field->SetRequired(Required());
        field->SetReadOnly(fAttributes.Contains(faReadonly));
        field->SetVisible(!fAttributes.Contains(faHiddenCol));
        field->SetFieldNo(fFieldNo);
        if (fInternalCalcField) field->SetFieldKind(fkInternalCalc);
        // Joined last, once name, number and kind are set.
        field->SetDataSet(dataSet);
    }
    catch (...)
    {
        // A setter that throws must not leave a half-configured field behind with its owner.
        qmFree(field);
        throw;
    }
    return field;
}

TFieldDef* TFieldDefs::Add(const std::u16string& aName, TFieldType aDataType, int aSize, bool aRequired)
{
    // Count() is read before the insertion, so the first definition gets column number 1.
    fItems.push_back(std::make_unique<TFieldDef>(this, aName, aDataType, aSize, aRequired, Count() + 1));
    return fItems.back().get();
}

TFieldDef* TFieldDefs::AddFieldDef()
{
    return Add(u"", ftUnknown);
}

void TFieldDefs::Clear()
{
    fItems.clear();
}

int TFieldDefs::IndexOf(std::u16string_view aName) const
{
    // With duplicate names the first definition wins.
    for (int i = 0; i < Count(); ++i)
        if (qmSameTextLocaleIC(fItems[size_t(i)]->Name(), aName)) return i;
    return -1;
}

TFieldDef* TFieldDefs::Find(std::u16string_view aName) const
{
    const int i = IndexOf(aName);
    if (i < 0) DatabaseErrorFmt(SFieldNotFound, {aName}, fDataSet);
    return fItems[size_t(i)].get();
}

void TFieldDefs::Update()
{
    if (fUpdated) return;
    fDataSet->InitFieldDefs();
    // Set only after InitFieldDefs returns, so a failed read is tried again on the next call.
    // Clear does not reset it.
    fUpdated = true;
}

} // namespace qm
