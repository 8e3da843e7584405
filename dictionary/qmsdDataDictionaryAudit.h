#pragma once
// The audit descriptor: a custom descriptor that makes a table keep a log of its record changes in a
// nested table named "Audit Log". When the dictionary is checked for a build, it creates that table,
// keeps one whose layout still matches (widening its two text columns when they are too short), or
// renames an outdated one out of the way and creates a fresh one. Filling the log is the engines'
// business.

#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdTableDescriptor.h"

#include <cstdint>
#include <functional>
#include <string>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmAuditDescriptorException, EqmBaseCustomDescriptorException)

class TqmFieldsDescriptor;

inline constexpr char16_t qmAuditTableName[] = u"Audit Log";
inline constexpr char16_t qmAuditOldTablePrefix[] = u"Audit Log Old_";
inline constexpr char16_t qmAuditChangedAtField[] = u"Audit Changed At";
inline constexpr char16_t qmAuditUserIdField[] = u"Audit User ID";
inline constexpr char16_t qmAuditCustomDataField[] = u"Audit Custom Data";
inline constexpr char16_t qmAuditUpdateTypeField[] = u"Audit Update Type";
inline constexpr int32_t qmAuditTextUnits = 100;

class TqmAuditDescriptor : public TqmBaseCustomDescriptor
{
    QM_CLASS(TqmAuditDescriptor)

  public:
    using TqmBaseCustomDescriptor::TqmBaseCustomDescriptor;

    bool UseAudit() const { return adUseAudit; }
    void SetUseAudit(bool aValue);
    // Stored and compared only.
    bool IncludeBlobFields() const { return adIncludeBlobFields; }
    void SetIncludeBlobFields(bool aValue);

    // After the audit table was created (its name).
    std::function<void(const std::u16string& aName)> OnChildtableCreated;
    // After an outdated audit table was renamed (old and new name).
    std::function<void(const std::u16string& aOldName, const std::u16string& aNewName)> OnChildtableRenamed;
    // Lets the owner throw the existing audit table away (the answer starts False).
    std::function<void(bool& aDiscard)> OnCanDiscardAuditTable;

    // True when aAuditFields has more fields than aOriginalFields, begins with fields matching them one
    // by one (name, storage-compatible type, units, decimals, offset, stored length, own locale) and
    // holds the four audit fields.
    static bool FieldsDescriptorContainsAllFields(TqmFieldsDescriptor* aAuditFieldsDescriptor,
                                                  TqmFieldsDescriptor* aOriginalFieldsDescriptor);

    // For a build with UseAudit, the audit table is brought up to date first.
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;

  private:
    void MaintainAuditTable();
    void CreateAuditTable(TqmBaseTableDescriptor* aTable, TqmFieldsDescriptor* aOwnFields);

    bool adUseAudit = false;
    bool adIncludeBlobFields = false;
};

// The unit's start registers the audit descriptor in the custom-descriptor family; the stop
// unregisters it. Reference-counted.
void qmStartDataDictionaryAudit();
void qmStopDataDictionaryAudit();

} // namespace qm
