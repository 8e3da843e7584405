#pragma once
// What the node tree needs of the tokenizer. Nodes keep pointers to the token records of their
// script for names, literals and switches, and read a record only through the routines below; the
// record layout belongs to the tokenizer. The tokenizer unit installs its routines at start-up with
// qmSetSqlTokenServices; until then no token records exist, and asking for the text of one is a
// programming error.

#include <string>
#include <string_view>

namespace qm
{

struct TTokenRecord;
using PTokenRecord = TTokenRecord*;

struct TqmSqlTokenServices
{
    // The token's characters as written.
    std::u16string (*TokenRecordText)(PTokenRecord aToken);
    // " at line %d, pos %d" of the token's start.
    std::u16string (*TokenRecordLocation)(PTokenRecord aToken);
    // True for a reserved word of the tokenizer (token kinds 34 to 240), ignoring case.
    bool (*IsReservedSqlKeyword)(std::u16string_view aText);
};

// Nil uninstalls. Call at start-up only; the routines are read without locks afterwards.
void qmSetSqlTokenServices(const TqmSqlTokenServices* aServices);
const TqmSqlTokenServices* qmSqlTokenServices();

// S without one pair of enclosing quotes: when S starts with a double quote or an apostrophe and ends
// with the same character; otherwise S unchanged. Doubled quotes inside are kept.
std::u16string SqlDequote(std::u16string_view S);

// The routines of the installed services; nil tokens give empty texts.
std::u16string TokenRecordText(PTokenRecord aToken);
// The text with one pair of enclosing apostrophes or double quotes removed (doubled quotes inside
// are kept as they stand).
std::u16string TokenRecordUnquoted(PTokenRecord aToken);
std::u16string TokenRecordLocation(PTokenRecord aToken);
// False while no tokenizer is installed.
bool IsSqlReservedWord(std::u16string_view aText);

// A name a node holds either as a token of the script (while the node is as parsed) or as a string
// (once set or read from a stream). Reading gives the token's text without enclosing quotes when a
// token is held, else the string; writing a text that differs (case-sensitively) from the current
// one stores the string and drops the token, so an unchanged name keeps its token and location.
class TqmSqlTokenName
{
  public:
    TqmSqlTokenName() = default;
    explicit TqmSqlTokenName(PTokenRecord aToken) : fToken(aToken) {}

    PTokenRecord Token() const { return fToken; }
    void SetToken(PTokenRecord aToken)
    {
        fToken = aToken;
        fText.clear();
    }
    std::u16string Get() const;
    void Set(const std::u16string& aValue);
    // " at line %d, pos %d" of the token, empty without one.
    std::u16string Location() const { return TokenRecordLocation(fToken); }
    bool HasToken() const { return fToken != nullptr; }

  private:
    PTokenRecord fToken = nullptr;
    std::u16string fText;
};

} // namespace qm
