#pragma once
// What the SQL core needs of the objects around a node tree: the server objects that carry options
// (statement, database, transaction context, session), the statement object that prepared a script,
// and the session's table passwords. The database proxy through which statements reach data is in
// qmsqlProxiesDatabase.h.
//
// These are the least the node base uses. The statement object (which derives from the server's
// abstract statement) implements IqmSqlScriptStatement by forwarding to its server objects. Nothing
// here includes a higher layer.

#include "foundation/qmllList.h"
#include "foundation/qmllMemoryManager.h"
#include "platform/Variant.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmAbstractCursor;
class TqmSqlTableProxy;
class TqmSqlDatabaseProxy;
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

} // namespace qm
