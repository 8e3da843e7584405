#include "SqlParseTestSupport.h"

#include "SqlNodeTestSupport.h"

#include "platform/Exceptions.h"
#include "platform/WideStrings.h"
#include "sql/qmSQLTok.h"

namespace qm::sqltest
{

std::u16string BuildErrorText(const std::exception& aError)
{
    if (auto* engine = dynamic_cast<const EqmBaseException*>(&aError)) return MessageText(*engine);
    if (auto* platform = dynamic_cast<const Exception*>(&aError)) return platform->Message();
    return Utf8ToUtf16(aError.what());
}

TParsedScript::TParsedScript(std::u16string_view aText, bool aMemo) : Text(aText.begin(), aText.end())
{
    TqmSQLTokenizer tokenizer;
    Scanned = tokenizer.Tokenize(Text.data(), int32_t(Text.size()), false, false, Tokens);
    if (!Scanned)
    {
        Error = qmSqlInvalidTokenMessage(*Tokens);
        return;
    }
    Parser = std::make_unique<TqmSQLParser>(Tokens.get());
    Parser->MemoEnabled = aMemo;
    Parsed = Parser->Parse();
    if (!Parsed)
    {
        Error = Parser->SyntaxErrorMessage(true);
        return;
    }
    try
    {
        Parser->Compile();
        Block = Parser->RootNode();
    }
    catch (const std::exception& error)
    {
        Error = BuildErrorText(error);
    }
}

std::string TParsedScript::Outcome() const
{
    if (!Block) return "error: " + Utf16ToUtf8(Error);
    return DumpTree(Block);
}

std::vector<int32_t> TParsedScript::Codes() const
{
    return {Parser->Codes().begin(), Parser->Codes().begin() + Parser->CodePosition()};
}

} // namespace qm::sqltest
