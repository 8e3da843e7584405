/*
 * Builds, writes and reads back field mapping descriptions whose concrete class is chosen at run
 * time. CreateFromReader takes the class, both names and the action from the stream, has
 * CreateInstance build the object through its class record, then lets the virtual LoadFromReader
 * fill in the body. WriteToWriter emits the same sequence and ends in the virtual SaveToWriter, so
 * the two paths must change together.
 */
#include "conversion/qmsdFieldMapperDescriptor.h"

#include "dictionary/qmsdDescriptorClasses.h"
#include "platform/Nls.h"

namespace qm
{

namespace
{

TStringList* gFieldMapperDescriptorRegistry = nullptr;

TqmFieldMapperDescriptor* CreateBaseFieldMapperDescriptor(const std::u16string& aSourceName,
                                                          const std::u16string& aTargetName,
                                                          TqmDataLossAction aDataLossAction)
{
    return qmNew<TqmFieldMapperDescriptor>(aSourceName, aTargetName, aDataLossAction);
}

std::vector<TqmClass> RegisteredClasses()
{
    return {TqmFieldMapperDescriptor::StaticClass()};
}

TqmDescriptorClassesUnit gUnit(&RegisteredClasses);

} // namespace

QM_CLASS_INFO_AS(TqmFieldMapperDescriptor, TqmBaseRegisterableDescriptor::StaticClass(),
                 TqmFieldMapperDescriptorClassInfo, CreateBaseFieldMapperDescriptor,
                 &gFieldMapperDescriptorRegistry)

std::optional<TqmDataLossAction> qmDataLossActionFromName(std::u16string_view aName)
{
    // The index is cast straight to the action, so the name table must keep the order of the enum:
    // "dlaBestFit" matches at index 2, which is the value of dlaBestFit.
    for (size_t i = 0; i < qmDataLossActionNames.size(); ++i)
        if (CompareOrdinal(aName, qmDataLossActionNames[i], true) == 0) return TqmDataLossAction(i);
    return std::nullopt;
}

TqmFieldMapperDescriptor::TqmFieldMapperDescriptor(const std::u16string& aSourceName,
                                                   const std::u16string& aTargetName,
                                                   TqmDataLossAction aDataLossAction)
    : bfcdSourceName(aSourceName), bfcdTargetName(aTargetName), bfcdDataLossAction(aDataLossAction)
{
}

TqmFieldMapperDescriptor* TqmFieldMapperDescriptor::CreateInstance(TqmClass aClass,
                                                                   const std::u16string& aSourceName,
                                                                   const std::u16string& aTargetName,
                                                                   TqmDataLossAction aDataLossAction)
{
    return qmFactoryOf<TqmFieldMapperDescriptorClassInfo>(aClass, StaticClass())
        .Create(aSourceName, aTargetName, aDataLossAction);
}

TqmFieldMapperDescriptor* TqmFieldMapperDescriptor::CreateFromReader(TqmReader& aReader)
{
    // The reads follow the order of WriteToWriter. These values wait in locals because the
    // constructor needs them before there is an object to read the body.
    const TqmClass found = qmFindStreamedClass<EqmFieldMapperDescriptorException>(
        StaticClass(), u"FieldMapperDescriptor", aReader.ReadIdent());
    const std::u16string sourceName = aReader.ReadString();
    const std::u16string targetName = aReader.ReadString();
    // A name that is not in the table does not stop the read. It becomes 0xFF, for which
    // qmIsBestFit answers false, so the mapping checks its values.
    const TqmDataLossAction action =
        qmDataLossActionFromName(aReader.ReadString()).value_or(qmUnknownDataLossAction);
    TqmFieldMapperDescriptor* result = CreateInstance(found, sourceName, targetName, action);
    // Until the return only this function holds the new descriptor, so a body that raises would
    // leak it without the free below.
    try
    {
        result->LoadFromReader(aReader);
    }
    catch (...)
    {
        qmFree(result);
        throw;
    }
    return result;
}

void TqmFieldMapperDescriptor::WriteToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    aWriter.WriteIdent(ClassName());
    aWriter.WriteString(bfcdSourceName);
    aWriter.WriteString(bfcdTargetName);
    // An unknown action goes out as an empty name, which reads back as unknown.
    aWriter.WriteString(bfcdDataLossAction < qmDataLossActionNames.size()
                            ? qmDataLossActionNames[bfcdDataLossAction]
                            : std::u16string_view());
    SaveToWriter(aWriter, aClientVersion);
}

void TqmFieldMapperDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t)
{
    // The body version. LoadFromReader accepts 1 alone, so a change of layout needs a new number
    // here and a wider range there.
    aWriter.WriteInteger(1);
    aWriter.WriteBoolean(bfcdApplyDefault);
}

void TqmFieldMapperDescriptor::LoadFromReader(TqmReader& aReader)
{
    qmReadBodyVersion<EqmFieldMapperDescriptorException>(aReader, 1, 1);
    bfcdApplyDefault = aReader.ReadBoolean();
}

void qmStartFieldMapperDescriptor()
{
    gUnit.Start();
}

void qmStopFieldMapperDescriptor()
{
    gUnit.Stop();
}

} // namespace qm
