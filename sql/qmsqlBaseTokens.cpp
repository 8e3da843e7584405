/*
 * Gives a node's name from its script token while one is held, and from a string of its own once a
 * differing name was set.
 */
#include "sql/qmsqlBaseTokens.h"

namespace qm
{

std::u16string SqlDequote(std::u16string_view S)
{
    // The size test keeps a lone quote from serving as both ends.
    if (S.size() >= 2 && (S.front() == u'"' || S.front() == u'\'') && S.back() == S.front())
        return std::u16string(S.substr(1, S.size() - 2));
    return std::u16string(S);
}

std::u16string TqmSqlTokenName::Get() const
{
    return fToken ? TokenRecordUnquoted(fToken) : fText;
}

void TqmSqlTokenName::Set(const std::u16string& aValue)
{
    // Get drops the quotes, so setting Name over a token written "Name" changes nothing and keeps
    // its location.
    if (aValue == Get()) return;
    fText = aValue;
    fToken = nullptr;
}

} // namespace qm
