#pragma once
// A text with its token list for the tokenizer and parser tests. The list points into the text, so
// the two live together; the text is copied to a buffer of exactly its size, so that a read past
// its end shows under the address sanitizer.

#include "sql/qmSQLTok.h"

#include <memory>
#include <string_view>
#include <vector>

namespace qm::test
{

struct TScannedText
{
    explicit TScannedText(std::u16string_view aText, bool aIncludeWhitespace = false)
        : Text(aText.begin(), aText.end())
    {
        TqmSQLTokenizer tokenizer;
        Ok = tokenizer.Tokenize(Text.data(), int32_t(Text.size()), false, aIncludeWhitespace, Tokens);
    }

    TTokenList* operator->() const { return Tokens.get(); }
    TTokenList* get() const { return Tokens.get(); }

    std::vector<int32_t> Kinds() const
    {
        std::vector<int32_t> kinds;
        for (int32_t i = 0; i < Tokens->TokenCount(); ++i)
            kinds.push_back(Tokens->GetTokenType(i));
        return kinds;
    }

    std::vector<char16_t> Text;
    std::unique_ptr<TTokenList> Tokens;
    bool Ok;
};

} // namespace qm::test
