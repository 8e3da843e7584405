#pragma once
// Test stand-ins for the root of a schema: a data dictionary that hands out identifiers, guards
// changes with a read-only flag, has a format version and answers its fields and files descriptors;
// and a dependant that records the change notifications it receives. Also the small helpers the
// item tests share: a bare root over any item class, owned engine objects, typed stream bodies and
// the error code an action raises.

#include "dictionary/qmsdDictionaryItem.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "foundation/qmllException.h"
#include "foundation/qmllStreams.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm::test
{

// A dictionary root over Base that hands out identifiers and can be made read-only. A test derives
// its own named class from it, so the class record stays the test's.
template <class Base> class TTestRootOf : public Base
{
  public:
    explicit TTestRootOf(TqmPersistent* aParent = nullptr) : Base(aParent) {}
    bool IsDataDictionary() const override { return true; }
    int32_t NewItemID() override { return ++CurrentID; }
    void CheckReadOnly() override
    {
        if (ReadOnly) throw EqmDictionaryItemException(qmDictionaryReadOnlyErrorCode);
    }
    int32_t CurrentID = 0;
    bool ReadOnly = false;
};

// An engine object freed through its two-phase release.
template <class T> using Owned = std::unique_ptr<T, void (*)(T*)>;

template <class T, class... A> Owned<T> Make(A&&... aArgs)
{
    return Owned<T>(qmNew<T>(std::forward<A>(aArgs)...), [](T* p) { qmFree(p); });
}

using Bytes = std::vector<uint8_t>;

// What aWrite writes with a typed writer.
inline Bytes Encode(const std::function<void(TqmWriter&)>& aWrite)
{
    TqmMemoryStream stream;
    {
        TqmWriter writer(stream);
        aWrite(writer);
        writer.FlushBuffer();
    }
    auto* p = static_cast<const uint8_t*>(stream.Memory());
    return Bytes(p, p + stream.Size());
}

// aRead over a typed reader on a copy of aBytes.
inline void Decode(const Bytes& aBytes, const std::function<void(TqmReader&)>& aRead)
{
    Bytes copy = aBytes;
    TqmStaticMemoryStream stream(copy.data(), int64_t(copy.size()));
    TqmReader reader(stream);
    aRead(reader);
}

// The code of the engine exception aCall raises; 0 when it raises none.
inline uint32_t CodeOf(const std::function<void()>& aCall)
{
    try
    {
        aCall();
    }
    catch (const EqmBaseException& e)
    {
        return e.ErrorCode();
    }
    return 0;
}

class TTestDictionary : public TqmDictionaryItem
{
    QM_CLASS(TTestDictionary)

  public:
    explicit TTestDictionary(int32_t aVersion = 3);
    ~TTestDictionary() override;

    bool IsDataDictionary() const override { return true; }
    int32_t NewItemID() override { return ++CurrentID; }
    void CheckReadOnly() override;
    bool FindRelatedDescriptorOfType(TqmClass aType, TqmDictionaryItem*& aDescriptor,
                                     TqmDictionaryItem* aFrom) override;

    TqmFieldsDescriptor* Fields = nullptr;
    TqmFilesDescriptor* Files = nullptr;
    int32_t Version;
    bool ReadOnly = false;
    int32_t CurrentID = 0;
};

struct TTestDictionaryDeleter
{
    void operator()(TTestDictionary* aDictionary) const { qmFree(aDictionary); }
};
using TTestDictionaryPtr = std::unique_ptr<TTestDictionary, TTestDictionaryDeleter>;
inline TTestDictionaryPtr NewTestDictionary(int32_t aVersion = 3)
{
    return TTestDictionaryPtr(qmNew<TTestDictionary>(aVersion));
}

struct TChange
{
    bool Before;
    int32_t Old;
    int32_t New;
    bool operator==(const TChange&) const = default;
};

// Registers for field and file changes through the related containers of its parent; refuses the
// removal of the field or file numbered Protected.
class TTestDependant : public TqmDictionaryItem
{
    QM_CLASS(TTestDependant)

  public:
    explicit TTestDependant(TqmPersistent* aParent);
    ~TTestDependant() override;

    void FieldChanged(bool aBefore, int32_t aOldField, int32_t aNewField) override;
    void FileChanged(bool aBefore, int32_t aOldFile, int32_t aNewFile) override;

    std::vector<TChange> FieldChanges;
    std::vector<TChange> FileChanges;
    int32_t Protected = -100;
};

// The body an item writes for a client version, read back into another item.
std::vector<uint8_t> SaveBody(TqmDictionaryItem& aItem, int32_t aClientVersion);
void LoadBody(TqmDictionaryItem& aItem, const std::vector<uint8_t>& aBody);
// The current item header of an item without custom strings, identifier 0 and no constraint name.
void WriteItemHeader(TqmWriter& aWriter);
// Writes values with a typed writer into a byte vector.
std::vector<uint8_t> WriteValues(const std::function<void(TqmWriter&)>& aWrite);

// The locale class must be known to read a locale part. The data dictionary's unit registers it; until
// then a test registers it for its own duration.
class TLocaleRegistration
{
  public:
    TLocaleRegistration();
    ~TLocaleRegistration();

  private:
    bool fRegistered = false;
};

// Code and message of the engine exception aAction raises; code 0 when it raises none.
struct TRaised
{
    uint32_t Code = 0;
    std::u16string Message;
    std::string ClassName;
};
TRaised Raised(const std::function<void()>& aAction);

} // namespace qm::test
