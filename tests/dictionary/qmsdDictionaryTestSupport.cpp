/*
 * Gives the dictionary tests a small schema root: a dictionary that owns a fields and a files
 * container, and a dependant that logs the changes it is told about. Building the first dictionary
 * chains a version hook, through which the engine learns the format version of a test dictionary.
 * The stream helpers turn an item into a byte vector and back, and Raised turns an engine
 * exception into values a test can compare.
 */
#include "qmsdDictionaryTestSupport.h"

#include "dictionary/qmsdLocaleDescriptor.h"

namespace qm
{
namespace test
{

QM_CLASS_INFO(TTestDictionary, TqmDictionaryItem)
QM_CLASS_INFO(TTestDependant, TqmDictionaryItem)

namespace
{

// Null until the first TTestDictionary is built, and after that too if no hook was installed
// before; the version is then 3.
TqmDictionaryVersionHook gPreviousVersionHook = nullptr;

// Chained in front of whatever the data dictionary's unit installed.
int32_t TestDictionaryVersion(const TqmDictionaryItem* aDictionary)
{
    // Version is read at each call, so a test dictionary answers with its current value.
    if (auto* dictionary = dynamic_cast<const TTestDictionary*>(aDictionary)) return dictionary->Version;
    return gPreviousVersionHook ? gPreviousVersionHook(aDictionary) : 3;
}

} // namespace

TTestDictionary::TTestDictionary(int32_t aVersion) : TqmDictionaryItem(nullptr), Version(aVersion)
{
    // The static initialiser runs once per process. A second installation would get
    // TestDictionaryVersion back as the previous hook, and the fallback would call itself without
    // end.
    static const bool installed =
        (gPreviousVersionHook = qmSetDictionaryVersionHook(&TestDictionaryVersion), true);
    (void)installed;
    // The containers publish their classes when their units start; a test elsewhere may have cleared
    // them since.
    qmSetChangeNotifyContainerClass(qmcnField, TqmFieldsDescriptor::StaticClass());
    qmSetChangeNotifyContainerClass(qmcnFile, TqmFilesDescriptor::StaticClass());
    Fields = qmNew<TqmFieldsDescriptor>(this);
    Files = qmNew<TqmFilesDescriptor>(this);
}

TTestDictionary::~TTestDictionary()
{
    // With the flag down, CheckReadOnly cannot throw while the containers are freed, even if a
    // test left the dictionary read-only.
    ReadOnly = false;
    qmFree(Files);
    qmFree(Fields);
}

void TTestDictionary::CheckReadOnly()
{
    if (ReadOnly) throw EqmDictionaryItemException(qmDictionaryReadOnlyErrorCode);
}

bool TTestDictionary::FindRelatedDescriptorOfType(TqmClass aType, TqmDictionaryItem*& aDescriptor,
                                                  TqmDictionaryItem* aFrom)
{
    // InheritsFrom also accepts classes derived from the container's class. aFrom matters only to
    // the inherited search below.
    if (aType->InheritsFrom(TqmFieldsDescriptor::StaticClass()))
    {
        aDescriptor = Fields;
        return true;
    }
    if (aType->InheritsFrom(TqmFilesDescriptor::StaticClass()))
    {
        aDescriptor = Files;
        return true;
    }
    return TqmDictionaryItem::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
}

TTestDependant::TTestDependant(TqmPersistent* aParent) : TqmDictionaryItem(aParent)
{
    RegisterFieldChangeNotify();
    RegisterFileChangeNotify();
}

TTestDependant::~TTestDependant()
{
    UnregisterFieldChangeNotify();
    UnregisterFileChangeNotify();
}

void TTestDependant::FieldChanged(bool aBefore, int32_t aOldField, int32_t aNewField)
{
    // Logged before the possible throw, so a refused change is on record too. With Protected at 1,
    // (true, 1, -1) is refused while the move (true, 1, 2) passes.
    FieldChanges.push_back({aBefore, aOldField, aNewField});
    if (aBefore && aOldField == Protected && aNewField < 0)
        throw EqmDictionaryItemException(qmChangeRefusedErrorCode, u"Field in use");
}

void TTestDependant::FileChanged(bool aBefore, int32_t aOldFile, int32_t aNewFile)
{
    FileChanges.push_back({aBefore, aOldFile, aNewFile});
    if (aBefore && aOldFile == Protected && aNewFile < 0)
        throw EqmDictionaryItemException(qmChangeRefusedErrorCode, u"File in use");
}

// FieldsBody writes this header for the container and again for each field, so a change here
// alters both places in its streams.
void WriteItemHeader(TqmWriter& aWriter)
{
    aWriter.WriteInteger(3);
    aWriter.WriteListBegin();
    aWriter.WriteListEnd();
    aWriter.WriteInteger(0);
    aWriter.WriteString(u"");
}

std::vector<uint8_t> WriteValues(const std::function<void(TqmWriter&)>& aWrite)
{
    TqmMemoryStream stream;
    {
        TqmWriter writer(stream);
        aWrite(writer);
        // The writer buffers its output, so it must be flushed before the stream's memory is read.
        writer.FlushBuffer();
    }
    const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
    // Copied because the stream's memory does not outlive this function.
    return std::vector<uint8_t>(bytes, bytes + stream.Size());
}

std::vector<uint8_t> SaveBody(TqmDictionaryItem& aItem, int32_t aClientVersion)
{
    return WriteValues([&](TqmWriter& aWriter) { aItem.SaveToWriter(aWriter, aClientVersion); });
}

void LoadBody(TqmDictionaryItem& aItem, const std::vector<uint8_t>& aBody)
{
    TqmMemoryStream stream;
    stream.WriteBuffer(aBody.data(), int64_t(aBody.size()));
    // Writing left the position at the end; the reader has to start at the first byte.
    stream.SetPosition(0);
    TqmReader reader(stream);
    aItem.LoadFromReader(reader);
}

TLocaleRegistration::TLocaleRegistration()
{
    // If the class is already known, fRegistered stays false and the destructor leaves that
    // registration alone.
    if (TqmBaseRegisterableDescriptor::FindDescriptorClass(TqmLocaleDescriptor::StaticClass(),
                                                           u"TqmLocaleDescriptor"))
        return;
    TqmBaseRegisterableDescriptor::RegisterDescriptor(TqmLocaleDescriptor::StaticClass());
    fRegistered = true;
}

TLocaleRegistration::~TLocaleRegistration()
{
    if (fRegistered) TqmBaseRegisterableDescriptor::UnregisterDescriptor(TqmLocaleDescriptor::StaticClass());
}

TRaised Raised(const std::function<void()>& aAction)
{
    TRaised result;
    try
    {
        // Only EqmBaseException and its descendants are turned into a result; other exceptions
        // pass through to the test.
        aAction();
    }
    catch (const EqmBaseException& e)
    {
        result.Code = e.ErrorCode();
        result.Message = e.ProcessedErrorString();
        result.ClassName = e.ClassName();
    }
    return result;
}

} // namespace test
} // namespace qm
