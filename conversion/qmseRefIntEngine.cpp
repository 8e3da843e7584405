/*
 * Keeps records of related tables consistent: when a cursor inserts, changes or deletes a record,
 * a tree of engines built from its descriptor checks or changes the matching records of a target
 * table. TqmRefIntegrityEngine passes a notification on to its references. A reference opens its
 * target cursor on first need, turns the source record into a key range there and runs the actions
 * mapped to that notification on the range. Actions and range share the reference's target
 * buffers, so the range has to be set before an action executes. Error codes travel back up with a
 * message naming both tables.
 */
#include "conversion/qmseRefIntEngine.h"

#include "dictionary/qmsdDataDictionaryRefInt.h"
#include "dictionary/qmsdDefaultValueEngines.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "foundation/qmllException.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "server/qmsdServerEngineDatabase.h"
#include "server/qmsrServerEngineBaseCursor.h"
#include "storage/qmsrIndexEngineBase.h"
#include "storage/qmsrTimeoutHandling.h"

#include <optional>

namespace qm
{

namespace
{

// One list per engine family, handed to the class record of the family's base class below.
// CachedEngineInfo passes that base class to say which family it searches.
TStringList* gReferenceEngines = nullptr;
TStringList* gTargetCursorEngines = nullptr;
TStringList* gSourceEngines = nullptr;
TStringList* gActionEngines = nullptr;

// Raised by PrepareTargetCursor: the first when the target table has no index of the descriptor's
// name, the second when that index has no composite key.
constexpr uint32_t cIndexDoesNotExist = 9997;
constexpr uint32_t cInvalidIndexDescriptor = 10023;

// The engine class cached in a descriptor, else looked up by the descriptor's class name and cached;
// unknown: E with 15503 "Unknown <aWord> engine".
template <class Info, class E, class D>
const Info& CachedEngineInfo(TqmClass aFamily, D* aDescriptor, const char16_t* aWord)
{
    // The name is worked out before the lookup because the error text needs it too. Only a class
    // that was found is cached, so after a failed lookup the next call searches again, and an
    // engine registered in the meantime is picked up.
    TqmClass engine = aDescriptor->CachedEngineClass();
    std::u16string name = engine ? engine->ClassName() : qmReplaceClassNamePart(aDescriptor->ClassName());
    if (!engine)
    {
        engine = TqmBaseRegisterableEngine::FindEngineClass(aFamily, name);
        if (engine) aDescriptor->SetCachedEngineClass(engine);
    }
    return qmCreatableEngineInfo<Info, E>(engine, aWord, name);
}

// An argument list that is too short gives nullptr here and 0 in IntegerArg instead of reading
// past the span.
const uint8_t* RecordArg(std::span<const TqmEngineArg> aArgs, size_t aIndex)
{
    return aIndex < aArgs.size() ? static_cast<const uint8_t*>(aArgs[aIndex].Pointer) : nullptr;
}

int64_t IntegerArg(std::span<const TqmEngineArg> aArgs, size_t aIndex)
{
    return aIndex < aArgs.size() ? aArgs[aIndex].Integer : 0;
}

// The reference number an action's arguments carry.
int64_t RefNrArg(TqmEngineAction aAction, std::span<const TqmEngineArg> aArgs)
{
    // The positions follow the argument layout of the notifications: an insert has its record at 1
    // and the number at 2, a modify the new record at 0, the old one at 1 and the number at 3, a
    // delete its record at 0 and the number at 1. Notify picks the records by the same layout, so
    // the two must change together.
    switch (aAction)
    {
    case eaRecordInsert:
        return IntegerArg(aArgs, 2);
    case eaRecordModify:
        return IntegerArg(aArgs, 3);
    case eaRecordDelete:
        return IntegerArg(aArgs, 1);
    default:
        return 0;
    }
}

// A code of this engine's own, with no message left over from an earlier failure.
uint32_t Own(uint32_t aErrorCode)
{
    // FormatViolation takes a pending message as the reason when its code matches. Clearing it
    // here makes the violation carry the placeholder text and not the words of some earlier error
    // with the same code.
    EqmBaseException::SetLastConvertedException(0, u"");
    return aErrorCode;
}

// The record changes whose after-notifications run on this thread, outermost first: a cascade that
// reaches one of them again is a cycle.
struct TqmCascadeLink
{
    TqmBaseTableDescriptor* Table;
    int64_t RefNr;
};
// One chain per thread: the test for a cycle sees the changes of its own thread only, so no lock
// is needed, and a cascade has to run its nested notifications on the thread that started it.
thread_local std::vector<TqmCascadeLink> tCascadeChain;

// Both table and number must match, since reference numbers of different tables may coincide. The
// table is compared by descriptor address.
bool InCascadeChain(TqmBaseTableDescriptor* aTable, int64_t aRefNr)
{
    for (const TqmCascadeLink& link : tCascadeChain)
        if (link.Table == aTable && link.RefNr == aRefNr) return true;
    return false;
}

// Adds the change to the chain for the life of the scope.
struct TqmCascadeScope
{
    TqmCascadeScope(TqmBaseTableDescriptor* aTable, int64_t aRefNr)
    {
        tCascadeChain.push_back({aTable, aRefNr});
    }
    // Takes off the last entry, whichever it is, so scopes must end in the reverse order of their
    // start. A copy would take off an entry that belongs to another scope, hence the deleted copy
    // operations.
    ~TqmCascadeScope() { tCascadeChain.pop_back(); }
    TqmCascadeScope(const TqmCascadeScope&) = delete;
    TqmCascadeScope& operator=(const TqmCascadeScope&) = delete;
};

// Gives the throw of one exception class a plain function address, so that ChangeRange can choose
// the class once before its loop and raise it from a single place.
template <class E> [[noreturn]] void RaiseAs(uint32_t aErrorCode)
{
    throw E(aErrorCode);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Class records

QM_CLASS_INFO_AS(TqmRefIntegrityEngine, TqmBaseRefIntegrityEngine::StaticClass(),
                 TqmRefIntegrityEngineClassInfo, &TqmRefIntegrityEngineClassInfo::New<TqmRefIntegrityEngine>)
QM_FACTORY_FAMILY_CLASS_INFO(TqmReferenceEngine, TqmBaseRegisterableEngine, TqmReferenceEngineClassInfo,
                             gReferenceEngines)
QM_CLASS_INFO_AS(TqmBaseTargetCursorEngine, TqmBaseRegisterableEngine::StaticClass(),
                 TqmTargetCursorEngineClassInfo, nullptr, &gTargetCursorEngines)
QM_FACTORY_CLASS_INFO(TqmCloneTargetCursorEngine, TqmBaseTargetCursorEngine, TqmTargetCursorEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmTableTargetCursorEngine, TqmBaseTargetCursorEngine, TqmTargetCursorEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmRelativeTargetCursorEngine, TqmBaseTargetCursorEngine,
                      TqmTargetCursorEngineClassInfo)
QM_CLASS_INFO_AS(TqmBaseSourceEngine, TqmBaseRegisterableEngine::StaticClass(), TqmSourceEngineClassInfo,
                 nullptr, &gSourceEngines)
QM_FACTORY_CLASS_INFO(TqmFieldSourceEngine, TqmBaseSourceEngine, TqmSourceEngineClassInfo)
QM_CLASS_INFO_AS(TqmBaseActionEngine, TqmBaseRegisterableEngine::StaticClass(), TqmActionEngineClassInfo,
                 nullptr, &gActionEngines)
QM_FACTORY_CLASS_INFO(TqmCascadeDeleteActionEngine, TqmBaseActionEngine, TqmActionEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmClearDeleteActionEngine, TqmBaseActionEngine, TqmActionEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmSetDefaultDeleteActionEngine, TqmBaseActionEngine, TqmActionEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmBlockDeleteActionEngine, TqmBaseActionEngine, TqmActionEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmCascadeModifyActionEngine, TqmBaseActionEngine, TqmActionEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmClearModifyActionEngine, TqmBaseActionEngine, TqmActionEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmSetDefaultModifyActionEngine, TqmBaseActionEngine, TqmActionEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmBlockModifyActionEngine, TqmBaseActionEngine, TqmActionEngineClassInfo)
QM_FACTORY_CLASS_INFO(TqmTargetRequiredActionEngine, TqmBaseActionEngine, TqmActionEngineClassInfo)

// ---------------------------------------------------------------------------------------------------
// The engine of one cursor

TqmRefIntegrityEngine::TqmRefIntegrityEngine(TqmRefIntegrityDescriptor* aDescriptor,
                                             TqmAbstractCursor* aCursor)
    : TqmBaseRefIntegrityEngine(aDescriptor, aCursor), rieDescriptor(aDescriptor), rieCursor(aCursor)
{
    // The destructor does not run for an object whose constructor throws, so the references made
    // so far are freed here before the exception goes on.
    try
    {
        for (int32_t i = 0; i < aDescriptor->ReferenceCount(); ++i)
            rieReferences.push_back(TqmReferenceEngine::CreateFor(this, aDescriptor->Reference(i)));
    }
    catch (...)
    {
        qmFreeAllAndClear(rieReferences);
        throw;
    }
}

TqmRefIntegrityEngine::~TqmRefIntegrityEngine()
{
    qmFreeAllAndClear(rieReferences);
}

// rieActions is indexed by aBefore (0 after, 1 before) and holds the union of what the actions of
// the references asked for, so a change that concerns none of them costs one set test.
uint32_t TqmRefIntegrityEngine::Notify(TqmEngineAction aAction, bool aBefore,
                                       std::span<const TqmEngineArg> aArgs)
{
    if (!rieActions[aBefore].Contains(aAction)) return 0;
    // References run from last to first, and the first non-zero result ends the walk: the
    // references before it in the list are then not asked. The decrement inside the condition lets
    // the unsigned index stop at 0 without wrapping.
    for (size_t i = rieReferences.size(); i-- > 0;)
        if (uint32_t result = rieReferences[i]->Notify(aAction, aBefore, aArgs)) return result;
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// References

TqmReferenceEngine::TqmReferenceEngine(TqmRefIntegrityEngine* aParent, TqmReferenceDescriptor* aDescriptor)
    : reParent(aParent), reDescriptor(aDescriptor)
{
    // The mapping is built last because it walks the finished action list. No target table is
    // opened here; that waits for the first notification that has an action mapped to it.
    try
    {
        reTargetCursor = TqmBaseTargetCursorEngine::CreateFor(this, aDescriptor->TargetCursor());
        for (int32_t i = 0; i < aDescriptor->SourceCount(); ++i)
            reSources.push_back(TqmBaseSourceEngine::CreateFor(this, aDescriptor->Source(i)));
        for (int32_t i = 0; i < aDescriptor->ActionCount(); ++i)
            reActions.push_back(TqmBaseActionEngine::CreateFor(this, aDescriptor->Action(i)));
        BuildActionMapping();
    }
    catch (...)
    {
        qmFreeAllAndClear(reActions);
        qmFreeAllAndClear(reSources);
        qmFreeAndNil(reTargetCursor);
        throw;
    }
}

TqmReferenceEngine::~TqmReferenceEngine()
{
    // The target-cursor engine unprepares this reference while it goes.
    qmFreeAndNil(reTargetCursor);
    // By now UnprepareTargetCursor has freed the buffers, so the FreeBuffers call below finds null
    // pointers and does nothing more.
    qmFreeAllAndClear(reActions);
    qmFreeAllAndClear(reSources);
    FreeBuffers();
}

TqmReferenceEngine* TqmReferenceEngine::CreateFor(TqmRefIntegrityEngine* aParent,
                                                  TqmReferenceDescriptor* aDescriptor)
{
    return CachedEngineInfo<TqmReferenceEngineClassInfo, EqmReferenceEngineException>(
               StaticClass(), aDescriptor, u"Reference")
        .Create(aParent, aDescriptor);
}

// Turns what the actions declare into lists per timing and action, in descriptor order.
// TqmTargetRequiredActionEngine, for example, asks for insert and modify afterwards and so lands
// in two lists of reActionMapping[0].
void TqmReferenceEngine::BuildActionMapping()
{
    for (TqmBaseActionEngine* action : reActions)
    {
        AddActionToMapping(action, action->RequiredBeforeActions(), true);
        AddActionToMapping(action, action->RequiredAfterActions(), false);
    }
}

void TqmReferenceEngine::AddActionToMapping(TqmBaseActionEngine* aActionEngine, TqmEngineActions aActions,
                                            bool aBefore)
{
    for (int32_t a = 0; a < qmEngineActionCount; ++a)
    {
        const auto action = TqmEngineAction(a);
        if (!aActions.Contains(action)) continue;
        // Without this bit in the parent's set TqmRefIntegrityEngine::Notify would return before
        // it reached this reference, and the entry added below would stay unused.
        reParent->rieActions[aBefore] = reParent->rieActions[aBefore] | TqmEngineActions{action};
        reActionMapping[aBefore][size_t(a)].push_back(aActionEngine);
    }
}

void TqmReferenceEngine::FreeBuffers()
{
    if (reTargetRecordBuffer1) qmFreeMem(reTargetRecordBuffer1);
    if (reTargetRecordBuffer2) qmFreeMem(reTargetRecordBuffer2);
    // The null pointers make a second call harmless and tell PrepareTargetCursor to allocate
    // again, with the record length of the table as it is then opened.
    reTargetRecordBuffer1 = reTargetRecordBuffer2 = nullptr;
    reTargetRecordLength = 0;
}

// Opens the target if needed and ties the sources to the leading fields of the target index. Steps
// already done are kept, so a call after a failure halfway resumes: buffers and key descriptor are
// made once for an open cursor. Failures are raised as exceptions.
void TqmReferenceEngine::PrepareTargetCursor()
{
    TqmAbstractCursor* cursor = reTargetCursor->Cursor();
    reFieldsDescriptor = cursor->TableDescriptor()->FieldsDescriptor();
    if (!reTargetRecordBuffer1)
    {
        reTargetRecordLength = uint32_t(reFieldsDescriptor->RecordLength());
        reTargetRecordBuffer1 = static_cast<PqmByteArray>(qmGetMem(reTargetRecordLength + 4));
        reTargetRecordBuffer2 = static_cast<PqmByteArray>(qmGetMem(reTargetRecordLength + 4));
    }
    if (!reTargetKeyDescriptor)
    {
        TqmBaseIndicesDescriptor* indices = cursor->TableDescriptor()->IndicesDescriptor();
        // A table without an index descriptor list is treated like one that lacks the named index.
        const int32_t index = indices ? indices->GetIndexFromName(reDescriptor->TargetIndex()) : -1;
        if (index < 0) throw EqmReferenceEngineException(cIndexDoesNotExist);
        auto* key = dynamic_cast<TqmCompKeyDescriptor*>(indices->IndexDescriptor(index)->KeyDescriptor());
        if (!key)
            throw EqmReferenceEngineException(cInvalidIndexDescriptor, u"A composite index is required");
        // An index may have more fields than the reference has sources, but not fewer. With two
        // sources and an index of three fields the range is set on the first two and leaves the
        // third free; with one index field the second source would have no place to go.
        if (key->KeyFieldCount() < int32_t(reSources.size()))
            throw EqmReferenceEngineException(
                qmInvalidDescriptorErrorCode,
                u"The reference descriptor has more fields than the target index.");
        reTargetKeyDescriptor = key;
    }
    // Source i writes key field i, so the order of the sources in the descriptor has to follow the
    // order of the fields in the index.
    for (size_t i = 0; i < reSources.size(); ++i)
        reSources[i]->Initialize(reTargetKeyDescriptor->ckdGetKeyField(int32_t(i))->FieldNumber(), cursor);
    // Set last, so that an exception above leaves the reference unprepared and the next use tries
    // again.
    reTargetCursorPrepared = true;
}

// Called by the target-cursor engine before it frees its cursor: the key descriptor belongs to
// that cursor's table and must not outlive it. The next SetTargetRange or KeysDiffer call prepares
// everything again for the newly opened cursor.
void TqmReferenceEngine::UnprepareTargetCursor()
{
    FreeBuffers();
    reTargetKeyDescriptor = nullptr;
    reTargetCursorPrepared = false;
}

// Writes the key fields of aRecord1 into the first target buffer and those of aRecord2 into the
// second, in the target table's field types. False means that a NULL in a source marked SkipOnNull
// makes the reference not apply; the buffers are then only partly filled. NULLs are looked for in
// aRecord1 alone, and just when the caller passes aHasNull.
bool TqmReferenceEngine::FillBuffers(const uint8_t* aRecord1, TqmValueUseType aType1, const uint8_t* aRecord2,
                                     TqmValueUseType aType2, bool* aHasNull)
{
    reFieldsDescriptor->InitRecord(reTargetRecordBuffer1);
    reFieldsDescriptor->InitRecord(reTargetRecordBuffer2);
    for (TqmBaseSourceEngine* source : reSources)
    {
        bool isNull = false;
        if (uint32_t result = source->SetValueTo(aType1, reTargetRecordBuffer1, aRecord1, &isNull))
            throw EqmReferenceEngineException(result);
        if (isNull && aHasNull)
        {
            if (source->Descriptor()->SkipOnNull()) return false;
            *aHasNull = true;
        }
        if (uint32_t result = source->SetValueTo(aType2, reTargetRecordBuffer2, aRecord2, nullptr))
            throw EqmReferenceEngineException(result);
    }
    return true;
}

// Narrows the target cursor to the records whose leading key fields match aRecord: both ends of
// the range are built from that one record. False leaves the cursor's earlier range in place, so
// the caller must not run an action after it. aHasNull is raised but not lowered, so the caller
// sets it to false first.
bool TqmReferenceEngine::SetTargetRange(const uint8_t* aRecord, bool* aHasNull)
{
    if (!reTargetCursorPrepared) PrepareTargetCursor();
    TqmAbstractCursor* cursor = reTargetCursor->Cursor();
    bool hasNull = false;
    if (!FillBuffers(aRecord, vutRangeStart, aRecord, vutRangeEnd, &hasNull)) return false;
    if (hasNull && aHasNull) *aHasNull = true;
    const auto fields = int32_t(reSources.size());
    if (uint32_t result = cursor->RangeSet(fields, 0, false, reTargetRecordBuffer1, true, fields, 0, false,
                                           reTargetRecordBuffer2, true))
        throw EqmReferenceEngineException(result);
    return true;
}

// Compares the keys after conversion to the target's fields and by the target cursor's own key
// comparison, so a modify that touches other fields counts as no change. It overwrites both target
// buffers; SetTargetRange has to fill them again before they serve as range.
bool TqmReferenceEngine::KeysDiffer(const uint8_t* aNewRecord, const uint8_t* aOldRecord)
{
    if (!reTargetCursorPrepared) PrepareTargetCursor();
    TqmAbstractCursor* cursor = reTargetCursor->Cursor();
    // No aHasNull is passed, so a NULL does not end the filling early: a change from or to NULL is
    // compared like one between two values.
    FillBuffers(aNewRecord, vutCompare, aOldRecord, vutCompare, nullptr);
    int32_t order = 0;
    if (uint32_t result = cursor->CompareKeys(int32_t(reSources.size()), 0, false, reTargetRecordBuffer1,
                                              false, reTargetRecordBuffer2, order))
        throw EqmReferenceEngineException(result);
    return order != 0;
}

uint32_t TqmReferenceEngine::Notify(TqmEngineAction aAction, bool aBefore,
                                    std::span<const TqmEngineArg> aArgs)
{
    const std::vector<TqmBaseActionEngine*>& actions = reActionMapping[aBefore][size_t(aAction)];
    // Leaves before the target cursor is touched, so a reference with nothing to do for this
    // action does not open its target table.
    if (actions.empty()) return 0;
    // Holds the target cursor open for the whole call. The destructor pairs EndUse with BeginUse
    // on the early returns and when an exception passes through.
    struct TqmUse
    {
        TqmBaseTargetCursorEngine* Target;
        explicit TqmUse(TqmBaseTargetCursorEngine* aTarget) : Target(aTarget) { Target->BeginUse(); }
        ~TqmUse() { Target->EndUse(); }
    } use(reTargetCursor);

    // For a delete this is the record being deleted, despite the name; a modify has its old image
    // as well.
    const uint8_t* newRecord = RecordArg(aArgs, aAction == eaRecordInsert ? 1 : 0);
    const uint8_t* oldRecord = aAction == eaRecordModify ? RecordArg(aArgs, 1) : nullptr;
    bool hasNull = false;
    bool currentNew = false;
    switch (aAction)
    {
    case eaRecordInsert:
    case eaRecordDelete:
        if (!SetTargetRange(newRecord, &hasNull)) return 0;
        break;
    case eaRecordModify:
        if (!aBefore)
        {
            // If the key is the same before and after, the related records still fit and there is
            // nothing to check or change. The test comes before the range is set because it uses
            // the same buffers.
            if (!KeysDiffer(newRecord, oldRecord)) return 0;
            // The first action's wish decides the first range. The loop below sets it again when a
            // later action wants the other image.
            currentNew = actions.front()->WantsNewOnAfterModify();
        }
        if (!SetTargetRange(aBefore || currentNew ? newRecord : oldRecord, &hasNull)) return 0;
        break;
    default:
        return EqmBaseException::qmSetMessage(qmCapabilityNotSupportedErrorCode, u"Action not supported");
    }

    // After a change, the actions may change other records: the chain of changes is followed, and a
    // cycle or a chain too deep is refused before it can run away.
    std::optional<TqmCascadeScope> scope;
    if (!aBefore)
    {
        // The chain holds the changes above this one. When qmMaxCascadeDepth of them are running,
        // the next is refused before it enters the chain; this also ends cascades through new
        // records, which the cycle test cannot recognize.
        if (tCascadeChain.size() >= size_t(qmMaxCascadeDepth))
            return Refuse(qmCascadeRefusedErrorCode,
                          Format(u"Cascades nested deeper than %d levels", {int64_t(qmMaxCascadeDepth)}));
        // The scope is optional because a notification before the change adds no link. Once
        // entered, the link stays until this call returns, and so covers the changes its actions
        // set off.
        scope.emplace(reParent->Cursor()->TableDescriptor(), RefNrArg(aAction, aArgs));
    }
    for (TqmBaseActionEngine* action : actions)
    {
        // SkipOnNull exists on two levels: on a source it drops the whole reference, on an action
        // only that action, while the others still run.
        if (hasNull && action->Descriptor()->SkipOnNull()) continue;
        // Example: a modify takes the key from 5 to 7 and the reference has a cascading action
        // followed by a required target. The range starts at 5 for the cascade; then currentNew
        // turns true and the range moves to 7, where the check looks for its record.
        if (aAction == eaRecordModify && action->WantsNewOnAfterModify() != currentNew)
        {
            currentNew = !currentNew;
            if (!SetTargetRange(currentNew ? newRecord : oldRecord, &hasNull)) return 0;
        }
        // The first failing action ends the loop, and its code goes back with the message that
        // FormatViolation builds from it.
        if (uint32_t result = action->Execute(aAction, aBefore, aArgs)) return FormatViolation(result);
    }
    return 0;
}

// Shared by source and target names: aName says which getter to call. Names are joined with a
// comma and a blank, so two fields a and b give "a, b".
std::u16string TqmReferenceEngine::FieldNames(void (TqmBaseSourceEngine::*aName)(std::u16string&))
{
    std::u16string names;
    for (TqmBaseSourceEngine* source : reSources)
    {
        std::u16string name;
        (source->*aName)(name);
        names += (names.empty() ? u"" : u", ") + name;
    }
    return names;
}

std::u16string TqmReferenceEngine::SourceFieldNames()
{
    return FieldNames(&TqmBaseSourceEngine::GetSourceName);
}

std::u16string TqmReferenceEngine::TargetFieldNames()
{
    return FieldNames(&TqmBaseSourceEngine::GetTargetName);
}

// Builds a text of the form "source(a, b) -> target(x, y): reason" and stores it under the same
// code, which it returns so that callers can pass it straight on. When a nested cascade left a
// violation under this code, its whole text becomes the reason, and the message shows the path of
// the cascade.
uint32_t TqmReferenceEngine::FormatViolation(uint32_t aErrorCode)
{
    uint32_t pendingCode = 0;
    std::u16string reason;
    EqmBaseException::GetLastConvertedException(pendingCode, reason);
    // A pending message under another code belongs to some other failure and must not be given as
    // the reason.
    if (pendingCode != aErrorCode || reason.empty()) reason = qmOrgPlaceholder();
    const std::u16string message = u"Referential Integrity Violation. " + reParent->Cursor()->FullName() +
                                   u"(" + SourceFieldNames() + u") -> " +
                                   reDescriptor->TargetCursor()->ReferencedTableName() + u"(" +
                                   TargetFieldNames() + u"): " + reason;
    EqmBaseException::SetLastConvertedException(aErrorCode, message);
    return aErrorCode;
}

uint32_t TqmReferenceEngine::Refuse(uint32_t aErrorCode, const std::u16string& aReason)
{
    // The reason has to be stored under this very code first, because FormatViolation reads it
    // back from there.
    EqmBaseException::SetLastConvertedException(aErrorCode, aReason);
    return FormatViolation(aErrorCode);
}

// ---------------------------------------------------------------------------------------------------
// Target cursors

TqmBaseTargetCursorEngine::TqmBaseTargetCursorEngine(TqmReferenceEngine* aParent,
                                                     TqmBaseTargetCursorDescriptor* aDescriptor)
    : btceParent(aParent), btceDescriptor(aDescriptor)
{
}

// The handler is disconnected before the lock is taken, since RequestClose takes the same lock.
// The raised use count is not lowered again, so a close request that reaches its test after this
// point does nothing. The reference is unprepared while the cursor still exists, as it points into
// the cursor's table description.
TqmBaseTargetCursorEngine::~TqmBaseTargetCursorEngine()
{
    if (btceRequestClose) btceRequestClose->Disconnect();
    std::lock_guard hold(btcePadlock);
    ++btceInUse;
    btceParent->UnprepareTargetCursor();
    qmFreeAndNil(btceCursor);
}

TqmBaseTargetCursorEngine* TqmBaseTargetCursorEngine::CreateFor(TqmReferenceEngine* aParent,
                                                                TqmBaseTargetCursorDescriptor* aDescriptor)
{
    return CachedEngineInfo<TqmTargetCursorEngineClassInfo, EqmBaseTargetCursorEngineException>(
               StaticClass(), aDescriptor, u"TargetCursor")
        .Create(aParent, aDescriptor);
}

// Gives up an idle target cursor on request. While a notification is using it the request is
// ignored, not postponed. After a close, the next call of Cursor opens the target anew and the
// reference prepares itself again.
void TqmBaseTargetCursorEngine::RequestClose(TqmObject*)
{
    std::lock_guard hold(btcePadlock);
    if (btceInUse.load() != 0) return;
    btceParent->UnprepareTargetCursor();
    qmFreeAndNil(btceCursor);
}

// The count changes under the lock that RequestClose holds for its test, so a close is either
// finished before the use starts or sees the count and leaves the cursor alone. Calls may nest,
// and each needs its EndUse.
void TqmBaseTargetCursorEngine::BeginUse()
{
    std::lock_guard hold(btcePadlock);
    ++btceInUse;
    qmFreezeTimeout();
}

void TqmBaseTargetCursorEngine::EndUse()
{
    std::lock_guard hold(btcePadlock);
    --btceInUse;
    qmUnfreezeTimeout();
}

// Opens the target on the first call and returns the same cursor until it is closed. It belongs to
// this engine; callers must not free it. Notify calls BeginUse first, which keeps the returned
// pointer valid against RequestClose.
TqmAbstractCursor* TqmBaseTargetCursorEngine::Cursor()
{
    if (btceCursor) return btceCursor;
    TqmAbstractCursor* cursor = nullptr;
    if (uint32_t result = OpenCursor(btceParent->Parent()->Cursor(), cursor))
        throw EqmBaseTargetCursorEngineException(btceParent->FormatViolation(result));
    // The range and the key comparisons work on the cursor's current index, so the target index is
    // chosen before anyone gets the cursor. Until btceCursor is set nobody owns the cursor, hence
    // the free on failure.
    if (uint32_t result = cursor->SwitchToIndex(btceParent->Descriptor()->TargetIndex(), -1, false))
    {
        qmFreeAndNil(cursor);
        throw EqmBaseTargetCursorEngineException(result);
    }
    if (auto* server = dynamic_cast<TqmSqlAbstractCursor*>(cursor))
    {
        // The handler is made once and given again to later cursors of this engine, so the
        // destructor has a single one to disconnect.
        if (!btceRequestClose)
            btceRequestClose =
                qmCreateRequestCloseHandler([this](TqmObject* aSender) { RequestClose(aSender); });
        server->sbcSetOnRequestClose(TqmIntf<IqmRequestCloseHandler>(btceRequestClose));
    }
    // Stored last: a failure above leaves no cursor behind, and the next call starts over.
    btceCursor = cursor;
    return btceCursor;
}

namespace
{

// Opens aName read-write and shared in the source cursor's database, with its time limit.
uint32_t OpenInDatabase(TqmAbstractCursor* aSourceCursor, const std::u16string& aName,
                        const std::u16string& aPassword, TqmAbstractCursor*& aCursor)
{
    return aSourceCursor->Database()->CursorOpen(aCursor, aName, aPassword, omReadWrite, smShared,
                                                 aSourceCursor->Timeout(), false);
}

// A cursor of another kind gives an empty password, which is then passed on as it is.
std::u16string ExtractPassword(TqmAbstractCursor* aCursor)
{
    auto* server = dynamic_cast<TqmServerBaseCursor*>(aCursor);
    return server ? server->sbcExtractPassword() : std::u16string();
}

} // namespace

// For a reference from a table to itself. The duplicate takes the index switch and the range, so
// the cursor whose change is being handled keeps its own.
uint32_t TqmCloneTargetCursorEngine::OpenCursor(TqmAbstractCursor* aSourceCursor, TqmAbstractCursor*& aCursor)
{
    return aSourceCursor->Duplicate(omReadWrite, aCursor);
}

// Name and password both come from the descriptor; nothing but the database and the time limit is
// taken from the source cursor.
uint32_t TqmTableTargetCursorEngine::OpenCursor(TqmAbstractCursor* aSourceCursor, TqmAbstractCursor*& aCursor)
{
    auto* descriptor = static_cast<TqmTableTargetCursorDescriptor*>(btceDescriptor);
    return OpenInDatabase(aSourceCursor, descriptor->TableName(), descriptor->Password(), aCursor);
}

// Names a nested table relative to the source. A name starting with a dot hangs below the source
// table itself, another one below its root: for source "orders:lines" with root "orders", ".parts"
// gives "orders:lines:.parts" and "items" gives "orders:items". The password is the source
// cursor's.
uint32_t TqmRelativeTargetCursorEngine::OpenCursor(TqmAbstractCursor* aSourceCursor,
                                                   TqmAbstractCursor*& aCursor)
{
    const std::u16string& name = static_cast<TqmRelativeTargetCursorDescriptor*>(btceDescriptor)->TableName();
    auto* server = dynamic_cast<TqmSqlAbstractCursor*>(aSourceCursor);
    const std::u16string base = !name.empty() && name[0] == u'.' ? aSourceCursor->FullName()
                                                                 : (server ? server->sbcGetRootName() : u"");
    return OpenInDatabase(aSourceCursor, base + u":" + name, ExtractPassword(aSourceCursor), aCursor);
}

// ---------------------------------------------------------------------------------------------------
// Sources

TqmBaseSourceEngine::TqmBaseSourceEngine(TqmReferenceEngine* aParent, TqmBaseSourceDescriptor* aDescriptor)
    : bseParent(aParent), bseDescriptor(aDescriptor), bseSourceFields(qmRelatedFieldsDescriptor(*aDescriptor))
{
}

TqmBaseSourceEngine* TqmBaseSourceEngine::CreateFor(TqmReferenceEngine* aParent,
                                                    TqmBaseSourceDescriptor* aDescriptor)
{
    return CachedEngineInfo<TqmSourceEngineClassInfo, EqmBaseSourceEngineException>(StaticClass(),
                                                                                    aDescriptor, u"Source")
        .Create(aParent, aDescriptor);
}

// Has to run before a value is written, as the writing methods rely on the target fields kept
// here. PrepareTargetCursor repeats it for a reopened cursor, whose field descriptors may be
// others.
void TqmBaseSourceEngine::Initialize(int32_t aTargetField, TqmAbstractCursor* aTargetCursor)
{
    bseTargetFields = aTargetCursor->TableDescriptor()->FieldsDescriptor();
    bseTargetField = aTargetField;
    bseTargetOffset = bseTargetFields->FieldDescriptor(aTargetField)->Offset();
}

// Touches the NULL flag of the one target field through the fields descriptor and cannot fail; the
// code is there to match the other writing methods.
uint32_t TqmBaseSourceEngine::ClearField(TqmValueUseType, PqmByteArray aTargetBuffer)
{
    bseTargetFields->SetRecordFieldNull(bseTargetField, aTargetBuffer, true);
    return 0;
}

uint32_t TqmBaseSourceEngine::SetFieldToDefault(TqmValueUseType aType, TqmServerBaseCursor* aTargetCursor,
                                                PqmByteArray aTargetBuffer)
{
    // A field without a server default becomes NULL, as one without any handler does.
    TqmDefaultValueHandler* defaults = aTargetCursor ? aTargetCursor->DefaultValueHandler() : nullptr;
    // The handler answers false for a field it has no default for, which leads to the NULL below;
    // a null aTargetCursor takes the same way.
    if (defaults && defaults->SetDefaultValue(aTargetBuffer, bseTargetField)) return 0;
    return ClearField(aType, aTargetBuffer);
}

TqmFieldSourceEngine::TqmFieldSourceEngine(TqmReferenceEngine* aParent, TqmBaseSourceDescriptor* aDescriptor)
    : TqmBaseSourceEngine(aParent, aDescriptor),
      fseSourceField(static_cast<TqmFieldSourceDescriptor*>(aDescriptor)->FieldNumber())
{
    // Checked once here, so that the later calls can use the number unchecked: with four fields 0
    // to 3 pass, and -1 or 4 raises. The source record's layout must also be known, or there is no
    // field to read.
    if (!bseSourceFields || fseSourceField < 0 || fseSourceField >= bseSourceFields->FieldCount())
        throw EqmBaseSourceEngineException(qmInvalidDescriptorErrorCode, u"Invalid field number: %d",
                                           {int64_t(fseSourceField)});
    TqmFieldDescriptor* field = bseSourceFields->FieldDescriptor(fseSourceField);
    fseSourceOffset = field->Offset();
    fseSourceName = field->Name();
}

TqmFieldSourceEngine::~TqmFieldSourceEngine()
{
    qmFreeAndNil(fseMapperInst);
}

// The conversion depends on the target field and cursor, so it is built anew for each of them. The
// old instance and the function are dropped before CreateMapper fills both again, so that no call
// can go to a freed mapper. A missing conversion shows up in SetValueTo, not here.
void TqmFieldSourceEngine::Initialize(int32_t aTargetField, TqmAbstractCursor* aTargetCursor)
{
    TqmBaseSourceEngine::Initialize(aTargetField, aTargetCursor);
    TqmFieldDescriptor* target = bseTargetFields->FieldDescriptor(aTargetField);
    fseTargetName = target->Name();
    qmFreeAndNil(fseMapperInst);
    fseMapper.Clear();
    fseMapperInst = TqmBaseFieldMapper::CreateMapper(bseSourceFields->FieldDescriptor(fseSourceField),
                                                     bseParent->Parent()->Cursor(), target, aTargetCursor,
                                                     nullptr, fseMapper);
}

// Converts one field of the source record into the target record. A NULL is carried over without
// calling the mapper, so it succeeds even for a pair of types with no conversion.
uint32_t TqmFieldSourceEngine::SetValueTo(TqmValueUseType, PqmByteArray aTargetBuffer,
                                          const uint8_t* aSourceBuffer, bool* aSourceIsNull)
{
    const bool isNull = bseSourceFields->IsRecordFieldNull(fseSourceField, aSourceBuffer);
    if (aSourceIsNull) *aSourceIsNull = isNull;
    if (isNull)
    {
        bseTargetFields->SetRecordFieldNull(bseTargetField, aTargetBuffer, true);
        return 0;
    }
    // The flag is cleared before mapping, because the buffer may still have the field marked NULL
    // from its initial state or from the record that was read into it.
    bseTargetFields->SetRecordFieldNull(bseTargetField, aTargetBuffer, false);
    if (!fseMapper.Assigned()) return qmFieldTransformationErrorCode;
    const uint32_t result = fseMapper(aSourceBuffer + fseSourceOffset, aTargetBuffer + bseTargetOffset);
    // A value that maps to nothing becomes NULL in the target, but aSourceIsNull stays false: the
    // SkipOnNull settings react to a NULL in the source only.
    if (result == qmMappedNoValue)
    {
        bseTargetFields->SetRecordFieldNull(bseTargetField, aTargetBuffer, true);
        return 0;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Actions

TqmBaseActionEngine::TqmBaseActionEngine(TqmReferenceEngine* aParent, TqmBaseActionDescriptor* aDescriptor)
    : baeParent(aParent), baeDescriptor(aDescriptor)
{
}

TqmBaseActionEngine* TqmBaseActionEngine::CreateFor(TqmReferenceEngine* aParent,
                                                    TqmBaseActionDescriptor* aDescriptor)
{
    return CachedEngineInfo<TqmActionEngineClassInfo, EqmBaseActionEngineException>(StaticClass(),
                                                                                    aDescriptor, u"Action")
        .Create(aParent, aDescriptor);
}

// The base reaction is to do nothing and report success.
uint32_t TqmBaseActionEngine::Execute(TqmEngineAction, bool, std::span<const TqmEngineArg>)
{
    return 0;
}

// Addressed to the cursor that owns the references, not to the target cursor: its record change
// and what the actions add to it have to succeed or fail together.
void TqmBaseActionEngine::RequestNestedTransactions()
{
    baeParent->Parent()->Cursor()->RequestNestedTransactions();
}

// Guards the actions that write: they rely on a range set for their own action after the change,
// and would write to the wrong records otherwise.
void TqmBaseActionEngine::CheckCalledFor(TqmEngineAction aExpected, TqmEngineAction aAction,
                                         bool aBefore) const
{
    if (aAction != aExpected || aBefore)
        throw EAssertionFailed(ClassName() + u" runs only after its own action");
}

// Tests whether the range holds a record, without a lock and without reading it into a buffer. 0
// means at least one, qmAtEofErrorCode an empty range, and other codes are real failures that
// callers must not take for either.
uint32_t TqmBaseActionEngine::FirstOfRange(TqmAbstractCursor* aCursor)
{
    if (uint32_t result = aCursor->SetToBegin()) return result;
    return aCursor->RecordGetNext(qmltNoLock, nullptr);
}

// Walks the range and rewrites the key fields of its records by clearing them, setting defaults or
// copying the new key. A field that cannot be written raises the exception of the action's own
// class, while cursor errors come back as codes. Needs the range that TqmReferenceEngine::Notify
// has set; an empty one gives 0.
uint32_t TqmBaseActionEngine::ChangeRange(TqmRangeChange aChange, TqmValueUseType aType,
                                          std::span<const TqmEngineArg> aArgs)
{
    void (*raise)(uint32_t) = nullptr;
    switch (aChange)
    {
    case rcClear:
        // The use type serves here to tell the delete and modify versions of the same change
        // apart; copying a new key occurs for a modify only.
        raise = aType == vutRecordDelete ? &RaiseAs<EqmClearDeleteActionEngineException>
                                         : &RaiseAs<EqmClearModifyActionEngineException>;
        break;
    case rcDefault:
        raise = aType == vutRecordDelete ? &RaiseAs<EqmSetDefaultDeleteActionEngineException>
                                         : &RaiseAs<EqmSetDefaultModifyActionEngineException>;
        break;
    case rcNewKey:
        raise = &RaiseAs<EqmCascadeModifyActionEngineException>;
        break;
    }
    TqmAbstractCursor* cursor = baeParent->TargetCursor()->Cursor();
    auto* server = dynamic_cast<TqmServerBaseCursor*>(cursor);
    PqmByteArray record = baeParent->TargetRecord();
    const auto fields = int32_t(baeParent->Sources().size());
    // A record whose new key still equals the range's stays in it (defaults or NULLs equal to the old key).
    bool someStay = false;
    // Each record is looked at before it is locked: one whose change this cascade follows would only
    // meet its own lock.
    uint32_t result = cursor->SetToBegin();
    if (result == 0) result = cursor->RecordGetNext(qmltNoLock, record);
    while (result == 0)
    {
        // Returns while the record is not locked yet, so there is nothing to release. The cursor
        // must be a server cursor to tell the record's number; for others the test is left out.
        if (server && InCascadeChain(cursor->TableDescriptor(), server->sacGetRefNr()))
            return EqmBaseException::qmSetMessage(
                qmCascadeRefusedErrorCode,
                u"Cascade cycle: record %d of %s would be changed again by the change it follows",
                {server->sacGetRefNr(), cursor->FullName()});
        // Reads the record again under the lock: another user may have changed it since the look
        // without a lock, and the fields outside the key are written back from this buffer.
        result = cursor->RecordGet(qmltWriteLock, record);
        if (result != 0) break;
        for (TqmBaseSourceEngine* source : baeParent->Sources())
        {
            uint32_t written = 0;
            switch (aChange)
            {
            case rcClear:
                written = source->ClearField(aType, record);
                break;
            case rcDefault:
                written = source->SetFieldToDefault(aType, server, record);
                break;
            case rcNewKey:
                // Argument 0 of a modify is the new source record. With a key going from 5 to 7
                // the range stands at 5, and this writes 7 into the records found there.
                written = source->SetValueTo(aType, record, RecordArg(aArgs, 0), nullptr);
                break;
            }
            if (written != 0) raise(written);
        }
        // Starts at 1 so that a failed comparison does not count as staying. The record is
        // compared with the range's end, which has the same key fields as its start.
        int32_t order = 1;
        const bool stays =
            cursor->CompareKeys(fields, 0, false, record, false, baeParent->TargetRangeEnd(), order) == 0 &&
            order == 0;
        result = cursor->RecordModify(record, true);
        if (result != 0)
        {
            // The write lock taken above is given back, as the loop ends without the record being
            // stored.
            cursor->RecordLockRelease(false);
            break;
        }
        someStay = someStay || stays;
        result = cursor->RecordGetNext(qmltNoLock, record);
    }
    // Running off the end of the range is the normal way out; another code comes from a read, lock
    // or write that failed.
    if (result != qmAtEofErrorCode) return result;
    // A record whose key changed has left the range, so it should now be empty. Example: clearing
    // key 5 empties the range at 5, but a default of 5 keeps its records there; someStay is then
    // true and the check is left out.
    if (!someStay && FirstOfRange(cursor) != qmAtEofErrorCode)
        throw EAssertionFailed(ClassName() + u" left records in the range it changed");
    return 0;
}

namespace
{

// The sets the table of traits below is written with.
constexpr TqmEngineActions cNoActions{};
constexpr TqmEngineActions cDelete{eaRecordDelete};
constexpr TqmEngineActions cModify{eaRecordModify};
constexpr TqmEngineActions cInsertModify{eaRecordInsert, eaRecordModify};

} // namespace

// Each action: its constructor (all but the block on delete have the owning cursor change records in
// transactions of their own), the actions it reacts to, the image it wants after a modify.
#define QM_REF_ACTION_ENGINE_TRAITS(Name, Nested, Before, After, WantsNew)                                   \
    Name::Name(TqmReferenceEngine* aParent, TqmBaseActionDescriptor* aDescriptor)                            \
        : TqmBaseActionEngine(aParent, aDescriptor)                                                          \
    {                                                                                                        \
        if (Nested) RequestNestedTransactions();                                                             \
    }                                                                                                        \
    TqmEngineActions Name::RequiredBeforeActions()                                                           \
    {                                                                                                        \
        return Before;                                                                                       \
    }                                                                                                        \
    TqmEngineActions Name::RequiredAfterActions()                                                            \
    {                                                                                                        \
        return After;                                                                                        \
    }                                                                                                        \
    bool Name::WantsNewOnAfterModify()                                                                       \
    {                                                                                                        \
        return WantsNew;                                                                                     \
    }

// The block on delete runs before its action, so it can refuse while the record is still there.
// The block on modify runs afterwards, where Notify has already sorted out modifies that keep the
// key. Only the required target wants the new image, as it looks for the record the new key points
// to; the others deal with those that held the old key.
QM_REF_ACTION_ENGINE_TRAITS(TqmCascadeDeleteActionEngine, true, cNoActions, cDelete, false)
QM_REF_ACTION_ENGINE_TRAITS(TqmClearDeleteActionEngine, true, cNoActions, cDelete, false)
QM_REF_ACTION_ENGINE_TRAITS(TqmSetDefaultDeleteActionEngine, true, cNoActions, cDelete, false)
QM_REF_ACTION_ENGINE_TRAITS(TqmBlockDeleteActionEngine, false, cDelete, cNoActions, false)
QM_REF_ACTION_ENGINE_TRAITS(TqmCascadeModifyActionEngine, true, cNoActions, cModify, false)
QM_REF_ACTION_ENGINE_TRAITS(TqmClearModifyActionEngine, true, cNoActions, cModify, false)
QM_REF_ACTION_ENGINE_TRAITS(TqmSetDefaultModifyActionEngine, true, cNoActions, cModify, false)
QM_REF_ACTION_ENGINE_TRAITS(TqmBlockModifyActionEngine, true, cNoActions, cModify, false)
QM_REF_ACTION_ENGINE_TRAITS(TqmTargetRequiredActionEngine, true, cNoActions, cInsertModify, true)

#undef QM_REF_ACTION_ENGINE_TRAITS

uint32_t TqmCascadeDeleteActionEngine::Execute(TqmEngineAction aAction, bool aBefore,
                                               std::span<const TqmEngineArg>)
{
    // Deletes the whole range at once on the target cursor. There is no cycle test of its own
    // here; nested deletes are held by the depth limit in Notify. On failure the source record is
    // gone already and part of the range may be too, so the transaction must not be committed.
    CheckCalledFor(eaRecordDelete, aAction, aBefore);
    TqmAbstractCursor* cursor = baeParent->TargetCursor()->Cursor();
    const uint32_t result = cursor->DeleteRecords();
    if (result != 0) cursor->Database()->TransactionCorrupted();
    return result;
}

// The changing actions: each writes the records of the range after its own action.
#define QM_REF_CHANGING_ACTION_EXECUTE(Name, Action, Change, UseType)                                        \
    uint32_t Name::Execute(TqmEngineAction aAction, bool aBefore, std::span<const TqmEngineArg> aArgs)       \
    {                                                                                                        \
        CheckCalledFor(Action, aAction, aBefore);                                                            \
        return ChangeRange(Change, UseType, aArgs);                                                          \
    }

// Arguments are the class, the action it accepts, the change made to the key fields and the use
// type. The use type has to fit the action, because ChangeRange picks the exception class by it.
QM_REF_CHANGING_ACTION_EXECUTE(TqmClearDeleteActionEngine, eaRecordDelete, rcClear, vutRecordDelete)
QM_REF_CHANGING_ACTION_EXECUTE(TqmSetDefaultDeleteActionEngine, eaRecordDelete, rcDefault, vutRecordDelete)
QM_REF_CHANGING_ACTION_EXECUTE(TqmCascadeModifyActionEngine, eaRecordModify, rcNewKey, vutRecordModify)
QM_REF_CHANGING_ACTION_EXECUTE(TqmClearModifyActionEngine, eaRecordModify, rcClear, vutRecordModify)
QM_REF_CHANGING_ACTION_EXECUTE(TqmSetDefaultModifyActionEngine, eaRecordModify, rcDefault, vutRecordModify)

#undef QM_REF_CHANGING_ACTION_EXECUTE

uint32_t TqmBlockDeleteActionEngine::Execute(TqmEngineAction, bool, std::span<const TqmEngineArg>)
{
    // A record in the range still refers to the one about to be deleted, so the delete is refused.
    // Nothing has changed yet, and the transaction can go on. An empty range allows the delete; a
    // read error is passed on and stops it as well.
    const uint32_t result = FirstOfRange(baeParent->TargetCursor()->Cursor());
    if (result == 0) return Own(qmDetailExistsErrorCode);
    return result == qmAtEofErrorCode ? 0 : result;
}

uint32_t TqmBlockModifyActionEngine::Execute(TqmEngineAction, bool, std::span<const TqmEngineArg>)
{
    TqmAbstractCursor* cursor = baeParent->TargetCursor()->Cursor();
    // The range stands at the old key, so a record found here would lose the one it refers to. A
    // failed read also spoils the transaction, since it leaves open whether such records exist.
    const uint32_t result = FirstOfRange(cursor);
    if (result == qmAtEofErrorCode) return 0;
    // The master changed already; the transaction cannot keep it.
    cursor->Database()->TransactionCorrupted();
    return result == 0 ? Own(qmDetailExistsErrorCode) : result;
}

uint32_t TqmTargetRequiredActionEngine::Execute(TqmEngineAction, bool, std::span<const TqmEngineArg>)
{
    TqmAbstractCursor* cursor = baeParent->TargetCursor()->Cursor();
    // The range comes from the inserted record or the new image of a modified one. Here a record
    // found means success, the reverse of the two blocks above.
    const uint32_t result = FirstOfRange(cursor);
    if (result == 0) return 0;
    // The record is stored already; the transaction cannot keep it. Only an empty range means the master
    // is missing: a lock, time-out or read failure passes as it is.
    cursor->Database()->TransactionCorrupted();
    return result == qmAtEofErrorCode ? Own(qmMasterMissingErrorCode) : result;
}

// ---------------------------------------------------------------------------------------------------
// Registration

namespace
{

// The classes that can be created; the abstract family bases are left out. A new engine needs a
// class record above and an entry here, or CachedEngineInfo will not find it by name.
TqmClass const cEngines[] = {
    TqmRefIntegrityEngine::StaticClass(),           TqmReferenceEngine::StaticClass(),
    TqmCloneTargetCursorEngine::StaticClass(),      TqmTableTargetCursorEngine::StaticClass(),
    TqmRelativeTargetCursorEngine::StaticClass(),   TqmFieldSourceEngine::StaticClass(),
    TqmCascadeDeleteActionEngine::StaticClass(),    TqmClearDeleteActionEngine::StaticClass(),
    TqmSetDefaultDeleteActionEngine::StaticClass(), TqmBlockDeleteActionEngine::StaticClass(),
    TqmCascadeModifyActionEngine::StaticClass(),    TqmClearModifyActionEngine::StaticClass(),
    TqmSetDefaultModifyActionEngine::StaticClass(), TqmBlockModifyActionEngine::StaticClass(),
    TqmTargetRequiredActionEngine::StaticClass(),
};

} // namespace

// Has to run before a cursor gets its referential integrity engine, since the references, target
// cursors, sources and actions are looked up by name.
void qmStartRefIntEngines()
{
    TqmBaseRegisterableEngine::RegisterEngines(cEngines);
}

void qmStopRefIntEngines()
{
    // Uses the same array as the start, so what was registered and what is removed cannot drift
    // apart.
    TqmBaseRegisterableEngine::UnregisterEngines(cEngines);
}

} // namespace qm
