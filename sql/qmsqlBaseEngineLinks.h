#pragma once
// What the SQL core needs of the objects around a node tree: the server objects that carry options
// (statement, database, transaction context, session), the statement object that prepared a script,
// the session's table passwords, and the database proxy through which statements reach data.
//
// These are the least the node base uses. The statement object (which derives from the server's
// abstract statement) implements IqmSqlScriptStatement by forwarding to its server objects; the proxy
// unit of query execution gives TqmSqlDatabaseProxy its body. Nothing here includes a higher layer.

#include "foundation/qmllList.h"
#include "foundation/qmllMemoryManager.h"
#include "platform/Variant.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmAbstractCursor;
class TqmSqlTableProxy;
class TqmSqlFieldProxy;
class TqmSqlPSMDictionary;

// A server object with options: statement, database, transaction context or session.
class IqmSqlOptionOwner
{
  public:
    virtual void esoOptionSet(const std::u16string& aName, const std::u16string& aValue) = 0;
    virtual void esoOptionClear(const std::u16string& aName) = 0;
    // The option's value on this object or, when it is not set here, on its parents; when it is set
    // nowhere the value is empty and the result is not 0.
    virtual uint32_t esoOptionGetEffective(const std::u16string& aName, std::u16string& aValue) = 0;

  protected:
    ~IqmSqlOptionOwner() = default;
};

// The statement object that prepared a script (TqmSqlBlock.OwnerStatement). The owners it names may
// be nil when the statement has no such object.
class IqmSqlScriptStatement : public IqmSqlOptionOwner
{
  public:
    virtual IqmSqlOptionOwner* OptionOwnerDatabase() = 0;
    virtual IqmSqlOptionOwner* OptionOwnerTransContext() = 0;
    virtual IqmSqlOptionOwner* OptionOwnerSession() = 0;
    // The database proxy the statement binds its tree to; nil before it has one.
    virtual class TqmSqlDatabaseProxy* StatementDatabaseProxy() = 0;

  protected:
    ~IqmSqlScriptStatement() = default;
};

// The table passwords of a session, one password per call; result codes are not reported.
class IqmSqlPasswordKeeper
{
  public:
    virtual void PasswordAdd(const std::u16string& aPassword) = 0;
    virtual void PasswordRemove(const std::u16string& aPassword) = 0;
    virtual void PasswordRemoveAll() = 0;

  protected:
    ~IqmSqlPasswordKeeper() = default;
};

// The database a statement tree is bound to. Each prepared statement gets its own proxy.
class TqmSqlDatabaseProxy : public TqmObject
{
  public:
    // Starts a transaction on the database; the result code is returned, not raised.
    virtual uint32_t StartTransaction(bool aSnapShot, bool aNoMoreNested, bool aForceNested) = 0;
    // Commits the running transaction; a failure raises.
    virtual void Commit() = 0;
    // Rolls the running transaction back when there is one; a failure raises.
    virtual void AbortTransaction() = 0;
    // TransactionGetLevel of the abstract database behind the proxy: 10257 when no user transaction
    // is in progress.
    virtual uint32_t TransactionGetLevel(uint32_t& aTransLevel) = 0;
    // The session's passwords, each string of the list in order.
    virtual void AddPasswords(const TqmFastStringListIC& aList) = 0;
    virtual void RemovePasswords(const TqmFastStringListIC& aList) = 0;
    virtual void RemoveAllPasswords() = 0;
    // The effective value of an option of the session behind the proxy; not 0, with an empty value,
    // when the option is set nowhere.
    virtual uint32_t SessionOptionGetEffective(const std::u16string& aName, std::u16string& aValue) = 0;
    // The user name of the session.
    virtual std::u16string User() = 0;
    // The last AutoInc value posted through this proxy, else the database's last; Unassigned when that
    // is 0.
    virtual Variant LastAutoincValue() = 0;
    // The proxy of the session's database of that name (the statement's own for its own name); nil
    // when the name is unknown.
    virtual TqmSqlDatabaseProxy* GetDatabase(const std::u16string& aName) = 0;
    // The name an unqualified reference means.
    virtual std::u16string DefaultDatabaseName() = 0;
    // The database's stored-routine catalogue; nil when it has none.
    virtual TqmSqlPSMDictionary* PsmDictionary() = 0;

    // An explicit transaction (BEGIN TRANSACTION or an ATOMIC block) is open.
    bool ExplicitTransInProgress() const { return FExplicitTransInProgress; }
    void SetExplicitTransInProgress(bool aValue) { FExplicitTransInProgress = aValue; }

  protected:
    bool FExplicitTransInProgress = false;
};

} // namespace qm
