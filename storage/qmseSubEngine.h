#pragma once
// Sub-engines: the pluggable parts that store one table (stream, auto-increment, record, BLOB, indices,
// block heap, heap, record compression). Each kind is a family: an abstract root with its own registry of
// engine name to engine class, and the engine names stored with the table choose the class. Families are
// kept in one list in registration order, so that a dictionary is checked by every family in the same
// order. Registries are filled by the storage start and later only read; no lock guards them.

#include "foundation/qmllRegisterableEngine.h"
#include "storage/qmsrTypes.h"

#include <string>
#include <string_view>
#include <vector>

namespace qm
{

class TqmBaseTableDescriptor;
class TqmBlockAccess;
class TqmDataDictionary;
class TqmDictionaryItem;
class TqmFileDescriptor;

// What a family check receives: a root table's data dictionary or a nested table.
using TqmTableDescriptor = TqmBaseTableDescriptor;
// A table's files as the engines see them, index 0 the main data file; a descriptor's file number
// selects its entry.
using TqmBlockAccessList = std::vector<TqmBlockAccess*>;

QM_DECLARE_EXCEPTION(EqmBaseSubEngineException, EqmServerException)

// Class record of a family root: its registry, the word that names the family in messages ("Record",
// "BlockHeap", ...) and the family's check of a table descriptor (none: nothing to check).
class TqmSubEngineFamilyInfo : public TqmClassInfo
{
  public:
    using TCheckValidDictionary = void (*)(TqmBaseTableDescriptor* aTable);

    TqmSubEngineFamilyInfo(const char16_t* aName, TqmClass aParent, TStringList** aRegistry,
                           const char16_t* aFamilyWord, TCheckValidDictionary aCheck = nullptr)
        : TqmClassInfo(aName, aParent, aRegistry), sfiFamilyWord(aFamilyWord), sfiCheck(aCheck)
    {
    }

    std::u16string FamilyWord() const { return sfiFamilyWord; }
    void CheckValidDictionary(TqmBaseTableDescriptor* aTable) const
    {
        if (sfiCheck) sfiCheck(aTable);
    }

  private:
    const char16_t* sfiFamilyWord;
    TCheckValidDictionary sfiCheck;
};

// Class record of a concrete engine: the family's constructor (its arguments differ by family; nil for
// a class that cannot be created) and, when the class checks descriptors its own way, its
// ValidateDescriptor (nil: the nearest ancestor's, in the end the family's).
template <class TFactory, class TValidate = void (*)(TqmDictionaryItem* aDescriptor)>
class TqmSubEngineClassInfo : public TqmClassInfo
{
  public:
    using TCreateFunc = TFactory;
    using TValidateFunc = TValidate;

    TqmSubEngineClassInfo(const char16_t* aName, TqmClass aParent, TFactory aCreate,
                          TValidate aValidate = nullptr)
        : TqmClassInfo(aName, aParent), Create(aCreate), Validate(aValidate)
    {
    }
    const TFactory Create;
    const TValidate Validate;
};

// The ValidateDescriptor that applies to aClass: its own or its nearest ancestor's among classes with
// records of type TInfo, else aFamilyDefault.
template <class TInfo>
typename TInfo::TValidateFunc qmSubEngineValidator(TqmClass aClass,
                                                   typename TInfo::TValidateFunc aFamilyDefault)
{
    for (TqmClass c = aClass; c; c = c->ClassParent())
    {
        auto info = dynamic_cast<const TInfo*>(c);
        if (!info) break;
        if (info->Validate) return info->Validate;
    }
    return aFamilyDefault;
}

class TqmBaseSubEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmBaseSubEngine)

  public:
    // aID: the owning descriptor's ID, also the owner ID of the engine's blocks (0 for the table's main
    // header); aTableVersion: the engine version recorded in the table file.
    TqmBaseSubEngine(int32_t aID, int32_t aTableVersion) : bseID(aID), bseTableVersion(aTableVersion) {}

    int32_t ID() const { return bseID; }
    int32_t TableVersion() const { return bseTableVersion; }

    // The registry variable of aClass's family; a class outside every family (the bare base) fails an
    // assertion.
    static TStringList** GetList(TqmClass aClass) { return qmFamilyRegistry(aClass); }
    // The family root's record of aClass; assertion failure outside every family.
    static const TqmSubEngineFamilyInfo& FamilyOf(TqmClass aClass);

    static void RegisterFamily(TqmClass aFamily);
    // Removes every occurrence; the list is freed when it becomes empty.
    static void UnregisterFamily(TqmClass aFamily);
    // UnregisterFamily, then frees the family's registry with whatever names are left in it (storage
    // stop).
    static void ReleaseFamily(TqmClass aFamily);
    // The families in registration order.
    static std::vector<TqmClass> Families();

    // Registers aClass under aName in its family; a taken name raises the string list's duplicate error.
    static void RegisterEngine(TqmClass aClass, std::u16string_view aName);
    // Removes every name of aClass; frees the family's registry when it becomes empty.
    static void UnregisterEngine(TqmClass aClass);
    // Nil when nothing is registered under aName (in any letter case).
    static TqmClass FindEngineClass(TqmClass aFamily, std::u16string_view aName);
    // The class registered under aName; unknown: the family's exception E, "Unknown %s engine: "%s""
    // with the family word and the name, code 15503.
    template <class E> static TqmClass EngineClassOrRaise(TqmClass aFamily, std::u16string_view aName)
    {
        TqmClass found = FindEngineClass(aFamily, aName);
        if (!found)
            throw E(qmUnknownEngineErrorCode, qmUnknownEngineMessage,
                    {FamilyOf(aFamily).FamilyWord(), std::u16string(aName)});
        return found;
    }

    // The record of the class registered under aName, able to create an engine; unknown (or a class
    // that cannot be created): the family's exception E with 15503.
    template <class TInfo, class E>
    static const TInfo& EngineInfoOrRaise(TqmClass aFamily, std::u16string_view aName)
    {
        TqmClass found = EngineClassOrRaise<E>(aFamily, aName);
        return qmCreatableEngineInfo<TInfo, E>(found, FamilyOf(aFamily).FamilyWord(), aName);
    }

    // Runs on aSubject the check that applies to the class registered under aName (its own, its
    // nearest ancestor's, else aFamilyCheck); unknown: the family's exception E with 15503.
    template <class TInfo, class E, class TSubject>
    static void CheckValidByName(TqmClass aFamily, std::u16string_view aName,
                                 typename TInfo::TValidateFunc aFamilyCheck, TSubject* aSubject)
    {
        qmSubEngineValidator<TInfo>(EngineClassOrRaise<E>(aFamily, aName), aFamilyCheck)(aSubject);
    }

    // Every family's check on aTable, in registration order, then the same on each nested table, in
    // order, depth first.
    static void CheckValidAll(TqmBaseTableDescriptor* aTable);

  protected:
    int32_t bseID;
    int32_t bseTableVersion;
};

// The file a descriptor's file number selects in a table's files; a number the table has no file for
// raises EqmBaseSubEngineException 10004.
TqmBlockAccess* qmSubEngineFile(const TqmBlockAccessList& aFiles, int32_t aFileNumber);
// The engine version recorded in the table's main file (entry 0).
int32_t qmSubEngineTableVersion(const TqmBlockAccessList& aFiles);

// The data dictionary aItem belongs to (aItem itself when it is one); nil when there is none.
TqmDataDictionary* qmSubEngineDataDictionary(TqmDictionaryItem* aItem);
// Raises aFile's block size to the first size, from its own up to 64 KB, whose usable bytes in
// aDictionary reach aNeed (a size that already does is kept). False, the size left, when none does.
bool qmRaiseBlockSizeFor(TqmDataDictionary* aDictionary, TqmFileDescriptor* aFile, int64_t aNeed);

// Frees the family list if it is left (storage stop).
void qmFreeSubEngineFamilies();

} // namespace qm
