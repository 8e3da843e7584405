#pragma once
// How the node tree reads the token records of its script: names, literals and switches keep record
// pointers of the script's token list (which owns the text), read through the single-record routines
// of the token list unit.

#include "sql/CocoaBaseWTokenList.h"
#include "sql/qmSQLTok.h"

#include <string>
#include <string_view>

namespace qm
{

// S without one pair of enclosing quotes: when S starts with a double quote or an apostrophe and ends
// with the same character; otherwise S unchanged. Doubled quotes inside are kept.
std::u16string SqlDequote(std::u16string_view S);

// True for a reserved word of the tokenizer, ignoring case.
inline bool IsSqlReservedWord(std::u16string_view aText)
{
    return IsReservedSqlKeyword(aText);
}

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

// The source text of a literal: the token's raw text (quotes included) while a token is held, else the
// string. Setting a text that differs from the current one stores it and drops the token.
class TqmSqlTokenText
{
  public:
    PTokenRecord Token() const { return fToken; }
    void SetToken(PTokenRecord aToken)
    {
        fToken = aToken;
        fText.clear();
    }
    std::u16string Get() const { return fToken ? TokenRecordText(fToken) : fText; }
    void Set(const std::u16string& aValue)
    {
        if (aValue == Get()) return;
        fText = aValue;
        fToken = nullptr;
    }
    std::u16string Location() const { return TokenRecordLocation(fToken); }

  private:
    PTokenRecord fToken = nullptr;
    std::u16string fText;
};

} // namespace qm
