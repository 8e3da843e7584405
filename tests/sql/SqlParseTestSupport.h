#pragma once
// Parsing a script in a test: the text, its token list, the parser and the tree live together (the tree
// keeps token records, which point into the text). The outcome is the tree's dump, or the text of the
// error that stopped it: the scanner's invalid-token message, the parser's syntax error (with the found
// token), or the build error's message.

#include "SqlTreeDump.h"

#include "sql/CocoaBaseWTokenList.h"
#include "sql/qmSQLParse.h"
#include "sql/qmsqlBaseBlocks.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm::sqltest
{

struct TParsedScript
{
    explicit TParsedScript(std::u16string_view aText, bool aMemo = true);
    TParsedScript(const TParsedScript&) = delete;
    TParsedScript& operator=(const TParsedScript&) = delete;

    // The dump, or "error: " and the message.
    std::string Outcome() const;
    // The codes of the successful parse.
    std::vector<int32_t> Codes() const;

    std::vector<char16_t> Text;
    std::unique_ptr<TTokenList> Tokens;
    std::unique_ptr<TqmSQLParser> Parser;
    TqmSqlBlock* Block = nullptr;
    bool Scanned = false;
    bool Parsed = false;
    std::u16string Error;
};

// Outcomes written as a JSON list of {"name", "outcome"} objects, for reviewing and regenerating goldens.
class TGoldenWriter
{
  public:
    void Add(const std::string& aName, const std::string& aOutcome);
    void Write(const char* aFileName) const;

  private:
    std::string FJson;
};

// The message of an exception the build raised, without the engine's prefix and code.
std::u16string BuildErrorText(const std::exception& aError);

} // namespace qm::sqltest
