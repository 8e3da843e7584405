#pragma once
// What the SQL fuzz tests share: the case at work, written to standard error when the process dies in
// it (a sanitizer report or a signal), and a mutator that cuts a statement into pieces and changes,
// drops, repeats, swaps or adds pieces, hostile ones or those of another statement.

#include "SqlParserCorpus.h"
#include "SqlStudyStatements.h"

#include "platform/WideStrings.h"

#include <csignal>
#include <cstdint>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace qm::sqltest
{

using std::u16string;

// ---------------------------------------------------------------------------------------------------
// The case at work, written to standard error when the process dies in it.

inline std::string gCaseText;    // the part, the seed and the text
inline std::string gCurrentCase; // the message about it, ready to be written

inline void PrintCurrentCase()
{
    if (gCurrentCase.empty()) return;
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, gCurrentCase.data(), gCurrentCase.size());
}

#if defined(__SANITIZE_ADDRESS__)
// The address and the undefined-behaviour runtimes each call a death callback of their own.
inline void SetDeathCallback(void (*aCallback)())
{
    __sanitizer_set_death_callback(aCallback);
    if (void* ubsan = dlopen("libubsan.so.1", RTLD_NOLOAD | RTLD_LAZY))
    {
        if (auto set = reinterpret_cast<void (*)(void (*)())>(dlsym(ubsan, "__sanitizer_set_death_callback")))
            set(aCallback);
        dlclose(ubsan);
    }
}
#else
inline void DieWithCurrentCase(int aSignal)
{
    PrintCurrentCase();
    std::signal(aSignal, SIG_DFL);
    std::raise(aSignal);
}

inline void SetSignalHandlers(void (*aHandler)(int))
{
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        std::signal(signal, aHandler);
}
#endif

class TCaseNote
{
  public:
    TCaseNote()
    {
#if defined(__SANITIZE_ADDRESS__)
        SetDeathCallback(PrintCurrentCase);
#else
        SetSignalHandlers(DieWithCurrentCase);
#endif
    }
    ~TCaseNote()
    {
#if defined(__SANITIZE_ADDRESS__)
        SetDeathCallback(nullptr);
#else
        SetSignalHandlers(SIG_DFL);
#endif
        gCurrentCase.clear();
        gCaseText.clear();
    }
    void Set(const char* aPart, uint64_t aSeed, const u16string& aText)
    {
        gCaseText = std::string(aPart) + " seed " + std::to_string(aSeed) + ": " + Utf16ToUtf8(aText);
        gCurrentCase = "\nSQL fuzz case that ended the process: " + gCaseText + "\n";
    }
};

// ---------------------------------------------------------------------------------------------------
// Mutations

inline bool IsWordChar(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c == u'#' || c == u'@' || c == u'$' || c >= 0x80;
}

// The text cut into words, blank runs and single other characters.
inline std::vector<u16string> Pieces(const u16string& aText)
{
    std::vector<u16string> pieces;
    for (size_t i = 0; i < aText.size();)
    {
        size_t j = i + 1;
        if (IsWordChar(aText[i]))
            while (j < aText.size() && IsWordChar(aText[j]))
                ++j;
        else if (aText[i] == u' ')
            while (j < aText.size() && aText[j] == u' ')
                ++j;
        pieces.push_back(aText.substr(i, j - i));
        i = j;
    }
    return pieces;
}

// Pieces that tend to reach unusual paths when put where they do not belong.
inline const char16_t* const kHostilePieces[] = {
    u"(",           u")",       u",",         u"'",
    u"\"",          u"NULL",    u"TRIM",      u"TRAILING",
    u"LEADING",     u"FROM",    u"SELECT",    u"?",
    u":p",          u"*",       u"||",        u"-",
    u"CAST",        u"AS",      u"INTERVAL",  u"X'",
    u"U&'",         u"N'",      u"--",        u"/*",
    u"*/",          u"[",       u"]",         u"99999999999999999999999",
    u"1e999",       u"0.0",     u"CASE",      u"WHEN",
    u"THEN",        u"END",     u"ELSE",      u"SUBSTRING",
    u"SIMILAR",     u"OVERLAY", u"PLACING",   u"IN",
    u"POSITION",    u"EXTRACT", u"COUNT",     u"DISTINCT",
    u"ALL",         u"ANY",     u"EXISTS",    u"ESCAPE",
    u"LIKE",        u"BETWEEN", u"AND",       u"OR",
    u"NOT",         u"IS",      u"COALESCE",  u"NULLIF",
    u"GROUP",       u"BY",      u"ORDER",     u"UNION",
    u"JOIN",        u"ON",      u"USING",     u"OCTETS",
    u"DATE",        u"TIME",    u"TIMESTAMP", u"GUID",
    u"SYSTEM_ROW#", u"UESCAPE", u"\u0000",    u"\U0001F600",
    u"\xD800",      u"日本",    u";",         u"BEGIN",
    u"DECLARE",     u"WHILE",   u"IF",        u"RETURN",
    u"CALL",        u"EXECUTE", u"IMMEDIATE", u".",
};

class TMutator
{
  public:
    explicit TMutator(uint64_t aSeed) : fRandom(aSeed) {}

    size_t Below(size_t aLimit) { return aLimit ? size_t(fRandom() % aLimit) : 0; }

    // One to three mutations of aText; aDonor lends pieces from another statement.
    u16string Mutate(const u16string& aText, const u16string& aDonor)
    {
        std::vector<u16string> pieces = Pieces(aText);
        const std::vector<u16string> donor = Pieces(aDonor);
        for (size_t count = 1 + Below(3); count > 0; --count)
        {
            const size_t at = Below(pieces.size() + 1);
            const bool inside = at < pieces.size();
            switch (Below(9))
            {
            case 0: // drop a piece
                if (inside) pieces.erase(pieces.begin() + long(at));
                break;
            case 1: // repeat a piece
                if (inside) pieces.insert(pieces.begin() + long(at), pieces[at]);
                break;
            case 2: // swap two pieces
                if (inside) std::swap(pieces[at], pieces[Below(pieces.size())]);
                break;
            case 3: // a hostile piece in place of one
                if (inside) pieces[at] = kHostilePieces[Below(std::size(kHostilePieces))];
                break;
            case 4: // a hostile piece added
                pieces.insert(pieces.begin() + long(at), kHostilePieces[Below(std::size(kHostilePieces))]);
                break;
            case 5: // a piece of the donor added
                if (!donor.empty()) pieces.insert(pieces.begin() + long(at), donor[Below(donor.size())]);
                break;
            case 6: // the rest cut off
                pieces.resize(at);
                break;
            case 7: // a run of the donor in place of the rest
            {
                pieces.resize(at);
                const size_t from = Below(donor.size());
                pieces.insert(pieces.end(), donor.begin() + long(from), donor.end());
                break;
            }
            default: // one character changed inside a piece
                if (inside && !pieces[at].empty())
                {
                    static constexpr char16_t cCharacters[] = u"'\"()[]-+*/|:;.,?#0 \n\t\\%_&aZ";
                    pieces[at][Below(pieces[at].size())] = cCharacters[Below(std::size(cCharacters) - 1)];
                }
                break;
            }
        }
        u16string text;
        for (const u16string& piece : pieces)
            text += piece;
        return text;
    }

  private:
    std::mt19937_64 fRandom;
};

// The parser corpus and the study program's statements, the material the mutator splices in.
inline std::vector<u16string> CorpusAndStudyTexts()
{
    std::vector<u16string> texts;
    for (const TCorpusItem& item : ParserCorpus())
        texts.emplace_back(item.Sql);
    for (const TStatement& statement : AllStudyStatements())
        texts.push_back(statement.Text);
    return texts;
}

} // namespace qm::sqltest
