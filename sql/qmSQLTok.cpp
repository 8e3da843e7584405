#include "sql/qmSQLTok.h"

#include "platform/Format.h"

#include <algorithm>
#include <vector>

namespace qm
{

namespace
{

// What the scanner does on a character below 128; every character from 128 up begins an identifier.
enum TCharAction : uint8_t
{
    caFail, // ], NUL and the other control characters but TAB, LF, CR
    caSpace,
    caKeyword, // # A-Y a-y: identifier, then keyword look-up
    caIdentifier,
    caSymbol, // a one-character symbol whose kind is in the table
    caDigit,
    caApostrophe,
    caDoubleQuote,
    caPair, // the first character of a two-character symbol
    caMinus,
    caDot,
    caSlash,
    caBracket
};

struct TCharClass
{
    TCharAction Action = caFail;
    uint8_t SymbolKind = 0;
    bool IdentifierContinuation = false;
    bool QuotedNameChar = false;
};

constexpr std::array<TCharClass, 128> MakeCharClasses()
{
    std::array<TCharClass, 128> t{};
    for (char16_t c : u"\t\n\r ")
        t[c].Action = caSpace;
    t[0].Action = caFail;
    // Identifier characters: ! # $ A-Z \ ^ _ ` a-z { and everything from } up; continuations add the
    // digits and @.
    for (char16_t c : u"!#$\\^_`{}~\x7F@0123456789")
        if (c) t[c].IdentifierContinuation = true;
    for (char16_t c = u'A'; c <= u'Z'; ++c)
        t[c].IdentifierContinuation = t[c + 32].IdentifierContinuation = true;
    for (char16_t c = u'A'; c <= u'Y'; ++c)
        t[c].Action = t[c + 32].Action = caKeyword;
    t[u'#'].Action = caKeyword;
    for (char16_t c : u"!$@Zz\\^_`{}~\x7F")
        if (c) t[c].Action = caIdentifier;
    for (char16_t c = u'0'; c <= u'9'; ++c)
        t[c].Action = caDigit;
    // One-character symbols, and the first characters of two-character ones with their kind when
    // alone (the bar alone is none).
    struct Symbol
    {
        char16_t Char;
        TqmSqlTokenKind Kind;
        TCharAction Action;
    };
    for (Symbol s : {Symbol{u'&', tkAmpersand, caSymbol},
                     {u'(', tkLeftParen, caSymbol},
                     {u')', tkRightParen, caSymbol},
                     {u'*', tkStar, caSymbol},
                     {u'+', tkPlus, caSymbol},
                     {u',', tkComma, caSymbol},
                     {u';', tkSemicolon, caSymbol},
                     {u'=', tkEqual, caSymbol},
                     {u'?', tkQuestion, caSymbol},
                     {u'%', tkPercent, caPair},
                     {u':', tkColon, caPair},
                     {u'<', tkLess, caPair},
                     {u'>', tkGreater, caPair},
                     {u'|', tkEof, caPair}})
    {
        t[s.Char].Action = s.Action;
        t[s.Char].SymbolKind = uint8_t(s.Kind);
    }
    t[u'\''].Action = caApostrophe;
    t[u'"'].Action = caDoubleQuote;
    t[u'-'].Action = caMinus;
    t[u'.'].Action = caDot;
    t[u'/'].Action = caSlash;
    t[u'['].Action = caBracket;
    // Printable ASCII but for " ' * / ; < = > ? ` |.
    for (char16_t c = u' '; c <= u'~'; ++c)
        t[c].QuotedNameChar = std::u16string_view(u"\"'*/;<=>?`|").find(c) == std::u16string_view::npos;
    return t;
}

constexpr std::array<TCharClass, 128> kCharClasses = MakeCharClasses();

struct TPairSymbol
{
    char16_t First;
    char16_t Second;
    TqmSqlTokenKind Kind;
};
constexpr TPairSymbol kPairSymbols[] = {{u'%', u'%', tkPercentPercent}, {u':', u':', tkColonColon},
                                        {u'<', u'=', tkLessEqual},      {u'<', u'>', tkNotEqual},
                                        {u'>', u'=', tkGreaterEqual},   {u'|', u'|', tkConcat}};

bool IsIdentifierContinuation(char16_t c)
{
    return c >= 128 || kCharClasses[c].IdentifierContinuation;
}

bool IsQuotedNameChar(char16_t c)
{
    return c < 128 && kCharClasses[c].QuotedNameChar;
}

bool IsDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

bool IsHexDigit(char16_t c)
{
    return IsDigit(c) || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

bool IsWhiteSpace(char16_t c)
{
    return c < 128 && kCharClasses[c].Action == caSpace;
}

// The scanner's keyword look-up: the same words and kinds as SqlKeywordTree, in an open-addressing
// hash table keyed on the length and three characters, because the scanner looks up every word
// and a tree walk costs more than the rest of the scan. A hit is confirmed by comparing the whole
// word, a-z as A-Z.
class TKeywordTable
{
  public:
    constexpr TKeywordTable()
    {
        for (int32_t kind = qmFirstReservedWord; kind <= qmLastNonReservedWord; ++kind)
        {
            std::u16string_view name = SqlTokenNames[size_t(kind)];
            size_t i = Hash(name.data(), name.size());
            while (fSlots[i].Kind != 0)
                i = (i + 1) & kMask;
            fSlots[i] = {uint16_t(kind), uint16_t(name.size())};
            fMaxLength = std::max(fMaxLength, name.size());
        }
    }

    // The kind of the keyword, or 0.
    int32_t Find(const char16_t* aWord, size_t aLength) const
    {
        if (aLength > fMaxLength) return 0;
        for (size_t i = Hash(aWord, aLength);; i = (i + 1) & kMask)
        {
            TSlot slot = fSlots[i];
            if (slot.Kind == 0) return 0;
            if (slot.Length == aLength && Matches(aWord, SqlTokenNames[slot.Kind].data(), aLength))
                return slot.Kind;
        }
    }

  private:
    static constexpr size_t kSize = 1024; // a third full, so most misses end at the first slot
    static constexpr size_t kMask = kSize - 1;

    struct TSlot
    {
        uint16_t Kind = 0;
        uint16_t Length = 0;
    };

    // Any a-z or A-Z hashes alike: bit 5 is set on every character.
    static constexpr size_t Hash(const char16_t* aWord, size_t aLength)
    {
        uint32_t first = aWord[0] | 0x20u;
        uint32_t second = aWord[aLength > 1 ? 1 : 0] | 0x20u;
        uint32_t last = aWord[aLength - 1] | 0x20u;
        uint32_t h =
            uint32_t(aLength) * 0x9E3779B1u ^ first * 0x85EBCA77u ^ second * 0xC2B2AE3Du ^ last * 0x27D4EB2Fu;
        return (h ^ h >> 15) & kMask;
    }

    // aName is upper case; a-z in the word match A-Z, every other character only itself.
    static bool Matches(const char16_t* aWord, const char16_t* aName, size_t aLength)
    {
        for (size_t i = 0; i < aLength; ++i)
        {
            char16_t c = aWord[i];
            if (c != aName[i] && !(c >= u'a' && c <= u'z' && c - 32 == aName[i])) return false;
        }
        return true;
    }

    std::array<TSlot, kSize> fSlots{};
    size_t fMaxLength = 0;
};

// Built by the compiler: the scanner needs no start-up and no first-use check.
constexpr TKeywordTable kKeywordTable;

// Inserts the keywords median first, so the tree comes out balanced; the order shapes only the
// speed of the look-up, never its answers.
void InsertBalanced(TTernaryTree& aTree, const std::vector<int32_t>& aSortedKinds, size_t aLow, size_t aHigh)
{
    if (aLow >= aHigh) return;
    size_t mid = aLow + (aHigh - aLow) / 2;
    aTree.InsertStr(SqlTokenNames[size_t(aSortedKinds[mid])], aSortedKinds[mid]);
    InsertBalanced(aTree, aSortedKinds, aLow, mid);
    InsertBalanced(aTree, aSortedKinds, mid + 1, aHigh);
}

} // namespace

const TTernaryTree& SqlKeywordTree()
{
    static const TTernaryTree tree = []
    {
        std::vector<int32_t> kinds;
        for (int32_t k = qmFirstReservedWord; k <= qmLastNonReservedWord; ++k)
            kinds.push_back(k);
        std::sort(kinds.begin(), kinds.end(),
                  [](int32_t a, int32_t b) { return SqlTokenNames[size_t(a)] < SqlTokenNames[size_t(b)]; });
        TTernaryTree t;
        InsertBalanced(t, kinds, 0, kinds.size());
        return t;
    }();
    return tree;
}

bool IsReservedSqlKeyword(std::u16string_view S)
{
    int32_t kind = SqlKeywordTree().SearchUC(S);
    return kind >= qmFirstReservedWord && kind <= qmLastReservedWord;
}

std::u16string qmSqlInvalidTokenMessage(const TTokenList& aTokens)
{
    int32_t line = 1;
    int32_t pos = 1;
    if (int32_t last = aTokens.TokenCount() - 1; last >= 0)
    {
        line = aTokens.GetTokenEndLine(last);
        pos = aTokens.GetTokenEndPos(last);
    }
    return Format(u"Invalid token: error at line %d pos %d", {line, pos});
}

// ---------------------------------------------------------------------------------------------------
// Scanner

bool TqmSQLTokenizer::Tokenize(const char16_t* aBuffer, int32_t aSize, bool /*aIncludeComments*/,
                               bool aIncludeWhitespace, std::unique_ptr<TTokenList>& aTokens)
{
    aTokens = std::make_unique<TTokenList>(aBuffer, aSize);
    TTokenList& tokens = *aTokens;
    const TKeywordTable& keywords = kKeywordTable;
    StartScan(aBuffer, aSize);
    // The common lexemes (white space, words, integers, one-character symbols) are scanned here on
    // a local pointer; the others, floats among them, by ScanToken.
    const char16_t* const end = EndPtr;
    const char16_t* p = CurPtr;
    while (p < end)
    {
        const char16_t c = *p;
        if (c == u' ' && !aIncludeWhitespace)
        {
            ++p; // most white space is one blank between two tokens
            continue;
        }
        const TCharAction action = c < 128 ? kCharClasses[c].Action : caIdentifier;
        const char16_t* start = p;
        if (action == caKeyword || action == caIdentifier)
        {
            while (++p < end && IsIdentifierContinuation(*p))
            {
            }
            int32_t kind = action == caKeyword ? keywords.Find(start, size_t(p - start)) : 0;
            tokens.AddToken(start, p, CurLine, int32_t(start - LineStart) + 1, kind ? kind : tkIdentifier);
            continue;
        }
        if (action == caSymbol)
        {
            tokens.AddToken(p, p + 1, CurLine, int32_t(p - LineStart) + 1, kCharClasses[c].SymbolKind);
            ++p;
            continue;
        }
        if (action == caSpace)
        {
            const int32_t line = CurLine;
            const int32_t pos = int32_t(start - LineStart) + 1;
            do
            {
                if (*p == u'\n')
                {
                    ++CurLine;
                    LineStart = p + 1;
                }
            } while (++p < end && IsWhiteSpace(*p));
            if (aIncludeWhitespace) tokens.AddToken(start, p, line, pos, tkWhiteSpace);
            continue;
        }
        if (action == caDigit)
        {
            while (++p < end && IsDigit(*p))
            {
            }
            if (p == end || (*p != u'.' && *p != u'e' && *p != u'E'))
            {
                tokens.AddToken(start, p, CurLine, int32_t(start - LineStart) + 1, tkUnsignedInteger);
                continue;
            }
            p = start; // perhaps a float
        }
        CurPtr = p;
        if (!ScanToken(tokens, aIncludeWhitespace)) return false;
        p = CurPtr;
    }
    CurPtr = p;
    StartLexeme();
    tokens.AddToken(CurPtr, CurPtr, StartLine, StartPos, tkEof);
    return true;
}

// Scans the lexeme at CurPtr (before the end) that is no word, blank or one-character symbol, adding
// its token; false when no token begins there.
inline bool TqmSQLTokenizer::ScanToken(TTokenList& aTokens, bool aIncludeWhitespace)
{
    StartLexeme();
    const char16_t c = *CurPtr;
    const char16_t next = CharAt(1);
    int32_t kind;
    // Skips the rest of a "--" or "//" comment through its CR or LF, if any.
    auto lineComment = [&]
    {
        const char16_t* p = CurPtr + 2;
        while (p < EndPtr && *p != u'\r' && *p != u'\n')
            ++p;
        CurPtr = p;
        if (p < EndPtr) NextChar();
    };
    // An optional exponent after the digits of a float: E or e, an optional sign, one or more digits.
    auto exponent = [&]
    {
        PushState();
        bool found = (MatchChar(u'E') || MatchChar(u'e')) && (MatchChar(u'+') || MatchChar(u'-') || true) &&
                     IsDigit(CurChar());
        while (found && IsDigit(CurChar()))
            ++CurPtr;
        return PopState(found);
    };
    auto digits = [&]
    {
        while (CurPtr < EndPtr && IsDigit(*CurPtr))
            ++CurPtr;
    };

    switch (c < 128 ? kCharClasses[c].Action : caIdentifier)
    {
    case caDigit:
        digits();
        kind = tkUnsignedInteger;
        if (MatchChar(u'.'))
        {
            digits();
            exponent();
            kind = tkFloat;
        }
        else if (exponent())
            kind = tkFloat;
        break;
    case caDot:
        ++CurPtr;
        kind = tkDot;
        if (IsDigit(CurChar()))
        {
            digits();
            exponent();
            kind = tkFloat;
        }
        break;
    case caApostrophe:
        // Any character but a lone apostrophe, which closes the string; a pair stands for one.
        for (NextChar();; NextChar())
        {
            if (CurPtr >= EndPtr) return false;
            if (*CurPtr == u'\'')
            {
                if (CharAt(1) != u'\'') break;
                ++CurPtr;
            }
        }
        ++CurPtr;
        kind = tkString;
        break;
    case caDoubleQuote:
    {
        // "<name>" is a quoted temporary name, "name" a quoted name; neither may be empty.
        auto quoted = [&](int32_t aSkip, char16_t aClose1, char16_t aClose2)
        {
            const char16_t* p = CurPtr + aSkip;
            const char16_t* first = p;
            while (p < EndPtr && IsQuotedNameChar(*p))
                ++p;
            if (p == first || p >= EndPtr || *p != aClose1) return false;
            if (aClose2 && (++p >= EndPtr || *p != aClose2)) return false;
            CurPtr = p + 1;
            return true;
        };
        if (next == u'<' && quoted(2, u'>', u'"'))
            kind = tkQuotedTempName;
        else if (quoted(1, u'"', 0))
            kind = tkQuotedName;
        else
            return false;
        break;
    }
    case caBracket:
    {
        const char16_t* p = CurPtr + 1;
        while (p < EndPtr && IsHexDigit(*p))
            ++p;
        auto count = p - CurPtr - 1;
        if (count == 0 || count % 2 != 0 || p >= EndPtr || *p != u']') return false;
        CurPtr = p + 1;
        kind = tkBinaryString;
        break;
    }
    case caPair:
        // A two-character symbol, else the first character alone (which the bar is not).
        kind = 0;
        for (const TPairSymbol& pair : kPairSymbols)
            if (pair.First == c && pair.Second == next) kind = pair.Kind;
        CurPtr += kind ? 2 : 1;
        if (!kind) kind = kCharClasses[c].SymbolKind;
        if (!kind) return false;
        break;
    case caMinus:
        if (next != u'-')
        {
            ++CurPtr;
            kind = tkMinus;
            break;
        }
        lineComment();
        if (!aIncludeWhitespace) return true;
        kind = tkComment2;
        break;
    case caSlash:
        if (next == u'/')
        {
            lineComment();
            if (!aIncludeWhitespace) return true;
            kind = tkComment1;
            break;
        }
        if (next == u'*')
        {
            // A "/*" without its "*/" is no comment: the slash is scanned as a symbol.
            PushState();
            SkipChars(2);
            while (CurPtr < EndPtr && !(*CurPtr == u'*' && CharAt(1) == u'/'))
                NextChar();
            bool closed = CurPtr < EndPtr;
            if (PopState(closed))
            {
                CurPtr += 2;
                if (!aIncludeWhitespace) return true;
                kind = tkComment3;
                break;
            }
        }
        ++CurPtr;
        kind = tkSlash;
        break;
    default:
        return false;
    }
    aTokens.AddToken(StartPtr, CurPtr, StartLine, StartPos, kind);
    return true;
}

} // namespace qm
