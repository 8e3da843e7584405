#pragma once
// Default-value engines: one engine per field default, found by its descriptor's class name, writes
// the default into the field's bytes of a record image. A handler gathers the engines of a table for
// one side (server or client) and fills the defaults on insert, on modify and for a single field.

#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdDescriptorClasses.h"
#include "foundation/qmllRegisterableEngine.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseDefaultValueEngineException, EqmBaseRegisterableEngineException)

class TqmAbstractCursor;
class TqmBaseDefaultValueEngine;
class TqmFieldDescriptor;
class TqmFieldsDescriptor;

// The name of the user of the session that owns aCursor's database; installed by the server engine.
// Unset (or for a nil cursor) the name is empty.
using TqmCursorUserNameHook = std::u16string (*)(TqmAbstractCursor* aCursor);
inline std::atomic<TqmCursorUserNameHook> qmCursorUserNameHook{nullptr};

// Class record of the default-value engine family: the virtual constructor; nil for an abstract class.
using TqmDefaultValueEngineClassInfo =
    TqmFactoryClassInfo<TqmBaseDefaultValueEngine, TqmBaseDefaultValueDescriptor*, TqmAbstractCursor*>;

class TqmBaseDefaultValueEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmBaseDefaultValueEngine)

  public:
    // The engine of the descriptor's cached engine class; without one, the class registered under the
    // descriptor's class name with "Descriptor" replaced by "Engine", which is then cached. None
    // raises EqmBaseDefaultValueEngineException 15503.
    static TqmBaseDefaultValueEngine* CreateFor(TqmBaseDefaultValueDescriptor* aDescriptor,
                                                TqmAbstractCursor* aCursor);

    // The descriptor must belong to a field (8712 otherwise).
    TqmBaseDefaultValueEngine(TqmBaseDefaultValueDescriptor* aDescriptor, TqmAbstractCursor* aCursor);

    TqmBaseDefaultValueDescriptor* Descriptor() const { return bdceDescriptor; }
    TqmFieldDescriptor* FieldDescriptor() const { return bdceFieldDescriptor; }

    // Writes the default into the field's bytes; True when the field now holds a value.
    virtual bool SetDefaultValue(void* aFieldValue) = 0;

  private:
    TqmBaseDefaultValueDescriptor* bdceDescriptor;
    TqmFieldDescriptor* bdceFieldDescriptor;
};

// The constant's stored bytes.
class TqmConstDefaultValueEngine : public TqmBaseDefaultValueEngine
{
    QM_CLASS(TqmConstDefaultValueEngine)

  public:
    using TqmBaseDefaultValueEngine::TqmBaseDefaultValueEngine;

    // Never more bytes than the field holds; a constant shorter than the field is padded with zeros.
    bool SetDefaultValue(void* aFieldValue) override;
};

// Today's day number for a Date field, the milliseconds of the day for a Time field, the time-stamp
// milliseconds for a DateTime field.
class TqmCurrentDateTimeDefaultValueEngine : public TqmBaseDefaultValueEngine
{
    QM_CLASS(TqmCurrentDateTimeDefaultValueEngine)

  public:
    using TqmBaseDefaultValueEngine::TqmBaseDefaultValueEngine;

    // Any other field type is left untouched and stays null (False).
    bool SetDefaultValue(void* aFieldValue) override;
};

// The user name of the cursor's session, taken once when the engine is built.
class TqmCurrentUserDefaultValueEngine : public TqmBaseDefaultValueEngine
{
    QM_CLASS(TqmCurrentUserDefaultValueEngine)

  public:
    // A name the field's format cannot take raises the field's conversion error.
    TqmCurrentUserDefaultValueEngine(TqmBaseDefaultValueDescriptor* aDescriptor, TqmAbstractCursor* aCursor);

    bool SetDefaultValue(void* aFieldValue) override;

  private:
    std::vector<uint8_t> cudveUserName;
};

// A new GUID; when none can be made the field is left untouched and stays null.
class TqmAutoGuidDefaultValueEngine : public TqmBaseDefaultValueEngine
{
    QM_CLASS(TqmAutoGuidDefaultValueEngine)

  public:
    using TqmBaseDefaultValueEngine::TqmBaseDefaultValueEngine;

    bool SetDefaultValue(void* aFieldValue) override;
};

// Zero bytes over the field's stored length.
class TqmEmptyDefaultValueEngine : public TqmBaseDefaultValueEngine
{
    QM_CLASS(TqmEmptyDefaultValueEngine)

  public:
    using TqmBaseDefaultValueEngine::TqmBaseDefaultValueEngine;

    bool SetDefaultValue(void* aFieldValue) override;
};

// The engines of a table's field defaults for one side, built once per cursor or dataset. The fields
// descriptor and the default-value descriptors must outlive the handler.
class TqmDefaultValueHandler : public TqmObject
{
  public:
    // Nil when no field has a default for aApplyAt. A failing engine frees what was built and passes
    // the error on.
    static TqmDefaultValueHandler* CreateFor(TqmFieldsDescriptor* aFieldsDescriptor, TqmApplyAt aApplyAt,
                                             TqmAbstractCursor* aCursor);

    TqmDefaultValueHandler(TqmFieldsDescriptor* aFieldsDescriptor, TqmApplyAt aApplyAt,
                           TqmAbstractCursor* aCursor);
    ~TqmDefaultValueHandler() override;

    int32_t EngineCount() const { return int32_t(dvhEngines.size()); }

    // Null fields first get their fill-only defaults, then the overwriting defaults replace whatever
    // is there. A nil record is left alone.
    void SetDefaultValuesInsert(void* aRecord);
    void SetDefaultValuesModify(void* aRecord);
    // Applies field aField's engine; False, with the record untouched, when the field has none (or is
    // no field of the table).
    bool SetDefaultValue(void* aRecord, int32_t aField);

  private:
    using TEngines = std::vector<TqmBaseDefaultValueEngine*>;

    void FreeEngines();
    void Apply(const TEngines (&aLists)[2], void* aRecord);
    bool ApplyEngine(TqmBaseDefaultValueEngine* aEngine, void* aRecord);

    TqmFieldsDescriptor* dvhFieldsDescriptor;
    TEngines dvhEngines;          // owned, in field order
    TEngines dvhEnginesInsert[2]; // [OverwriteNonNull]
    TEngines dvhEnginesModify[2]; // [OverwriteNonNull]
    TEngines dvhEnginesByIndex;   // one slot per field number
};

// Start and stop of the default-value engines, reference-counted: the first start registers the five
// engine classes, the last stop removes them. Called from the engine's start-up.
void qmStartDefaultValueEngines();
void qmStopDefaultValueEngines();

} // namespace qm
