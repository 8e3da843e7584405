#pragma once
// The streamable base of record mappers: how the fields of one record layout become the fields of
// another when a table is restructured, packed, backed up, recovered or copied by SQL. The field-by-field
// mapper that does the work derives from it elsewhere and appends its own body after the base's.
//
// Stream form: Ident class name; Integer 1; the subclasses' parts.

#include "foundation/qmllRegisterableEngine.h"
#include "foundation/qmllStreams.h"

#include <cstdint>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseRecordMapperDescriptorException, EqmBaseRegisterableDescriptorException)

class TqmBaseRecordMapperDescriptor;

// Class record of the record mapper family: the virtual constructor (no arguments).
class TqmRecordMapperDescriptorClassInfo : public TqmClassInfo
{
  public:
    using TCreate = TqmBaseRecordMapperDescriptor* (*)();
    TqmRecordMapperDescriptorClassInfo(const char16_t* aName, TqmClass aParent, TCreate aCreate,
                                       TStringList** aFamilyRegistry = nullptr)
        : TqmClassInfo(aName, aParent, aFamilyRegistry), Create(aCreate)
    {
    }
    const TCreate Create;
};

// In the source file of a record mapper class.
#define QM_RECORD_MAPPER_DESCRIPTOR_CLASS_INFO(Name, Parent)                                                 \
    QM_CLASS_INFO_AS(Name, Parent::StaticClass(), ::qm::TqmRecordMapperDescriptorClassInfo,                  \
                     []() -> ::qm::TqmBaseRecordMapperDescriptor* { return ::qm::qmNew<Name>(); })

class TqmBaseRecordMapperDescriptor : public TqmBaseRegisterableDescriptor
{
    QM_CLASS(TqmBaseRecordMapperDescriptor)

  public:
    TqmBaseRecordMapperDescriptor() = default;

    // A new descriptor of aClass (a class of this family).
    static TqmBaseRecordMapperDescriptor* CreateInstance(TqmClass aClass);
    // Reads the class name, creates the class registered under it in this family and lets it read its
    // body. An unknown name raises 15499 "%s class is not supported: %s"; a failing body frees the new
    // descriptor.
    static TqmBaseRecordMapperDescriptor* CreateFromReader(TqmReader& aReader);

    // The class name, then the body.
    void WriteToWriter(TqmWriter& aWriter, int32_t aClientVersion);
    // A deep copy through a stream written at the engine's own version.
    TqmBaseRecordMapperDescriptor* Duplicate();

    virtual void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion);
    // A version other than 1 raises 15498.
    virtual void LoadFromReader(TqmReader& aReader);
};

} // namespace qm
