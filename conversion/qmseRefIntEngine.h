#pragma once
// The referential-integrity engines. Every table cursor of a table whose dictionary holds a
// referential-integrity descriptor owns one TqmRefIntegrityEngine, a tree that mirrors the descriptor:
// per reference a target-cursor engine (the cursor on the referenced table, opened on first use and kept
// open), one source engine per referencing field and one action engine per action. The table cursor
// notifies the engine before and after each record insert, modify and delete; a reference positions its
// target cursor on the range of records whose key in the target index equals the values taken from the
// changed record, then checks that range (a required master, a blocking detail) or changes it (cascade,
// clear, set default). A refusal comes back as a result code whose message names the reference:
// "Referential Integrity Violation. <table>(<fields>) -> <target>(<fields>): <reason>".
//
// Cascades run through the target cursors' own engines, so a chain of references is followed one table
// after the other. A chain may not come back to a record whose change it is following (a cycle), nor
// nest deeper than qmMaxCascadeDepth: both are refused with 13062.
//
// Threads: the engines run on the thread of the cursor operation, inside its session's call lock. A
// target cursor is pinned (an interlocked in-use count under its padlock) while a notification uses it,
// with the thread's deadline frozen; a close request from another thread closes it only when unpinned.
// The engines live in the conversion layer because sources convert values with the field mappers.

#include "storage/qmseRefIntegrityEngineBase.h"

#include "conversion/qmsdFieldMapperBase.h"
#include "foundation/qmllSync.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsdServerEngineTypes.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmReferenceEngineException, EqmBaseRegisterableEngineException)
QM_DECLARE_EXCEPTION(EqmBaseTargetCursorEngineException, EqmBaseRegisterableEngineException)
QM_DECLARE_EXCEPTION(EqmBaseSourceEngineException, EqmBaseRegisterableEngineException)
QM_DECLARE_EXCEPTION(EqmBaseActionEngineException, EqmBaseRegisterableEngineException)
QM_DECLARE_EXCEPTION(EqmBaseDeleteActionEngineException, EqmBaseActionEngineException)
QM_DECLARE_EXCEPTION(EqmClearDeleteActionEngineException, EqmBaseDeleteActionEngineException)
QM_DECLARE_EXCEPTION(EqmSetDefaultDeleteActionEngineException, EqmBaseDeleteActionEngineException)
QM_DECLARE_EXCEPTION(EqmBaseModifyActionEngineException, EqmBaseActionEngineException)
QM_DECLARE_EXCEPTION(EqmCascadeModifyActionEngineException, EqmBaseModifyActionEngineException)
QM_DECLARE_EXCEPTION(EqmClearModifyActionEngineException, EqmBaseModifyActionEngineException)
QM_DECLARE_EXCEPTION(EqmSetDefaultModifyActionEngineException, EqmBaseModifyActionEngineException)

class TqmBaseActionDescriptor;
class TqmBaseSourceDescriptor;
class TqmBaseTargetCursorDescriptor;
class TqmCompKeyDescriptor;
class TqmFieldsDescriptor;
class TqmReferenceDescriptor;
class TqmRefIntegrityDescriptor;
class TqmServerBaseCursor;

class TqmRefIntegrityEngine;
class TqmReferenceEngine;
class TqmBaseTargetCursorEngine;
class TqmBaseSourceEngine;
class TqmBaseActionEngine;

inline constexpr uint32_t qmMasterMissingErrorCode = 9733;
inline constexpr uint32_t qmDetailExistsErrorCode = 9734;
inline constexpr uint32_t qmCascadeRefusedErrorCode = 13062;
// Cascades deeper than this are refused: a level takes a few kilobytes of stack, so the bound stays
// well inside any thread's stack.
inline constexpr int32_t qmMaxCascadeDepth = 256;

// Why a source value is copied.
enum TqmValueUseType : uint8_t
{
    vutRangeStart,
    vutRangeEnd,
    vutCompare,
    vutRecordModify,
    vutRecordDelete,
};

using TqmReferenceEngineClassInfo =
    TqmFactoryClassInfo<TqmReferenceEngine, TqmRefIntegrityEngine*, TqmReferenceDescriptor*>;
using TqmTargetCursorEngineClassInfo =
    TqmFactoryClassInfo<TqmBaseTargetCursorEngine, TqmReferenceEngine*, TqmBaseTargetCursorDescriptor*>;
using TqmSourceEngineClassInfo =
    TqmFactoryClassInfo<TqmBaseSourceEngine, TqmReferenceEngine*, TqmBaseSourceDescriptor*>;
using TqmActionEngineClassInfo =
    TqmFactoryClassInfo<TqmBaseActionEngine, TqmReferenceEngine*, TqmBaseActionDescriptor*>;

// ---------------------------------------------------------------------------------------------------
// The engine of one cursor

class TqmRefIntegrityEngine : public TqmBaseRefIntegrityEngine
{
    QM_CLASS(TqmRefIntegrityEngine)

  public:
    // One reference engine per reference of the descriptor, in its order.
    TqmRefIntegrityEngine(TqmRefIntegrityDescriptor* aDescriptor, TqmAbstractCursor* aCursor);
    ~TqmRefIntegrityEngine() override;

    // The references from the last to the first, for the actions any of them reacts to; the first
    // refusal is the result.
    uint32_t Notify(TqmEngineAction aAction, bool aBefore, std::span<const TqmEngineArg> aArgs) override;

    TqmRefIntegrityDescriptor* Descriptor() const { return rieDescriptor; }
    TqmAbstractCursor* Cursor() const { return rieCursor; }
    const std::vector<TqmReferenceEngine*>& References() const { return rieReferences; }
    // The actions any reference reacts to before (True) or after (False) the change.
    TqmEngineActions Actions(bool aBefore) const { return rieActions[aBefore]; }

  private:
    friend class TqmReferenceEngine;

    TqmRefIntegrityDescriptor* rieDescriptor;
    TqmAbstractCursor* rieCursor;
    std::array<TqmEngineActions, 2> rieActions{};
    std::vector<TqmReferenceEngine*> rieReferences;
};

// ---------------------------------------------------------------------------------------------------
// References

class TqmReferenceEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmReferenceEngine)

  public:
    // The target-cursor engine, the sources and the actions, then the action mapping.
    TqmReferenceEngine(TqmRefIntegrityEngine* aParent, TqmReferenceDescriptor* aDescriptor);
    ~TqmReferenceEngine() override;
    // The class cached in the descriptor, else found and cached; unknown: "Unknown Reference engine", 15503.
    static TqmReferenceEngine* CreateFor(TqmRefIntegrityEngine* aParent, TqmReferenceDescriptor* aDescriptor);

    virtual void BuildActionMapping();
    virtual void AddActionToMapping(TqmBaseActionEngine* aActionEngine, TqmEngineActions aActions,
                                    bool aBefore);
    // Buffers, the target index's key descriptor (9997, 10023, 10004) and the sources, once.
    virtual void PrepareTargetCursor();
    virtual void UnprepareTargetCursor();
    // The target cursor's range for the key of aRecord; False when a NULL source skips the reference.
    virtual bool SetTargetRange(const uint8_t* aRecord, bool* aHasNull);
    virtual bool KeysDiffer(const uint8_t* aNewRecord, const uint8_t* aOldRecord);
    virtual uint32_t Notify(TqmEngineAction aAction, bool aBefore, std::span<const TqmEngineArg> aArgs);
    // aErrorCode with the thread's pending message naming the reference; the reason is the pending
    // message of that code, or the code's own text.
    virtual uint32_t FormatViolation(uint32_t aErrorCode);
    // FormatViolation of aErrorCode with aReason as the pending message.
    uint32_t Refuse(uint32_t aErrorCode, const std::u16string& aReason);

    std::u16string SourceFieldNames();
    std::u16string TargetFieldNames();

    TqmRefIntegrityEngine* Parent() const { return reParent; }
    TqmReferenceDescriptor* Descriptor() const { return reDescriptor; }
    TqmBaseTargetCursorEngine* TargetCursor() const { return reTargetCursor; }
    const std::vector<TqmBaseSourceEngine*>& Sources() const { return reSources; }
    // The work record of the changing actions (the range start), and the range end.
    PqmByteArray TargetRecord() const { return reTargetRecordBuffer1; }
    PqmByteArray TargetRangeEnd() const { return reTargetRecordBuffer2; }
    TqmFieldsDescriptor* TargetFields() const { return reFieldsDescriptor; }

  private:
    std::u16string FieldNames(void (TqmBaseSourceEngine::*aName)(std::u16string&));
    void FreeBuffers();
    // Both buffers as empty records, then each filled from aRecord by the sources.
    bool FillBuffers(const uint8_t* aRecord1, TqmValueUseType aType1, const uint8_t* aRecord2,
                     TqmValueUseType aType2, bool* aHasNull);

    TqmRefIntegrityEngine* reParent;
    TqmReferenceDescriptor* reDescriptor;
    TqmBaseTargetCursorEngine* reTargetCursor = nullptr;
    TqmFieldsDescriptor* reFieldsDescriptor = nullptr;
    bool reTargetCursorPrepared = false;
    uint32_t reTargetRecordLength = 0;
    PqmByteArray reTargetRecordBuffer1 = nullptr;
    PqmByteArray reTargetRecordBuffer2 = nullptr;
    TqmCompKeyDescriptor* reTargetKeyDescriptor = nullptr;
    std::array<std::array<std::vector<TqmBaseActionEngine*>, qmEngineActionCount>, 2> reActionMapping;
    std::vector<TqmBaseSourceEngine*> reSources;
    std::vector<TqmBaseActionEngine*> reActions;
};

// ---------------------------------------------------------------------------------------------------
// Target cursors

class TqmBaseTargetCursorEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmBaseTargetCursorEngine)

  public:
    TqmBaseTargetCursorEngine(TqmReferenceEngine* aParent, TqmBaseTargetCursorDescriptor* aDescriptor);
    // Stops close requests, then unprepares the reference and frees the cursor.
    ~TqmBaseTargetCursorEngine() override;
    static TqmBaseTargetCursorEngine* CreateFor(TqmReferenceEngine* aParent,
                                                TqmBaseTargetCursorDescriptor* aDescriptor);

    // A new cursor on the target table; a result code.
    virtual uint32_t OpenCursor(TqmAbstractCursor* aSourceCursor, TqmAbstractCursor*& aCursor) = 0;
    // The target cursor is asked to close: done unless a notification uses it.
    virtual void RequestClose(TqmObject* aSender);

    // Pin the cursor for one notification, with the thread's deadline frozen.
    void BeginUse();
    void EndUse();
    // Opened and switched to the target index on first use.
    TqmAbstractCursor* Cursor();
    // Nil while closed.
    TqmAbstractCursor* OpenedCursor() const { return btceCursor; }

  protected:
    TqmReferenceEngine* btceParent;
    TqmBaseTargetCursorDescriptor* btceDescriptor;

  private:
    TqmIntf<IqmRequestCloseHandlerEvent> btceRequestClose;
    TqmPadlock btcePadlock;
    std::atomic<int32_t> btceInUse{0};
    TqmAbstractCursor* btceCursor = nullptr;
};

// The table that holds the reference: a second cursor on it.
class TqmCloneTargetCursorEngine : public TqmBaseTargetCursorEngine
{
    QM_CLASS(TqmCloneTargetCursorEngine)

  public:
    using TqmBaseTargetCursorEngine::TqmBaseTargetCursorEngine;
    uint32_t OpenCursor(TqmAbstractCursor* aSourceCursor, TqmAbstractCursor*& aCursor) override;
};

// Another table of the database, by name and password.
class TqmTableTargetCursorEngine : public TqmBaseTargetCursorEngine
{
    QM_CLASS(TqmTableTargetCursorEngine)

  public:
    using TqmBaseTargetCursorEngine::TqmBaseTargetCursorEngine;
    uint32_t OpenCursor(TqmAbstractCursor* aSourceCursor, TqmAbstractCursor*& aCursor) override;
};

// A nested table: a name beginning with "." below the source cursor's table, else below its root table.
class TqmRelativeTargetCursorEngine : public TqmBaseTargetCursorEngine
{
    QM_CLASS(TqmRelativeTargetCursorEngine)

  public:
    using TqmBaseTargetCursorEngine::TqmBaseTargetCursorEngine;
    uint32_t OpenCursor(TqmAbstractCursor* aSourceCursor, TqmAbstractCursor*& aCursor) override;
};

// ---------------------------------------------------------------------------------------------------
// Sources

class TqmBaseSourceEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmBaseSourceEngine)

  public:
    TqmBaseSourceEngine(TqmReferenceEngine* aParent, TqmBaseSourceDescriptor* aDescriptor);
    static TqmBaseSourceEngine* CreateFor(TqmReferenceEngine* aParent, TqmBaseSourceDescriptor* aDescriptor);

    virtual void GetSourceName(std::u16string& aName) = 0;
    virtual void GetTargetName(std::u16string& aName) = 0;
    // The target field this source feeds (a key field of the target index).
    virtual void Initialize(int32_t aTargetField, TqmAbstractCursor* aTargetCursor);
    // The source value into the target field: NULL makes it NULL (and sets *aSourceIsNull); 0 or the
    // code of a failed conversion (10002 without a mapper).
    virtual uint32_t SetValueTo(TqmValueUseType aType, PqmByteArray aTargetBuffer,
                                const uint8_t* aSourceBuffer, bool* aSourceIsNull) = 0;
    virtual uint32_t ClearField(TqmValueUseType aType, PqmByteArray aTargetBuffer);
    // The target cursor's server default of the field; NULL when it has none.
    virtual uint32_t SetFieldToDefault(TqmValueUseType aType, TqmServerBaseCursor* aTargetCursor,
                                       PqmByteArray aTargetBuffer);

    TqmBaseSourceDescriptor* Descriptor() const { return bseDescriptor; }

  protected:
    TqmReferenceEngine* bseParent;
    TqmBaseSourceDescriptor* bseDescriptor;
    TqmFieldsDescriptor* bseSourceFields;
    TqmFieldsDescriptor* bseTargetFields = nullptr;
    int32_t bseTargetField = -1;
    int32_t bseTargetOffset = 0;
};

// One field of the owning table, converted to the target field's type by a field mapper.
class TqmFieldSourceEngine : public TqmBaseSourceEngine
{
    QM_CLASS(TqmFieldSourceEngine)

  public:
    TqmFieldSourceEngine(TqmReferenceEngine* aParent, TqmBaseSourceDescriptor* aDescriptor);
    ~TqmFieldSourceEngine() override;

    void GetSourceName(std::u16string& aName) override { aName = fseSourceName; }
    void GetTargetName(std::u16string& aName) override { aName = fseTargetName; }
    void Initialize(int32_t aTargetField, TqmAbstractCursor* aTargetCursor) override;
    uint32_t SetValueTo(TqmValueUseType aType, PqmByteArray aTargetBuffer, const uint8_t* aSourceBuffer,
                        bool* aSourceIsNull) override;

  private:
    int32_t fseSourceField;
    int32_t fseSourceOffset = 0;
    TqmMappingMethod fseMapper;
    TqmBaseFieldMapper* fseMapperInst = nullptr;
    std::u16string fseSourceName;
    std::u16string fseTargetName;
};

// ---------------------------------------------------------------------------------------------------
// Actions

class TqmBaseActionEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmBaseActionEngine)

  public:
    TqmBaseActionEngine(TqmReferenceEngine* aParent, TqmBaseActionDescriptor* aDescriptor);
    static TqmBaseActionEngine* CreateFor(TqmReferenceEngine* aParent, TqmBaseActionDescriptor* aDescriptor);

    // On the target cursor, positioned to the range; 0 or a result code. The base does nothing.
    virtual uint32_t Execute(TqmEngineAction aAction, bool aBefore, std::span<const TqmEngineArg> aArgs);
    virtual TqmEngineActions RequiredBeforeActions() { return {}; }
    virtual TqmEngineActions RequiredAfterActions() { return {}; }
    // The range of the new image (True) or the old one after a modify.
    virtual bool WantsNewOnAfterModify() { return false; }

    TqmBaseActionDescriptor* Descriptor() const { return baeDescriptor; }

  protected:
    // The owning cursor runs every record change in a transaction of its own, nested when one runs.
    void RequestNestedTransactions();
    // How the changing actions write each record of the range.
    enum TqmRangeChange : uint8_t
    {
        rcClear,
        rcDefault,
        rcNewKey,
    };
    // Each record of the range written (the referencing fields cleared, set to their defaults or to the
    // new key of aArgs[0]) and stored; 0, or the first failure.
    uint32_t ChangeRange(TqmRangeChange aChange, TqmValueUseType aType, std::span<const TqmEngineArg> aArgs);
    // Not after the change of aAction: an internal assertion error.
    void CheckCalledFor(TqmEngineAction aExpected, TqmEngineAction aAction, bool aBefore) const;
    // The range's first record: 0, 8706 when it is empty, or the positioning's or read's failure.
    uint32_t FirstOfRange(TqmAbstractCursor* aCursor);

    TqmReferenceEngine* baeParent;
    TqmBaseActionDescriptor* baeDescriptor;
};

#define QM_DECLARE_REF_ACTION_ENGINE(Name)                                                                   \
    class Name : public TqmBaseActionEngine                                                                  \
    {                                                                                                        \
        QM_CLASS(Name)                                                                                       \
                                                                                                             \
      public:                                                                                                \
        Name(TqmReferenceEngine* aParent, TqmBaseActionDescriptor* aDescriptor);                             \
        uint32_t Execute(TqmEngineAction aAction, bool aBefore,                                              \
                         std::span<const TqmEngineArg> aArgs) override;                                      \
        TqmEngineActions RequiredBeforeActions() override;                                                   \
        TqmEngineActions RequiredAfterActions() override;                                                    \
        bool WantsNewOnAfterModify() override;                                                               \
    };

QM_DECLARE_REF_ACTION_ENGINE(TqmCascadeDeleteActionEngine)
QM_DECLARE_REF_ACTION_ENGINE(TqmClearDeleteActionEngine)
QM_DECLARE_REF_ACTION_ENGINE(TqmSetDefaultDeleteActionEngine)
QM_DECLARE_REF_ACTION_ENGINE(TqmBlockDeleteActionEngine)
QM_DECLARE_REF_ACTION_ENGINE(TqmCascadeModifyActionEngine)
QM_DECLARE_REF_ACTION_ENGINE(TqmClearModifyActionEngine)
QM_DECLARE_REF_ACTION_ENGINE(TqmSetDefaultModifyActionEngine)
QM_DECLARE_REF_ACTION_ENGINE(TqmBlockModifyActionEngine)
QM_DECLARE_REF_ACTION_ENGINE(TqmTargetRequiredActionEngine)

#undef QM_DECLARE_REF_ACTION_ENGINE

// The 15 engines in their families, and out again (conversion units' start and stop); the families'
// registries go with their last engine.
void qmStartRefIntEngines();
void qmStopRefIntEngines();

} // namespace qm
