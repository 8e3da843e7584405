#pragma once
// The scanning base of the tokenizers: the state of one scan over a UTF-16 text (the start of the
// current lexeme, the current character, the end, and the current line and column) and the
// primitives the lexical productions are built from. Every multi-character production is PushState,
// a sequence of matches, PopState(result), so a production that fails consumes nothing.
//
// Only LF counts as a line break. The column is not counted per character: the scanner keeps the
// start of the current line and derives the column from it.
//
// A tokenizer is made for one scan and used by one thread.

#include "sql/CocoaBaseWTokenList.h"

#include <cstdint>
#include <memory>

namespace qm
{

class TBaseTokenizer
{
  public:
    TBaseTokenizer() = default;
    TBaseTokenizer(const TBaseTokenizer&) = delete;
    TBaseTokenizer& operator=(const TBaseTokenizer&) = delete;
    virtual ~TBaseTokenizer() = default;

    // Scans aSize characters of aBuffer into a new token list stored in aTokens, which the caller
    // owns from then on whether the scan succeeds or not. True: the whole text was scanned and the
    // list ends with the end token. False: a character could begin no token; the list holds the
    // tokens before it. The text must stay unchanged and alive as long as the list is used.
    virtual bool Tokenize(const char16_t* aBuffer, int32_t aSize, bool aIncludeComments,
                          bool aIncludeWhitespace, std::unique_ptr<TTokenList>& aTokens) = 0;

  protected:
    static constexpr int kMaxMarks = 4;

    void StartScan(const char16_t* aBuffer, int32_t aSize)
    {
        StartPtr = CurPtr = aBuffer;
        EndPtr = aBuffer + aSize;
        CurLine = 1;
        LineStart = aBuffer;
        STP = 0;
    }
    // The current lexeme begins at the current character.
    void StartLexeme()
    {
        StartPtr = CurPtr;
        StartLine = CurLine;
        StartPos = CurPos();
    }

    int32_t CurPos() const { return int32_t(CurPtr - LineStart) + 1; }
    // NUL at or past the end.
    char16_t CurChar() const { return CurPtr < EndPtr ? *CurPtr : char16_t(0); }
    char16_t CharAt(int32_t n) const { return EndPtr - CurPtr > n ? CurPtr[n] : char16_t(0); }
    void NextChar()
    {
        if (*CurPtr == u'\n')
        {
            ++CurLine;
            LineStart = CurPtr + 1;
        }
        ++CurPtr;
    }
    void SkipChars(int32_t n)
    {
        while (n-- > 0)
            NextChar();
    }
    // Both fail at the end of the text.
    bool MatchChar(char16_t c)
    {
        if (CurPtr >= EndPtr || *CurPtr != c) return false;
        NextChar();
        return true;
    }
    bool MatchOtherChar(char16_t c)
    {
        if (CurPtr >= EndPtr || *CurPtr == c) return false;
        NextChar();
        return true;
    }
    void PushState()
    {
        qmTokenAssert(STP < kMaxMarks, u"Too many scanning marks");
        PtrStack[STP] = CurPtr;
        LineStack[STP] = CurLine;
        LineStartStack[STP] = LineStart;
        ++STP;
    }
    // Drops the top mark; on failure first goes back to it.
    bool PopState(bool aSuccess)
    {
        qmTokenAssert(STP > 0, u"No scanning mark to pop");
        --STP;
        if (!aSuccess)
        {
            CurPtr = PtrStack[STP];
            CurLine = LineStack[STP];
            LineStart = LineStartStack[STP];
        }
        return aSuccess;
    }

    const char16_t* StartPtr = nullptr; // start of the current lexeme
    const char16_t* CurPtr = nullptr;
    const char16_t* EndPtr = nullptr; // one past the last character
    int32_t CurLine = 1;
    const char16_t* LineStart = nullptr; // first character of the current line
    int32_t StartLine = 1;
    int32_t StartPos = 1;
    int32_t STP = 0;
    // Written before they are read; left uninitialised because a tokenizer is made per statement.
    const char16_t* PtrStack[kMaxMarks + 1];
    int32_t LineStack[kMaxMarks + 1];
    const char16_t* LineStartStack[kMaxMarks + 1];
};

} // namespace qm
