#pragma once
// The database and transaction context components, and their common base, the session-owned
// component (a session and a timeout).
//
// TqmDatabase opens an engine database on an alias name or on a folder path (AliasPath, kept without
// its trailing delimiter), keeps the cursor components of the datasets that use it, runs transactions
// and forwards table maintenance to the engine database. TqmTransContext holds an engine transaction
// context that several databases of one session can share.
//
// In the component state machine a database depends on its session and its transaction context, a
// transaction context on its session, and a dataset's cursor component on its database: starting a
// dataset starts its database, which starts the session (the login) first; stopping a database first
// closes its datasets. The engine objects exist exactly while their component is started.
//
// The components belong to the thread that uses them and take no locks.

#include "client/qmdbConstArgs.h"
#include "client/qmdbSession.h"
#include "dictionary/qmsdDataDictionary.h"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace qm
{

class TqmCursor;
class TqmDataset;
class TqmQuery;
class TqmStoredProc;
class TqmTable;
class TStream;

inline constexpr char16_t SqmAliasNameOrPathRequired[] = u"AliasName or AliasPath must be specified";
inline constexpr char16_t SqmImplicitAliasChange[] = u"AliasName can't be changed for an implicit database";
inline constexpr char16_t SqmTableMustBeActive[] = u"Table %d (%s) must be active";

class TqmSessionOwnedDataAccessStateComponent : public TqmDataAccessStateComponent
{
    QM_CLASS(TqmSessionOwnedDataAccessStateComponent)

  public:
    explicit TqmSessionOwnedDataAccessStateComponent(TComponent* aOwner);
    // After the set-up from code: a component without a session takes the thread's default session.
    void Loaded() override;

    TqmBaseSession* Session() const { return soSession; }
    virtual void SetSession(TqmBaseSession* aValue);
    virtual void AssignDefaultSession();
    int32_t Timeout() const { return soTimeout; }
    void SetTimeout(int32_t aValue);
    // Timeout when 0 or more; else the session's; else 10000.
    uint32_t EffectiveTimeout();
    virtual void TimeoutChanged() = 0;

    bool DependsOn(TqmComponent* aComponent) override;
    // The session going away makes the component inactive.
    void Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam) override;

  protected:
    // "No owning session" without a session.
    void DoInitializing() override;
    // The session link alone (no check, no default transaction context).
    void ReplaceSession(TqmBaseSession* aValue);

    TqmBaseSession* soSession = nullptr;
    int32_t soTimeout = -1;
};

// A component that runs transactions on its engine object (the transaction context's, or the
// database's, which forwards them to its context).
class TqmTransactionalComponent : public TqmSessionOwnedDataAccessStateComponent
{
    QM_CLASS(TqmTransactionalComponent)

  public:
    using TqmSessionOwnedDataAccessStateComponent::TqmSessionOwnedDataAccessStateComponent;

    void StartTransaction(bool aSnapShot = false);
    // Each table must be open.
    uint32_t StartTransactionWithEx(std::span<TqmTable* const> aTables, bool aSnapShot = false);
    void StartTransactionWith(std::span<TqmTable* const> aTables, bool aSnapShot = false);
    void Commit();
    void Rollback();
    void TransactionCorrupted();
    virtual bool InTransaction();
    bool TryStartTransaction(bool aSnapShot = false);

  protected:
    // The engine object, nil unless started.
    virtual TqmBaseTransContext* TransactionObject() const = 0;
    virtual bool TransactionFailSafe() const = 0;
    // The level of the running transaction: False without one.
    bool EngineInTransaction();
};

class TqmTransContext : public TqmTransactionalComponent
{
    QM_CLASS(TqmTransContext)

  public:
    explicit TqmTransContext(TComponent* aOwner);
    ~TqmTransContext() override;

    TqmAbstractTransContext* AbstractTransContext() const { return tcAbstractTransContext; }
    bool FailSafe() const { return tcFailSafe; }
    void SetFailSafe(bool aValue) { tcFailSafe = aValue; }
    bool Default() const;
    void SetDefault(bool aValue);
    int32_t DatabaseCount() const { return int32_t(tcDatabases.size()); }
    TqmDatabase* Databases(int32_t aIndex) const { return tcDatabases.at(size_t(aIndex)); }

    // Started check first.
    bool InTransaction() override;
    void TimeoutChanged() override;

    void LinkDependent(TqmComponent* aComponent) override;
    void UnlinkDependent(TqmComponent* aComponent) override;

  protected:
    void DoStarting() override;
    void DoStopping() override;
    TqmBaseTransContext* TransactionObject() const override { return tcAbstractTransContext; }
    bool TransactionFailSafe() const override { return tcFailSafe; }

  private:
    TqmAbstractTransContext* tcAbstractTransContext = nullptr;
    std::vector<TqmDatabase*> tcDatabases;
    bool tcFailSafe = false;
};

class TqmDatabase : public TqmTransactionalComponent
{
    QM_CLASS(TqmDatabase)

  public:
    explicit TqmDatabase(TComponent* aOwner);
    ~TqmDatabase() override;
    // The thread's default session, then that session's default transaction context.
    void AssignDefaultSession() override;
    void SetSession(TqmBaseSession* aValue) override;

    // ---- Properties
    TqmAbstractDatabase* AbstractDatabase() const { return dbAbstractDatabase; }
    TqmTransContext* TransContext() const { return dbTransContext; }
    void SetTransContext(TqmTransContext* aValue);
    bool Implicit() const { return dbImplicit; }
    const std::u16string& AliasName() const { return dbAliasName; }
    void SetAliasName(const std::u16string& aValue);
    const std::u16string& AliasPath() const { return dbAliasPath; }
    // Trimmed, without a trailing delimiter; a bare drive letter keeps its root.
    void SetAliasPath(const std::u16string& aValue);
    bool ReadOnly() const { return dbReadOnly; }
    void SetReadOnly(bool aValue);
    bool Exclusive() const { return dbExclusive; }
    void SetExclusive(bool aValue);
    bool FailSafe() const { return dbFailSafe; }
    void SetFailSafe(bool aValue) { dbFailSafe = aValue; }
    bool Default() const;
    void SetDefault(bool aValue);
    int32_t DataSetCount() const { return int32_t(dbDataSets.size()); }
    TqmDataset* DataSets(int32_t aIndex) const;
    int32_t TableCount() const { return int32_t(dbTables.size()); }
    TqmDataset* Tables(int32_t aIndex) const;
    int32_t QueryCount() const { return int32_t(dbQueries.size()); }
    TqmDataset* Queries(int32_t aIndex) const;
    // AliasPath, else (started check) the session's path of the alias.
    std::u16string Path();
    // Open; or without a session False; or the alias is known; or the folder opens and closes.
    bool Exists();

    // False without an engine database.
    bool InTransaction() override;

    // ---- Tables ("Ex" answers the code; the twin raises it)
    uint32_t CreateTableEx(bool aOverWrite, const std::u16string& aTableName, const std::u16string& aPassword,
                           TqmDataDictionary* aDictionary, TqmTableScope aTableScope);
    void CreateTable(bool aOverWrite, const std::u16string& aTableName, const std::u16string& aPassword,
                     TqmDataDictionary* aDictionary, TqmTableScope aTableScope);
    // A table that does not exist is no error.
    void DeleteTable(const std::u16string& aTableName, const std::u16string& aPassword);
    void EmptyTable(const std::u16string& aTableName, const std::u16string& aPassword);
    void RenameTable(const std::u16string& aOldName, const std::u16string& aNewName,
                     const std::u16string& aPassword);
    uint32_t PackTableEx(const std::u16string& aTableName, const std::u16string& aPassword,
                         TqmAbstractTaskInfo*& aTaskInfo);
    TqmAbstractTaskInfo* PackTable(const std::u16string& aTableName, const std::u16string& aPassword);
    uint32_t BackupTableEx(const std::u16string& aTableName, const std::u16string& aPassword,
                           TqmDatabase* aTarget, TqmAbstractTaskInfo*& aTaskInfo);
    TqmAbstractTaskInfo* BackupTable(const std::u16string& aTableName, const std::u16string& aPassword,
                                     TqmDatabase* aTarget);
    uint32_t ReIndexTableEx(const std::u16string& aTableName, const std::u16string& aPassword,
                            const std::u16string& aIndexName, TqmAbstractTaskInfo*& aTaskInfo);
    uint32_t ReIndexTableEx(const std::u16string& aTableName, const std::u16string& aPassword,
                            int32_t aIndexNum, TqmAbstractTaskInfo*& aTaskInfo);
    TqmAbstractTaskInfo* ReIndexTable(const std::u16string& aTableName, const std::u16string& aPassword,
                                      const std::u16string& aIndexName);
    TqmAbstractTaskInfo* ReIndexTable(const std::u16string& aTableName, const std::u16string& aPassword,
                                      int32_t aIndexNum);
    uint32_t RestructureTableEx(const std::u16string& aTableName, const std::u16string& aPassword,
                                TqmDataDictionary* aDictionary, TqmBaseTableMapperDescriptor* aMapperDesc,
                                TqmAbstractTaskInfo*& aTaskInfo);
    TqmAbstractTaskInfo* RestructureTable(const std::u16string& aTableName, const std::u16string& aPassword,
                                          TqmDataDictionary* aDictionary,
                                          TqmBaseTableMapperDescriptor* aMapperDesc);
    // Answers the code.
    uint32_t AddFieldToTable(const std::u16string& aTableName, const std::u16string& aPassword,
                             TqmFieldDescriptor* aFieldDesc);
    uint32_t RecoverTableEx(const std::u16string& aTableName, const std::u16string& aPassword,
                            TqmAbstractTaskInfo*& aTaskInfo);
    TqmAbstractTaskInfo* RecoverTable(const std::u16string& aTableName, const std::u16string& aPassword);
    uint32_t VerifyChecksumTableEx(const std::u16string& aTableName, const std::u16string& aPassword,
                                   bool aRaw, bool aForceRecheck, TqmAbstractTaskInfo*& aTaskInfo);
    TqmAbstractTaskInfo* VerifyChecksumTable(const std::u16string& aTableName,
                                             const std::u16string& aPassword, bool aRaw, bool aForceRecheck);
    uint32_t ChangePasswordEx(const std::u16string& aTableName, const std::u16string& aOldPassword,
                              const std::u16string& aNewPassword);
    void ChangePassword(const std::u16string& aTableName, const std::u16string& aOldPassword,
                        const std::u16string& aNewPassword);
    // The name's file extension is dropped.
    uint32_t GetDataDictionaryEx(const std::u16string& aTableName, const std::u16string& aPassword,
                                 TqmDataDictionary* aDictionary);
    void GetDataDictionary(const std::u16string& aTableName, const std::u16string& aPassword,
                           TqmDataDictionary* aDictionary);
    uint32_t GetAutoIncValue(const std::u16string& aTableName, const std::u16string& aPassword);
    // An empty name answers False.
    bool TableExists(const std::u16string& aTableName, const std::u16string& aPassword);
    void GetTableNames(TStrings* aList);
    void GetChangedTables(TStrings* aList);
    uint32_t GetFreeDiskSpaceEx(int64_t& aFreeSpace);
    int64_t GetFreeDiskSpace();
    std::u16string GetPath();

    // ---- One-call statements (client/qmdbDatabaseStatements.cpp)
    // Runs the SQL without a result set with the arguments as its input parameters; answers the
    // values of its output parameters.
    TqmDynVariantArray ExecQuery(const std::u16string& aQuery, std::span<const TqmConstArg> aParams = {});
    TqmDynVariantArray ExecQuery(const std::u16string& aQuery, std::initializer_list<TqmConstArg> aParams)
    {
        return ExecQuery(aQuery, std::span<const TqmConstArg>(aParams.begin(), aParams.size()));
    }
    // The SQL read from a file or stream (UTF-8 or UTF-16 with their byte-order marks, else the system
    // code page).
    TqmDynVariantArray ExecQueryFromFile(const std::u16string& aFileName,
                                         std::span<const TqmConstArg> aParams = {});
    TqmDynVariantArray ExecQueryFromStream(TStream& aStream, std::span<const TqmConstArg> aParams = {});
    // An open query over this database; the caller owns it. A failing open frees it.
    TqmQuery* OpenQuery(const std::u16string& aQuery, std::span<const TqmConstArg> aParams = {},
                        int32_t aBlockReadSize = 0, bool aRequestLive = false);
    TqmQuery* OpenQuery(const std::u16string& aQuery, std::initializer_list<TqmConstArg> aParams,
                        int32_t aBlockReadSize = 0, bool aRequestLive = false)
    {
        return OpenQuery(aQuery, std::span<const TqmConstArg>(aParams.begin(), aParams.size()),
                         aBlockReadSize, aRequestLive);
    }
    // An open table of this database; the caller owns it. A failing open frees it.
    TqmTable* OpenTable(const std::u16string& aTableName, const std::u16string& aIndexName = {},
                        int32_t aBlockReadSize = 0);
    // Runs a stored procedure with the arguments as its input parameters, its parameter list read
    // from the catalogue; answers the values of its output parameters.
    TqmDynVariantArray ExecStoredProc(const std::u16string& aStoredProcName,
                                      std::span<const TqmConstArg> aParams = {});
    TqmDynVariantArray ExecStoredProc(const std::u16string& aStoredProcName,
                                      std::initializer_list<TqmConstArg> aParams)
    {
        return ExecStoredProc(aStoredProcName, std::span<const TqmConstArg>(aParams.begin(), aParams.size()));
    }
    // An open stored procedure over this database; the caller owns it. A failing open frees it.
    TqmStoredProc* OpenStoredProc(const std::u16string& aStoredProcName,
                                  std::span<const TqmConstArg> aParams = {}, int32_t aBlockReadSize = 0);
    // The names of the stored procedures or functions, as the catalogue lists them.
    void GetStoredProcNames(TStrings* aList);
    void GetStoredFuncNames(TStrings* aList);
    // The parameters of a stored procedure or function, as the catalogue describes them.
    void GetStoredProcParams(const std::u16string& aStoredProcName, TqmStoredProcParamList& aParams);
    void GetStoredFuncParams(const std::u16string& aStoredFuncName, TqmStoredProcParamList& aParams);

    void TimeoutChanged() override;
    bool DependsOn(TqmComponent* aComponent) override;
    void Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam) override;
    void LinkDependent(TqmComponent* aComponent) override;
    void UnlinkDependent(TqmComponent* aComponent) override;

  protected:
    void DoInitializing() override;
    void DoStarting() override;
    // The datasets are closed already (through their cursor components); the engine database goes.
    void DoStopping() override;
    TqmBaseTransContext* TransactionObject() const override { return dbAbstractDatabase; }
    bool TransactionFailSafe() const override { return dbFailSafe; }

  private:
    friend class TqmBaseSession;

    // Takes the session's default transaction context unless it has one of that session.
    void AdoptDefaultTransContext();

    TqmTransContext* dbTransContext = nullptr;
    TqmAbstractDatabase* dbAbstractDatabase = nullptr;
    bool dbImplicit = false;
    std::vector<TqmCursor*> dbDataSets;
    std::vector<TqmCursor*> dbTables;
    std::vector<TqmCursor*> dbQueries;
    std::u16string dbAliasName;
    std::u16string dbAliasPath;
    bool dbReadOnly = false;
    bool dbExclusive = false;
    bool dbFailSafe = false;
};

} // namespace qm
