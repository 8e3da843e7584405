#pragma once
// What every table has: fields, record and BLOB storage, indexes, auto-increment, custom descriptors
// and nested tables, plus the constraint names declared inside it. The data dictionary is the table
// descriptor of a root table; a nested table is stored inside another and reached by a path of names
// joined by ":" ("qzsc:qzrecord").

#include "dictionary/qmsdDescriptorClasses.h"
#include "dictionary/qmsdLocaleDescriptor.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseTableDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmNestedTableDescriptorException, EqmBaseTableDescriptorException)
QM_DECLARE_EXCEPTION(EqmCustomDescsDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmTablesDescriptorException, EqmDictionaryItemException)

class TqmBaseAutoIncDescriptor;
class TqmBaseBlobDescriptor;
class TqmBaseCustomDescriptor;
class TqmBaseRecordDescriptor;
class TqmCustomDescsDescriptor;
class TqmFieldDescriptor;
class TqmFieldsDescriptor;
class TqmIndexDescriptor;
class TqmMainIndicesDescriptor;
class TqmNestedTableDescriptor;
class TqmTablesDescriptor;

inline constexpr uint32_t qmTableDoesNotExistErrorCode = 10024;
inline constexpr uint32_t qmInvalidTableNameErrorCode = 10039;
inline constexpr uint32_t qmInvalidRecordStructureErrorCode = 10003;
inline constexpr uint32_t qmInvalidDescriptorErrorCode = 10004;
// Bytes of a bookmark besides the key.
inline constexpr uint32_t qmBookmarkOverhead = 24;

using TqmNestedTableDescriptorClassInfo =
    TqmFactoryClassInfo<TqmNestedTableDescriptor, TqmPersistent*, const std::u16string&>;
using TqmCustomDescsDescriptorClassInfo = TqmFactoryClassInfo<TqmCustomDescsDescriptor, TqmPersistent*>;
using TqmTablesDescriptorClassInfo = TqmFactoryClassInfo<TqmTablesDescriptor, TqmPersistent*>;

class TqmBaseTableDescriptor : public TqmLocalizedDictionaryItem
{
    QM_CLASS(TqmBaseTableDescriptor)

  public:
    explicit TqmBaseTableDescriptor(TqmPersistent* aParent);
    ~TqmBaseTableDescriptor() override;
    // Creates the fields, custom and tables containers once the table is whole (so a data dictionary
    // hands out their identifiers).
    void AfterConstruction() override;
    // Resets the table and frees the containers; a sub-descriptor that refuses keeps the table alive.
    void BeforeDestruction() override;

    TqmFieldsDescriptor* FieldsDescriptor() const { return tdFieldsDescriptor; }
    TqmBaseBlobDescriptor* BlobDescriptor() const { return tdBlobDescriptor; }
    TqmBaseRecordDescriptor* RecordDescriptor() const { return tdRecordDescriptor; }
    TqmMainIndicesDescriptor* IndicesDescriptor() const { return tdIndicesDescriptor; }
    TqmBaseAutoIncDescriptor* AutoIncDescriptor() const { return tdAutoIncDescriptor; }
    TqmCustomDescsDescriptor* CustomDescsDescriptor() const { return tdCustomDescsDescriptor; }
    TqmTablesDescriptor* TablesDescriptor() const { return tdTablesDescriptor; }

    // Asks CheckReadOnly, then resets.
    void Clear();
    // Each asks CheckReadOnly and replaces the sub-descriptor of its kind by one of the class (nil: the
    // default class).
    TqmBaseRecordDescriptor* AddRecordDescriptor(TqmClass aRecordClass = nullptr);
    TqmBaseBlobDescriptor* AddBlobDescriptor(TqmClass aBlobClass = nullptr);
    TqmBaseAutoIncDescriptor* AddAutoIncDescriptor(TqmClass aAutoIncClass = nullptr);
    TqmMainIndicesDescriptor* AddIndicesDescriptor(TqmClass aIndicesClass = nullptr);
    void RemoveRecordDescriptor();
    void RemoveBlobDescriptor();
    void RemoveAutoIncDescriptor();
    // Dependants hear of every index going first.
    void RemoveIndicesDescriptor();
    TqmMainIndicesDescriptor* EnsureIndicesDescriptor();
    // The indices descriptor taken out (nil without) as RemoveIndicesDescriptor would free it, for the
    // caller to free or put back where it was with ReattachIndicesDescriptor (a change that failed).
    TqmMainIndicesDescriptor* DetachIndicesDescriptor();
    void ReattachIndicesDescriptor(TqmMainIndicesDescriptor* aIndices);

    // -1 when there is no such field or index.
    int32_t GetFieldFromName(std::u16string_view aFieldName) const;
    int32_t GetIndexFromName(std::u16string_view aIndexName) const;
    // The table reached by a path of names joined by ":"; "." is this table, ".." the enclosing one;
    // an empty path answers this table. A missing table raises 10024.
    TqmBaseTableDescriptor* GetChild(std::u16string_view aChildName);
    // The enclosing table, nil for a root.
    TqmBaseTableDescriptor* EnclosingTable() const;

    // The item registered under the name in this table, nil when none.
    TqmDictionaryItem* GetConstraintByName(std::u16string_view aName) const;
    // Every registered constraint name with its item as object.
    void GetConstraints(TStrings& aStrings) const;

    // The bookmark size of an index: its key length plus 24 (24 without indexes).
    uint32_t tdGetBookmarkSize(int32_t aIndex);
    uint32_t tdGetKeyLen(int32_t aIndex);

    // The table's full name: the root's base name, then ":" and each nested table's name.
    virtual std::u16string btdFullName() const = 0;
    // Empties the table of its sub-descriptors (the data dictionary adds its new-dictionary defaults
    // unless aEmpty).
    virtual void btdReset(bool aEmpty);
    // This table rebuilt as a copy of aSource's field structure: fields, locales and nested tables,
    // without default values, validations, indexes, BLOB, auto-increment and custom descriptors.
    virtual void AssignOnlyFields(TqmBaseTableDescriptor* aSource);
    // False when the descriptor bears a constraint name another item of this table has; else whether
    // it accepts this table.
    virtual bool IsIndexDescValid(TqmIndexDescriptor* aIndexDesc);
    virtual bool IsFieldDescValid(TqmFieldDescriptor* aFieldDesc);

    // A name already in use (letter case ignored) raises 10009.
    void RegisterConstraintName(TqmDictionaryItem* aItem, const std::u16string& aName) override;
    void UnregisterConstraintName(TqmDictionaryItem* aItem, const std::u16string& aName) override;
    // Answers the table's sub-descriptor slots, even when empty.
    bool FindRelatedDescriptorOfType(TqmClass aType, TqmDictionaryItem*& aDescriptor,
                                     TqmDictionaryItem* aFrom) override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    void DropSubDescriptors() noexcept;

    TqmFieldsDescriptor* tdFieldsDescriptor = nullptr;
    TqmBaseBlobDescriptor* tdBlobDescriptor = nullptr;
    TqmBaseRecordDescriptor* tdRecordDescriptor = nullptr;
    TqmMainIndicesDescriptor* tdIndicesDescriptor = nullptr;
    TqmBaseAutoIncDescriptor* tdAutoIncDescriptor = nullptr;
    TqmCustomDescsDescriptor* tdCustomDescsDescriptor = nullptr;
    TqmTablesDescriptor* tdTablesDescriptor = nullptr;
    std::unique_ptr<TStringList> tdConstraints;
};

class TqmNestedTableDescriptor : public TqmBaseTableDescriptor
{
    QM_CLASS(TqmNestedTableDescriptor)

  public:
    // The name must be an identifier ("$" allowed; 10039).
    TqmNestedTableDescriptor(TqmPersistent* aParent, const std::u16string& aName);

    const std::u16string& Name() const { return ntdName; }

    std::u16string btdFullName() const override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    friend class TqmTablesDescriptor;

    std::u16string ntdName;
};

// The custom descriptors of a table (referential integrity, full text, audit), in order.
class TqmCustomDescsDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmCustomDescsDescriptor)

  public:
    explicit TqmCustomDescsDescriptor(TqmPersistent* aParent);
    ~TqmCustomDescsDescriptor() override;
    void BeforeDestruction() override;

    int32_t CustomCount() const { return int32_t(cddCustoms.size()); }
    TqmBaseCustomDescriptor* CustomDescriptor(int32_t aIndex) const { return cddCustoms.at(size_t(aIndex)); }

    // aClass nil: TqmBaseCustomDescriptor.
    TqmBaseCustomDescriptor* AddCustom(const std::u16string& aName, TqmClass aClass = nullptr);
    // An index out of range or an unknown name does nothing.
    void RemoveCustom(int32_t aIndex);
    void RemoveCustom(std::u16string_view aName);
    // No read-only check: runs inside resets and destruction.
    void Clear();
    int32_t GetCustomDescriptorFromName(std::u16string_view aCustomDescriptorName) const;

    // The entries of the body: per descriptor its class, name and body. The old dictionary layout
    // carries the same entries; reading replaces the descriptors, and an unregistered class goes to
    // aRaiseNotSupported (kind, class name).
    using TqmRaiseNotSupported = void (*)(std::u16string_view aKind, const std::u16string& aClassName);
    void WriteCustomEntries(TqmWriter& aWriter, int32_t aClientVersion);
    void ReadCustomEntries(TqmReader& aReader, int32_t aCount, TqmRaiseNotSupported aRaiseNotSupported);

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    std::vector<TqmBaseCustomDescriptor*> cddCustoms;
};

// The nested tables of a table, in order.
class TqmTablesDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmTablesDescriptor)

  public:
    explicit TqmTablesDescriptor(TqmPersistent* aParent);
    ~TqmTablesDescriptor() override;
    void BeforeDestruction() override;

    int32_t TableCount() const { return int32_t(tbdTables.size()); }
    TqmNestedTableDescriptor* TableDescriptor(int32_t aIndex) const { return tbdTables.at(size_t(aIndex)); }

    // aClass nil: TqmNestedTableDescriptor.
    TqmNestedTableDescriptor* AddTable(const std::u16string& aName, TqmClass aClass = nullptr);
    void RemoveTable(int32_t aIndex);
    void RemoveTable(std::u16string_view aName);
    // Identical names do nothing; the new name must be free (letter case ignored, so a change of case
    // alone is refused).
    void RenameTable(const std::u16string& aOldName, const std::u16string& aNewName);
    void Clear();
    int32_t GetTableIndexFromName(std::u16string_view aName) const;
    // Raises 10024 when there is none.
    TqmNestedTableDescriptor* GetTableDescriptorFromName(std::u16string_view aName) const;
    void GetTables(TStrings& aStrings) const;

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    std::vector<TqmNestedTableDescriptor*> tbdTables;
};

// Start and stop of the unit: the field descriptors' storage hook.
void qmTableDescriptorStart();
void qmTableDescriptorStop();

} // namespace qm
