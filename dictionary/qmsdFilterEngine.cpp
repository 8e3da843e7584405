/*
 * Turns a filter descriptor, built in memory or read from a stream by class name, into an engine
 * that tests record buffers. CreateFor looks up the engine class and calls the creation function
 * in its class record, and the engine copies what it needs from the descriptor, which may then be
 * freed. SQL conditions go one step further, to a statement object built by whatever class
 * SqlFilterStatementClass names at that moment, so that variable must be set before an SQL engine
 * is created. Engines take their ids from one shared handle table, and a static object at the end
 * of the file registers the concrete classes at start-up.
 */
#include "dictionary/qmsdFilterEngine.h"

#include "foundation/qmllConvertException.h"
#include "foundation/qmllExceptionData.h"
#include "foundation/qmllHandleTable.h"
#include "platform/CodePages.h"

#include <vector>

namespace qm
{

namespace
{

// Family registries. The root class records below receive the addresses of these pointers;
// constant initialization makes them null before any class record is constructed.
TStringList* gFilterDescriptors = nullptr;
TStringList* gFilterEngines = nullptr;

// Filter ids are handles, so that a 32-bit id never stands for a stale engine.
TqmHandleTableOf<TqmBaseFilterEngine>& FilterIDs()
{
    // A function-local static is built on first use, so an engine created during another file's
    // static initialization still finds a working table.
    static TqmHandleTableOf<TqmBaseFilterEngine> table;
    return table;
}

constexpr uint32_t cCapabilityNotSupported = 12289;
constexpr uint32_t cFilterHandleInvalid = 10050;
constexpr uint32_t cInvalidParameter = 9986;
constexpr uint32_t cIncompatibleStream = 15498;

// The class records hold plain function pointers, and a constructor has no address, hence these
// small creation functions.
TqmBaseFilterEngine* CreateCallbackEngine(TqmBaseFilterDescriptor* aDescriptor,
                                          IqmFieldsSource* aFieldsSource)
{
    return qmNew<TqmCallbackFilterEngine>(aDescriptor, aFieldsSource);
}

TqmBaseFilterEngine* CreateSqlEngine(TqmBaseFilterDescriptor* aDescriptor, IqmFieldsSource* aFieldsSource)
{
    return qmNew<TqmSqlFilterEngine>(aDescriptor, aFieldsSource);
}

} // namespace

// Read anew whenever an SQL engine is constructed; changing it affects later engines only, as
// existing ones keep the statement they already have.
TqmClass SqlFilterStatementClass = nullptr;

// Descriptor classes without a stream form still supply NotFromStream, because CreateFromStream
// calls the pointer without testing it. Engine classes that cannot be created pass nullptr
// instead, which CreateFor does test.
QM_CLASS_INFO_AS(TqmBaseFilterDescriptor, TqmBaseRegisterableDescriptor::StaticClass(),
                 TqmFilterDescriptorClassInfo, &TqmBaseFilterDescriptor::NotFromStream, &gFilterDescriptors)
QM_CLASS_INFO_AS(TqmCallbackFilterDescriptor, TqmBaseFilterDescriptor::StaticClass(),
                 TqmFilterDescriptorClassInfo, &TqmBaseFilterDescriptor::NotFromStream)
QM_CLASS_INFO_AS(TqmBaseSqlFilterDescriptor, TqmBaseFilterDescriptor::StaticClass(),
                 TqmFilterDescriptorClassInfo, &TqmBaseFilterDescriptor::NotFromStream)
QM_CLASS_INFO_AS(TqmSqlFilterDescriptor, TqmBaseSqlFilterDescriptor::StaticClass(),
                 TqmFilterDescriptorClassInfo, &TqmSqlFilterDescriptor::ReadFromStream)

QM_CLASS_INFO_AS(TqmBaseFilterEngine, TqmBaseRegisterableEngine::StaticClass(), TqmFilterEngineClassInfo,
                 nullptr, &gFilterEngines)
QM_CLASS_INFO_AS(TqmCallbackFilterEngine, TqmBaseFilterEngine::StaticClass(), TqmFilterEngineClassInfo,
                 &CreateCallbackEngine)
QM_CLASS_INFO_AS(TqmBaseSqlFilterEngine, TqmBaseFilterEngine::StaticClass(), TqmFilterEngineClassInfo,
                 nullptr)
QM_CLASS_INFO_AS(TqmSqlFilterEngine, TqmBaseSqlFilterEngine::StaticClass(), TqmFilterEngineClassInfo,
                 &CreateSqlEngine)

QM_CLASS_INFO_AS(TqmBaseSqlFilterStatement, nullptr, TqmSqlFilterStatementClassInfo, nullptr)

// ---------------------------------------------------------------------------------------------------
// Descriptors

uint32_t TqmBaseFilterDescriptor::CreateFromStream(TStream& aStream, TqmBaseFilterDescriptor*& aFilter)
{
    // Cleared first, so that a failed read leaves nil rather than the caller's old pointer.
    aFilter = nullptr;
    try
    {
        uint8_t length = 0;
        // The name is preceded by one length byte, which limits it to 255 characters.
        if (aStream.Read(&length, 1) != 1) return cInvalidParameter;
        std::string name8(length, '\0');
        if (aStream.Read(name8.data(), length) != length) return cInvalidParameter;
        // Class names are plain ASCII; any other byte simply finds no class.
        const std::u16string name(name8.begin(), name8.end());

        TqmClass found = FindDescriptorClass(StaticClass(), name);
        // A name sent without its suffix is accepted too: the second lookup appends "Descriptor"
        // to it.
        if (!found) found = FindDescriptorClass(StaticClass(), name + u"Descriptor");
        if (!found)
            return EqmBaseException::qmSetMessage(cCapabilityNotSupported,
                                                  u"Filter descriptor not supported: %s", {name});
        const auto* info = static_cast<const TqmFilterDescriptorClassInfo*>(found);
        // The stream now stands just behind the name, where the body begins. If the body
        // constructor throws, the assignment does not happen and aFilter stays nil.
        aFilter = info->CreateFromStreamBody(found, aStream);
        return 0;
    }
    catch (...)
    {
        // Refusals thrown by the body constructors become result codes here, so callers test the
        // return value.
        return uint32_t(qmConvertCurrentException(nullptr, nullptr));
    }
}

// Descriptor classes that have a stream form override this; the callback descriptor inherits it,
// since its function pointer and cookie mean something only inside the client's process.
uint32_t TqmBaseFilterDescriptor::WriteToStream(TStream&, int32_t)
{
    return EqmBaseException::qmSetMessage(cCapabilityNotSupported, u"WriteToStream is not supported by %s",
                                          {ClassName()});
}

// Mirror image of the name parsing in CreateFromStream: a length byte, then one byte per
// character. A 22-character name makes a 23-byte header. This holds for ASCII names of at most 255
// characters.
void TqmBaseFilterDescriptor::WriteClassName(TStream& aStream)
{
    const std::u16string name = ClassName();
    std::string name8;
    name8.reserve(name.size() + 1);
    name8.push_back(char(uint8_t(name.size())));
    for (char16_t c : name)
        name8.push_back(char(c));
    aStream.WriteBuffer(name8.data(), int64_t(name8.size()));
}

// Has the stream constructor's signature so that it can sit in a class record, but always throws;
// aClass is there to name the class in the message.
TqmBaseFilterDescriptor* TqmBaseFilterDescriptor::NotFromStream(TqmClass aClass, TStream&)
{
    throw EqmBaseFilterDescriptorException(cCapabilityNotSupported, u"%s can not be created from a stream",
                                           {aClass->ClassName()});
}

uint32_t TqmSqlFilterDescriptor::WriteToStream(TStream& aStream, int32_t)
{
    // The name must come first, because the reader chooses the class from it before it touches the
    // body. The version argument is ignored and format 2 is written in all cases. A five-character
    // expression gives a body of 1 + 4 + 10 = 15 bytes.
    WriteClassName(aStream);
    const uint8_t format = 2;
    // Counts UTF-16 units, not bytes; the reader doubles it again.
    const int32_t count = int32_t(bsfdExpression.size());
    aStream.WriteBuffer(&format, 1);
    aStream.WriteBuffer(&count, 4);
    aStream.WriteBuffer(bsfdExpression.data(), int64_t(count) * 2);
    return 0;
}

TqmBaseFilterDescriptor* TqmSqlFilterDescriptor::ReadFromStream(TqmClass, TStream& aStream)
{
    // Creates the exception without throwing it, so that each check below has its own visible
    // throw.
    const auto refuse = []() { return EqmSqlFilterDescriptorException(cIncompatibleStream); };
    uint8_t format = 0;
    if (aStream.Read(&format, 1) != 1 || (format != 1 && format != 2)) throw refuse();
    int32_t count = 0;
    // A negative count has to be refused here, since the conversions to size_t below would make it
    // enormous.
    if (aStream.Read(&count, 4) != 4 || count < 0) throw refuse();
    // Computed in 64 bits, because doubling a large 32-bit count would overflow. A count of 5
    // means 10 bytes in format 2 and 5 bytes in format 1.
    const int64_t bytes = int64_t(count) * (format == 2 ? 2 : 1);
    // A count beyond the stream is refused before anything is allocated for it.
    if (aStream.Size() - aStream.Position() < bytes) throw refuse();
    std::u16string text;
    if (format == 2)
    {
        text.resize(size_t(count));
        if (aStream.Read(text.data(), bytes) != bytes) throw refuse();
    }
    else
    {
        std::string text8(size_t(count), '\0');
        if (aStream.Read(text8.data(), bytes) != bytes) throw refuse();
        // Format 1 text is decoded with the ANSI code page of the reading machine, so characters
        // outside ASCII depend on that setting.
        text = AnsiToUnicode(text8, CP_ACP);
    }
    return qmNew<TqmSqlFilterDescriptor>(std::move(text));
}

// ---------------------------------------------------------------------------------------------------
// Engines

TqmBaseFilterEngine* TqmBaseFilterEngine::CreateFor(TqmBaseFilterDescriptor* aDescriptor,
                                                    IqmFieldsSource* aFieldsSource)
{
    TqmClass found = qmEngineClassForDescriptor<EqmBaseFilterEngineException>(
        StaticClass(), aDescriptor->ClassName(), u"Filter");
    const auto* info = static_cast<const TqmFilterEngineClassInfo*>(found);
    // An abstract engine class can be found by name and still have no creation function; it is
    // reported like an unknown engine.
    if (!info->Create)
        throw EqmBaseFilterEngineException(qmUnknownEngineErrorCode, qmUnknownEngineMessage,
                                           {std::u16string(u"Filter"), found->ClassName()});
    return info->Create(aDescriptor, aFieldsSource);
}

// The id is taken before any derived constructor runs. If one of those throws, this base part is
// still destroyed, and its destructor takes the id out of the table again.
TqmBaseFilterEngine::TqmBaseFilterEngine(TqmBaseFilterDescriptor*, IqmFieldsSource* aFieldsSource)
    : bfFieldsSource(aFieldsSource), bfFilterID(TqmFilterID(FilterIDs().Add(this)))
{
}

TqmBaseFilterEngine::~TqmBaseFilterEngine()
{
    FilterIDs().Remove(uint32_t(bfFilterID));
}

TqmBaseFilterEngine* TqmBaseFilterEngine::Duplicate(IqmFieldsSource* aFieldsSource)
{
    // Goes by way of a temporary descriptor, so a derived class only has to implement
    // CreateDescriptor. The copy gets its own id; kfCheckTimeOut and kfResult are not carried
    // over.
    TqmBaseFilterDescriptor* descriptor = CreateDescriptor();
    TqmBaseFilterEngine* engine = nullptr;
    try
    {
        engine = CreateFor(descriptor, aFieldsSource);
        engine->SetActive(GetActive());
    }
    catch (...)
    {
        // The engine is non-null here only if copying the active state failed after creation.
        qmFree(engine);
        qmFree(descriptor);
        throw;
    }
    qmFree(descriptor);
    return engine;
}

uint32_t TqmBaseFilterEngine::RemoveFilter(TqmFilterID aFilterID, TqmBaseFilterEngine*& aFilterVar)
{
    // Unlike activation, removal does not take 0 for "any filter": the exact id is required.
    if (aFilterID != bfFilterID) return cFilterHandleInvalid;
    if (aFilterVar != this) throw EAssertionFailed(u"RemoveFilter: the variable does not hold the filter");
    // The caller's variable is cleared before the object goes, so it never points to a freed
    // engine. After qmFree no member may be touched, which is why a constant is returned.
    aFilterVar = nullptr;
    qmFree(this);
    return 0;
}

uint32_t TqmBaseFilterEngine::ActivateFilter(TqmFilterID aFilterID)
{
    if (aFilterID != 0 && aFilterID != bfFilterID) return cFilterHandleInvalid;
    // Goes through the virtual setter, so an override of SetActive sees the change as well.
    SetActive(true);
    return 0;
}

uint32_t TqmBaseFilterEngine::DeactivateFilter(TqmFilterID aFilterID)
{
    if (aFilterID != 0 && aFilterID != bfFilterID) return cFilterHandleInvalid;
    SetActive(false);
    return 0;
}

void TqmBaseFilterEngine::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmBaseRegisterableEngine::WriteInfo(aContainer);
    aContainer->AddBoolean(u"Active", GetActive());
}

TqmCallbackFilterEngine::TqmCallbackFilterEngine(TqmBaseFilterDescriptor* aDescriptor,
                                                 IqmFieldsSource* aFieldsSource)
    : TqmBaseFilterEngine(aDescriptor, aFieldsSource)
{
    // CreateFor picks the class by name only, so the descriptor's real type is checked here.
    auto* descriptor = dynamic_cast<TqmCallbackFilterDescriptor*>(aDescriptor);
    if (!descriptor) throw EAssertionFailed(u"TqmCallbackFilterEngine needs a TqmCallbackFilterDescriptor");
    // Only the two pointers are copied. The cookie remains the client's and must stay usable for
    // as long as the callback can be called.
    cbfeCallback = descriptor->cbfdCallback;
    cbfeCookie = descriptor->cbfdCookie;
}

TqmBaseFilterDescriptor* TqmCallbackFilterEngine::CreateDescriptor()
{
    return qmNew<TqmCallbackFilterDescriptor>(cbfeCookie, cbfeCallback);
}

bool TqmCallbackFilterEngine::MatchesBuffer(const void* aBuffer)
{
    // The tests run left to right: an inactive engine or a null callback accepts the record
    // without a call.
    return !(GetActive() && cbfeCallback && !cbfeCallback(cbfeCookie, aBuffer));
}

void TqmCallbackFilterEngine::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmBaseFilterEngine::WriteInfo(aContainer);
    aContainer->AddPointer(u"Cookie", uint32_t(reinterpret_cast<uintptr_t>(cbfeCookie)));
}

TqmSqlFilterEngine::TqmSqlFilterEngine(TqmBaseFilterDescriptor* aDescriptor, IqmFieldsSource* aFieldsSource)
    : TqmBaseSqlFilterEngine(aDescriptor, aFieldsSource)
{
    auto* descriptor = dynamic_cast<TqmBaseSqlFilterDescriptor*>(aDescriptor);
    if (!descriptor) throw EAssertionFailed(u"TqmSqlFilterEngine needs a TqmBaseSqlFilterDescriptor");
    // Kept besides the compiled statement because CreateDescriptor, and through it Duplicate,
    // rebuilds the descriptor from the text.
    sfeExpression = descriptor->bsfdExpression;
    // The cast is unchecked: whoever sets the variable must supply a
    // TqmSqlFilterStatementClassInfo.
    const auto* statementClass = static_cast<const TqmSqlFilterStatementClassInfo*>(SqlFilterStatementClass);
    if (!statementClass || !statementClass->Create)
        throw EqmSqlFilterEngineException(cCapabilityNotSupported,
                                          u"SQL Filters require SqlFilterStatementClass to be assigned");
    // Created last. Had an earlier check thrown, this class's destructor would not run, and there
    // would be nothing to free yet.
    sfeStatement = statementClass->Create(aFieldsSource, sfeExpression);
}

TqmSqlFilterEngine::~TqmSqlFilterEngine()
{
    qmFreeAndNil(sfeStatement);
}

TqmBaseFilterDescriptor* TqmSqlFilterEngine::CreateDescriptor()
{
    return qmNew<TqmSqlFilterDescriptor>(sfeExpression);
}

bool TqmSqlFilterEngine::MatchesBuffer(const void* aBuffer)
{
    // Tested before the statement is used, so a missing buffer passes even when the filter is
    // active.
    if (!GetActive() || !aBuffer) return true;
    if (!sfeStatement)
        throw EqmSqlFilterEngineException(
            cCapabilityNotSupported,
            u"TqmSqlFilterEngine.MatchesBuffer requires sfeStatement to be assigned");
    return sfeStatement->MatchesBuffer(aBuffer);
}

void TqmSqlFilterEngine::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmBaseSqlFilterEngine::WriteInfo(aContainer);
    aContainer->AddString(u"Expression", sfeExpression);
}

// ---------------------------------------------------------------------------------------------------
// SQL filter statements

TqmBaseSqlFilterStatement::TqmBaseSqlFilterStatement(IqmFieldsSource* aFieldsSource, const std::u16string&)
    : bsfsFieldsSource(aFieldsSource)
{
}

bool TqmBaseSqlFilterStatement::MatchesBuffer(const void* aBuffer)
{
    // Evaluate takes no argument; it reaches the record through FieldValue, which reads this
    // member.
    bsfsBuffer = aBuffer;
    bool result;
    try
    {
        result = Evaluate();
    }
    catch (...)
    {
        // Swallowing the exception also guarantees that the buffer is reset below.
        result = false;
    }
    // The buffer belongs to the caller and may be reused after the call, so the pointer must not
    // outlive it.
    bsfsBuffer = nullptr;
    return result;
}

int32_t TqmBaseSqlFilterStatement::ResolveField(std::u16string_view aName, TqmFieldType& aType,
                                                int32_t& aUnits, int32_t& aDecPl,
                                                TqmLocaleDescriptor*& aLocale)
{
    const int32_t index = bsfsFieldsSource->GetFieldFromName(aName);
    // On both failure returns the output arguments keep their former values; callers must look at
    // the index first.
    if (index < 0) return index;
    TqmIntf<IqmFieldDescriptor> field;
    bsfsFieldsSource->GetFieldDescriptor(index, field);
    const TqmFieldType type = field->GetFieldType();
    if (qmBlobFieldTypes.Contains(type) && !bsfsFieldsSource->CanReadBlobs()) return -1;
    aType = type;
    aUnits = field->GetUnits();
    aDecPl = field->GetDecPl();
    aLocale = field->GetLocaleDescriptor();
    return index;
}

Variant TqmBaseSqlFilterStatement::FieldValue(int32_t aIndex)
{
    // Outside MatchesBuffer there is no current record, and the fields source must not be handed a
    // null buffer.
    if (!bsfsBuffer) return Variant::Null();
    return bsfsFieldsSource->GetFieldByIndexAsVariant(bsfsBuffer, aIndex);
}

// ---------------------------------------------------------------------------------------------------

namespace
{

struct TqmFilterEngineUnit
{
    TqmFilterEngineUnit()
    {
        TqmBaseRegisterableDescriptor::RegisterDescriptor(TqmCallbackFilterDescriptor::StaticClass());
        TqmBaseRegisterableEngine::RegisterEngine(TqmCallbackFilterEngine::StaticClass());
        TqmBaseRegisterableDescriptor::RegisterDescriptor(TqmSqlFilterDescriptor::StaticClass());
        TqmBaseRegisterableEngine::RegisterEngine(TqmSqlFilterEngine::StaticClass());
    }
    ~TqmFilterEngineUnit()
    {
        // Undoes the registrations in reverse order, engine before descriptor.
        TqmBaseRegisterableEngine::UnregisterEngine(TqmSqlFilterEngine::StaticClass());
        TqmBaseRegisterableDescriptor::UnregisterDescriptor(TqmSqlFilterDescriptor::StaticClass());
        TqmBaseRegisterableEngine::UnregisterEngine(TqmCallbackFilterEngine::StaticClass());
        TqmBaseRegisterableDescriptor::UnregisterDescriptor(TqmCallbackFilterDescriptor::StaticClass());
    }
};

// Defined last, so it is constructed after the file's other namespace-scope objects and destroyed
// before them.
const TqmFilterEngineUnit gUnit;

} // namespace

} // namespace qm
