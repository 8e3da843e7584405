#pragma once
// The SQL tokenizer: the token kinds and their names, the keyword table, and the scanner that turns
// the UTF-16 text of a statement into a token list.
//
// Kinds 0-11 are the lexical classes, 12-33 the symbols, 34-240 the reserved words and 241-341 the
// non-reserved words (which the grammar also accepts as identifiers). Keywords match in any mix of
// letter case; only words that begin with #, A-Y or a-y are looked up, so a word beginning with Z,
// z or any other character is always an identifier.
//
// "--" and "//" comments end at CR, LF or the end of the text; "/*" comments end at "*/" and do not
// nest. White space and comments become tokens only when asked for; no caller asks.
//
// The name table and the keyword table are built once, on first use, and then read without locks.

#include "sql/CocoaBaseWTernaryTree.h"
#include "sql/CocoaBaseWTokenizer.h"
#include "sql/qmSQLTokKinds.h"

#include <array>
#include <string>
#include <string_view>

namespace qm
{

enum TqmSqlTokenKind : int32_t
{
#define QM_SQL_TOKEN_ENUM(kind, name) kind,
    QM_SQL_TOKEN_KINDS(QM_SQL_TOKEN_ENUM)
#undef QM_SQL_TOKEN_ENUM
        qmSqlTokenKindCount
};

inline constexpr int32_t qmFirstReservedWord = tkCOUNT;
inline constexpr int32_t qmLastReservedWord = tkSECOND;
inline constexpr int32_t qmFirstNonReservedWord = tkHashB;
inline constexpr int32_t qmLastNonReservedWord = tkX;
static_assert(qmSqlTokenKindCount == 342 && qmFirstReservedWord == 34 && qmLastReservedWord == 240 &&
              qmFirstNonReservedWord == 241);

// The name of every token kind: "<eof>", "<identifier>", ..., the symbols, the keywords in capitals.
inline constexpr std::array<std::u16string_view, qmSqlTokenKindCount> SqlTokenNames = {
#define QM_SQL_TOKEN_NAME(kind, name) name,
    QM_SQL_TOKEN_KINDS(QM_SQL_TOKEN_NAME)
#undef QM_SQL_TOKEN_NAME
};

// All keywords, each with its kind.
const TTernaryTree& SqlKeywordTree();
bool IsReservedSqlKeyword(std::u16string_view S);

// The message of a failed scan: "Invalid token: error at line %d pos %d" with the end of the last
// token scanned, or at line 1 pos 1 when there is none.
std::u16string qmSqlInvalidTokenMessage(const TTokenList& aTokens);

class TqmSQLTokenizer : public TBaseTokenizer
{
  public:
    // aIncludeComments is not consulted: comment tokens follow aIncludeWhitespace.
    bool Tokenize(const char16_t* aBuffer, int32_t aSize, bool aIncludeComments, bool aIncludeWhitespace,
                  std::unique_ptr<TTokenList>& aTokens) override;

  private:
    bool ScanToken(TTokenList& aTokens, bool aIncludeWhitespace);
};

} // namespace qm
