#pragma once
// The plain types of the abstract engine interface: the engine actions that server objects announce
// to their extenders, the arguments those announcements carry, the enumerations and records that
// sessions, databases, cursors, statements and tasks exchange with their clients, and the result codes
// the interface answers with. Every operation of the interface answers a 32-bit result code, 0 for
// success; the message of a failure is left as the calling thread's last converted exception.

#include "dictionary/qmsdDescriptorClasses.h"
#include "dictionary/qmsdDictionaryItem.h"
#include "dictionary/qmsdTypes.h"
#include "foundation/qmllMemoryManager.h"
#include "foundation/qmllTypes.h"
#include "storage/qmsrBufferManager.h"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace qm
{

// ---------------------------------------------------------------------------------------------------
// Result codes of the server engine

inline constexpr uint32_t qmReenteredErrorCode = 8455;        // "System has been illegally re-entered."
inline constexpr uint32_t qmObjectNotFoundErrorCode = 8712;   // "Could not find object."
inline constexpr uint32_t qmInvalidHandleErrorCode = 9990;    // "Invalid handle to the function."
inline constexpr uint32_t qmUnknownDatabaseErrorCode = 10014; // "Unknown database."
inline constexpr uint32_t qmMissingDirectoryErrorCode = 10018;
inline constexpr uint32_t qmCannotAccessDirectoryErrorCode = 9219; // "Cannot access directory."
inline constexpr uint32_t qmUnknownUserErrorCode = 10036;          // "Unknown user name or password."
inline constexpr uint32_t qmInvalidFileExtensionErrorCode = 10042;
inline constexpr uint32_t qmInvalidAliasNameErrorCode = 10067;
inline constexpr uint32_t qmInvalidNameErrorCode = 10068;
inline constexpr uint32_t qmCannotOpenExclusiveErrorCode = 10253;
inline constexpr uint32_t qmDeadlockErrorCode = 10255;
inline constexpr uint32_t qmNoTransactionErrorCode = 10257;
inline constexpr uint32_t qmLockTimeOutErrorCode = 10249;
inline constexpr uint32_t qmRecordLockedErrorCode = 10241; // "Record locked by another user."
inline constexpr uint32_t qmDatabaseReadOnlyErrorCode = 10501;
inline constexpr uint32_t qmTableReadOnlyErrorCode = 10763;
inline constexpr uint32_t qmUpdateAbortedErrorCode = 13062;
inline constexpr uint32_t qmUnknownOSErrorCode = 11047;
inline constexpr uint32_t qmCapabilityNotSupportedErrorCode = 12289; // "Capability not supported."
// Also used here: 10009 qmNameNotUniqueErrorCode, 15498 qmIncompatibleStreamErrorCode (dictionary), 15461
// qmTimeoutErrorCode (storage), 15443 qmFatalErrorCode (foundation), E_NOINTERFACE qmE_NOINTERFACE.

inline constexpr char16_t qmPermanentlyFailedMessage[] =
    u"This session has been marked as permanently failed";
inline constexpr char16_t qmProcessingCancelledMessage[] = u"Processing cancelled";
inline constexpr char16_t qmPartiallySucceededMessage[] =
    u"Processing cancelled. Operation may have partially or fully succeeded";

// ---------------------------------------------------------------------------------------------------
// Engine actions

// What a server object announces to its extenders (before the work, where a non-zero answer refuses
// it, and after success) and to the referential-integrity engines.
enum TqmEngineAction : uint8_t
{
    eaCreate,
    eaDestroy,
    eaChildCreate,
    eaChildDestroy,
    eaAliasAdd,
    eaAliasDelete,
    eaAliasModify,
    eaAliasGetList,
    eaAliasGetPath,
    eaCloseInactiveFolders,
    eaCloseInactiveTables,
    eaBuildPasswords,
    eaGetRegisteredClassList,
    eaTransactionStart,
    eaTransactionCommit,
    eaTransactionRollback,
    eaTableBuild,
    eaTablePack,
    eaTableBackup,
    eaTableRebuildIndex,
    eaTableRestructure,
    eaTableAddField,
    eaTableAddIndex,
    eaTableDropIndex,
    eaTableRename,
    eaTableRecover,
    eaTableVerifyChecksum,
    eaTableDelete,
    eaTableEmpty,
    eaTableExists,
    eaTableGetDictionary,
    eaTableGetList,
    eaGetChangedTables,
    eaOpenFile,
    eaOpenFiles,
    eaRecordGet,
    eaRecordInsert,
    eaRecordModify,
    eaRecordDelete,
    eaStatementPrepare,
    eaStatementExec,
    eaStatementSetParams,
    eaStatementGetParams,
};
inline constexpr int qmEngineActionCount = eaStatementGetParams + 1;

// A set of engine actions (the action's ordinal is its bit).
class TqmEngineActions
{
  public:
    constexpr TqmEngineActions() = default;
    constexpr TqmEngineActions(std::initializer_list<TqmEngineAction> aActions)
    {
        for (TqmEngineAction a : aActions)
            fBits |= Bit(a);
    }
    static constexpr TqmEngineActions FromBits(uint64_t aBits)
    {
        TqmEngineActions r;
        r.fBits = aBits & AllBits();
        return r;
    }
    static constexpr TqmEngineActions All() { return FromBits(AllBits()); }

    constexpr bool Contains(TqmEngineAction aAction) const { return (fBits & Bit(aAction)) != 0; }
    constexpr bool Empty() const { return fBits == 0; }
    constexpr uint64_t Bits() const { return fBits; }
    constexpr TqmEngineActions operator|(TqmEngineActions aOther) const
    {
        return FromBits(fBits | aOther.fBits);
    }
    constexpr bool operator==(const TqmEngineActions&) const = default;

  private:
    static constexpr uint64_t Bit(TqmEngineAction aAction) { return uint64_t(1) << aAction; }
    static constexpr uint64_t AllBits() { return (uint64_t(1) << qmEngineActionCount) - 1; }

    uint64_t fBits = 0;
};

// One argument of an engine-action announcement. Strings and the referenced values stay the caller's
// and live as long as the announcement; a pointer argument stands for a value passed by reference,
// which an extender may change (a password list, an out flag).
struct TqmEngineArg
{
    enum TKind : uint8_t
    {
        eakBoolean,
        eakInteger,
        eakString,
        eakObject,
        eakPointer,
    };

    TqmEngineArg(bool aValue) : Kind(eakBoolean), Integer(aValue) {}
    TqmEngineArg(int32_t aValue) : Kind(eakInteger), Integer(aValue) {}
    TqmEngineArg(uint32_t aValue) : Kind(eakInteger), Integer(aValue) {}
    TqmEngineArg(int64_t aValue) : Kind(eakInteger), Integer(aValue) {}
    TqmEngineArg(const std::u16string& aValue) : Kind(eakString), String(&aValue) {}
    TqmEngineArg(TqmObject* aValue) : Kind(eakObject), Object(aValue) {}
    TqmEngineArg(void* aValue) : Kind(eakPointer), Pointer(aValue) {}
    // A literal would otherwise be taken for a Boolean.
    TqmEngineArg(const char16_t*) = delete;

    TKind Kind;
    union
    {
        int64_t Integer;
        const std::u16string* String;
        TqmObject* Object;
        void* Pointer;
    };
};
using TqmEngineArgs = std::span<const TqmEngineArg>;

// ---------------------------------------------------------------------------------------------------
// Sessions and databases

// The kinds of objects the engine counts.
enum TqmServerObjectKind : uint8_t
{
    sokSession,
    sokDatabase,
    sokTransContext,
    sokCursor,
    sokStatement,
};
inline constexpr int qmServerObjectKindCount = sokStatement + 1;

enum TqmTableScope : uint8_t
{
    tsPersistent,
    tsTempGlobal,
    tsTempDatabase,
    tsTempUnnamed,
};

// The registry GetRegisteredClassList answers.
enum TqmClassListType : uint8_t
{
    setAutoIncEngines,
    setBlobEngines,
    setIndicesEngines,
    setEncryptionEngines,
    setDefaultDescriptors,
    setValidationDescriptors,
    setRecordDescriptors,
    setRIActionDescriptors,
};

enum TqmStatementType : uint8_t
{
    stQuery,
    stStoredProcedure,
};

// The phase in which StatementExecDirect stopped; sedFree when every phase succeeded.
enum TqmStatementExecDirectPhase : uint8_t
{
    sedAlloc,
    sedPrepare,
    sedSetParams,
    sedExec,
    sedGetParams,
    sedFree,
};

// One alias as AliasGetList hands it out.
struct TqmAliasDescriptor
{
    std::u16string adAlias;
    std::u16string adPath;
};
using TqmAliasDescriptors = std::vector<TqmAliasDescriptor>;

// One parameter of an SQL statement; piData holds the value in the engine's field format, empty for
// Null.
struct TqmSqlParamDesc
{
    std::u16string piParamName;
    TqmParamType piParamType = qmptUnknown;
    TqmFieldType piDataType = qmtBoolean;
    std::vector<uint8_t> piData;
};
using TqmSqlParamList = std::vector<TqmSqlParamDesc>;

// One parameter of a stored procedure or function as the database component reports it.
struct TqmStoredProcParamDesc
{
    std::u16string piParamName;
    TqmParamType piParamType = qmptUnknown;
    TqmFieldType piDataType = qmtBoolean;
    int32_t piSize = 0;
};
using TqmStoredProcParamList = std::vector<TqmStoredProcParamDesc>;

// ---------------------------------------------------------------------------------------------------
// Cursors

enum TqmLockType : uint8_t
{
    qmltNoLock,
    qmltReadLock,
    qmltWriteLock,
};

enum TqmRecordCountOption : uint8_t
{
    rcoTotalRecordCount,
    rcoTotalKeyCount,
    rcoRangedKeyCount,
    rcoServerFilteredKeyCount,
    rcoClientFilteredKeyCount,
};

enum TqmBlobCopyMode : uint8_t
{
    qmbcmNoCopy,
    qmbcmCopyFull,
    qmbcmCreateLink,
};

// The length of a BLOB read that takes the BLOB to its end. A value read whole is read in this one call,
// not with the length asked before: outside a transaction a change may commit between the two calls.
inline constexpr uint32_t qmWholeBlob = 0xFFFFFFFF;

// Options of a batch read (bits).
enum TqmRecordGetBatchExOption : uint8_t
{
    gboBlobs = 1 << 0,
    gboBookmarks = 1 << 1,
    gboBackwards = 1 << 2,
};
using TqmRecordGetBatchExOptions = uint8_t;

// What a record insertion applies (bits); every one by default.
enum TqmInsertOption : uint8_t
{
    ioSetDefault = 1 << 0,
    ioSetAutoInc = 1 << 1,
    ioValidate = 1 << 2,
};
using TqmInsertOptions = uint8_t;
inline constexpr TqmInsertOptions qmAllInsertOptions = ioSetDefault | ioSetAutoInc | ioValidate;

// Filter handles are opaque to clients.
using TqmKeyFilterID = int32_t;

// ---------------------------------------------------------------------------------------------------
// Tasks

// The status of a long-running server task.
struct TqmTaskStatus
{
    uint32_t tsStartTime = 0;    // tick (ms) when the task info was created
    uint32_t tsSnapshotTime = 0; // tick of the last progress snapshot
    uint32_t tsTotalRecs = 0;    // units of work (records; blocks for recovery and checksums)
    uint32_t tsRecsRead = 0;
    uint32_t tsRecsWritten = 0;
    uint32_t tsErrorCode = 0; // 13062 after Cancel
    uint8_t tsPercentDone = 0;
    bool tsFinished = false;
    std::u16string tsErrorMessage;
};

} // namespace qm
