#pragma once
// A database's stored-routine catalogue, as the function registry sees it: whether a procedure or
// function of a name exists, the stored node tree of one (a stream to read it from), writing a new tree
// and dropping one. Query execution gives the catalogue over its system tables its body; the base here
// creates the database's function-resolver hub with the stored-routines and trigger resolvers.
//
// Every catalogue operation expects the catalogue's lock (re-entrant, counted) to be held.

#include "foundation/qmllMemoryManager.h"
#include "platform/Stream.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qm
{

class TqmDatabaseResolverHub;
class TqmSqlDatabaseProxy;
class TqmStoredProcsResolver;
class TqmTriggerResolver;

// Where a database's stored routines are kept; the table scope of the catalogue tables is the
// ordinal of the mode. In dmDisabled no catalogue table is opened or created.
enum TqmSqlPSMDictionaryMode : uint8_t
{
    dmPersistant,
    dmTemporaryGlobal,
    dmTemporaryDatabase,
    dmDisabled,
};

class TqmSqlPSMDictionary : public TqmObject
{
  public:
    // Creates the hub and both resolvers, gives them the database and adds the stored-routines resolver
    // to the hub (the trigger resolver stays out of it).
    explicit TqmSqlPSMDictionary(TqmSqlDatabaseProxy* aDatabase);
    ~TqmSqlPSMDictionary() override;

    void Lock();
    // Unlocking a catalogue that is not locked fails an assertion.
    void Unlock();
    // Asserts that the calling code holds the lock.
    void CheckLocked() const;

    // False when the catalogue is disabled or has no table for routines of the kind.
    virtual bool ProcedureExists(const std::u16string& aName) = 0;
    virtual bool FunctionExists(const std::u16string& aName) = 0;
    // The stored node tree of the routine, positioned at 0; a missing table or row raises.
    virtual std::unique_ptr<TStream> ProcedureLoadBegin(const std::u16string& aName) = 0;
    virtual std::unique_ptr<TStream> FunctionLoadBegin(const std::u16string& aName) = 0;
    // A stream to write the node tree into; a blank name or an existing name without aCanOverwrite
    // raises.
    virtual std::unique_ptr<TStream> ProcedureAddBegin(const std::u16string& aName, bool aCanOverwrite) = 0;
    virtual std::unique_ptr<TStream> FunctionAddBegin(const std::u16string& aName, bool aCanOverwrite) = 0;
    virtual std::unique_ptr<TStream> TriggerAddBegin(const std::u16string& aName, bool aCanOverwrite) = 0;
    // Stores name, description, source and the stream's bytes; takes over the stream.
    virtual void ProcedureAddEnd(const std::u16string& aName, const std::u16string& aDescription,
                                 const std::u16string& aSource, std::unique_ptr<TStream> aStream,
                                 bool aCanOverwrite) = 0;
    virtual void FunctionAddEnd(const std::u16string& aName, const std::u16string& aDescription,
                                const std::u16string& aSource, std::unique_ptr<TStream> aStream,
                                bool aCanOverwrite) = 0;
    virtual void TriggerAddEnd(const std::u16string& aName, const std::u16string& aTargetTableName,
                               const std::u16string& aDescription, const std::u16string& aSource,
                               std::unique_ptr<TStream> aStream, bool aCanOverwrite) = 0;
    virtual void ProcedureDrop(const std::u16string& aName) = 0;
    virtual void FunctionDrop(const std::u16string& aName) = 0;
    virtual void TriggerDrop(const std::u16string& aName) = 0;

    TqmDatabaseResolverHub* FunctionResolverHub() const { return fFunctionResolverHub; }
    TqmStoredProcsResolver* StoredProcsResolver() const { return fStoredProcsResolver; }
    TqmTriggerResolver* TriggerResolver() const { return fTriggerResolver; }

  private:
    std::recursive_mutex FLock;
    std::atomic<int32_t> FLocked{0};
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
