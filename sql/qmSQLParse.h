#pragma once
// The SQL parser: the grammar of SQL scripts over the parser runtime. Parse recognises the token list
// (ordered choice with backtracking, writing the choice codes); Compile replays the codes and builds
// the node tree, rooted in a TqmSqlBlock. Every production is one function templated on the pass
// (qmSQLParseGrammar.h), so recognising and building cannot drift apart.
//
// The token list is not owned and must outlive the tree: nodes keep pointers to its records for names
// and literals. The parser owns the tree until TakeRootNode hands it over.

#include "sql/CocoaBaseWParser.h"

#include <memory>
#include <string>

namespace qm
{

class TqmSqlBlock;
class TqmSqlGrammar;

class TqmSQLParser : public TBaseParser
{
  public:
    explicit TqmSQLParser(TTokenList* Tokens);
    ~TqmSQLParser() override;

    // Runs the start production Script as the recogniser.
    bool Parse() override;
    // Builds the tree of the last successful Parse into RootNode. A build error (a nested aggregate, a
    // comparison with literal NULL, a misplaced correlation name, a temporary-table prefix) passes to
    // the caller and leaves no tree.
    void Compile() override;
    // The token kind's name: "<eof>", "<identifier>", ..., the punctuation, the keywords in capitals.
    void TokenName(int32_t aKind, std::u16string& aName) const override;

    TqmSqlBlock* RootNode() const { return FRootNode; }
    // The tree; the caller frees it.
    TqmSqlBlock* TakeRootNode();

  private:
    std::unique_ptr<TqmSqlGrammar> fGrammar;
    TqmSqlBlock* FRootNode = nullptr;
};

} // namespace qm
