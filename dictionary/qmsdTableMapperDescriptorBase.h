#pragma once
// The streamable base of table mappers: which (nested) table of a source layout goes to which table of
// the target, each with an optional record mapper. A mapper owns its child mappers (one per nested
// table) and its record mapper. The mapper that builds itself from two dictionaries derives from it
// elsewhere.
//
// Stream form: Ident class name; Integer 1; String name; String MapTo; Boolean record mapper present
// [the record mapper's stream]; Integer child count; each child's stream.

#include "dictionary/qmsdRecordMapperDescriptorBase.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseTableMapperDescriptorException, EqmBaseRegisterableDescriptorException)

class TqmBaseTableMapperDescriptor;

// Class record of the table mapper family: the virtual constructor (no arguments).
class TqmTableMapperDescriptorClassInfo : public TqmClassInfo
{
  public:
    using TCreate = TqmBaseTableMapperDescriptor* (*)();
    TqmTableMapperDescriptorClassInfo(const char16_t* aName, TqmClass aParent, TCreate aCreate,
                                      TStringList** aFamilyRegistry = nullptr)
        : TqmClassInfo(aName, aParent, aFamilyRegistry), Create(aCreate)
    {
    }
    const TCreate Create;
};

// In the source file of a table mapper class.
#define QM_TABLE_MAPPER_DESCRIPTOR_CLASS_INFO(Name, Parent)                                                  \
    QM_CLASS_INFO_AS(Name, Parent::StaticClass(), ::qm::TqmTableMapperDescriptorClassInfo,                   \
                     []() -> ::qm::TqmBaseTableMapperDescriptor* { return ::qm::qmNew<Name>(); })

class TqmBaseTableMapperDescriptor : public TqmBaseRegisterableDescriptor
{
    QM_CLASS(TqmBaseTableMapperDescriptor)

  public:
    // Name "." and MapTo "." (the main table), no children, no record mapper.
    TqmBaseTableMapperDescriptor() = default;
    ~TqmBaseTableMapperDescriptor() override;
    // Frees the children and the record mapper.
    void BeforeDestruction() override;

    static TqmBaseTableMapperDescriptor* CreateInstance(TqmClass aClass);
    // As the record mapper's, in the table mapper family ("TableMapperDescriptor" in the 15499 message).
    static TqmBaseTableMapperDescriptor* CreateFromReader(TqmReader& aReader);

    TqmBaseTableMapperDescriptor* Parent() const { return btmdParent; }
    const std::u16string& Name() const { return btmdName; }
    const std::u16string& MapTo() const { return btmdMapTo; }
    void SetMapTo(const std::u16string& aValue) { btmdMapTo = aValue; }

    int32_t TableCount() const { return int32_t(btmdTables.size()); }
    TqmBaseTableMapperDescriptor* TableDescriptor(int32_t aIndex) const
    {
        return btmdTables.at(size_t(aIndex));
    }
    TqmBaseRecordMapperDescriptor* RecordMapper() const { return btmdRecordMapper; }

    // A child of aClass (nil: this base) named aName, appended; a name present already (letter case
    // ignored) raises 10009 "Duplicated table name: %s".
    TqmBaseTableMapperDescriptor* AddTable(const std::u16string& aName, TqmClass aClass = nullptr);
    // Out of range or unknown: nothing.
    void RemoveTable(int32_t aIndex);
    void RemoveTable(std::u16string_view aName);
    // -1 when no child has that name (letter case ignored).
    int32_t GetTableIndexFromName(std::u16string_view aName) const;
    // An unknown name raises 10024.
    TqmBaseTableMapperDescriptor* GetTableDescriptorFromName(std::u16string_view aName) const;

    // Replaces the record mapper by a new one of aClass (which must be given).
    TqmBaseRecordMapperDescriptor* AddRecordMapper(TqmClass aClass);
    void RemoveRecordMapper();
    // The record mapper and every child, last first.
    void Clear();

    void WriteToWriter(TqmWriter& aWriter, int32_t aClientVersion);
    // A deep copy through a stream written at the engine's own version.
    TqmBaseTableMapperDescriptor* Duplicate();

    virtual void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion);
    // Replaces name, MapTo, record mapper and children by the stream's.
    virtual void LoadFromReader(TqmReader& aReader);

  private:
    void ClearChildren();

    TqmBaseTableMapperDescriptor* btmdParent = nullptr;
    std::u16string btmdName = u".";
    std::u16string btmdMapTo = u".";
    std::vector<TqmBaseTableMapperDescriptor*> btmdTables;
    TqmBaseRecordMapperDescriptor* btmdRecordMapper = nullptr;
};

// The unit's start registers TqmBaseTableMapperDescriptor in its family; the stop unregisters it.
// Reference-counted.
void qmStartTableMapperDescriptorBase();
void qmStopTableMapperDescriptorBase();

} // namespace qm
