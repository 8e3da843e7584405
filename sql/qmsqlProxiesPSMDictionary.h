#pragma once
// A database's stored-routine catalogue: whether a procedure, function, trigger or view of a name
// exists, the names of each kind, the stored node tree of one (a stream to read it from), writing a new
// tree and dropping one. It creates the database's function-resolver hub with the stored-routines and
// trigger resolvers.
//
// The catalogue keeps its objects in four tables of the database, one row per object, enciphered
// under the system password and keyed with it:
//   "$SQL$PROCEDURES", "$SQL$VIEWS", "$SQL$FUNCTIONS": Name (NullString 128, required), Description
//     (WideString 128), Code (Blob: the streamed node tree), Source (BlobWideMemo), Filler (ByteArray
//     16); index "ixName" on Name, unique, case-insensitive
//   "$SQL$TRIGGERS": Name, Target (NullString 128, required), Description, Code, Source, Order (Word32),
//     Disabled (Boolean), Filler; "ixName" unique and "ixTarget" with duplicates, both case-insensitive
// A catalogue over tables works in a database of its own (its own session, holding the system
// password, and its own transaction context), so that it can be shared by the statements of every
// session on the folder. It checks and creates the tables when it is made, opens them, and reads the
// names of a kind at its first look-up; a look-up reads them again when the folder reports that the
// kind's table changed since, whoever changed it.
//
// Every catalogue operation expects the catalogue's lock (re-entrant, counted) to be held; in
// dmDisabled the Exists questions and the lists answer before that check. The lock also serialises
// the use of the catalogue's own session.

#include "foundation/qmllMemoryManager.h"
#include "platform/Stream.h"
#include "platform/Threads.h"
#include "sql/qmsqlProxiesDatabase.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qm
{

class TqmAbstractCursor;
class TqmDatabaseResolverHub;
class TqmFastStringListIC;
class TqmSqlAbstractDatabase;
class TqmSqlDatabaseProxy;
class TqmsdCursorWrapper;
class TqmStoredProcsResolver;
class TqmTriggerResolver;

// The fixed password the catalogue tables are enciphered and keyed with.
inline constexpr char16_t qmSqlSystemPassword[] = u"{6F2A9C3E-4B71-4D8A-9E05-3C7B1A2D8F64}";
// Catalogue tables that cannot be opened.
inline constexpr uint32_t qmSqlCatalogueTablesErrorCode = 10503;
// A changing or loading operation of a catalogue in dmDisabled.
inline constexpr uint32_t qmSqlCatalogueDisabledErrorCode = 12289;

// The kinds of stored objects, in the order their tables are made.
enum TqmSqlCatalogueKind : uint8_t
{
    ckProcedures,
    ckViews,
    ckFunctions,
    ckTriggers,
};
inline constexpr int qmSqlCatalogueKindCount = 4;
// "$SQL$PROCEDURES", "$SQL$VIEWS", "$SQL$FUNCTIONS", "$SQL$TRIGGERS".
const char16_t* qmSqlCatalogueTableName(TqmSqlCatalogueKind aKind);

class TqmSqlPSMDictionary : public TqmObject
{
  public:
    // Creates the hub and both resolvers, gives them the database and adds the stored-routines resolver
    // to the hub (the trigger resolver stays out of it). A catalogue without tables, as in dmDisabled.
    explicit TqmSqlPSMDictionary(TqmSqlDatabaseProxy* aDatabase, TqmSqlPSMDictionaryMode aMode = dmDisabled);
    // The catalogue over the tables of aCatalogueDatabase, a database of its own whose session holds
    // the system password (not owned; it must outlive the catalogue). Outside dmDisabled the missing
    // tables are made when the database is writable and every table is opened; a table that cannot be
    // opened raises EqmSqlPSMException 10503 (nothing is kept open).
    TqmSqlPSMDictionary(TqmSqlDatabaseProxy* aDatabase, TqmSqlAbstractDatabase* aCatalogueDatabase,
                        TqmSqlPSMDictionaryMode aMode);
    ~TqmSqlPSMDictionary() override;

    TqmSqlPSMDictionaryMode Mode() const { return fMode; }

    void Lock();
    // Unlocking a catalogue that is not locked fails an assertion.
    void Unlock();
    // Asserts that the calling code holds the lock.
    void CheckLocked() const;

    // False in dmDisabled or without the kind's table; else whether a row has the name (letter case
    // ignored).
    virtual bool ProcedureExists(const std::u16string& aName);
    virtual bool FunctionExists(const std::u16string& aName);
    bool TriggerExists(const std::u16string& aName) { return Exists(ckTriggers, aName); }
    bool ViewExists(const std::u16string& aName) { return Exists(ckViews, aName); }
    // Every name of the kind in index order (the caller owns the list); empty in dmDisabled or without
    // the table.
    std::unique_ptr<TqmFastStringListIC> FunctionList() { return List(ckFunctions); }
    std::unique_ptr<TqmFastStringListIC> ProcedureList() { return List(ckProcedures); }
    std::unique_ptr<TqmFastStringListIC> GetTriggerList() { return List(ckTriggers); }
    std::unique_ptr<TqmFastStringListIC> ViewList() { return List(ckViews); }
    // Whether any trigger is stored; False in dmDisabled or without the table.
    bool AnyTriggerStored();
    // Moves on whenever the stored triggers may have changed, by whoever changed them; what was read
    // of them under an unchanged generation is still current.
    uint64_t TriggerGeneration();
    // The triggers whose target is the table (letter case ignored), in the order of the target index.
    std::unique_ptr<TqmFastStringListIC> TriggerListByTarget(const std::u16string& aTargetTableName);

    // The operations below are refused in dmDisabled (EqmSqlPSMException 12289) before anything else.
    // The stored node tree, positioned at 0; a missing table or row raises. LoadEnd frees the stream.
    virtual std::unique_ptr<TStream> ProcedureLoadBegin(const std::u16string& aName);
    virtual std::unique_ptr<TStream> FunctionLoadBegin(const std::u16string& aName);
    std::unique_ptr<TStream> TriggerLoadBegin(const std::u16string& aName)
    {
        return LoadBegin(ckTriggers, aName);
    }
    std::unique_ptr<TStream> ViewLoadBegin(const std::u16string& aName) { return LoadBegin(ckViews, aName); }
    void ProcedureLoadEnd(std::unique_ptr<TStream> aStream) { LoadEnd(std::move(aStream)); }
    void FunctionLoadEnd(std::unique_ptr<TStream> aStream) { LoadEnd(std::move(aStream)); }
    void TriggerLoadEnd(std::unique_ptr<TStream> aStream) { LoadEnd(std::move(aStream)); }
    void ViewLoadEnd(std::unique_ptr<TStream> aStream) { LoadEnd(std::move(aStream)); }
    // A stream to write the node tree into; a blank name, a name that the system code page cannot hold
    // exactly, or an existing name without aCanOverwrite (views: always) raises.
    virtual std::unique_ptr<TStream> ProcedureAddBegin(const std::u16string& aName, bool aCanOverwrite);
    virtual std::unique_ptr<TStream> FunctionAddBegin(const std::u16string& aName, bool aCanOverwrite);
    virtual std::unique_ptr<TStream> TriggerAddBegin(const std::u16string& aName, bool aCanOverwrite);
    std::unique_ptr<TStream> ViewAddBegin(const std::u16string& aViewName)
    {
        return AddBegin(ckViews, aViewName, false);
    }
    // Stores name, description, source and the stream's bytes in one transaction; with aCanOverwrite
    // an existing row of the name is changed in place. Takes over the stream.
    virtual void ProcedureAddEnd(const std::u16string& aName, const std::u16string& aDescription,
                                 const std::u16string& aSource, std::unique_ptr<TStream> aStream,
                                 bool aCanOverwrite);
    virtual void FunctionAddEnd(const std::u16string& aName, const std::u16string& aDescription,
                                const std::u16string& aSource, std::unique_ptr<TStream> aStream,
                                bool aCanOverwrite);
    // A trigger stored again keeps its target table.
    virtual void TriggerAddEnd(const std::u16string& aName, const std::u16string& aTargetTableName,
                               const std::u16string& aDescription, const std::u16string& aSource,
                               std::unique_ptr<TStream> aStream, bool aCanOverwrite);
    void ViewAddEnd(const std::u16string& aViewName, const std::u16string& aDescription,
                    const std::u16string& aSource, std::unique_ptr<TStream> aStream)
    {
        AddEnd(ckViews, aViewName, u"", aDescription, aSource, std::move(aStream), false);
    }
    virtual void ProcedureDrop(const std::u16string& aName);
    virtual void FunctionDrop(const std::u16string& aName);
    virtual void TriggerDrop(const std::u16string& aName);
    void ViewDrop(const std::u16string& aName) { Drop(ckViews, aName); }

    // False in dmDisabled, without the table or for a missing name (the outputs stay untouched).
    bool ProcedureQueryInfo(const std::u16string& aName, std::u16string& aDescription,
                            std::u16string& aSource);
    bool FunctionQueryInfo(const std::u16string& aName, std::u16string& aDescription,
                           std::u16string& aSource);
    bool ViewQueryInfo(const std::u16string& aName, std::u16string& aDescription, std::u16string& aSource);
    bool TriggerQueryInfo(const std::u16string& aName, std::u16string& aTargetTableName,
                          std::u16string& aDescription, std::u16string& aSource);

    // Whether a stored object of the kind refers to the table; the first one's name goes to aName.
    // Skipped: the function aName names on entry, the procedure or view named like the table. An error
    // reading a view counts as not referring.
    bool AnyFunctionRefersTo(const std::u16string& aTableName, std::u16string& aName);
    bool AnyProcedureRefersTo(const std::u16string& aTableName, std::u16string& aName);
    bool AnyTriggerRefersTo(const std::u16string& aTableName, std::u16string& aName);
    bool AnyViewRefersTo(const std::u16string& aTableName, std::u16string& aName);
    // Whether a stored object of the kind refers to the column of the table; nothing is skipped.
    bool AnyFunctionRefersTo(const std::u16string& aTableName, const std::u16string& aColumnName,
                             std::u16string& aName);
    bool AnyProcedureRefersTo(const std::u16string& aTableName, const std::u16string& aColumnName,
                              std::u16string& aName);
    bool AnyTriggerRefersTo(const std::u16string& aTableName, const std::u16string& aColumnName,
                            std::u16string& aName);
    bool AnyViewRefersTo(const std::u16string& aTableName, const std::u16string& aColumnName,
                         std::u16string& aName);

    // Keys the four tables with aPass (aEnc is not used) and adds it to the catalogue session's
    // passwords. All four change or none: a failure keys back those already changed and raises the
    // engine's code. Refused in dmDisabled.
    void ChangeSystemPassword(const std::u16string& aEnc, const std::u16string& aPass);

    TqmDatabaseResolverHub* FunctionResolverHub() const { return fFunctionResolverHub; }
    TqmStoredProcsResolver* StoredProcsResolver() const { return fStoredProcsResolver; }
    TqmTriggerResolver* TriggerResolver() const { return fTriggerResolver; }

  private:
    // The names of one kind: in index order, and upper-cased for look-ups.
    struct TKindTable
    {
        TqmsdCursorWrapper* Cursor = nullptr;
        bool Loaded = false;
        std::vector<std::u16string> Names;
        std::set<std::u16string> Keys;
    };

    void CreateResolvers(TqmSqlDatabaseProxy* aDatabase);
    void FreeTables();
    // Makes the kind's table when it is missing and the database writable, then opens it.
    void OpenTable(TqmSqlCatalogueKind aKind, bool aWritable);
    // The kind's names, read again when the folder reports its table changed.
    TKindTable& Current(TqmSqlCatalogueKind aKind);
    void LoadNames(TKindTable& aTable);
    bool Exists(TqmSqlCatalogueKind aKind, const std::u16string& aName);
    std::unique_ptr<TqmFastStringListIC> List(TqmSqlCatalogueKind aKind);
    // The refusal of dmDisabled.
    void RefuseDisabled() const;
    // The kind's cursor; without one the kind's no-table message is raised.
    TqmAbstractCursor& TableCursor(TqmSqlCatalogueKind aKind);
    std::unique_ptr<TStream> AddBegin(TqmSqlCatalogueKind aKind, const std::u16string& aName,
                                      bool aCanOverwrite);
    void AddEnd(TqmSqlCatalogueKind aKind, const std::u16string& aName, const std::u16string& aTarget,
                const std::u16string& aDescription, const std::u16string& aSource,
                std::unique_ptr<TStream> aStream, bool aCanOverwrite);
    void Drop(TqmSqlCatalogueKind aKind, const std::u16string& aName);
    std::unique_ptr<TStream> LoadBegin(TqmSqlCatalogueKind aKind, const std::u16string& aName);
    void LoadEnd(std::unique_ptr<TStream> aStream);
    bool QueryInfo(TqmSqlCatalogueKind aKind, const std::u16string& aName, std::u16string* aTarget,
                   std::u16string& aDescription, std::u16string& aSource);
    // The search of the Any...RefersTo family; aColumnName nil for the one-name form.
    bool AnyRefersTo(TqmSqlCatalogueKind aKind, const std::u16string& aTableName,
                     const std::u16string* aColumnName, std::u16string& aName);
    // Runs aWork in a transaction of the catalogue database: committed, or rolled back and raised.
    void InTransaction(const std::function<void()>& aWork);
    // Restructures a table of an older program (Name or Target not a NullString, or an index missing)
    // to the current layout, keeping its rows; the kind's cursor is closed first and opened again by the
    // caller.
    void Upgrade(TqmSqlCatalogueKind aKind);

    CriticalSection FLock;
    std::atomic<int32_t> FLocked{0};
    TqmSqlPSMDictionaryMode fMode;
    TqmSqlAbstractDatabase* fCatalogueDatabase = nullptr;
    // The password the tables are keyed with now, to key them back after a failed change.
    std::u16string fPassword = qmSqlSystemPassword;
    std::array<TKindTable, qmSqlCatalogueKindCount> fTables;
    uint64_t fTriggerGeneration = 0;
    TqmDatabaseResolverHub* fFunctionResolverHub = nullptr;
    TqmStoredProcsResolver* fStoredProcsResolver = nullptr;
    TqmTriggerResolver* fTriggerResolver = nullptr;
};

// Holds a catalogue's lock for a scope.
class TqmSqlPSMDictionaryLock
{
  public:
    explicit TqmSqlPSMDictionaryLock(TqmSqlPSMDictionary& aDictionary) : fDictionary(aDictionary)
    {
        fDictionary.Lock();
    }
    TqmSqlPSMDictionaryLock(const TqmSqlPSMDictionaryLock&) = delete;
    TqmSqlPSMDictionaryLock& operator=(const TqmSqlPSMDictionaryLock&) = delete;
    ~TqmSqlPSMDictionaryLock() { fDictionary.Unlock(); }

  private:
    TqmSqlPSMDictionary& fDictionary;
};

} // namespace qm
