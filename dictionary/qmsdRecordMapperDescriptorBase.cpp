/*
 * Registers the base record mapper class and moves mappers to and from streams. Reading takes the
 * class name, looks it up in this family, creates the object through its class record and then
 * lets the virtual LoadFromReader take the body. Writing keeps the same order, so the two sides
 * have to change together.
 */
#include "dictionary/qmsdRecordMapperDescriptorBase.h"

#include "dictionary/qmsdDictionaryItem.h"

namespace qm
{

namespace
{

TStringList* gRecordMapperRegistry = nullptr;

TqmBaseRecordMapperDescriptor* CreateBaseRecordMapper()
{
    return qmNew<TqmBaseRecordMapperDescriptor>();
}

} // namespace

QM_CLASS_INFO_AS(TqmBaseRecordMapperDescriptor, TqmBaseRegisterableDescriptor::StaticClass(),
                 TqmRecordMapperDescriptorClassInfo, CreateBaseRecordMapper, &gRecordMapperRegistry)

TqmBaseRecordMapperDescriptor* TqmBaseRecordMapperDescriptor::CreateInstance(TqmClass aClass)
{
    // A null class or one with another kind of class record fails the cast, so aClass is not
    // dereferenced in that case.
    auto* info = dynamic_cast<const TqmRecordMapperDescriptorClassInfo*>(aClass);
    if (!info || !aClass->InheritsFrom(StaticClass())) throw EAssertionFailed(u"Not a record mapper class");
    return info->Create();
}

TqmBaseRecordMapperDescriptor* TqmBaseRecordMapperDescriptor::CreateFromReader(TqmReader& aReader)
{
    const std::u16string name = aReader.ReadIdent();
    TqmClass found = FindDescriptorClass(StaticClass(), name);
    if (!found)
        throw EqmBaseRecordMapperDescriptorException(qmClassNotSupportedErrorCode,
                                                     u"%s class is not supported: %s",
                                                     {u"RecordMapperDescriptor", name});
    TqmBaseRecordMapperDescriptor* result = CreateInstance(found);
    try
    {
        result->LoadFromReader(aReader);
    }
    catch (...)
    {
        // The caller never receives the pointer when loading throws, so the object is freed here
        // before the exception goes on.
        qmFree(result);
        throw;
    }
    return result;
}

void TqmBaseRecordMapperDescriptor::WriteToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    aWriter.WriteIdent(ClassName());
    SaveToWriter(aWriter, aClientVersion);
}

TqmBaseRecordMapperDescriptor* TqmBaseRecordMapperDescriptor::Duplicate()
{
    return qmDuplicateThroughStream(*this);
}

void TqmBaseRecordMapperDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t)
{
    aWriter.WriteInteger(1);
}

void TqmBaseRecordMapperDescriptor::LoadFromReader(TqmReader& aReader)
{
    if (aReader.ReadInteger() != 1)
        throw EqmBaseRecordMapperDescriptorException(qmIncompatibleStreamErrorCode);
}

} // namespace qm
