/*
 * Keeps field mappings in a list sorted by target name, edits that list, fills it from two field
 * lists, and streams it. Lookup, deletion and renaming go through FieldMapperIndexOf. New mappings
 * enter through Add, which owns the mapping from the call on. An entry is deleted only after its
 * mapping has been freed, except when a rename files it again under another name.
 */
#include "conversion/qmsdRecordMapperDescriptor.h"

#include "dictionary/qmsdDescriptorClasses.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "platform/Format.h"

#include <algorithm>

namespace qm
{

namespace
{

std::vector<TqmClass> RegisteredClasses()
{
    return {TqmRecordMapperDescriptor::StaticClass()};
}

TqmDescriptorClassesUnit gUnit(&RegisteredClasses);

} // namespace

QM_RECORD_MAPPER_DESCRIPTOR_CLASS_INFO(TqmRecordMapperDescriptor, TqmBaseRecordMapperDescriptor)

int qmCompareMapperNames(std::u16string_view a, std::u16string_view b)
{
    // The false turns case sensitivity off, as in the sorted lists built below; if the two
    // differed, the walk in qmForEachCommonName could miss common names.
    return StringListCompare(a, b, false);
}

// Duplicates raise, entries stay sorted and letter case is ignored, so "Id" and "ID" count as one
// target.
TqmRecordMapperDescriptor::TqmRecordMapperDescriptor() : rmdFieldMapperDescriptors(dupError, true, false) {}

TqmRecordMapperDescriptor::~TqmRecordMapperDescriptor()
{
    for (int32_t i = fmdCount() - 1; i >= 0; --i)
    {
        auto* mapping = static_cast<TqmFieldMapperDescriptor*>(rmdFieldMapperDescriptors.GetObject(i));
        qmFreeDescriptorQuietly(mapping);
    }
}

void TqmRecordMapperDescriptor::BeforeDestruction()
{
    // Runs before the base's part, because a mapping that refuses to be freed must leave this
    // descriptor alive.
    ClearMappings();
    TqmBaseRecordMapperDescriptor::BeforeDestruction();
}

void TqmRecordMapperDescriptor::ClearMappings()
{
    while (fmdCount() > 0)
    {
        // Freed before its entry is deleted: a mapping that refuses by raising stays listed and
        // owned, though those behind it are already gone.
        qmFree(rmdGetMapper(fmdCount() - 1));
        rmdFieldMapperDescriptors.Delete(fmdCount() - 1);
    }
}

TqmFieldMapperDescriptor* TqmRecordMapperDescriptor::rmdGetMapper(int32_t aIndex) const
{
    // The list's index error for a position outside it.
    rmdFieldMapperDescriptors.Get(aIndex);
    return static_cast<TqmFieldMapperDescriptor*>(rmdFieldMapperDescriptors.GetObject(aIndex));
}

int32_t TqmRecordMapperDescriptor::FieldMapperIndexOf(std::u16string_view aTargetName) const
{
    return rmdFieldMapperDescriptors.IndexOf(aTargetName);
}

int32_t TqmRecordMapperDescriptor::IndexOrRaise(std::u16string_view aTargetName) const
{
    const int32_t index = FieldMapperIndexOf(aTargetName);
    // Called only for its range check: a missing name gives -1, which raises the list's index
    // error.
    rmdGetMapper(index);
    return index;
}

void TqmRecordMapperDescriptor::Add(TqmFieldMapperDescriptor* aMapping)
{
    try
    {
        rmdFieldMapperDescriptors.AddObject(aMapping->TargetName(), aMapping);
    }
    catch (...)
    {
        // The caller has handed the mapping over, so one the list rejects, for instance as a
        // duplicate, must be freed here.
        qmFree(aMapping);
        throw;
    }
}

TqmFieldMapperDescriptor* TqmRecordMapperDescriptor::AddMapping(const std::u16string& aSourceName,
                                                                const std::u16string& aTargetName,
                                                                TqmDataLossAction aDataLossAction,
                                                                TqmClass aDescriptorClass)
{
    TqmFieldMapperDescriptor* mapping = TqmFieldMapperDescriptor::CreateInstance(
        aDescriptorClass ? aDescriptorClass : TqmFieldMapperDescriptor::StaticClass(), aSourceName,
        aTargetName, aDataLossAction);
    Add(mapping);
    return mapping;
}

void TqmRecordMapperDescriptor::DeleteMapping(std::u16string_view aTargetName)
{
    const int32_t index = IndexOrRaise(aTargetName);
    qmFree(rmdGetMapper(index));
    rmdFieldMapperDescriptors.Delete(index);
}

TqmFieldMapperDescriptor* TqmRecordMapperDescriptor::UpdateSourceName(std::u16string_view aTargetName,
                                                                      const std::u16string& aNewSourceName)
{
    TqmFieldMapperDescriptor* mapping = rmdGetMapper(IndexOrRaise(aTargetName));
    mapping->SetSourceName(aNewSourceName);
    return mapping;
}

TqmFieldMapperDescriptor* TqmRecordMapperDescriptor::UpdateTargetName(std::u16string_view aOldTargetName,
                                                                      const std::u16string& aNewTargetName)
{
    const int32_t index = IndexOrRaise(aOldTargetName);
    TqmFieldMapperDescriptor* mapping = rmdGetMapper(index);
    // A change of letter case alone keeps the sort position and skips this block; the duplicate
    // check would otherwise find the mapping itself and raise.
    if (qmCompareMapperNames(aOldTargetName, aNewTargetName) != 0)
    {
        // Checked before the delete, so that a taken name leaves both list and mapping untouched.
        if (FieldMapperIndexOf(aNewTargetName) >= 0) throw EStringListError(std::u16string(SDuplicateString));
        rmdFieldMapperDescriptors.Delete(index);
        rmdFieldMapperDescriptors.AddObject(aNewTargetName, mapping);
    }
    mapping->SetTargetName(aNewTargetName);
    return mapping;
}

void TqmRecordMapperDescriptor::MapAllFieldsByName(TqmFieldsDescriptor* aOldFields,
                                                   TqmFieldsDescriptor* aNewFields,
                                                   TqmDataLossAction aDataLossAction)
{
    TStringList oldNames(dupAccept, true, false), newNames(dupAccept, true, false);
    aOldFields->GetFields(oldNames);
    aNewFields->GetFields(newNames);
    // With old names A, C and new names B, C the walk passes A, then B, and maps C to C. Mappings
    // already present stay, so a target mapped earlier raises the duplicate error.
    qmForEachCommonName(oldNames, newNames,
                        [&](int aOld, int aNew)
                        { AddMapping(oldNames.Get(aOld), newNames.Get(aNew), aDataLossAction); });
}

void TqmRecordMapperDescriptor::MapAllFieldsByPosition(TqmFieldsDescriptor* aOldFields,
                                                       TqmFieldsDescriptor* aNewFields,
                                                       TqmDataLossAction aDataLossAction)
{
    // With 5 old and 3 new fields this gives 3 mappings, and the last 2 old fields stay unmapped.
    // The mappings keep names, not positions.
    const int32_t count = std::min(aOldFields->FieldCount(), aNewFields->FieldCount());
    for (int32_t i = 0; i < count; ++i)
        AddMapping(aOldFields->FieldDescriptor(i)->Name(), aNewFields->FieldDescriptor(i)->Name(),
                   aDataLossAction);
}

void TqmRecordMapperDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseRecordMapperDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteListBegin();
    for (int32_t i = 0; i < fmdCount(); ++i)
        rmdGetMapper(i)->WriteToWriter(aWriter, aClientVersion);
    aWriter.WriteListEnd();
    aWriter.WriteBoolean(rmdApplyDefaultForUnmapped);
}

void TqmRecordMapperDescriptor::LoadFromReader(TqmReader& aReader)
{
    // Reads the version that the base's SaveToWriter wrote, and does so before ClearMappings, so a
    // refused version leaves the present mappings in place.
    qmReadBodyVersion<EqmRecordMapperDescriptorException>(aReader, 1, 1);
    ClearMappings();
    aReader.ReadListBegin();
    while (!aReader.EndOfList())
        Add(TqmFieldMapperDescriptor::CreateFromReader(aReader));
    aReader.ReadListEnd();
    rmdApplyDefaultForUnmapped = aReader.ReadBoolean();
}

void qmStartRecordMapperDescriptor()
{
    gUnit.Start();
}

void qmStopRecordMapperDescriptor()
{
    gUnit.Stop();
}

} // namespace qm
