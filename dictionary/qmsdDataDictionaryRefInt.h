#pragma once
// Foreign-key constraints of a table, kept in its data dictionary under one custom descriptor named
// "RefIntegrity": each reference names the referenced table (through a target cursor), the target's
// index that identifies a referenced record, the referencing fields of this table (sources) and the
// actions taken when a referenced record is deleted or modified, or when a referencing record needs
// its target. The descriptors only name these choices; the referential-integrity engines carry them
// out.

#include "dictionary/qmsdDictionaryItem.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdTableDescriptor.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmRefIntegrityDescriptorException, EqmBaseCustomDescriptorException)
QM_DECLARE_EXCEPTION(EqmReferenceDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmBaseTargetCursorDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmCloneTargetCursorDescriptorException, EqmBaseTargetCursorDescriptorException)
QM_DECLARE_EXCEPTION(EqmTableTargetCursorDescriptorException, EqmBaseTargetCursorDescriptorException)
QM_DECLARE_EXCEPTION(EqmRelativeTargetCursorDescriptorException, EqmBaseTargetCursorDescriptorException)
QM_DECLARE_EXCEPTION(EqmBaseSourceDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmFieldSourceDescriptorException, EqmBaseSourceDescriptorException)
QM_DECLARE_EXCEPTION(EqmBaseActionDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmCascadeDeleteActionDescriptorException, EqmBaseActionDescriptorException)
QM_DECLARE_EXCEPTION(EqmClearDeleteActionDescriptorException, EqmBaseActionDescriptorException)
QM_DECLARE_EXCEPTION(EqmSetDefaultDeleteActionDescriptorException, EqmBaseActionDescriptorException)
QM_DECLARE_EXCEPTION(EqmBlockDeleteActionDescriptorException, EqmBaseActionDescriptorException)
QM_DECLARE_EXCEPTION(EqmCascadeModifyActionDescriptorException, EqmBaseActionDescriptorException)
QM_DECLARE_EXCEPTION(EqmClearModifyActionDescriptorException, EqmBaseActionDescriptorException)
QM_DECLARE_EXCEPTION(EqmSetDefaultModifyActionDescriptorException, EqmBaseActionDescriptorException)
QM_DECLARE_EXCEPTION(EqmBlockModifyActionDescriptorException, EqmBaseActionDescriptorException)
QM_DECLARE_EXCEPTION(EqmTargetRequiredActionDescriptorException, EqmBaseActionDescriptorException)

// The table-path checks of the server engine, installed by its start: 0 for a valid path, else an
// error code with the reason as the thread's pending message. A table path is a root table name with
// optional ":"-separated child names; a child path may also use "." and ".." components (10039 when
// invalid). Without an installed check only an empty name is refused.
using TqmCheckTablePathRoutine = uint32_t (*)(std::u16string_view aName, bool aNotFoundIfEmpty,
                                              bool aAllowReserved);
using TqmCheckChildTablePathRoutine = uint32_t (*)(std::u16string_view aName);
inline std::atomic<TqmCheckTablePathRoutine> qmCheckTablePathRoutine{nullptr};
inline std::atomic<TqmCheckChildTablePathRoutine> qmCheckChildTablePathRoutine{nullptr};

// The name of the custom descriptor that holds a table's references.
inline constexpr char16_t qmRefIntegrityDescriptorName[] = u"RefIntegrity";

// Class record of the target-cursor, source and action families: the virtual constructor with the
// parent.
class TqmRefIntItemClassInfo : public TqmClassInfo
{
  public:
    using TCreate = TqmDictionaryItem* (*)(TqmPersistent* aParent);
    TqmRefIntItemClassInfo(const char16_t* aName, TqmClass aParent, TCreate aCreate,
                           TStringList** aFamilyRegistry = nullptr)
        : TqmClassInfo(aName, aParent, aFamilyRegistry), Create(aCreate)
    {
    }
    const TCreate Create;
};

class TqmReferenceDescriptor;

// Class record of the reference family: the virtual constructor with the parent and the target-cursor
// class.
class TqmReferenceDescriptorClassInfo : public TqmClassInfo
{
  public:
    using TCreate = TqmReferenceDescriptor* (*)(TqmPersistent* aParent, TqmClass aTargetCursorClass);
    TqmReferenceDescriptorClassInfo(const char16_t* aName, TqmClass aParent, TCreate aCreate,
                                    TStringList** aFamilyRegistry = nullptr)
        : TqmClassInfo(aName, aParent, aFamilyRegistry), Create(aCreate)
    {
    }
    const TCreate Create;
};

// ---------------------------------------------------------------------------------------------------
// Target cursors

class TqmBaseTargetCursorDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmBaseTargetCursorDescriptor)

  public:
    using TqmDictionaryItem::TqmDictionaryItem;
    // The full name of the referenced table.
    virtual std::u16string ReferencedTableName() = 0;
    // A table descriptor whose full name is the referenced table's (letter case ignored).
    bool References(const TqmDictionaryItem* aItem) const override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    // Kept by the engines.
    TqmClass CachedEngineClass() const { return btcCachedEngineClass.Get(); }
    void SetCachedEngineClass(TqmClass aValue) { btcCachedEngineClass.Set(aValue); }

  private:
    TqmCachedClass btcCachedEngineClass;
};

// The table that holds the reference refers to itself.
class TqmCloneTargetCursorDescriptor : public TqmBaseTargetCursorDescriptor
{
    QM_CLASS(TqmCloneTargetCursorDescriptor)

  public:
    using TqmBaseTargetCursorDescriptor::TqmBaseTargetCursorDescriptor;
    std::u16string ReferencedTableName() override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
};

// Another table, by its path, with its password.
class TqmTableTargetCursorDescriptor : public TqmBaseTargetCursorDescriptor
{
    QM_CLASS(TqmTableTargetCursorDescriptor)

  public:
    using TqmBaseTargetCursorDescriptor::TqmBaseTargetCursorDescriptor;
    std::u16string ReferencedTableName() override { return ttcTableName; }
    const std::u16string& TableName() const { return ttcTableName; }
    // The table-path check (an empty name is "not found"; reserved names are refused).
    void SetTableName(const std::u16string& aValue);
    const std::u16string& Password() const { return ttcPassword; }
    void SetPassword(const std::u16string& aValue);

    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;
    // A password cannot be written for a client below 20000 (12039).
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;

  private:
    std::u16string ttcTableName;
    std::u16string ttcPassword;
};

// A nested table: a name beginning with "." is found below the table that holds the reference, any
// other below the root table.
class TqmRelativeTargetCursorDescriptor : public TqmBaseTargetCursorDescriptor
{
    QM_CLASS(TqmRelativeTargetCursorDescriptor)

  public:
    using TqmBaseTargetCursorDescriptor::TqmBaseTargetCursorDescriptor;
    std::u16string ReferencedTableName() override;
    const std::u16string& TableName() const { return rtcTableName; }
    // The child-path check (10039).
    void SetTableName(const std::u16string& aValue);

    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;

  private:
    // The nested table named by TableName; an unknown child raises 10024.
    TqmBaseTableDescriptor* ResolveTarget();

    std::u16string rtcTableName;
};

// ---------------------------------------------------------------------------------------------------
// Sources

class TqmBaseSourceDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmBaseSourceDescriptor)

  public:
    using TqmDictionaryItem::TqmDictionaryItem;
    bool SkipOnNull() const { return bsdSkipOnNull; }
    void SetSkipOnNull(bool aValue);
    // Kept by the engines.
    TqmClass CachedEngineClass() const { return bsdCachedEngineClass.Get(); }
    void SetCachedEngineClass(TqmClass aValue) { bsdCachedEngineClass.Set(aValue); }

    // SkipOnNull cannot be written for a client below 20000 (12039).
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;

  private:
    bool bsdSkipOnNull = false;
    TqmCachedClass bsdCachedEngineClass;
};

class TqmFieldsDescriptor;
class TqmFieldDescriptor;

// One referencing field; follows the field when fields move.
class TqmFieldSourceDescriptor : public TqmBaseSourceDescriptor
{
    QM_CLASS(TqmFieldSourceDescriptor)

  public:
    explicit TqmFieldSourceDescriptor(TqmPersistent* aParent);
    ~TqmFieldSourceDescriptor() override;
    void BeforeDestruction() override;

    int32_t FieldNumber() const { return fsdFieldNumber; }
    void SetFieldNumber(int32_t aValue);

    // Refuses the removal of its field (15502); renumbers after moves.
    void FieldChanged(bool aBefore, int32_t aOldField, int32_t aNewField) override;
    // The number must lie within the reachable fields (10004 "Invalid field number: %d").
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;

  private:
    int32_t fsdFieldNumber = -1;
};

// ---------------------------------------------------------------------------------------------------
// Actions

class TqmBaseActionDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmBaseActionDescriptor)

  public:
    using TqmDictionaryItem::TqmDictionaryItem;
    bool SkipOnNull() const { return badSkipOnNull; }
    void SetSkipOnNull(bool aValue);
    TqmClass CachedEngineClass() const { return badCachedEngineClass.Get(); }
    void SetCachedEngineClass(TqmClass aValue) { badCachedEngineClass.Set(aValue); }

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;

  private:
    bool badSkipOnNull = false;
    TqmCachedClass badCachedEngineClass;
};

// Each action class adds only its own version to the body.
#define QM_DECLARE_REF_ACTION(Name)                                                                          \
    class Name : public TqmBaseActionDescriptor                                                              \
    {                                                                                                        \
        QM_CLASS(Name)                                                                                       \
                                                                                                             \
      public:                                                                                                \
        using TqmBaseActionDescriptor::TqmBaseActionDescriptor;                                              \
        void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;                              \
        void LoadFromReader(TqmReader& aReader) override;                                                    \
    };

QM_DECLARE_REF_ACTION(TqmCascadeDeleteActionDescriptor)
QM_DECLARE_REF_ACTION(TqmClearDeleteActionDescriptor)
QM_DECLARE_REF_ACTION(TqmSetDefaultDeleteActionDescriptor)
QM_DECLARE_REF_ACTION(TqmBlockDeleteActionDescriptor)
QM_DECLARE_REF_ACTION(TqmCascadeModifyActionDescriptor)
QM_DECLARE_REF_ACTION(TqmClearModifyActionDescriptor)
QM_DECLARE_REF_ACTION(TqmSetDefaultModifyActionDescriptor)
QM_DECLARE_REF_ACTION(TqmBlockModifyActionDescriptor)
QM_DECLARE_REF_ACTION(TqmTargetRequiredActionDescriptor)

#undef QM_DECLARE_REF_ACTION

// ---------------------------------------------------------------------------------------------------
// References

class TqmReferenceDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmReferenceDescriptor)

  public:
    // aTargetCursorClass nil: TqmTableTargetCursorDescriptor.
    TqmReferenceDescriptor(TqmPersistent* aParent, TqmClass aTargetCursorClass);
    ~TqmReferenceDescriptor() override;
    void BeforeDestruction() override;

    TqmBaseTargetCursorDescriptor* TargetCursor() const { return rdTargetCursor; }
    const std::u16string& TargetIndex() const { return rdTargetIndex; }
    void SetTargetIndex(const std::u16string& aValue);
    TqmClass CachedEngineClass() const { return rdCachedEngineClass.Get(); }
    void SetCachedEngineClass(TqmClass aValue) { rdCachedEngineClass.Set(aValue); }

    int32_t SourceCount() const { return int32_t(rdSources.size()); }
    TqmBaseSourceDescriptor* Source(int32_t aIndex) const { return rdSources.at(size_t(aIndex)); }
    // aClass nil: TqmFieldSourceDescriptor.
    TqmBaseSourceDescriptor* AddSource(TqmClass aClass = nullptr);
    // Unknown descriptors and positions out of range do nothing.
    void RemoveSource(TqmBaseSourceDescriptor* aDescriptor);
    void RemoveSource(int32_t aIndex);

    int32_t ActionCount() const { return int32_t(rdActions.size()); }
    TqmBaseActionDescriptor* Action(int32_t aIndex) const { return rdActions.at(size_t(aIndex)); }
    // aClass nil: TqmBlockDeleteActionDescriptor.
    TqmBaseActionDescriptor* AddAction(TqmClass aClass = nullptr);
    void RemoveAction(TqmBaseActionDescriptor* aDescriptor);
    void RemoveAction(int32_t aIndex);

    // Its target cursor's table, and an index of that table named TargetIndex (letter case ignored).
    bool References(const TqmDictionaryItem* aItem) const override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;

  private:
    void ClearSources();
    void ClearActions();
    // "TableName: <base name> - " when the reference sits in a data dictionary.
    std::u16string MessagePrefix() const;

    TqmCachedClass rdCachedEngineClass;
    TqmBaseTargetCursorDescriptor* rdTargetCursor = nullptr;
    std::u16string rdTargetIndex;
    std::vector<TqmBaseSourceDescriptor*> rdSources;
    std::vector<TqmBaseActionDescriptor*> rdActions;
};

// ---------------------------------------------------------------------------------------------------
// The custom descriptor

class TqmRefIntegrityDescriptor : public TqmBaseCustomDescriptor
{
    QM_CLASS(TqmRefIntegrityDescriptor)

  public:
    using TqmBaseCustomDescriptor::TqmBaseCustomDescriptor;
    ~TqmRefIntegrityDescriptor() override;
    void BeforeDestruction() override;

    int32_t ReferenceCount() const { return int32_t(ridReferences.size()); }
    TqmReferenceDescriptor* Reference(int32_t aIndex) const { return ridReferences.at(size_t(aIndex)); }
    // A new reference of aReferenceClass (nil: TqmReferenceDescriptor) with a target cursor of
    // aTargetCursorClass, appended.
    TqmReferenceDescriptor* AddReference(TqmClass aReferenceClass = nullptr,
                                         TqmClass aTargetCursorClass = nullptr);
    // Unknown descriptors and positions out of range do nothing.
    void RemoveReference(TqmReferenceDescriptor* aDescriptor);
    void RemoveReference(int32_t aIndex);

    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;

  private:
    void ClearReferences();

    std::vector<TqmReferenceDescriptor*> ridReferences;
};

// The table's custom descriptor named "RefIntegrity", added when missing.
TqmRefIntegrityDescriptor* EnsureRefIntegrityDescriptor(TqmBaseTableDescriptor* aTableDescriptor);
// That custom descriptor, or nil.
TqmRefIntegrityDescriptor* FindRefIntegrityDescriptor(TqmBaseTableDescriptor* aTableDescriptor);

// The unit's start registers the referential-integrity classes in their families; the stop
// unregisters them. Reference-counted.
void qmStartDataDictionaryRefInt();
void qmStopDataDictionaryRefInt();

} // namespace qm
