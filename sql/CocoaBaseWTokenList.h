#pragma once
// The token list of one scanned SQL text, and the routines that read a single token record.
//
// Tokens are packed 10-byte records on 64 KB pages from the engine's 64 KB block pool, 6,552 to a
// page (a 16-byte header and 6,552 x 10 bytes fill the page exactly); token i lies on page
// i div 6552, slot i mod 6552. A record holds the 32-bit offset of its first character in the
// scanned text, its kind and its length. The text is not copied: the caller keeps it alive and
// unchanged as long as the list lives, and the list as long as any node keeps a record pointer.
//
// A record finds its page by clearing the low 16 bits of its address; the page header names the
// owning list, which holds the text, so a record alone gives its text and its place. Lines and
// columns are kept only for the first token of each page and recomputed on demand by counting
// line feeds from that token (LF is the only line break), so the cost is bounded by one page's text.
//
// A list belongs to one statement and is used by one thread at a time; it holds no locks.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

// A broken internal assumption of the tokenizer or parser (EAssertionFailed).
[[noreturn]] void qmTokenAssertFailed(const char16_t* aMessage);
inline void qmTokenAssert(bool aCondition, const char16_t* aMessage)
{
    if (!aCondition) [[unlikely]]
        qmTokenAssertFailed(aMessage);
}

#pragma pack(push, 1)
struct TTokenRecord
{
    uint32_t BufferStart; // offset of the first character in the scanned text
    uint16_t TokenType2;  // token kind, 0-341
    uint32_t Len2;        // length in UTF-16 characters
};
#pragma pack(pop)
static_assert(sizeof(TTokenRecord) == 10);

// Records never change once added; nodes keep these pointers for names and literals.
using PTokenRecord = const TTokenRecord*;

inline constexpr int32_t qmTokensPerPage = 6552;
inline constexpr uintptr_t qmTokenPageSize = 65536;

class TTokenList;

struct TTokenPage
{
    TTokenList* Owner;
    int32_t StartLineFirst; // 1-based line of the page's first token
    int32_t StartPosFirst;  // 1-based column of the page's first token
    TTokenRecord Tokens[qmTokensPerPage];
};
static_assert(sizeof(TTokenPage) == qmTokenPageSize);
using PTokenPage = TTokenPage*;

class TTokenList
{
  public:
    // A list over aSize characters of aText (the text the tokens point into).
    TTokenList(const char16_t* aText, int32_t aSize) : fText(aText), fTextSize(aSize)
    {
        qmTokenAssert(aSize >= 0 && (aText || aSize == 0), u"Invalid token list text");
    }
    TTokenList(const TTokenList&) = delete;
    TTokenList& operator=(const TTokenList&) = delete;
    // Returns every page to the block pool.
    ~TTokenList();
    // Lists are made and dropped once per statement; a thread reuses its last one.
    static void* operator new(size_t aSize);
    static void operator delete(void* aList);

    // Appends one record for the characters aBufferStart up to aBufferEnd; the line and column are
    // kept only when the record opens a new page.
    void AddToken(const char16_t* aBufferStart, const char16_t* aBufferEnd, int32_t aStartLine,
                  int32_t aStartPos, int32_t aTokenType)
    {
        if (fCurFill == qmTokensPerPage) [[unlikely]]
            NewPage(aStartLine, aStartPos);
        TTokenRecord& record = fCurPage->Tokens[fCurFill++];
        record.BufferStart = uint32_t(aBufferStart - fText);
        record.TokenType2 = uint16_t(aTokenType);
        record.Len2 = uint32_t(aBufferEnd - aBufferStart);
        ++FCount;
    }

    int32_t TokenCount() const { return FCount; }
    const char16_t* Text() const { return fText; }
    int32_t TextSize() const { return fTextSize; }

    // The operations that take an index accept 0 to TokenCount - 1; any other index raises
    // "Invalid token index".
    PTokenRecord TokenPtr(int32_t aIndex) const
    {
        if (uint32_t(aIndex) >= uint32_t(FCount)) [[unlikely]]
            InvalidIndex();
        int32_t page = aIndex / qmTokensPerPage;
        return &(page == 0 ? fRoot : fMorePages[size_t(page - 1)])->Tokens[aIndex % qmTokensPerPage];
    }
    int32_t GetTokenType(int32_t aIndex) const { return TokenPtr(aIndex)->TokenType2; }
    const char16_t* GetTokenBufferStart(int32_t aIndex) const
    {
        return fText + TokenPtr(aIndex)->BufferStart;
    }
    // Just after the token's last character.
    const char16_t* GetTokenBufferEnd(int32_t aIndex) const;
    int32_t GetTokenStartLine(int32_t aIndex) const;
    int32_t GetTokenStartPos(int32_t aIndex) const;
    int32_t GetTokenEndLine(int32_t aIndex) const;
    int32_t GetTokenEndPos(int32_t aIndex) const;
    // The token's text.
    std::u16string TokenStr(int32_t aIndex) const;
    // The text from the first character of token aFirst through the last of token aLast, with the
    // white space and comments between them.
    std::u16string TokenStr(int32_t aFirst, int32_t aLast) const;
    // Decimal value of an unsigned integer token; a value beyond the type's range is a syntax error
    // at the token (ERangeError), never a wrapped value.
    int32_t TokenAsInt(int32_t aIndex) const;
    int64_t TokenAsInt64(int32_t aIndex) const;
    // Index of the token that covers the place, or -1.
    int32_t TokenIndexFromLineAndPos(int32_t aLine, int32_t aPos) const;
    // Whether slot aSlot of one of this list's pages holds a record: every page but the one being
    // filled is full.
    bool IsUsedSlot(const TTokenPage* aPage, int32_t aSlot) const
    {
        return aPage != fCurPage || aSlot < fCurFill;
    }

  private:
    void NewPage(int32_t aStartLine, int32_t aStartPos);
    [[noreturn]] static void InvalidIndex();

    const char16_t* fText;
    int32_t fTextSize;
    // The first page, and the others in order: most statements need one page and no page table.
    TTokenPage* fRoot = nullptr;
    std::vector<TTokenPage*> fMorePages;
    TTokenPage* fCurPage = nullptr;
    int32_t fCurFill = qmTokensPerPage; // records used on fCurPage
    int32_t FCount = 0;
};

// Routines on a single record. Nil gives an empty text and a record must be a used slot of its
// page (an internal assertion).
std::u16string TokenRecordText(PTokenRecord R);
std::u16string_view TokenRecordView(PTokenRecord R);
// The characters between an enclosing pair of apostrophes or of double quotes (doubled quotes
// inside kept as written); otherwise the whole text.
std::u16string TokenRecordUnquoted(PTokenRecord R);
// " at line %d, pos %d" with the record's start; empty for nil.
std::u16string TokenRecordLocation(PTokenRecord R);
int32_t TokenRecordStartLine(PTokenRecord R);
int32_t TokenRecordStartPos(PTokenRecord R);
int32_t TokenRecordEndLine(PTokenRecord R);
// One past the column just after the token's last character.
int32_t TokenRecordEndPos(PTokenRecord R);
int32_t TokenRecordAsInt(PTokenRecord R);
int64_t TokenRecordAsInt64(PTokenRecord R);
// The unsigned value of an integer token, or false when it exceeds aLimit.
bool TokenRecordValueWithin(PTokenRecord R, uint64_t aLimit, uint64_t& aValue);
// Same record, or same characters compared exactly; false when either is nil.
bool TokenRecordsEqual(PTokenRecord A, PTokenRecord B);

} // namespace qm
