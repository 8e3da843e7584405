#pragma once
// Validation engines: the validation descriptors of a table turned into engines that check a record
// image before it is stored. A handler is built for one side (server cursor or client dataset) and
// holds a record-level container and one container per validated field; each container holds the
// single validations (required, minimum and maximum, no change, SQL CHECK). SQL CHECK conditions are
// evaluated by a statement class the SQL engine installs; without it they cannot run.

#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdKeyFieldEngineBase.h"
#include "dictionary/qmsdValidationDescriptors.h"
#include "foundation/qmllRegisterableEngine.h"
#include "platform/Variant.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

class TqmAbstractCursor;
class TqmFieldDescriptor;
class TqmFieldsDescriptor;
class TqmBaseValidationsEngine;
class TqmBaseValidationEngine;
class TqmBaseSqlCheckStatement;

QM_DECLARE_EXCEPTION(EqmFieldsValidationsEngineException, EqmBaseRegisterableEngineException)
QM_DECLARE_EXCEPTION(EqmFieldValidationsEngineException, EqmBaseRegisterableEngineException)
QM_DECLARE_EXCEPTION(EqmBaseFieldValidationEngineException, EqmBaseRegisterableEngineException)
QM_DECLARE_EXCEPTION(EqmMinMaxValidationEngineException, EqmBaseFieldValidationEngineException)
QM_DECLARE_EXCEPTION(EqmNoChangeValidationEngineException, EqmBaseFieldValidationEngineException)
QM_DECLARE_EXCEPTION(EqmNotNullValidationEngineException, EqmBaseFieldValidationEngineException)
QM_DECLARE_EXCEPTION(EqmSqlCheckValidationEngineException, EqmBaseFieldValidationEngineException)

inline constexpr uint32_t qmMinValidityErrorCode = 9730;
inline constexpr uint32_t qmMaxValidityErrorCode = 9731;
inline constexpr uint32_t qmFieldRequiredErrorCode = 9732;
inline constexpr uint32_t qmExpressionValidityErrorCode = 9751;
inline constexpr uint32_t qmReadOnlyFieldErrorCode = 10502;
inline constexpr uint32_t qmSqlEngineRequiredErrorCode = 12289;

// The name the required-field validation reports.
inline constexpr char16_t qmRequiredValidationName[] = u"$required";

// Class record of the two container families: their virtual constructor. aFieldDescriptor is nil for
// the record-level container.
using TqmValidationsEngineClassInfo =
    TqmFactoryClassInfo<TqmBaseValidationsEngine, TqmFieldsDescriptor*, TqmAbstractCursor*, TqmApplyAt,
                        TqmFieldValidationsDescriptor*, TqmFieldDescriptor*>;

// Class record of the single validations: their virtual constructor; nil for an abstract class.
using TqmValidationEngineClassInfo =
    TqmFactoryClassInfo<TqmBaseValidationEngine, TqmBaseValidationsEngine*, TqmAbstractCursor*,
                        TqmBaseFieldValidationDescriptor*>;

// ---------------------------------------------------------------------------------------------------
// Containers

class TqmBaseValidationsEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmBaseValidationsEngine)

  public:
    explicit TqmBaseValidationsEngine(TqmFieldsDescriptor* aFieldsDescriptor);
    ~TqmBaseValidationsEngine() override;

    TqmFieldsDescriptor* FieldsDescriptor() const { return bveFieldsDescriptor; }
    int32_t EngineCount() const { return int32_t(veEngines.size()); }
    TqmBaseValidationEngine* Engine(int32_t aIndex) const { return veEngines.at(size_t(aIndex)); }

    // aOldRecord is nil on insert.
    virtual void ValidateRecord(const void* aOldRecord, const void* aNewRecord) = 0;

  protected:
    // Builds the single engine of each validation that applies at aApplyAt, in order.
    void AddEngines(TqmFieldValidationsDescriptor* aValidationsDescriptor, TqmApplyAt aApplyAt,
                    TqmAbstractCursor* aCursor);
    // Takes aEngine over.
    void AddEngine(TqmBaseValidationEngine* aEngine);

    TqmFieldsDescriptor* bveFieldsDescriptor;
    std::vector<TqmBaseValidationEngine*> veEngines;
};

// The record-level validations of a fields descriptor.
class TqmFieldsValidationsEngine : public TqmBaseValidationsEngine
{
    QM_CLASS(TqmFieldsValidationsEngine)

  public:
    // The container of the class named after the fields descriptor's validations container (the class
    // is cached in the fields descriptor); nil without validations. An unknown class raises 15503.
    static TqmFieldsValidationsEngine* CreateFor(TqmFieldsDescriptor* aFieldsDescriptor, TqmApplyAt aApplyAt,
                                                 TqmAbstractCursor* aCursor);

    TqmFieldsValidationsEngine(TqmFieldsDescriptor* aFieldsDescriptor, TqmAbstractCursor* aCursor,
                               TqmApplyAt aApplyAt, TqmFieldValidationsDescriptor* aValidationsDescriptor);

    TqmFieldValidationsDescriptor* ValidationsDescriptor() const { return veFieldsValidationsDescriptor; }
    // Each engine's ValidateRecord in order.
    void ValidateRecord(const void* aOldRecord, const void* aNewRecord) override;

  private:
    TqmFieldValidationsDescriptor* veFieldsValidationsDescriptor;
};

// The validations of one field; a required field gets one even without validation descriptors.
class TqmFieldValidationsEngine : public TqmBaseValidationsEngine
{
    QM_CLASS(TqmFieldValidationsEngine)

  public:
    // The field's container class by the name of its validations container, or this class for a
    // required field without validations; nil for other fields. An unknown class raises 15503.
    static TqmFieldValidationsEngine* CreateFor(TqmFieldsDescriptor* aFieldsDescriptor, int32_t aFieldIndex,
                                                TqmApplyAt aApplyAt, TqmAbstractCursor* aCursor);

    // A required field checked on the server gets the NotNull engine first.
    TqmFieldValidationsEngine(TqmFieldsDescriptor* aFieldsDescriptor, TqmAbstractCursor* aCursor,
                              TqmApplyAt aApplyAt, TqmFieldValidationsDescriptor* aValidationsDescriptor,
                              TqmFieldDescriptor* aFieldDescriptor);

    TqmFieldDescriptor* FieldDescriptor() const { return veFieldDescriptor; }
    int32_t FieldIndex() const { return veFieldIndex; }
    TqmFieldValidationsDescriptor* ValidationsDescriptor() const { return veFieldValidationsDescriptor; }
    // Each engine's ValidateField with the field's bytes in both records (nil when absent or null).
    void ValidateRecord(const void* aOldRecord, const void* aNewRecord) override;

  private:
    TqmFieldDescriptor* veFieldDescriptor;
    int32_t veFieldIndex;
    TqmFieldValidationsDescriptor* veFieldValidationsDescriptor;
};

// ---------------------------------------------------------------------------------------------------
// Single validations

class TqmBaseValidationEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmBaseValidationEngine)

  public:
    // Nil without a descriptor or when the descriptor does not apply at aApplyAt; else the engine of
    // the class named after the descriptor's class. An unknown class raises 15503; a record-level
    // container refuses a validation that cannot check a whole record.
    static TqmBaseValidationEngine* CreateFor(TqmBaseValidationsEngine* aParent,
                                              TqmBaseFieldValidationDescriptor* aDescriptor,
                                              TqmApplyAt aApplyAt, TqmAbstractCursor* aCursor);

    TqmBaseValidationEngine(TqmBaseValidationsEngine* aParent, TqmAbstractCursor* aCursor,
                            TqmBaseFieldValidationDescriptor* aDescriptor);

    TqmBaseValidationsEngine* Parent() const { return bveParent; }
    TqmBaseFieldValidationDescriptor* Descriptor() const { return bveDescriptor; }
    const std::u16string& Name() const { return bveName; }
    TqmAbstractCursor* Cursor() const { return bveCursor; }

  protected:
    TqmBaseValidationsEngine* bveParent;
    TqmBaseFieldValidationDescriptor* bveDescriptor;
    std::u16string bveName;
    TqmAbstractCursor* bveCursor;
};

// Raises the exception of a validation engine class with a code and a finished message.
using TqmValidationExceptionClass = void (*)(uint32_t aErrorCode, const std::u16string& aMessage);

class TqmBaseFieldValidationEngine : public TqmBaseValidationEngine
{
    QM_CLASS(TqmBaseFieldValidationEngine)

  public:
    // Takes the field name of a field container.
    TqmBaseFieldValidationEngine(TqmBaseValidationsEngine* aParent, TqmAbstractCursor* aCursor,
                                 TqmBaseFieldValidationDescriptor* aDescriptor);

    const std::u16string& FieldName() const { return bfvFieldName; }

    virtual TqmValidationExceptionClass ExceptionClass() const;
    // Appended to the failure message; the base stands for the text of the error code.
    virtual std::u16string FailureText() const;
    // Raises ExceptionClass: "Field validation "<name>" for field "<field>" failed: <FailureText>".
    [[noreturn]] virtual void ValidationFailed(uint32_t aErrorCode);
    // Field pointers point at the field's bytes and are nil for a null field or an absent record;
    // aOldRecord is nil on insert.
    virtual void ValidateField(const void* aOldField, const void* aOldRecord, const void* aNewField,
                               const void* aNewRecord) = 0;

  protected:
    std::u16string bfvFieldName;
};

// A validation that can also check a whole record.
class TqmBaseFieldsValidationEngine : public TqmBaseFieldValidationEngine
{
    QM_CLASS(TqmBaseFieldsValidationEngine)

  public:
    using TqmBaseFieldValidationEngine::TqmBaseFieldValidationEngine;

    // Without a field name: "Fields validation "<name>" failed: <FailureText>".
    [[noreturn]] void ValidationFailed(uint32_t aErrorCode) override;
    virtual void ValidateRecord(const void* aOldRecord, const void* aNewRecord) = 0;
};

// Bounds compared through the descriptor's key field (a plain one when it has none).
class TqmMinMaxValidationEngine : public TqmBaseFieldValidationEngine
{
    QM_CLASS(TqmMinMaxValidationEngine)

  public:
    TqmMinMaxValidationEngine(TqmBaseValidationsEngine* aParent, TqmAbstractCursor* aCursor,
                              TqmBaseFieldValidationDescriptor* aDescriptor);

    TqmValidationExceptionClass ExceptionClass() const override;
    // A null value passes; below the minimum 9730, above the maximum 9731.
    void ValidateField(const void* aOldField, const void* aOldRecord, const void* aNewField,
                       const void* aNewRecord) override;

  private:
    TqmMinMaxValidationDescriptor* mmveMinMaxDescriptor;
    std::unique_ptr<TqmCompositeKeyFieldEngine> mmveKeyFieldEngine;
    // The bounds as record-format bytes of the field's full length; nil when not set.
    std::vector<uint8_t> mmveMinBytes, mmveMaxBytes;
    const void* mmveMin = nullptr;
    const void* mmveMax = nullptr;
};

// A value may not change once set: on modify, a value that becomes null or differs fails (10502);
// null to a value is allowed.
class TqmNoChangeValidationEngine : public TqmBaseFieldValidationEngine
{
    QM_CLASS(TqmNoChangeValidationEngine)

  public:
    TqmNoChangeValidationEngine(TqmBaseValidationsEngine* aParent, TqmAbstractCursor* aCursor,
                                TqmBaseFieldValidationDescriptor* aDescriptor);

    TqmValidationExceptionClass ExceptionClass() const override;
    void ValidateField(const void* aOldField, const void* aOldRecord, const void* aNewField,
                       const void* aNewRecord) override;

  private:
    TqmNoChangeValidationDescriptor* ncveNoChangeDescriptor;
    std::unique_ptr<TqmCompositeKeyFieldEngine> ncveKeyFieldEngine;
};

// A required field: a null value fails (9732). Named "$required"; needs no descriptor.
class TqmNotNullValidationEngine : public TqmBaseFieldValidationEngine
{
    QM_CLASS(TqmNotNullValidationEngine)

  public:
    TqmNotNullValidationEngine(TqmBaseValidationsEngine* aParent, TqmAbstractCursor* aCursor,
                               TqmBaseFieldValidationDescriptor* aDescriptor);

    TqmValidationExceptionClass ExceptionClass() const override;
    void ValidateField(const void* aOldField, const void* aOldRecord, const void* aNewField,
                       const void* aNewRecord) override;
};

// An SQL CHECK condition, on a field or a whole record. Built without an SQL engine it raises 12289
// at its first validation.
class TqmSqlCheckValidationEngine : public TqmBaseFieldsValidationEngine
{
    QM_CLASS(TqmSqlCheckValidationEngine)

  public:
    TqmSqlCheckValidationEngine(TqmBaseValidationsEngine* aParent, TqmAbstractCursor* aCursor,
                                TqmBaseFieldValidationDescriptor* aDescriptor);
    ~TqmSqlCheckValidationEngine() override;

    TqmBaseSqlCheckStatement* Statement() const { return scveSqlCheckStatement; }
    TqmValidationExceptionClass ExceptionClass() const override;
    // The descriptor's ErrorMessage when it has one.
    std::u16string FailureText() const override;
    // A False condition fails (9751).
    void ValidateField(const void* aOldField, const void* aOldRecord, const void* aNewField,
                       const void* aNewRecord) override;
    // The condition with both field pointers nil.
    void ValidateRecord(const void* aOldRecord, const void* aNewRecord) override;

  private:
    TqmSqlCheckValidationDescriptor* scveSqlCheckDescriptor;
    TqmBaseSqlCheckStatement* scveSqlCheckStatement = nullptr;
};

// ---------------------------------------------------------------------------------------------------
// The handler

// All validations of a table for one side; owns its engines.
class TqmValidationsHandler : public TqmObject
{
  public:
    // Nil when the table has nothing to validate at aApplyAt.
    static TqmValidationsHandler* CreateFor(TqmFieldsDescriptor* aFieldsDescriptor, TqmApplyAt aApplyAt,
                                            TqmAbstractCursor* aCursor);

    explicit TqmValidationsHandler(TqmFieldsDescriptor* aFieldsDescriptor);
    ~TqmValidationsHandler() override;

    TqmFieldsDescriptor* FieldsDescriptor() const { return vhFieldsDescriptor; }
    int32_t EngineCount() const { return int32_t(vhEngines.size()); }
    TqmFieldsValidationsEngine* FieldsEngine() const { return vhFieldsEngine; }
    // Nil for a field without validations or outside the table.
    TqmFieldValidationsEngine* FieldEngine(int32_t aField) const;

    // Every container in order (record level first); the first failure raises.
    void ValidateRecord(const void* aOldRecord, const void* aNewRecord);
    // The container of field aField, or the record-level one for -1; nothing when there is none.
    void ValidateField(const void* aOldRecord, const void* aNewRecord, int32_t aField);

  private:
    TqmFieldsDescriptor* vhFieldsDescriptor;
    std::vector<TqmBaseValidationsEngine*> vhEngines;
    TqmFieldsValidationsEngine* vhFieldsEngine = nullptr;
    std::vector<TqmFieldValidationsEngine*> vhEnginesByIndex;
};

// ---------------------------------------------------------------------------------------------------
// The SQL side of CHECK constraints

// Class record of the CHECK statements: their virtual constructor.
class TqmSqlCheckStatementClassInfo : public TqmClassInfo
{
  public:
    using TCreate = TqmBaseSqlCheckStatement* (*)(TqmFieldsDescriptor* aFieldsDescriptor,
                                                  TqmFieldDescriptor* aFieldDescriptor,
                                                  TqmAbstractCursor* aCursor, const std::u16string& aSqlText);

    TqmSqlCheckStatementClassInfo(const char16_t* aName, TqmClass aParent, TCreate aCreate)
        : TqmClassInfo(aName, aParent), Create(aCreate)
    {
    }

    const TCreate Create;
};

// Column handles of a CHECK statement.
inline constexpr int32_t qmSqlCheckOldRecordHandle = 0x10000; // added to a field number: its old value
inline constexpr int32_t qmSqlCheckNewValueHandle = 0xFFFF;   // NEW: the checked field's new value
inline constexpr int32_t qmSqlCheckOldValueHandle = 0x1FFFF;  // OLD: the checked field's old value

// The CHECK evaluator the SQL engine derives. Holds record pointers only during one ValidateField, so
// one statement must not be evaluated by two threads at once.
class TqmBaseSqlCheckStatement : public TqmObject
{
    QM_CLASS_ROOT(TqmBaseSqlCheckStatement)

  public:
    // aFieldDescriptor: the checked field, nil for a record-level check. The SQL text is the
    // subclass's.
    TqmBaseSqlCheckStatement(TqmFieldsDescriptor* aFieldsDescriptor, TqmFieldDescriptor* aFieldDescriptor,
                             TqmAbstractCursor* aCursor, const std::u16string& aSqlText);

    // Evaluate over the given record; an exception it raises counts as False.
    bool ValidateField(const void* aOldField, const void* aOldRecord, const void* aNewField,
                       const void* aNewRecord);

    // Names in any letter case: NEW and OLD (field-level checks only), OLD$<field> for a field's old
    // value, <field> for its new value. A negative result for an unknown name, and -1 for a BLOB field
    // unless CanReadBlobs.
    int32_t ResolveColumn(std::u16string_view aName, TqmFieldType& aFieldType, TqmLocaleDescriptor*& aLocale,
                          int32_t& aDecPl, int32_t& aUnits);
    // Null for a null field, an absent record or outside an evaluation; an unknown handle raises.
    Variant GetColumnValue(int32_t aHandle);

    TqmFieldsDescriptor* FieldsDescriptor() const { return bscsFieldsDescriptor; }
    TqmFieldDescriptor* FieldDescriptor() const { return bscsFieldDescriptor; }
    TqmAbstractCursor* Cursor() const { return bscsCursor; }

  protected:
    virtual bool CanReadBlobs() { return false; }
    // The base answers Null.
    virtual void GetBlobValue(TqmFieldDescriptor* aFieldDescriptor, bool aOld, Variant& aValue,
                              int64_t aBlobNumber);
    // The condition's answer for the current records; unknown counts as True.
    virtual bool Evaluate() = 0;

    TqmFieldsDescriptor* bscsFieldsDescriptor;
    TqmFieldDescriptor* bscsFieldDescriptor;
    int32_t bscsFieldIndex = -1;
    int32_t bscsFieldSize = 0;
    TqmFieldType bscsFieldType = qmtInt32;
    uint16_t bscsFieldCodepage = 0;
    int32_t bscsFieldUnits = 0;
    int32_t bscsFieldDecPl = 0;
    TqmAbstractCursor* bscsCursor;
    const void* bscsOldRecord = nullptr;
    const void* bscsOldField = nullptr;
    const void* bscsNewRecord = nullptr;
    const void* bscsNewField = nullptr;
};

// The statement class SQL CHECK engines instantiate (a TqmSqlCheckStatementClassInfo); nil until the
// SQL engine's start sets it, which its stop clears again.
extern TqmClass qmSqlCheckStatementClass;

// Start and stop of the unit, reference-counted: registers the container and single validation
// engines (and the standard key-field engines they compare with); the last stop unregisters them.
void qmStartValidationEngines();
void qmStopValidationEngines();

} // namespace qm
