/*
 * Builds and runs the checks that a dataset's descriptors attach to whole records and to single
 * fields. TqmValidationsHandler::CreateFor asks for one record-level container and one container
 * per field, and each container fills itself with the validations that apply at the given
 * TqmApplyAt. Engine classes are found by name from the descriptor's class name, so
 * qmStartValidationEngines has to register them before a handler is built. At run time the handler
 * passes old and new record pointers to its containers, these hand them on to their validations,
 * and a failed check leaves through an exception. CHECK constraints go one step further, to a
 * statement object that resolves column names to handles and reads values by handle.
 */
#include "dictionary/qmsdValidationEngines.h"

#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdNativeVariantConverter.h"
#include "foundation/qmllException.h"
#include "platform/Nls.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>

namespace qm
{

namespace
{

// The class-info entries below receive the addresses of these pointers, not their values, so the
// lists themselves can be created later.
TStringList* gFieldsValidationsEngines = nullptr;
TStringList* gFieldValidationsEngines = nullptr;
TStringList* gValidationEngines = nullptr;

constexpr char16_t cValidationsWord[] = u"Validations";
constexpr char16_t cValidationWord[] = u"Validation";

// Each instantiation is a plain function whose address serves as a TqmValidationExceptionClass.
// That lets ExceptionClass() return "which type to throw" as a value, although C++ has no class
// references to throw through.
template <class E> [[noreturn]] void RaiseAs(uint32_t aErrorCode, const std::u16string& aMessage)
{
    throw E(aErrorCode, aMessage);
}

// Gives all containers one factory signature, which the class info can store as a function
// pointer.
template <class T>
TqmBaseValidationsEngine*
NewContainer(TqmFieldsDescriptor* aFieldsDescriptor, TqmAbstractCursor* aCursor, TqmApplyAt aApplyAt,
             TqmFieldValidationsDescriptor* aValidationsDescriptor, TqmFieldDescriptor* aFieldDescriptor)
{
    // TqmFieldValidationsEngine takes the field as a fifth argument, while
    // TqmFieldsValidationsEngine has only four parameters and the field is dropped. The choice is
    // made at compile time, so a container class whose constructor has neither form does not
    // compile.
    if constexpr (std::is_constructible_v<T, TqmFieldsDescriptor*, TqmAbstractCursor*, TqmApplyAt,
                                          TqmFieldValidationsDescriptor*, TqmFieldDescriptor*>)
        return qmNew<T>(aFieldsDescriptor, aCursor, aApplyAt, aValidationsDescriptor, aFieldDescriptor);
    else
        return qmNew<T>(aFieldsDescriptor, aCursor, aApplyAt, aValidationsDescriptor);
}

// The field a field-level validation belongs to: its container's field.
TqmFieldDescriptor* ContainerField(TqmBaseValidationsEngine* aParent)
{
    // Validations call this from their constructors, while the container's own constructor is
    // still running. It works because veFieldDescriptor is set in the initializer list, before the
    // body adds any engine. A record-level container gives null.
    auto* container = dynamic_cast<TqmFieldValidationsEngine*>(aParent);
    return container ? container->FieldDescriptor() : nullptr;
}

// The key-field engine a MinMax or NoChange validation compares with: the descriptor's key field, or a
// plain one over the validated field when the descriptor has none.
std::unique_ptr<TqmCompositeKeyFieldEngine> ComparingEngine(TqmKeyFieldDescriptor* aKeyField,
                                                            TqmBaseValidationsEngine* aParent,
                                                            const std::u16string& aName)
{
    // The key field wins over the validated field, so a descriptor that has one is compared by
    // that key field's rules.
    if (aKeyField) return TqmCompositeKeyFieldEngine::CreateEngine(aKeyField);
    TqmFieldDescriptor* field = ContainerField(aParent);
    // Without a key field there must be a field-level container; the validation's name goes into
    // the message because there is no field name to report.
    if (!field)
        throw EqmBaseFieldValidationEngineException(qmInvalidParameterErrorCode,
                                                    u"Validation \"%s\" needs a field to compare", {aName});
    return TqmCompositeKeyFieldEngine::CreateEngine(u"", qmKeyFieldFacts(field));
}

// Checks that a validation engine was paired with its own kind of descriptor. A null aDescriptor
// fails too, since dynamic_cast of null gives null.
template <class D> D* DescriptorAs(TqmBaseFieldValidationDescriptor* aDescriptor, const char16_t* aEngine)
{
    auto* d = dynamic_cast<D*>(aDescriptor);
    if (!d)
        throw EAssertionFailed(
            Format(u"%s needs a %s", {std::u16string(aEngine), D::StaticClass()->ClassName()}));
    return d;
}

} // namespace

// Hook for the class that evaluates CHECK constraints. It is read when a
// TqmSqlCheckValidationEngine is constructed, so setting it later does not help engines that
// already exist. It must point to a TqmSqlCheckStatementClassInfo, because it is cast to that
// without a check.
TqmClass qmSqlCheckStatementClass = nullptr;

// A nullptr factory marks a class that serves only as a base in the hierarchy; the two concrete
// containers pass their NewContainer instantiation instead.
QM_CLASS_INFO_AS(TqmBaseValidationsEngine, TqmBaseRegisterableEngine::StaticClass(),
                 TqmValidationsEngineClassInfo, nullptr)
QM_CLASS_INFO_AS(TqmFieldsValidationsEngine, TqmBaseValidationsEngine::StaticClass(),
                 TqmValidationsEngineClassInfo, &NewContainer<TqmFieldsValidationsEngine>,
                 &gFieldsValidationsEngines)
QM_CLASS_INFO_AS(TqmFieldValidationsEngine, TqmBaseValidationsEngine::StaticClass(),
                 TqmValidationsEngineClassInfo, &NewContainer<TqmFieldValidationsEngine>,
                 &gFieldValidationsEngines)

QM_CLASS_INFO_AS(TqmBaseValidationEngine, TqmBaseRegisterableEngine::StaticClass(),
                 TqmValidationEngineClassInfo, nullptr, &gValidationEngines)
QM_CLASS_INFO_AS(TqmBaseFieldValidationEngine, TqmBaseValidationEngine::StaticClass(),
                 TqmValidationEngineClassInfo, nullptr)
QM_CLASS_INFO_AS(TqmBaseFieldsValidationEngine, TqmBaseFieldValidationEngine::StaticClass(),
                 TqmValidationEngineClassInfo, nullptr)
QM_FACTORY_CLASS_INFO(TqmMinMaxValidationEngine, TqmBaseFieldValidationEngine, TqmValidationEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmNoChangeValidationEngine, TqmBaseFieldValidationEngine, TqmValidationEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmNotNullValidationEngine, TqmBaseFieldValidationEngine, TqmValidationEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmSqlCheckValidationEngine, TqmBaseFieldsValidationEngine,
                      TqmValidationEngineClassInfo)

QM_CLASS_INFO_AS(TqmBaseSqlCheckStatement, nullptr, TqmSqlCheckStatementClassInfo, nullptr)

// ---------------------------------------------------------------------------------------------------
// Containers

TqmBaseValidationsEngine::TqmBaseValidationsEngine(TqmFieldsDescriptor* aFieldsDescriptor)
    : bveFieldsDescriptor(aFieldsDescriptor)
{
}

// The container owns its validations. This destructor also runs when a derived constructor throws
// halfway through AddEngines, because the base part is complete by then, so the validations added
// so far are freed.
TqmBaseValidationsEngine::~TqmBaseValidationsEngine()
{
    for (TqmBaseValidationEngine* engine : veEngines)
        qmFree(engine);
}

// Takes ownership from the moment of the call, whether or not it succeeds.
void TqmBaseValidationsEngine::AddEngine(TqmBaseValidationEngine* aEngine)
{
    try
    {
        veEngines.push_back(aEngine);
    }
    catch (...)
    {
        // push_back can throw when the vector has to grow. The engine is not in veEngines then, so
        // the destructor would not free it.
        qmFree(aEngine);
        throw;
    }
}

// Adds validations in descriptor order, which is also the order in which they run and therefore
// decides which failure is reported first.
void TqmBaseValidationsEngine::AddEngines(TqmFieldValidationsDescriptor* aValidationsDescriptor,
                                          TqmApplyAt aApplyAt, TqmAbstractCursor* aCursor)
{
    // A field that is merely required has no validations descriptor, so null is a normal case
    // here.
    if (!aValidationsDescriptor) return;
    // CreateFor returns null for a validation that does not apply at aApplyAt. Such a validation
    // is skipped, so the container can end up with fewer engines than there are descriptors, or
    // with none.
    for (int32_t i = 0; i < aValidationsDescriptor->ValidationCount(); ++i)
        if (TqmBaseValidationEngine* engine = TqmBaseValidationEngine::CreateFor(
                this, aValidationsDescriptor->ValidationDescriptor(i), aApplyAt, aCursor))
            AddEngine(engine);
}

TqmFieldsValidationsEngine* TqmFieldsValidationsEngine::CreateFor(TqmFieldsDescriptor* aFieldsDescriptor,
                                                                  TqmApplyAt aApplyAt,
                                                                  TqmAbstractCursor* aCursor)
{
    // Having no validations, or an object of another type, gives a null result, meaning there is
    // nothing to check at record level.
    auto* validations = dynamic_cast<TqmFieldValidationsDescriptor*>(aFieldsDescriptor->Validations());
    if (!validations) return nullptr;
    // The cache is trusted only while it still names the container's engine: the container may have
    // been replaced by one of another class since.
    const std::u16string name = qmReplaceClassNamePart(validations->ClassName());
    TqmClass found = aFieldsDescriptor->CachedEngineClass();
    if (!found || CompareOrdinal(found->ClassName(), name, true) != 0)
    {
        // Reached with an empty cache or a stale one. The class found replaces the cached one, so
        // the next call with the same container class skips the lookup.
        found = qmEngineClassForDescriptor<EqmFieldsValidationsEngineException>(
            StaticClass(), validations->ClassName(), cValidationsWord);
        aFieldsDescriptor->SetCachedEngineClass(found);
    }
    // The factory is fetched through this check on both paths, for a cached class as well as for
    // one just looked up.
    const auto& info =
        qmCreatableEngineInfo<TqmValidationsEngineClassInfo, EqmFieldsValidationsEngineException>(
            found, cValidationsWord, found->ClassName());
    TqmBaseValidationsEngine* engine =
        info.Create(aFieldsDescriptor, aCursor, aApplyAt, validations, nullptr);
    // static_cast makes no run-time check, so a class registered for this role has to create a
    // TqmFieldsValidationsEngine or a descendant of it.
    return static_cast<TqmFieldsValidationsEngine*>(engine);
}

TqmFieldsValidationsEngine::TqmFieldsValidationsEngine(TqmFieldsDescriptor* aFieldsDescriptor,
                                                       TqmAbstractCursor* aCursor, TqmApplyAt aApplyAt,
                                                       TqmFieldValidationsDescriptor* aValidationsDescriptor)
    : TqmBaseValidationsEngine(aFieldsDescriptor), veFieldsValidationsDescriptor(aValidationsDescriptor)
{
    AddEngines(aValidationsDescriptor, aApplyAt, aCursor);
}

// A failing validation throws, so the loop ends at the first failure and later validations do not
// run.
void TqmFieldsValidationsEngine::ValidateRecord(const void* aOldRecord, const void* aNewRecord)
{
    // Only whole-record validations get here (CreateFor refuses others).
    for (TqmBaseValidationEngine* engine : veEngines)
        static_cast<TqmBaseFieldsValidationEngine*>(engine)->ValidateRecord(aOldRecord, aNewRecord);
}

TqmFieldValidationsEngine* TqmFieldValidationsEngine::CreateFor(TqmFieldsDescriptor* aFieldsDescriptor,
                                                                int32_t aFieldIndex, TqmApplyAt aApplyAt,
                                                                TqmAbstractCursor* aCursor)
{
    TqmFieldDescriptor* field = aFieldsDescriptor->FieldDescriptor(aFieldIndex);
    // Three outcomes follow: a validations descriptor chooses the container class by its name, a
    // field that is only required gets the plain container, and a field with neither gets null. In
    // the required-only case validations stays null and is passed on as such.
    auto* validations = dynamic_cast<TqmFieldValidationsDescriptor*>(field->Validations());
    TqmClass found;
    if (validations)
        found = qmEngineClassForDescriptor<EqmFieldValidationsEngineException>(
            StaticClass(), validations->ClassName(), cValidationsWord);
    else if (field->Required())
        found = StaticClass();
    else
        return nullptr;
    const auto& info =
        qmCreatableEngineInfo<TqmValidationsEngineClassInfo, EqmFieldValidationsEngineException>(
            found, cValidationsWord, found->ClassName());
    TqmBaseValidationsEngine* engine = info.Create(aFieldsDescriptor, aCursor, aApplyAt, validations, field);
    return static_cast<TqmFieldValidationsEngine*>(engine);
}

// aFieldDescriptor must not be null, as the initializer list already reads its number. That number
// is the index used to find the field in each record.
TqmFieldValidationsEngine::TqmFieldValidationsEngine(TqmFieldsDescriptor* aFieldsDescriptor,
                                                     TqmAbstractCursor* aCursor, TqmApplyAt aApplyAt,
                                                     TqmFieldValidationsDescriptor* aValidationsDescriptor,
                                                     TqmFieldDescriptor* aFieldDescriptor)
    : TqmBaseValidationsEngine(aFieldsDescriptor), veFieldDescriptor(aFieldDescriptor),
      veFieldIndex(aFieldDescriptor->Number()), veFieldValidationsDescriptor(aValidationsDescriptor)
{
    // Required fields are the server's to enforce; a client dataset leaves them to it.
    if (aFieldDescriptor->Required() && aApplyAt == aaServer)
        AddEngine(qmNew<TqmNotNullValidationEngine>(this, aCursor, nullptr));
    // Comes after the not-null engine, so for a required field on the server a missing value is
    // reported as such before the descriptor's own validations see it.
    AddEngines(aValidationsDescriptor, aApplyAt, aCursor);
}

// Finds the field once in each record and gives every validation both the field pointers and the
// record pointers. A null field pointer stands for a null value, and the validations test for it
// themselves.
void TqmFieldValidationsEngine::ValidateRecord(const void* aOldRecord, const void* aNewRecord)
{
    const void* oldField = bveFieldsDescriptor->GetRecordFieldForFilter(veFieldIndex, aOldRecord);
    const void* newField = bveFieldsDescriptor->GetRecordFieldForFilter(veFieldIndex, aNewRecord);
    for (TqmBaseValidationEngine* engine : veEngines)
        static_cast<TqmBaseFieldValidationEngine*>(engine)->ValidateField(oldField, aOldRecord, newField,
                                                                          aNewRecord);
}

// ---------------------------------------------------------------------------------------------------
// Single validations

TqmBaseValidationEngine* TqmBaseValidationEngine::CreateFor(TqmBaseValidationsEngine* aParent,
                                                            TqmBaseFieldValidationDescriptor* aDescriptor,
                                                            TqmApplyAt aApplyAt, TqmAbstractCursor* aCursor)
{
    // Tested before any class lookup, so a validation that does not apply here needs no registered
    // engine class.
    if (!aDescriptor || !aDescriptor->ApplyAt().Contains(aApplyAt)) return nullptr;
    // Unlike the record-level container's class, this one is looked up on each call and not
    // cached.
    TqmClass found = qmEngineClassForDescriptor<EqmBaseFieldValidationEngineException>(
        StaticClass(), aDescriptor->ClassName(), cValidationWord);
    const auto& info =
        qmCreatableEngineInfo<TqmValidationEngineClassInfo, EqmBaseFieldValidationEngineException>(
            found, cValidationWord, found->ClassName());
    // A record-level container calls ValidateRecord, which only whole-record validations have.
    if (dynamic_cast<TqmFieldsValidationsEngine*>(aParent) &&
        !found->InheritsFrom(TqmBaseFieldsValidationEngine::StaticClass()))
        throw EqmFieldsValidationsEngineException(qmInvalidParameterErrorCode,
                                                  u"Validation \"%s\" cannot check a whole record",
                                                  {aDescriptor->Name()});
    // The new engine belongs to the caller; AddEngines passes it straight to AddEngine, which
    // takes it over.
    return info.Create(aParent, aCursor, aDescriptor);
}

// aDescriptor may be null, as it is for the not-null engine that a required field gets; the name
// is then empty until the derived constructor sets one.
TqmBaseValidationEngine::TqmBaseValidationEngine(TqmBaseValidationsEngine* aParent,
                                                 TqmAbstractCursor* aCursor,
                                                 TqmBaseFieldValidationDescriptor* aDescriptor)
    : bveParent(aParent), bveDescriptor(aDescriptor),
      bveName(aDescriptor ? aDescriptor->Name() : std::u16string()), bveCursor(aCursor)
{
}

TqmBaseFieldValidationEngine::TqmBaseFieldValidationEngine(TqmBaseValidationsEngine* aParent,
                                                           TqmAbstractCursor* aCursor,
                                                           TqmBaseFieldValidationDescriptor* aDescriptor)
    : TqmBaseValidationEngine(aParent, aCursor, aDescriptor)
{
    // Under a record-level container the name stays empty, and
    // TqmBaseFieldsValidationEngine::ValidationFailed uses exactly that to choose its wording.
    if (TqmFieldDescriptor* field = ContainerField(aParent)) bfvFieldName = field->Name();
}

// Derived engines override this to throw their own type, while ValidationFailed keeps building the
// message in one place.
TqmValidationExceptionClass TqmBaseFieldValidationEngine::ExceptionClass() const
{
    return &RaiseAs<EqmBaseFieldValidationEngineException>;
}

std::u16string TqmBaseFieldValidationEngine::FailureText() const
{
    return qmOrgPlaceholder();
}

// Does not return. With a validation "Range" on field "Age" the message starts: Field validation
// "Range" for field "Age" failed, followed by FailureText().
void TqmBaseFieldValidationEngine::ValidationFailed(uint32_t aErrorCode)
{
    ExceptionClass()(aErrorCode, u"Field validation \"" + bveName + u"\" for field \"" + bfvFieldName +
                                     u"\" failed: " + FailureText());
    // Reached only if an override of ExceptionClass() supplies a function that returns. Without
    // this throw the caller would go on as if the check had passed.
    throw EAssertionFailed(u"ExceptionClass did not raise");
}

void TqmBaseFieldsValidationEngine::ValidationFailed(uint32_t aErrorCode)
{
    // With a field name the inherited method throws, so the record wording below is used only for
    // validations that have no field.
    if (!bfvFieldName.empty()) TqmBaseFieldValidationEngine::ValidationFailed(aErrorCode);
    ExceptionClass()(aErrorCode, u"Fields validation \"" + bveName + u"\" failed: " + FailureText());
    throw EAssertionFailed(u"ExceptionClass did not raise");
}

// --- MinMax

TqmMinMaxValidationEngine::TqmMinMaxValidationEngine(TqmBaseValidationsEngine* aParent,
                                                     TqmAbstractCursor* aCursor,
                                                     TqmBaseFieldValidationDescriptor* aDescriptor)
    : TqmBaseFieldValidationEngine(aParent, aCursor, aDescriptor),
      mmveMinMaxDescriptor(
          DescriptorAs<TqmMinMaxValidationDescriptor>(aDescriptor, u"TqmMinMaxValidationEngine"))
{
    // Needs bveName, which the base constructor has already set, for the error raised when there
    // is no field to compare.
    mmveKeyFieldEngine = ComparingEngine(mmveMinMaxDescriptor->KeyField(), aParent, bveName);
    // The comparison reads a whole field (or key part) from each side; a stored bound of another
    // length is cut or zero-padded to that, never read past its end.
    const size_t width =
        size_t(std::max({mmveKeyFieldEngine->KeyLength(), mmveKeyFieldEngine->FieldLength(), 0}));
    auto copy = [width](const std::vector<uint8_t>& aBound, std::vector<uint8_t>& aBytes) -> const void*
    {
        // An empty stored bound means there is no limit on that side, and the null result makes
        // ValidateField skip that comparison.
        if (aBound.empty()) return nullptr;
        // With a width of 8, a 4-byte bound fills the first 4 bytes and leaves 4 zeros, while a
        // 10-byte bound keeps its first 8 bytes.
        aBytes.assign(width, 0);
        std::memcpy(aBytes.data(), aBound.data(), std::min(aBound.size(), width));
        return aBytes.data();
    };
    // mmveMin and mmveMax point into the byte vectors held by this object, so those vectors must
    // not be resized or reassigned while the pointers are in use.
    mmveMin = copy(mmveMinMaxDescriptor->Min(), mmveMinBytes);
    mmveMax = copy(mmveMinMaxDescriptor->Max(), mmveMaxBytes);
}

TqmValidationExceptionClass TqmMinMaxValidationEngine::ExceptionClass() const
{
    return &RaiseAs<EqmMinMaxValidationEngineException>;
}

void TqmMinMaxValidationEngine::ValidateField(const void*, const void*, const void* aNewField, const void*)
{
    // A null value passes both limits; refusing nulls is the job of the not-null validation.
    if (!aNewField) return;
    // Both limits are inclusive, because only a strict -1 or 1 fails. With limits 10 and 20, the
    // values 10 and 20 pass, 9 fails with qmMinValidityErrorCode and 21 with
    // qmMaxValidityErrorCode.
    if (mmveMin && mmveKeyFieldEngine->CompareFieldDirect(aNewField, mmveMin) == -1)
        ValidationFailed(qmMinValidityErrorCode);
    if (mmveMax && mmveKeyFieldEngine->CompareFieldDirect(aNewField, mmveMax) == 1)
        ValidationFailed(qmMaxValidityErrorCode);
}

// --- NoChange

TqmNoChangeValidationEngine::TqmNoChangeValidationEngine(TqmBaseValidationsEngine* aParent,
                                                         TqmAbstractCursor* aCursor,
                                                         TqmBaseFieldValidationDescriptor* aDescriptor)
    : TqmBaseFieldValidationEngine(aParent, aCursor, aDescriptor),
      ncveNoChangeDescriptor(
          DescriptorAs<TqmNoChangeValidationDescriptor>(aDescriptor, u"TqmNoChangeValidationEngine"))
{
    ncveKeyFieldEngine = ComparingEngine(ncveNoChangeDescriptor->KeyField(), aParent, bveName);
}

TqmValidationExceptionClass TqmNoChangeValidationEngine::ExceptionClass() const
{
    return &RaiseAs<EqmNoChangeValidationEngineException>;
}

void TqmNoChangeValidationEngine::ValidateField(const void* aOldField, const void* aOldRecord,
                                                const void* aNewField, const void* aNewRecord)
{
    // There is nothing to protect when either record is absent or the old value was null. A null
    // field can therefore be filled in once, after which it is fixed.
    if (!aOldRecord || !aNewRecord || !aOldField) return;
    // The null test has to come first, so that CompareFieldDirect gets two real values. Going from
    // 5 to 5 passes, while 5 to 7 and 5 to null both fail.
    if (!aNewField || ncveKeyFieldEngine->CompareFieldDirect(aOldField, aNewField) != 0)
        ValidationFailed(qmReadOnlyFieldErrorCode);
}

// --- NotNull

TqmNotNullValidationEngine::TqmNotNullValidationEngine(TqmBaseValidationsEngine* aParent,
                                                       TqmAbstractCursor* aCursor,
                                                       TqmBaseFieldValidationDescriptor* aDescriptor)
    : TqmBaseFieldValidationEngine(aParent, aCursor, aDescriptor)
{
    // Replaces the name set by the base constructor, which is empty when the container creates
    // this engine without a descriptor.
    bveName = qmRequiredValidationName;
}

TqmValidationExceptionClass TqmNotNullValidationEngine::ExceptionClass() const
{
    return &RaiseAs<EqmNotNullValidationEngineException>;
}

void TqmNotNullValidationEngine::ValidateField(const void*, const void*, const void* aNewField, const void*)
{
    // Only the pointer is tested, not the bytes behind it, so a blank or zero value that is
    // present passes.
    if (!aNewField) ValidationFailed(qmFieldRequiredErrorCode);
}

// --- SqlCheck

TqmSqlCheckValidationEngine::TqmSqlCheckValidationEngine(TqmBaseValidationsEngine* aParent,
                                                         TqmAbstractCursor* aCursor,
                                                         TqmBaseFieldValidationDescriptor* aDescriptor)
    : TqmBaseFieldsValidationEngine(aParent, aCursor, aDescriptor),
      scveSqlCheckDescriptor(
          DescriptorAs<TqmSqlCheckValidationDescriptor>(aDescriptor, u"TqmSqlCheckValidationEngine"))
{
    // A missing statement class, or one without a factory, is not an error at this point. The
    // engine is built without a statement and ValidateField raises the error when the constraint
    // is first needed, so a dataset can still be set up without an SQL engine.
    const auto* statementClass = static_cast<const TqmSqlCheckStatementClassInfo*>(qmSqlCheckStatementClass);
    if (statementClass && statementClass->Create)
        scveSqlCheckStatement = statementClass->Create(aParent->FieldsDescriptor(), ContainerField(aParent),
                                                       aCursor, scveSqlCheckDescriptor->Constraint());
}

TqmSqlCheckValidationEngine::~TqmSqlCheckValidationEngine()
{
    // The statement is owned by this engine and lives exactly as long as it does.
    qmFreeAndNil(scveSqlCheckStatement);
}

TqmValidationExceptionClass TqmSqlCheckValidationEngine::ExceptionClass() const
{
    return &RaiseAs<EqmSqlCheckValidationEngineException>;
}

std::u16string TqmSqlCheckValidationEngine::FailureText() const
{
    // The constraint's own message takes precedence; an empty one falls back to the inherited
    // text.
    const std::u16string& message = scveSqlCheckDescriptor->ErrorMessage();
    return message.empty() ? TqmBaseFieldsValidationEngine::FailureText() : message;
}

void TqmSqlCheckValidationEngine::ValidateField(const void* aOldField, const void* aOldRecord,
                                                const void* aNewField, const void* aNewRecord)
{
    // Throws instead of letting the row through, since a constraint that cannot be evaluated must
    // not count as fulfilled.
    if (!scveSqlCheckStatement)
        throw EqmSqlCheckValidationEngineException(qmSqlEngineRequiredErrorCode,
                                                   u"Evaluation of CHECK constraint requires an SQL engine");
    // False means either that the expression did not hold or that evaluating it threw; both end in
    // the same error code.
    if (!scveSqlCheckStatement->ValidateField(aOldField, aOldRecord, aNewField, aNewRecord))
        ValidationFailed(qmExpressionValidityErrorCode);
}

void TqmSqlCheckValidationEngine::ValidateRecord(const void* aOldRecord, const void* aNewRecord)
{
    // A whole-record constraint has no field of its own, so it reaches its values through the
    // columns of the two records, and the field pointers are null.
    ValidateField(nullptr, aOldRecord, nullptr, aNewRecord);
}

// ---------------------------------------------------------------------------------------------------
// The handler

TqmValidationsHandler* TqmValidationsHandler::CreateFor(TqmFieldsDescriptor* aFieldsDescriptor,
                                                        TqmApplyAt aApplyAt, TqmAbstractCursor* aCursor)
{
    // Without a descriptor there is nothing to validate, which callers see as the same null result
    // as for a descriptor without validations.
    if (!aFieldsDescriptor) return nullptr;
    // Frees the half-built handler when anything below throws or returns early; the handler's
    // destructor then frees the containers it already holds.
    struct Guard
    {
        TqmValidationsHandler* Handler;
        ~Guard() { qmFree(Handler); }
    } guard{qmNew<TqmValidationsHandler>(aFieldsDescriptor)};
    TqmValidationsHandler& h = *guard.Handler;

    if (TqmFieldsValidationsEngine* engine =
            TqmFieldsValidationsEngine::CreateFor(aFieldsDescriptor, aApplyAt, aCursor))
    {
        // A container exists as soon as a validations descriptor does, even if none of its
        // validations apply at aApplyAt. Empty ones are dropped so that they cost nothing per
        // record.
        if (engine->EngineCount() == 0)
            qmFree(engine);
        else
        {
            h.vhFieldsEngine = engine;
            h.vhEngines.push_back(engine);
        }
    }
    const int32_t count = aFieldsDescriptor->FieldCount();
    // One slot per field, null where nothing is to be checked. With three fields of which only
    // field 1 has validations, the slots are null, engine, null.
    h.vhEnginesByIndex.assign(size_t(count), nullptr);
    for (int32_t i = 0; i < count; ++i)
    {
        TqmFieldValidationsEngine* engine =
            TqmFieldValidationsEngine::CreateFor(aFieldsDescriptor, i, aApplyAt, aCursor);
        if (!engine) continue;
        // Happens, for instance, for a field that is only required when aApplyAt is not aaServer,
        // since no not-null engine is added then.
        if (engine->EngineCount() == 0)
        {
            qmFree(engine);
            continue;
        }
        // Until push_back succeeds the handler does not know this container, so its destructor
        // could not free it.
        try
        {
            h.vhEngines.push_back(engine);
        }
        catch (...)
        {
            qmFree(engine);
            throw;
        }
        h.vhEnginesByIndex[size_t(i)] = engine;
    }
    // The guard still holds the handler here and frees it, so callers must take null to mean that
    // no validation is needed.
    if (h.vhEngines.empty()) return nullptr;
    // Takes the pointer out of the guard before the guard's destructor runs, which passes
    // ownership to the caller.
    return std::exchange(guard.Handler, nullptr);
}

TqmValidationsHandler::TqmValidationsHandler(TqmFieldsDescriptor* aFieldsDescriptor)
    : vhFieldsDescriptor(aFieldsDescriptor)
{
}

TqmValidationsHandler::~TqmValidationsHandler()
{
    // Only vhEngines owns the containers. vhFieldsEngine and vhEnginesByIndex point to the same
    // objects, and freeing through them as well would free each one twice.
    for (TqmBaseValidationsEngine* engine : vhEngines)
        qmFree(engine);
}

TqmFieldValidationsEngine* TqmValidationsHandler::FieldEngine(int32_t aField) const
{
    // The sign is tested before the cast to size_t, and an index outside the range gives null,
    // just like a field without validations.
    return aField >= 0 && size_t(aField) < vhEnginesByIndex.size() ? vhEnginesByIndex[size_t(aField)]
                                                                   : nullptr;
}

// The record-level container was added first, so it runs before the field containers, which follow
// in field order. The first failure ends the whole run with its exception.
void TqmValidationsHandler::ValidateRecord(const void* aOldRecord, const void* aNewRecord)
{
    for (TqmBaseValidationsEngine* engine : vhEngines)
        engine->ValidateRecord(aOldRecord, aNewRecord);
}

void TqmValidationsHandler::ValidateField(const void* aOldRecord, const void* aNewRecord, int32_t aField)
{
    // An aField of -1 selects the record-level container, any other value the container of that
    // field. Where there is no such container the call does nothing.
    TqmBaseValidationsEngine* engine =
        aField == -1 ? static_cast<TqmBaseValidationsEngine*>(vhFieldsEngine) : FieldEngine(aField);
    if (engine) engine->ValidateRecord(aOldRecord, aNewRecord);
}

// ---------------------------------------------------------------------------------------------------
// CHECK statements

TqmBaseSqlCheckStatement::TqmBaseSqlCheckStatement(TqmFieldsDescriptor* aFieldsDescriptor,
                                                   TqmFieldDescriptor* aFieldDescriptor,
                                                   TqmAbstractCursor* aCursor, const std::u16string&)
    : bscsFieldsDescriptor(aFieldsDescriptor), bscsFieldDescriptor(aFieldDescriptor), bscsCursor(aCursor)
{
    // A record-level constraint has no field. Without one, NEW and OLD get no special meaning in
    // ResolveColumn.
    if (!aFieldDescriptor) return;
    // The field's facts are copied once here, so reading NEW or OLD for each record does not have
    // to ask the descriptor again.
    bscsFieldIndex = aFieldDescriptor->Number();
    bscsFieldSize = aFieldDescriptor->Length();
    bscsFieldType = aFieldDescriptor->FieldType();
    bscsFieldCodepage = aFieldDescriptor->UsedStorageCodePage();
    bscsFieldUnits = aFieldDescriptor->Units();
    bscsFieldDecPl = aFieldDescriptor->DecPl();
}

// Evaluate() takes no arguments, so the pointers reach it and GetColumnValue through members. One
// statement can therefore handle only one evaluation at a time: a nested or parallel call would
// overwrite them.
bool TqmBaseSqlCheckStatement::ValidateField(const void* aOldField, const void* aOldRecord,
                                             const void* aNewField, const void* aNewRecord)
{
    bscsOldField = aOldField;
    bscsOldRecord = aOldRecord;
    bscsNewField = aNewField;
    bscsNewRecord = aNewRecord;
    bool result;
    try
    {
        result = Evaluate();
    }
    catch (...)
    {
        // An expression that cannot be evaluated counts as a failed check, so the record is
        // refused. The original exception is not passed on.
        result = false;
    }
    // Runs after success and failure alike, so that no pointer to a caller's record is kept beyond
    // the call.
    bscsOldField = bscsOldRecord = bscsNewField = bscsNewRecord = nullptr;
    return result;
}

// By default a blob reads as null. A descendant that reports CanReadBlobs() has to override this
// as well, or its expressions would see nulls instead of content.
void TqmBaseSqlCheckStatement::GetBlobValue(TqmFieldDescriptor*, bool, Variant& aValue, int64_t)
{
    aValue = Variant::Null();
}

// Turns a name in the expression into a handle that GetColumnValue accepts. A negative result
// means the name cannot be used, and the output parameters are left untouched in that case.
int32_t TqmBaseSqlCheckStatement::ResolveColumn(std::u16string_view aName, TqmFieldType& aFieldType,
                                                TqmLocaleDescriptor*& aLocale, int32_t& aDecPl,
                                                int32_t& aUnits)
{
    // Tried before the column lookup, so in a field-level constraint NEW and OLD mean the
    // validated field even if the table has a column of that name.
    if (bscsFieldDescriptor)
    {
        const bool isNew = CompareOrdinal(aName, u"NEW", true) == 0;
        if (isNew || CompareOrdinal(aName, u"OLD", true) == 0)
        {
            // Blobs are refused while the name is resolved, so the expression does not get a
            // column whose value it could not read.
            if (qmBlobFieldTypes.Contains(bscsFieldType) && !CanReadBlobs()) return -1;
            aFieldType = bscsFieldType;
            aLocale = bscsFieldDescriptor->UsedLocaleDescriptor();
            aDecPl = bscsFieldDecPl;
            aUnits = bscsFieldUnits;
            return isNew ? qmSqlCheckNewValueHandle : qmSqlCheckOldValueHandle;
        }
    }
    constexpr std::u16string_view oldPrefix = u"OLD$";
    // The size must exceed the prefix, so a bare "OLD$" is looked up as an ordinary name instead
    // of leaving an empty one.
    const bool old = aName.size() > oldPrefix.size() &&
                     CompareOrdinal(aName.substr(0, oldPrefix.size()), oldPrefix, true) == 0;
    const int32_t index =
        bscsFieldsDescriptor->GetFieldFromName(old ? aName.substr(oldPrefix.size()) : aName);
    if (index < 0) return index;
    TqmFieldDescriptor* field = bscsFieldsDescriptor->FieldDescriptor(index);
    if (qmBlobFieldTypes.Contains(field->FieldType()) && !CanReadBlobs()) return -1;
    aFieldType = field->FieldType();
    aLocale = field->UsedLocaleDescriptor();
    aDecPl = field->DecPl();
    aUnits = field->Units();
    // The offset marks the old record. If Price is column 3, "Price" gives 3 and "OLD$Price" gives
    // 3 + qmSqlCheckOldRecordHandle.
    return old ? index + qmSqlCheckOldRecordHandle : index;
}

Variant TqmBaseSqlCheckStatement::GetColumnValue(int32_t aHandle)
{
    // Undoes the offset added in ResolveColumn: handle 3 + qmSqlCheckOldRecordHandle becomes
    // column 3 of the old record.
    const bool old = aHandle >= qmSqlCheckOldRecordHandle;
    const int32_t column = old ? aHandle - qmSqlCheckOldRecordHandle : aHandle;
    Variant value = Variant::Null();
    // One test serves both NEW and OLD, which requires qmSqlCheckOldValueHandle to equal
    // qmSqlCheckNewValueHandle + qmSqlCheckOldRecordHandle. The new-value handle must also stay
    // clear of real column numbers, since it is tested first.
    if (column == qmSqlCheckNewValueHandle && bscsFieldDescriptor)
    {
        const void* field = old ? bscsOldField : bscsNewField;
        if (!field) return value;
        if (qmBlobFieldTypes.Contains(bscsFieldType))
        {
            int64_t blob = 0;
            // At most 8 bytes fit into blob, so the length is clamped: 10 becomes 8 and a negative
            // length becomes 0. A shorter field leaves the remaining bytes zero, and memcpy works
            // whatever the field's alignment in the record.
            std::memcpy(&blob, field, size_t(std::clamp(bscsFieldSize, 0, 8)));
            GetBlobValue(bscsFieldDescriptor, old, value, blob);
            return value;
        }
        VariantFromFieldBuffer(bscsFieldType, bscsFieldCodepage, bscsFieldUnits, bscsFieldDecPl, field,
                               bscsFieldSize, value);
        return value;
    }
    // Also catches the NEW and OLD handles when the statement has no field. The message shows
    // aHandle as it was passed in, before the offset was removed.
    if (column < 0 || column >= bscsFieldsDescriptor->FieldCount())
        throw EqmBaseFieldValidationEngineException(qmInvalidParameterErrorCode, u"Invalid column handle: %d",
                                                    {aHandle});
    const void* record = old ? bscsOldRecord : bscsNewRecord;
    const void* field = bscsFieldsDescriptor->GetRecordFieldForFilter(column, record);
    // A null field reads as a null Variant, leaving it to the expression to decide what null
    // means.
    if (!field) return value;
    TqmFieldDescriptor* descriptor = bscsFieldsDescriptor->FieldDescriptor(column);
    if (qmBlobFieldTypes.Contains(descriptor->FieldType()))
    {
        int64_t blob = 0;
        std::memcpy(&blob, field, size_t(std::clamp(descriptor->Length(), 0, 8)));
        GetBlobValue(descriptor, old, value, blob);
        return value;
    }
    VariantFromFieldBuffer(descriptor->FieldType(), descriptor->UsedStorageCodePage(), descriptor->Units(),
                           descriptor->DecPl(), field, descriptor->Length(), value);
    return value;
}

// ---------------------------------------------------------------------------------------------------
// Unit start and stop

namespace
{

// Guards gUnitStarts together with the registration work, so a second caller returns only once the
// first has finished registering.
std::mutex gUnitLock;
int gUnitStarts = 0;

// Only the concrete classes are listed; the base classes have no factory and could not be created
// from a descriptor.
TqmClass const cRegistered[] = {
    TqmFieldsValidationsEngine::StaticClass(), TqmFieldValidationsEngine::StaticClass(),
    TqmMinMaxValidationEngine::StaticClass(),  TqmNoChangeValidationEngine::StaticClass(),
    TqmNotNullValidationEngine::StaticClass(), TqmSqlCheckValidationEngine::StaticClass(),
};

// Also called after a registration that failed partway, so UnregisterEngine can be given classes
// that were not registered yet.
void UnregisterAll()
{
    for (TqmClass c : cRegistered)
        TqmBaseRegisterableEngine::UnregisterEngine(c);
}

} // namespace

void qmStartValidationEngines()
{
    std::lock_guard lock(gUnitLock);
    // Only the first start does the work; later ones just raise the count. After two starts the
    // first stop leaves everything registered and the second one unregisters it.
    if (gUnitStarts++ > 0) return;
    // The comparing validations build key-field engines.
    qmStartKeyFieldEngines();
    try
    {
        for (TqmClass c : cRegistered)
            TqmBaseRegisterableEngine::RegisterEngine(c);
    }
    catch (...)
    {
        // Undoes a partial registration and resets the count, so that a later start tries again
        // instead of taking the engines as registered.
        UnregisterAll();
        qmStopKeyFieldEngines();
        gUnitStarts = 0;
        throw;
    }
}

void qmStopValidationEngines()
{
    std::lock_guard lock(gUnitLock);
    // A stop without a matching start does nothing, as the zero test comes before the decrement
    // and keeps the count from going negative.
    if (gUnitStarts == 0 || --gUnitStarts > 0) return;
    // Reverses the order of the start: the validations go first, because they depend on the
    // key-field engines.
    UnregisterAll();
    qmStopKeyFieldEngines();
}

} // namespace qm
