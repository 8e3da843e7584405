#pragma once
// SET PASSWORDS [ [ADD | REMOVE] 'password', ... ]: changes the table passwords of the session. The
// statement object runs a script's leading SET PASSWORDS statements while it prepares the script
// (ExecuteDirect); binding runs them on the database proxy; executing does nothing.
//
// Streamed form: int32 mode, int32 number of passwords (0 without a list), each password as a
// length-prefixed ANSI string.

#include "foundation/qmllList.h"
#include "sql/qmsqlBase.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qm
{

enum TqmSqlSetPasswordsMode : uint8_t
{
    spRemoveAll,
    spAddList,
    spRemoveList,
    spReplaceWithList,
};

class TqmSqlSetPasswords : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlSetPasswords)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;

    TqmSqlSetPasswordsMode Mode() const { return FMode; }
    void SetMode(TqmSqlSetPasswordsMode aMode) { FMode = aMode; }
    // Nil when no password was given.
    const TqmFastStringListIC* PasswordList() const { return FPasswordList.get(); }

    // The value of a character string literal: its text without the enclosing apostrophes, doubled
    // apostrophes inside taken once.
    void AddPassword(PTokenRecord PW);
    void AddPassword(const std::u16string& PW);

    // The mode's actions on the proxy's session: remove all, remove the listed, remove all and add the
    // listed, or add the listed.
    void Bind(bool Prebinding, TqmSqlContext* Context) override;
    // The same actions on a session; always 0.
    uint32_t ExecuteDirect(IqmSqlPasswordKeeper& aSession);
    uint32_t Execute(TqmSqlContext*, bool&, TqmAbstractCursor*&, int32_t&, int32_t&) override { return 0; }
    bool Simplify(TqmSqlContext*) override { return false; }
    bool RefersTo(const std::u16string&) override { return false; }
    bool RefersTo2(const std::u16string&, const std::u16string&) override { return false; }
    // The node does not report itself.
    void Traverse(const TqmSqlCallback&, void*, bool) override {}
    void Unbind() override {}
    std::u16string ToString() override;
    bool Equals(TqmSqlNode* ANode) override;
    void Assign(TqmSqlNode& Source) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

  private:
    TqmSqlSetPasswordsMode FMode = spRemoveAll;
    std::unique_ptr<TqmFastStringListIC> FPasswordList;
};

} // namespace qm
