#pragma once
// The parser corpus (SqlParserCorpus.inc): every entry's name, SQL text and expected outcome (the tree
// dump, or "error: " and the message). The texts hold NUL characters, so each keeps its length.

#include <span>
#include <string_view>

namespace qm::sqltest
{

struct TCorpusItem
{
    const char* Name;
    std::u16string_view Sql;
    const char* Expected;
};

std::span<const TCorpusItem> ParserCorpus();

} // namespace qm::sqltest
