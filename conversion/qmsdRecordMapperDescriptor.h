#pragma once
// The description of a record copy between two layouts: which target field is filled from which source
// field, with which data-loss action (one field mapping description per target field, filed under the
// target's name, letter case ignored), and whether target fields no mapping fills receive their
// default values. Built by a caller, by name or by position from two field lists, or read from a stream;
// it owns its field mapping descriptions.
//
// Stream form (after the class name and the base's Integer 1): list begin; each mapping in target-name
// order, in the field mapping description's own form; list end; Boolean apply-default-for-unmapped.

#include "conversion/qmsdFieldMapperDescriptor.h"
#include "dictionary/qmsdRecordMapperDescriptorBase.h"
#include "platform/StringList.h"

#include <string>
#include <string_view>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmRecordMapperDescriptorException, EqmBaseRecordMapperDescriptorException)

class TqmFieldsDescriptor;

// The one comparison of field and table names in mappings: the sorted lists' and the walks that merge
// them (case-insensitive).
int qmCompareMapperNames(std::u16string_view a, std::u16string_view b);

// Calls aCall(old position, new position) for every name present in both lists, which are sorted with
// qmCompareMapperNames, walking them together.
template <class F> void qmForEachCommonName(const TStrings& aOldNames, const TStrings& aNewNames, F&& aCall)
{
    for (int oldIndex = 0, newIndex = 0; oldIndex < aOldNames.Count() && newIndex < aNewNames.Count();)
    {
        const int order = qmCompareMapperNames(aOldNames.Get(oldIndex), aNewNames.Get(newIndex));
        if (order == 0) aCall(oldIndex, newIndex);
        if (order <= 0) ++oldIndex;
        if (order >= 0) ++newIndex;
    }
}

class TqmRecordMapperDescriptor : public TqmBaseRecordMapperDescriptor
{
    QM_CLASS(TqmRecordMapperDescriptor)

  public:
    // No mappings; defaults for unmapped fields.
    TqmRecordMapperDescriptor();
    ~TqmRecordMapperDescriptor() override;
    // Frees the mappings (one may refuse, keeping this descriptor alive).
    void BeforeDestruction() override;

    int32_t FieldMapperCount() const { return fmdCount(); }
    // The mapping at a position of the target-name order; out of range raises the list's index error.
    TqmFieldMapperDescriptor* rmdGetMapper(int32_t aIndex) const;
    bool ApplyDefaultForUnmapped() const { return rmdApplyDefaultForUnmapped; }
    void SetApplyDefaultForUnmapped(bool aValue) { rmdApplyDefaultForUnmapped = aValue; }

    // A new mapping of aDescriptorClass (nil: TqmFieldMapperDescriptor) filed under its target name; a
    // second mapping for a target name raises the list's duplicate error and is freed.
    TqmFieldMapperDescriptor* AddMapping(const std::u16string& aSourceName, const std::u16string& aTargetName,
                                         TqmDataLossAction aDataLossAction,
                                         TqmClass aDescriptorClass = nullptr);
    // A target name without a mapping raises the list's index error (these three).
    void DeleteMapping(std::u16string_view aTargetName);
    TqmFieldMapperDescriptor* UpdateSourceName(std::u16string_view aTargetName,
                                               const std::u16string& aNewSourceName);
    // Files the mapping under the new name (a name taken by another mapping raises the duplicate error and
    // changes nothing).
    TqmFieldMapperDescriptor* UpdateTargetName(std::u16string_view aOldTargetName,
                                               const std::u16string& aNewTargetName);
    // The position of the mapping of the target name; -1 when there is none.
    int32_t FieldMapperIndexOf(std::u16string_view aTargetName) const;

    // A mapping for every name present in both lists (letter case ignored), from the old name to the
    // new one.
    void MapAllFieldsByName(TqmFieldsDescriptor* aOldFields, TqmFieldsDescriptor* aNewFields,
                            TqmDataLossAction aDataLossAction);
    // A mapping from the i-th old field to the i-th new field, up to the shorter list.
    void MapAllFieldsByPosition(TqmFieldsDescriptor* aOldFields, TqmFieldsDescriptor* aNewFields,
                                TqmDataLossAction aDataLossAction);

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    // A version other than 1 raises EqmRecordMapperDescriptorException 15498; the stream's mappings
    // replace the present ones.
    void LoadFromReader(TqmReader& aReader) override;

  private:
    int32_t fmdCount() const { return rmdFieldMapperDescriptors.Count(); }
    int32_t IndexOrRaise(std::u16string_view aTargetName) const;
    void Add(TqmFieldMapperDescriptor* aMapping);
    void ClearMappings();

    TStringList rmdFieldMapperDescriptors;
    bool rmdApplyDefaultForUnmapped = true;
};

// Start and stop, reference-counted: TqmRecordMapperDescriptor in the record mapper family.
void qmStartRecordMapperDescriptor();
void qmStopRecordMapperDescriptor();

} // namespace qm
