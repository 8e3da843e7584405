#pragma once
// Record filters. A filter descriptor says what to test (a callback into client code, an SQL
// condition, an expression tree); it crosses between client and server as a small binary stream. A
// filter engine, found by name from its descriptor's class, tests record images through a fields
// source. A new engine is inactive and lets every record through.

#include "dictionary/qmsdFieldsSource.h"
#include "foundation/qmllRegisterableEngine.h"
#include "platform/Stream.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseFilterDescriptorException, EqmBaseRegisterableDescriptorException)
QM_DECLARE_EXCEPTION(EqmBaseFilterEngineException, EqmBaseRegisterableEngineException)
QM_DECLARE_EXCEPTION(EqmBaseSqlFilterDescriptorException, EqmBaseFilterDescriptorException)
QM_DECLARE_EXCEPTION(EqmSqlFilterDescriptorException, EqmBaseSqlFilterDescriptorException)
QM_DECLARE_EXCEPTION(EqmBaseSqlFilterEngineException, EqmBaseFilterEngineException)
QM_DECLARE_EXCEPTION(EqmSqlFilterEngineException, EqmBaseSqlFilterEngineException)

// A filter's identity: a handle of its engine, never 0; 0 stands for any filter.
using TqmFilterID = int32_t;
// Answers whether the record image belongs to the result.
using TqmFilterCallback = bool (*)(void* aCookie, const void* aBuffer);
// Set by the users of key filters: answers False, with a result code, when a long scan must stop.
using TqmFilterCheckTimeOut = std::function<bool(uint32_t& aResult)>;

class TqmBaseFilterDescriptor;
class TqmBaseFilterEngine;

// Class record of the filter descriptor family: the stream constructor, which reads the body that
// follows the class name.
class TqmFilterDescriptorClassInfo : public TqmClassInfo
{
  public:
    using TCreateFromStream = TqmBaseFilterDescriptor* (*)(TqmClass aClass, TStream& aStream);

    TqmFilterDescriptorClassInfo(const char16_t* aName, TqmClass aParent, TCreateFromStream aCreate,
                                 TStringList** aFamilyRegistry = nullptr)
        : TqmClassInfo(aName, aParent, aFamilyRegistry), CreateFromStreamBody(aCreate)
    {
    }

    TCreateFromStream CreateFromStreamBody;
};

// Class record of the filter engine family: the constructor over a descriptor and a fields source;
// nil for an abstract class.
class TqmFilterEngineClassInfo : public TqmClassInfo
{
  public:
    using TCreate = TqmBaseFilterEngine* (*)(TqmBaseFilterDescriptor* aDescriptor,
                                             IqmFieldsSource* aFieldsSource);

    TqmFilterEngineClassInfo(const char16_t* aName, TqmClass aParent, TCreate aCreate,
                             TStringList** aFamilyRegistry = nullptr)
        : TqmClassInfo(aName, aParent, aFamilyRegistry), Create(aCreate)
    {
    }

    TCreate Create;
};

// ---------------------------------------------------------------------------------------------------
// Descriptors

class TqmBaseFilterDescriptor : public TqmBaseRegisterableDescriptor
{
    QM_CLASS(TqmBaseFilterDescriptor)

  public:
    // Reads a descriptor (class name, then the class's body). 0 with the new descriptor in aFilter;
    // 9986 for a stream too short for the name; 12289, with the thread's pending message, for a class
    // that is not registered; the code of whatever failed while the body was read.
    static uint32_t CreateFromStream(TStream& aStream, TqmBaseFilterDescriptor*& aFilter);
    // Writes the class name and the body for a reader of aVersion. 0 or an error code with the
    // thread's pending message; the base answers 12289.
    virtual uint32_t WriteToStream(TStream& aStream, int32_t aVersion);

  protected:
    // The class-name header of the stream form.
    void WriteClassName(TStream& aStream);
    // The stream constructor of classes that cannot cross a stream.
    static TqmBaseFilterDescriptor* NotFromStream(TqmClass aClass, TStream& aStream);
};

// Calls a routine of the client for every record. Cannot cross a stream.
class TqmCallbackFilterDescriptor : public TqmBaseFilterDescriptor
{
    QM_CLASS(TqmCallbackFilterDescriptor)

  public:
    TqmCallbackFilterDescriptor(void* aCookie, TqmFilterCallback aCallback)
        : cbfdCallback(aCallback), cbfdCookie(aCookie)
    {
    }

    TqmFilterCallback cbfdCallback;
    void* cbfdCookie;
};

// An SQL condition over the fields of the record.
class TqmBaseSqlFilterDescriptor : public TqmBaseFilterDescriptor
{
    QM_CLASS(TqmBaseSqlFilterDescriptor)

  public:
    explicit TqmBaseSqlFilterDescriptor(std::u16string aExpression) : bsfdExpression(std::move(aExpression))
    {
    }

    std::u16string bsfdExpression;
};

// The SQL condition with its stream form: a format byte (2: UTF-16; 1: 8-bit text, read only), a
// 32-bit character count and the text.
class TqmSqlFilterDescriptor : public TqmBaseSqlFilterDescriptor
{
    QM_CLASS(TqmSqlFilterDescriptor)

  public:
    using TqmBaseSqlFilterDescriptor::TqmBaseSqlFilterDescriptor;

    uint32_t WriteToStream(TStream& aStream, int32_t aVersion) override;

    static TqmBaseFilterDescriptor* ReadFromStream(TqmClass aClass, TStream& aStream);
};

// ---------------------------------------------------------------------------------------------------
// Engines

class TqmBaseFilterEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmBaseFilterEngine)

  public:
    // The engine of the class registered under the descriptor's class name with "Descriptor" replaced
    // by "Engine"; none raises EqmBaseFilterEngineException 15503.
    static TqmBaseFilterEngine* CreateFor(TqmBaseFilterDescriptor* aDescriptor,
                                          IqmFieldsSource* aFieldsSource);

    TqmBaseFilterEngine(TqmBaseFilterDescriptor* aDescriptor, IqmFieldsSource* aFieldsSource);
    ~TqmBaseFilterEngine() override;

    virtual bool GetActive() { return bfActive; }
    virtual void SetActive(bool aValue) { bfActive = aValue; }
    TqmFilterID FilterID() const { return bfFilterID; }
    IqmFieldsSource* FieldsSource() const { return bfFieldsSource.get(); }

    // An engine of the same class and active state over another fields source.
    virtual TqmBaseFilterEngine* Duplicate(IqmFieldsSource* aFieldsSource);
    // A new descriptor equal to the one the engine was made from; the caller owns it.
    virtual TqmBaseFilterDescriptor* CreateDescriptor() = 0;
    virtual bool MatchesBuffer(const void* aBuffer) = 0;
    // For this engine's id: clears aFilterVar (which must hold this engine), frees the engine and
    // answers 0; any other id answers 10050.
    virtual uint32_t RemoveFilter(TqmFilterID aFilterID, TqmBaseFilterEngine*& aFilterVar);
    // For 0 or this engine's id: sets or clears the active flag, 0; else 10050.
    virtual uint32_t ActivateFilter(TqmFilterID aFilterID);
    virtual uint32_t DeactivateFilter(TqmFilterID aFilterID);
    virtual void Disconnect() {}
    virtual bool IsEvalLocal() { return GetActive(); }
    virtual bool IsEvalRemote() { return !IsEvalLocal(); }

    void WriteInfo(IqmExceptionDataContainer* aContainer) override;

    // Carried for the users of key filters.
    TqmFilterCheckTimeOut kfCheckTimeOut;
    uint32_t* kfResult = nullptr;

  protected:
    TqmIntf<IqmFieldsSource> bfFieldsSource;
    bool bfActive = false;

  private:
    TqmFilterID bfFilterID;
};

class TqmCallbackFilterEngine : public TqmBaseFilterEngine
{
    QM_CLASS(TqmCallbackFilterEngine)

  public:
    // aDescriptor must be a TqmCallbackFilterDescriptor.
    TqmCallbackFilterEngine(TqmBaseFilterDescriptor* aDescriptor, IqmFieldsSource* aFieldsSource);

    TqmBaseFilterDescriptor* CreateDescriptor() override;
    // False only while active, with a callback that refuses the record.
    bool MatchesBuffer(const void* aBuffer) override;
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;

  private:
    TqmFilterCallback cbfeCallback;
    void* cbfeCookie;
};

class TqmBaseSqlFilterStatement;

class TqmBaseSqlFilterEngine : public TqmBaseFilterEngine
{
    QM_CLASS(TqmBaseSqlFilterEngine)

  public:
    using TqmBaseFilterEngine::TqmBaseFilterEngine;
};

// Compiles its condition through the SQL filter statement class that the SQL engine installs.
class TqmSqlFilterEngine : public TqmBaseSqlFilterEngine
{
    QM_CLASS(TqmSqlFilterEngine)

  public:
    // aDescriptor must be a TqmBaseSqlFilterDescriptor. Without a statement class raises
    // EqmSqlFilterEngineException 12289.
    TqmSqlFilterEngine(TqmBaseFilterDescriptor* aDescriptor, IqmFieldsSource* aFieldsSource);
    ~TqmSqlFilterEngine() override;

    TqmBaseFilterDescriptor* CreateDescriptor() override;
    // True while inactive or for a nil buffer; otherwise the condition's answer.
    bool MatchesBuffer(const void* aBuffer) override;
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;

  private:
    std::u16string sfeExpression;
    TqmBaseSqlFilterStatement* sfeStatement = nullptr;
};

// ---------------------------------------------------------------------------------------------------
// The SQL side of SQL filters

// Class record of SQL filter statements: their constructor.
class TqmSqlFilterStatementClassInfo : public TqmClassInfo
{
  public:
    using TCreate = TqmBaseSqlFilterStatement* (*)(IqmFieldsSource* aFieldsSource,
                                                   const std::u16string& aSqlText);

    TqmSqlFilterStatementClassInfo(const char16_t* aName, TqmClass aParent, TCreate aCreate)
        : TqmClassInfo(aName, aParent), Create(aCreate)
    {
    }

    TCreate Create;
};

// A compiled condition; the SQL engine derives the class that evaluates it. Not shared between
// threads: it keeps the record being tested.
class TqmBaseSqlFilterStatement : public TqmObject
{
    QM_CLASS_ROOT(TqmBaseSqlFilterStatement)

  public:
    TqmBaseSqlFilterStatement(IqmFieldsSource* aFieldsSource, const std::u16string& aSqlText);

    // Tests one record; a failing evaluation means no match.
    bool MatchesBuffer(const void* aBuffer);

  protected:
    // The condition's answer for the current record.
    virtual bool Evaluate() = 0;

    // The index of a field of the record by name, with its type, units, decimals and locale; -1 for a
    // name the source does not know, and for a BLOB field when the source cannot read BLOBs.
    int32_t ResolveField(std::u16string_view aName, TqmFieldType& aType, int32_t& aUnits, int32_t& aDecPl,
                         TqmLocaleDescriptor*& aLocale);
    // The value of a field of the current record; Null without one.
    Variant FieldValue(int32_t aIndex);

    TqmIntf<IqmFieldsSource> bsfsFieldsSource;
    const void* bsfsBuffer = nullptr;
};

// The class TqmSqlFilterEngine instantiates (a TqmSqlFilterStatementClassInfo); nil until the SQL
// engine installs its own.
extern TqmClass SqlFilterStatementClass;

} // namespace qm
