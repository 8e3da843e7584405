/*
 * Takes a script through scanning, parsing and tree building, stops at the first stage that fails,
 * and keeps either the tree or that stage's error text. Outcome turns the result into one string,
 * which the golden writer can store as JSON.
 */
#include "SqlParseTestSupport.h"

#include "SqlNodeTestSupport.h"

#include "platform/Exceptions.h"
#include "platform/WideStrings.h"
#include "sql/qmSQLTok.h"

#include <cstdio>
#include <fstream>

namespace qm::sqltest
{

namespace
{

std::string JsonString(const std::string& aText)
{
    std::string out = "\"";
    for (char c : aText)
    {
        if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (uint8_t(c) < 32)
        {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", unsigned(uint8_t(c)));
            out += buffer;
        }
        else
            out += c;
    }
    return out + "\"";
}

} // namespace

void TGoldenWriter::Add(const std::string& aName, const std::string& aOutcome)
{
    FJson += std::string(FJson.empty() ? "" : ",\n") + "{\"name\": " + JsonString(aName) +
             ", \"outcome\": " + JsonString(aOutcome) + "}";
}

void TGoldenWriter::Write(const char* aFileName) const
{
    std::ofstream(aFileName) << "[\n" << FJson << "\n]\n";
}

std::u16string BuildErrorText(const std::exception& aError)
{
    // The engine type is tried first so that its exceptions get the stripped message, even if they
    // also match the second cast.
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
    // Block alone decides: it stays null after a failure in any of the three stages.
    if (!Block) return "error: " + Utf16ToUtf8(Error);
    return DumpTree(Block);
}

std::vector<int32_t> TParsedScript::Codes() const
{
    // Needs a script that scanned, as Parser is null otherwise. Only the entries before
    // CodePosition are taken.
    return {Parser->Codes().begin(), Parser->Codes().begin() + Parser->CodePosition()};
}

} // namespace qm::sqltest
