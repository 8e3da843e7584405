/*
 * Keeps a tree of table mappers in which a node owns its children and at most one record mapper,
 * and moves that tree to and from a stream. Writing puts the class name ahead of a node's own
 * fields; reading takes that name, finds the class and lets the new object load the rest, so both
 * directions recurse through the children. Ownership is held in raw pointers, released by Clear
 * before destruction, with the destructor picking up what is still there. Start and stop calls
 * share a counter under a lock and have to be paired.
 */
#include "dictionary/qmsdTableMapperDescriptorBase.h"

#include "dictionary/qmsdDictionaryItem.h"
#include "platform/Nls.h"

#include <mutex>

namespace qm
{

namespace
{

// The class record receives the address of this pointer, not its value, so a list created later is
// still seen through it.
TStringList* gTableMapperRegistry = nullptr;

// Stored in the class record as Create, which CreateInstance calls in place of a virtual
// constructor.
TqmBaseTableMapperDescriptor* CreateBaseTableMapper()
{
    return qmNew<TqmBaseTableMapperDescriptor>();
}

// Frees an owned object from a destructor: a refused two-phase release still destroys it.
template <class T> void FreeQuietly(T*& aObject) noexcept
{
    // The owner's pointer is cleared before the release begins, so nothing that runs during it can
    // reach the dying object through that pointer.
    T* object = std::exchange(aObject, nullptr);
    if (!object) return;
    try
    {
        qmFree(object);
    }
    catch (...)
    {
        // The exception ends here because one that left this noexcept function would terminate the
        // program.
        delete object;
    }
}

// Held across the registration as well as the count, so a second starter cannot return before the
// first has finished registering.
std::mutex gUnitLock;
int gUnitStarted = 0;

} // namespace

QM_CLASS_INFO_AS(TqmBaseTableMapperDescriptor, TqmBaseRegisterableDescriptor::StaticClass(),
                 TqmTableMapperDescriptorClassInfo, CreateBaseTableMapper, &gTableMapperRegistry)

TqmBaseTableMapperDescriptor::~TqmBaseTableMapperDescriptor()
{
    // After a normal Clear there is nothing left to visit; the loop matters when children are
    // still attached.
    for (auto it = btmdTables.rbegin(); it != btmdTables.rend(); ++it)
        FreeQuietly(*it);
    btmdTables.clear();
    FreeQuietly(btmdRecordMapper);
}

void TqmBaseTableMapperDescriptor::BeforeDestruction()
{
    // Runs while the object is still complete, and before the base class does its own part.
    Clear();
    TqmBaseRegisterableDescriptor::BeforeDestruction();
}

TqmBaseTableMapperDescriptor* TqmBaseTableMapperDescriptor::CreateInstance(TqmClass aClass)
{
    // A null class also gives a null info, so it is refused before aClass is dereferenced on the
    // next line.
    auto* info = dynamic_cast<const TqmTableMapperDescriptorClassInfo*>(aClass);
    if (!info || !aClass->InheritsFrom(StaticClass())) throw EAssertionFailed(u"Not a table mapper class");
    return info->Create();
}

TqmBaseTableMapperDescriptor* TqmBaseTableMapperDescriptor::CreateFromReader(TqmReader& aReader)
{
    // The name consumed here is the one WriteToWriter put in front, so LoadFromReader starts at
    // the version number.
    const std::u16string name = aReader.ReadIdent();
    TqmClass found = FindDescriptorClass(StaticClass(), name);
    if (!found)
        throw EqmBaseTableMapperDescriptorException(
            qmClassNotSupportedErrorCode, u"%s class is not supported: %s", {u"TableMapperDescriptor", name});
    TqmBaseTableMapperDescriptor* result = CreateInstance(found);
    try
    {
        result->LoadFromReader(aReader);
    }
    catch (...)
    {
        // A failed load frees the partly filled object together with the children it has already
        // attached; the caller receives either a complete mapper or the exception.
        qmFree(result);
        throw;
    }
    return result;
}

TqmBaseTableMapperDescriptor* TqmBaseTableMapperDescriptor::AddTable(const std::u16string& aName,
                                                                     TqmClass aClass)
{
    // The lookup ignores letter case, so "Orders" is refused when "ORDERS" exists.
    if (GetTableIndexFromName(aName) >= 0)
        throw EqmBaseTableMapperDescriptorException(10009, u"Duplicated table name: %s", {aName});
    TqmBaseTableMapperDescriptor* child = CreateInstance(aClass ? aClass : StaticClass());
    // A plain back link: the parent owns the child through btmdTables, not the other way round.
    child->btmdParent = this;
    child->btmdName = aName;
    btmdTables.push_back(child);
    return child;
}

void TqmBaseTableMapperDescriptor::RemoveTable(int32_t aIndex)
{
    if (aIndex < 0 || aIndex >= TableCount()) return;
    qmFree(btmdTables[size_t(aIndex)]);
    // Later children move down one place: after removing index 1 of three, the former index 2 is
    // found at 1.
    btmdTables.erase(btmdTables.begin() + aIndex);
}

void TqmBaseTableMapperDescriptor::RemoveTable(std::u16string_view aName)
{
    // An unknown name arrives as -1, which the index overload ignores.
    RemoveTable(GetTableIndexFromName(aName));
}

int32_t TqmBaseTableMapperDescriptor::GetTableIndexFromName(std::u16string_view aName) const
{
    for (size_t i = 0; i < btmdTables.size(); ++i)
        if (CompareOrdinal(btmdTables[i]->btmdName, aName, true) == 0) return int32_t(i);
    return -1;
}

TqmBaseTableMapperDescriptor*
TqmBaseTableMapperDescriptor::GetTableDescriptorFromName(std::u16string_view aName) const
{
    const int32_t index = GetTableIndexFromName(aName);
    if (index < 0) throw EqmBaseTableMapperDescriptorException(10024);
    return btmdTables[size_t(index)];
}

TqmBaseRecordMapperDescriptor* TqmBaseTableMapperDescriptor::AddRecordMapper(TqmClass aClass)
{
    if (!aClass) throw EAssertionFailed(u"A record mapper class is required");
    // The null check comes first, so a call without a class leaves the present record mapper in
    // place.
    RemoveRecordMapper();
    btmdRecordMapper = TqmBaseRecordMapperDescriptor::CreateInstance(aClass);
    return btmdRecordMapper;
}

void TqmBaseTableMapperDescriptor::RemoveRecordMapper()
{
    qmFreeAndNil(btmdRecordMapper);
}

void TqmBaseTableMapperDescriptor::ClearChildren()
{
    while (!btmdTables.empty())
    {
        qmFree(btmdTables.back());
        btmdTables.pop_back();
    }
}

void TqmBaseTableMapperDescriptor::Clear()
{
    RemoveRecordMapper();
    ClearChildren();
}

void TqmBaseTableMapperDescriptor::WriteToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    aWriter.WriteIdent(ClassName());
    SaveToWriter(aWriter, aClientVersion);
}

TqmBaseTableMapperDescriptor* TqmBaseTableMapperDescriptor::Duplicate()
{
    return qmDuplicateThroughStream(*this);
}

void TqmBaseTableMapperDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    // Format number of the node's fields; LoadFromReader accepts no other value and reads the
    // fields in exactly this order, so both methods must change together.
    aWriter.WriteInteger(1);
    aWriter.WriteString(btmdName);
    aWriter.WriteString(btmdMapTo);
    // The flag tells the reader whether a record mapper's stream follows or the child count comes
    // next.
    aWriter.WriteBoolean(btmdRecordMapper != nullptr);
    if (btmdRecordMapper) btmdRecordMapper->WriteToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(TableCount());
    for (TqmBaseTableMapperDescriptor* child : btmdTables)
        child->WriteToWriter(aWriter, aClientVersion);
}

void TqmBaseTableMapperDescriptor::LoadFromReader(TqmReader& aReader)
{
    if (aReader.ReadInteger() != 1)
        throw EqmBaseTableMapperDescriptorException(qmIncompatibleStreamErrorCode);
    btmdName = aReader.ReadString();
    btmdMapTo = aReader.ReadString();
    RemoveRecordMapper();
    if (aReader.ReadBoolean()) btmdRecordMapper = TqmBaseRecordMapperDescriptor::CreateFromReader(aReader);
    const int32_t count = aReader.ReadInteger();
    // Zero is valid and leaves the node without children; a negative count is reported like a
    // wrong format number.
    if (count < 0) throw EqmBaseTableMapperDescriptorException(qmIncompatibleStreamErrorCode);
    // Children already present are replaced, not leaked; the array grows as children arrive, so a
    // damaged count cannot reserve memory it never fills.
    ClearChildren();
    for (int32_t i = 0; i < count; ++i)
    {
        TqmBaseTableMapperDescriptor* child = CreateFromReader(aReader);
        // The stream carries no parent link, so it is rebuilt here at each level.
        child->btmdParent = this;
        btmdTables.push_back(child);
    }
}

void qmStartTableMapperDescriptorBase()
{
    std::lock_guard lock(gUnitLock);
    // The first call sees 0 and goes on to register; a second sees 1 and only raises the count.
    if (gUnitStarted++ > 0) return;
    TqmBaseRegisterableDescriptor::RegisterDescriptor(TqmBaseTableMapperDescriptor::StaticClass());
}

void qmStopTableMapperDescriptorBase()
{
    std::lock_guard lock(gUnitLock);
    // A stop without a start does nothing. After two starts the first stop lowers the count to 1
    // and returns, and the second reaches 0 and unregisters.
    if (gUnitStarted == 0 || --gUnitStarted > 0) return;
    TqmBaseRegisterableDescriptor::UnregisterDescriptor(TqmBaseTableMapperDescriptor::StaticClass());
}

} // namespace qm
