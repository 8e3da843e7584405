/*
 * Stores the tokens of one SQL text on pages and works out, from a bare record pointer, a token's
 * text, its line and column, and its integer value. AddToken opens pages through NewPage; the
 * calls for lines, columns and integers turn an index into a record and then use the single-record
 * routines. Those reach the list through the page header. A destroyed list leaves a page and its
 * own storage to the next list on that thread.
 */
#include "sql/CocoaBaseWTokenList.h"

#include "foundation/qmllMemoryManager.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"

#include <algorithm>
#include <utility>

namespace qm
{

void qmTokenAssertFailed(const char16_t* aMessage)
{
    throw EAssertionFailed(std::u16string(aMessage));
}

namespace
{

// PageOf masks addresses, so it depends on this pool handing out blocks aligned on 64 KB; NewPage
// asserts that for each one.
TqmBlockPool PagePool()
{
    return qmCommittedBlockPool(qmbs64k);
}

// What a thread keeps for its next token list: most statements need one list of one page, and
// getting them from the allocators and giving them back costs more than scanning a short
// statement. The thread's end returns them.
struct TThreadSpares
{
    TTokenPage* Page = nullptr;
    void* List = nullptr;
    ~TThreadSpares()
    {
        qmBlockPoolDispose(PagePool(), Page);
        ::operator delete(std::exchange(List, nullptr));
    }
};
thread_local TThreadSpares gSpares;

// A reused page still holds its last user's data. NewPage rewrites the header, and CheckedOwner
// rejects slots beyond the fill count.
TTokenPage* TakePage()
{
    if (TTokenPage* page = std::exchange(gSpares.Page, nullptr)) return page;
    return static_cast<TTokenPage*>(qmBlockPoolAlloc(PagePool()));
}

void ReturnPage(TTokenPage*& aPage)
{
    if (!aPage) return;
    if (gSpares.Page)
        qmBlockPoolDispose(PagePool(), aPage);
    else
        gSpares.Page = std::exchange(aPage, nullptr);
}

// The page of a record and the record's slot on it.
const TTokenPage& PageOf(PTokenRecord R, int32_t& aSlot)
{
    // The header takes 16 bytes, so a record 36 bytes into the page is slot 2. Only pointers into
    // a page may come here: a copy of a record kept elsewhere would mask to an unrelated address.
    auto* page = reinterpret_cast<const TTokenPage*>(reinterpret_cast<uintptr_t>(R) & ~(qmTokenPageSize - 1));
    aSlot = int32_t(R - page->Tokens);
    return *page;
}

struct TPlace
{
    int32_t Line;
    int32_t Pos;
};

// Line and column of character aOffset, counted from the page's first token (the anchor); aOffset
// is not before the anchor. aFirst: the character is the first of the page's first token.
TPlace PlaceFrom(const TTokenPage& aPage, const char16_t* aText, uint32_t aOffset, bool aFirst)
{
    if (aFirst) return {aPage.StartLineFirst, aPage.StartPosFirst};
    uint32_t anchor = aPage.Tokens[0].BufferStart;
    const char16_t* begin = aText + anchor;
    const char16_t* at = aText + aOffset;
    int32_t lines = int32_t(std::count(begin, at, u'\n'));
    if (lines == 0) return {aPage.StartLineFirst, aPage.StartPosFirst + int32_t(at - begin)};
    const char16_t* lastLf = at;
    // At least one line feed was counted, so this walk back stops before it passes the anchor. A
    // character right after the line feed gets column 1.
    while (*--lastLf != u'\n')
    {
    }
    return {aPage.StartLineFirst + lines, int32_t(at - lastLf)};
}

// The list that owns a record, checking that the record is one of its used slots.
const TTokenList& CheckedOwner(PTokenRecord R, const TTokenPage*& aPage, int32_t& aSlot)
{
    qmTokenAssert(R != nullptr, u"Nil token record");
    aPage = &PageOf(R, aSlot);
    const TTokenList& list = *aPage->Owner;
    qmTokenAssert(list.IsUsedSlot(aPage, aSlot), u"Token record is not a used slot of its page");
    return list;
}

TPlace StartOf(PTokenRecord R)
{
    const TTokenPage* page;
    int32_t slot;
    const TTokenList& list = CheckedOwner(R, page, slot);
    return PlaceFrom(*page, list.Text(), R->BufferStart, slot == 0);
}

TPlace EndOf(PTokenRecord R)
{
    const TTokenPage* page;
    int32_t slot;
    const TTokenList& list = CheckedOwner(R, page, slot);
    TPlace start = PlaceFrom(*page, list.Text(), R->BufferStart, slot == 0);
    const char16_t* first = list.Text() + R->BufferStart;
    const char16_t* end = first + R->Len2;
    const char16_t* lastLf = end;
    while (lastLf != first && lastLf[-1] != u'\n')
        --lastLf;
    // A three-character token at column 5 gives 9: its last character is at 7, the place after it
    // is 8, and one more is added.
    if (lastLf == first) return {start.Line, start.Pos + int32_t(R->Len2) + 1};
    // After a line feed inside the token the columns restart at 1, as the scanner counts them; the
    // end is one past the column just after the token, as for a token on one line.
    return {start.Line + int32_t(std::count(first, end, u'\n')), int32_t(end - lastLf) + 2};
}

[[noreturn]] void IntegerOutOfRange(PTokenRecord R)
{
    TPlace start = StartOf(R);
    throw ERangeError(Format(u"Syntax error at line %d pos %d: %s expected: %s",
                             {start.Line, start.Pos, u"<unsigned_integer_literal>", TokenRecordText(R)}));
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TTokenList

void* TTokenList::operator new(size_t aSize)
{
    // The size is not compared with the spare's, which holds only while no larger class derives
    // from TTokenList and uses this operator.
    if (void* list = std::exchange(gSpares.List, nullptr)) return list;
    return ::operator new(aSize);
}

void TTokenList::operator delete(void* aList)
{
    if (gSpares.List)
        ::operator delete(aList);
    else
        gSpares.List = aList;
}

TTokenList::~TTokenList()
{
    ReturnPage(fRoot);
    for (TTokenPage*& page : fMorePages)
        ReturnPage(page);
}

// AddToken also gets here for the first token, because the fill count starts at a full page; an
// empty list therefore owns no page.
void TTokenList::NewPage(int32_t aStartLine, int32_t aStartPos)
{
    // Room is reserved before the page is taken, so a failed allocation here cannot leave a page
    // that no list owns.
    if (fRoot) fMorePages.reserve(fMorePages.size() + 1);
    TTokenPage* page = TakePage();
    (fRoot ? fMorePages.emplace_back() : fRoot) = page;
    qmTokenAssert((reinterpret_cast<uintptr_t>(page) & (qmTokenPageSize - 1)) == 0,
                  u"Token page is not aligned on 64 KB");
    page->Owner = this;
    page->StartLineFirst = aStartLine;
    page->StartPosFirst = aStartPos;
    fCurPage = page;
    fCurFill = 0;
}

void TTokenList::InvalidIndex()
{
    throw Exception(u"Invalid token index");
}

const char16_t* TTokenList::GetTokenBufferEnd(int32_t aIndex) const
{
    PTokenRecord record = TokenPtr(aIndex);
    return fText + record->BufferStart + record->Len2;
}

int32_t TTokenList::GetTokenStartLine(int32_t aIndex) const
{
    return TokenRecordStartLine(TokenPtr(aIndex));
}

int32_t TTokenList::GetTokenStartPos(int32_t aIndex) const
{
    return TokenRecordStartPos(TokenPtr(aIndex));
}

int32_t TTokenList::GetTokenEndLine(int32_t aIndex) const
{
    return TokenRecordEndLine(TokenPtr(aIndex));
}

int32_t TTokenList::GetTokenEndPos(int32_t aIndex) const
{
    return TokenRecordEndPos(TokenPtr(aIndex));
}

std::u16string TTokenList::TokenStr(int32_t aIndex) const
{
    return TokenRecordText(TokenPtr(aIndex));
}

std::u16string TTokenList::TokenStr(int32_t aFirst, int32_t aLast) const
{
    const char16_t* begin = GetTokenBufferStart(aFirst);
    const char16_t* end = GetTokenBufferEnd(aLast);
    return end > begin ? std::u16string(begin, end) : std::u16string();
}

int32_t TTokenList::TokenAsInt(int32_t aIndex) const
{
    return TokenRecordAsInt(TokenPtr(aIndex));
}

int64_t TTokenList::TokenAsInt64(int32_t aIndex) const
{
    return TokenRecordAsInt64(TokenPtr(aIndex));
}

// A binary search, so tokens must have been added in text order. White space between tokens gives
// -1, and so does an empty list, where hi starts at -1.
int32_t TTokenList::TokenIndexFromLineAndPos(int32_t aLine, int32_t aPos) const
{
    auto before = [](TPlace a, int32_t line, int32_t pos)
    { return a.Line < line || (a.Line == line && a.Pos < pos); };
    // -1: the place lies before token i; 1: at or after its end; 0: the token covers it.
    auto side = [&](int32_t i)
    {
        PTokenRecord record = TokenPtr(i);
        TPlace start = StartOf(record);
        if (!before(start, aLine, aPos) && !(start.Line == aLine && start.Pos == aPos)) return -1;
        // EndOf lies one column beyond the place after the token, so that place still counts as
        // covered: a token on columns 5 to 7 also covers 8.
        TPlace end = EndOf(record);
        return before(end, aLine, aPos) || (end.Line == aLine && end.Pos == aPos) ? 1 : 0;
    };
    int32_t lo = 0;
    int32_t hi = FCount - 1;
    while (hi >= lo)
    {
        if (lo == hi) return side(lo) == 0 ? lo : -1;
        int32_t mid = lo + (hi - lo) / 2;
        int32_t s = side(mid);
        if (s < 0)
            hi = mid - 1;
        else if (s > 0)
            lo = mid + 1;
        else
            return mid;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------------
// Single records

std::u16string_view TokenRecordView(PTokenRecord R)
{
    // Nil is handled before CheckedOwner, which asserts on it. The view points into the scanned
    // text and must not outlive it.
    if (!R) return {};
    const TTokenPage* page;
    int32_t slot;
    const TTokenList& list = CheckedOwner(R, page, slot);
    return {list.Text() + R->BufferStart, R->Len2};
}

std::u16string TokenRecordText(PTokenRecord R)
{
    return std::u16string(TokenRecordView(R));
}

std::u16string TokenRecordUnquoted(PTokenRecord R)
{
    std::u16string_view text = TokenRecordView(R);
    // The length test keeps a lone quote character from being taken as both ends of a pair.
    if (text.size() >= 2 && text.front() == text.back() && (text.front() == u'\'' || text.front() == u'"'))
        text = text.substr(1, text.size() - 2);
    return std::u16string(text);
}

std::u16string TokenRecordLocation(PTokenRecord R)
{
    if (!R) return {};
    TPlace start = StartOf(R);
    return Format(u" at line %d, pos %d", {start.Line, start.Pos});
}

int32_t TokenRecordStartLine(PTokenRecord R)
{
    return StartOf(R).Line;
}

int32_t TokenRecordStartPos(PTokenRecord R)
{
    return StartOf(R).Pos;
}

int32_t TokenRecordEndLine(PTokenRecord R)
{
    return EndOf(R).Line;
}

int32_t TokenRecordEndPos(PTokenRecord R)
{
    return EndOf(R).Pos;
}

bool TokenRecordValueWithin(PTokenRecord R, uint64_t aLimit, uint64_t& aValue)
{
    std::u16string_view digits = TokenRecordView(R);
    qmTokenAssert(!digits.empty(), u"Integer token without digits");
    // Splitting the limit lets overflow be seen before the multiplication, so value cannot wrap
    // for any aLimit. For 2147483647 the parts are 214748364 and 7: once value is 214748364, a
    // next digit of 7 passes and 8 is refused.
    const uint64_t limitTens = aLimit / 10, limitUnits = aLimit % 10;
    uint64_t value = 0;
    for (char16_t c : digits)
    {
        qmTokenAssert(c >= u'0' && c <= u'9', u"Integer token with a character that is no digit");
        unsigned digit = unsigned(c - u'0');
        if (value > limitTens || (value == limitTens && digit > limitUnits)) return false;
        value = value * 10 + digit;
    }
    // Written only on success; after false the caller's variable is unchanged.
    aValue = value;
    return true;
}

int32_t TokenRecordAsInt(PTokenRecord R)
{
    uint64_t value;
    if (!TokenRecordValueWithin(R, INT32_MAX, value)) IntegerOutOfRange(R);
    return int32_t(value);
}

int64_t TokenRecordAsInt64(PTokenRecord R)
{
    uint64_t value;
    if (!TokenRecordValueWithin(R, INT64_MAX, value)) IntegerOutOfRange(R);
    return int64_t(value);
}

bool TokenRecordsEqual(PTokenRecord A, PTokenRecord B)
{
    if (A == B) return true;
    if (!A || !B) return false;
    // Only the characters count: the token kinds may differ, and letter case matters.
    return TokenRecordView(A) == TokenRecordView(B);
}

} // namespace qm
