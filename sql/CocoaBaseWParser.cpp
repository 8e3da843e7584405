/*
 * Runs the recogniser and the builder over one token list on shared state: token position, code
 * position, mark stack and expected kinds. BeginParse resets that state for each run, and
 * BeginCompile rewinds it so the builder reads the same codes back. Two caches shorten
 * recognition: the memo keeps results by production and token position within one run, and shapes
 * keep them by token kinds in a table passed in by the caller. Failed tests feed
 * SyntaxErrorMessage when the run records them. The buffers pass from a finished parser to the
 * next one on the same thread.
 */
#include "sql/CocoaBaseWParser.h"

#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/Nls.h"
#include "platform/StringList.h"
#include "platform/WideStrings.h"

#include <algorithm>
#include <cstdio>

namespace qm
{

TBaseParser::TBaseParser(TTokenList* aTokens) : FTokens(aTokens)
{
    qmTokenAssert(aTokens != nullptr, u"Parser without a token list");
    TakeSpare();
}

TBaseParser::~TBaseParser()
{
    KeepSpare();
}

// Held is true while a finished parser's buffers wait here. A second parser alive on the same
// thread finds it false and starts with empty vectors of its own.
struct TBaseParser::TSpare
{
    bool Held = false;
    uint32_t MemoGeneration = 0;
    std::vector<int32_t> Codes;
    std::vector<TExpectedTest> TestLog;
    std::vector<TMemoEntry> MemoEntries;
    std::vector<int32_t> MemoCodes;
    std::vector<TExpectedTest> MemoTests;
    std::vector<TMemoSlot> MemoSlots;
};

TBaseParser::TSpare& TBaseParser::Spare()
{
    thread_local TSpare spare;
    return spare;
}

void TBaseParser::TakeSpare()
{
    TSpare& spare = Spare();
    if (!spare.Held) return;
    spare.Held = false;
    FCodes.swap(spare.Codes);
    fTestLog.swap(spare.TestLog);
    fMemoEntries.swap(spare.MemoEntries);
    fMemoCodes.swap(spare.MemoCodes);
    fMemoTests.swap(spare.MemoTests);
    fMemoSlots.swap(spare.MemoSlots);
    // The slots keep the generations they were written in: this parser goes on counting from there.
    fMemoGeneration = spare.MemoGeneration;
}

// Runs in the destructor, so it only swaps and allocates nothing. When two parsers overlap on a
// thread, the first to end leaves its buffers, and the other frees its own unless they have been
// taken again by then.
void TBaseParser::KeepSpare() noexcept
{
    // A long script's codes are not kept: the thread would hold their memory for good.
    constexpr size_t qmLargestKeptCodes = 64 * 1024;
    TSpare& spare = Spare();
    if (spare.Held || FCodes.capacity() > qmLargestKeptCodes || fMemoCodes.capacity() > qmLargestKeptCodes ||
        fMemoSlots.capacity() > qmLargestKeptCodes)
        return;
    spare.Held = true;
    spare.Codes.swap(FCodes);
    spare.TestLog.swap(fTestLog);
    spare.MemoEntries.swap(fMemoEntries);
    spare.MemoCodes.swap(fMemoCodes);
    spare.MemoTests.swap(fMemoTests);
    spare.MemoSlots.swap(fMemoSlots);
    spare.MemoGeneration = fMemoGeneration;
}

// ---------------------------------------------------------------------------------------------------
// Results

int32_t TBaseParser::GetExpectedToken(int32_t aIndex) const
{
    if (aIndex < 0 || aIndex >= FExpectedTokenCount) throw Exception(u"Invalid failed token index");
    return ExpectedTokenList[aIndex];
}

namespace
{

// Sorted without repeats as the engine's sorted string lists compare: letter case ignored, under the
// user's locale.
class TLocaleSortedNames : public TStringList
{
  public:
    TLocaleSortedNames() : TStringList(dupIgnore, true, false) {}
    int CompareStrings(std::u16string_view a, std::u16string_view b) const override
    {
        return LocaleStringListCompare(a, b, false);
    }
};

} // namespace

std::u16string TBaseParser::ExpectedTokensString(std::u16string& aFoundToken, int32_t& aFoundTokenIndex) const
{
    TLocaleSortedNames names;
    std::u16string name;
    for (int32_t i = 0; i < FExpectedTokenCount; ++i)
    {
        TokenName(ExpectedTokenList[i], name);
        // An equals sign becomes '=', while the single quote itself goes between double quotes to
        // stay readable.
        if (name.size() == 1) name = name == u"'" ? u"\"'\"" : u"'" + name + u"'";
        names.Add(name);
    }
    std::u16string text;
    for (int i = 0; i < names.Count(); ++i)
    {
        // Three names read "A, B or C", two read "A or B".
        if (i > 0) text += i == names.Count() - 1 ? u" or " : u", ";
        text += names.Get(i);
    }
    TokenName(ActualToken, aFoundToken);
    aFoundTokenIndex = ActualTokenIndex;
    return text;
}

std::u16string TBaseParser::ExpectedTokensString() const
{
    std::u16string found;
    int32_t foundIndex;
    return ExpectedTokensString(found, foundIndex);
}

std::u16string TBaseParser::SyntaxErrorMessage(bool aWithFoundToken) const
{
    if (fNestingTooDeep)
        return Format(u"Syntax error at line %d pos %d: nesting depth limit exceeded (the parse stack holds "
                      u"%d entries)",
                      {FTokens->GetTokenStartLine(fNestingTokenIndex),
                       FTokens->GetTokenStartPos(fNestingTokenIndex), qmParseStackSize});
    std::u16string expected = ExpectedTokensString();
    // The index is still -1 when no failed test was recorded; the message then points at the first
    // token.
    int32_t failed = std::max(FFailedTokenIndex, 0);
    int32_t line = FTokens->GetTokenStartLine(failed);
    int32_t pos = FTokens->GetTokenStartPos(failed);
    if (!aWithFoundToken)
        return Format(u"Syntax error at line %d pos %d: %s expected", {line, pos, expected});
    if (expected.find(u"SUBSTRING") != std::u16string::npos)
        expected = u"<builtin_function>, <stored_function>, " + expected;
    return Format(u"Syntax error at line %d pos %d: %s expected: %s",
                  {line, pos, expected, FTokens->TokenStr(failed)});
}

void TBaseParser::DumpCodes() const
{
    std::string out;
    std::u16string name;
    // Stops at CodePtr, since the vector is sized ahead and also holds leftovers of abandoned
    // attempts.
    for (int32_t code : std::vector<int32_t>(FCodes.begin(), FCodes.begin() + CodePtr))
    {
        out += std::to_string(code);
        if (code < 0)
        {
            TokenName(-code, name);
            out += "[" + Utf16ToUtf8(name) + "]";
        }
        out += ' ';
    }
    out += '\n';
    std::fputs(out.c_str(), stdout);
}

// ---------------------------------------------------------------------------------------------------
// Token tests

bool TBaseParser::ExpectRange(int32_t aLow, int32_t aHigh)
{
    int32_t found = FTokens->GetTokenType(TokenPtr);
    if (found < aLow || found > aHigh) return false;
    if (++TokenPtr > fTokenHigh) fTokenHigh = TokenPtr;
    return true;
}

bool TBaseParser::ExpectInteger(int32_t aKind, uint64_t aLimit)
{
    // The value test counts as opaque whether it passes or fails. With a limit of 100, the values
    // 50 and 200 share value class 1 and so one shape key, yet only 50 is accepted; a kept shape
    // would replay the wrong outcome for the other. A token of another kind fails by its kind
    // alone, which the key does cover.
    PTokenRecord token = FTokens->TokenPtr(TokenPtr);
    uint64_t value;
    // The shape key holds the integer kind's value class for the 32- and 64-bit limits.
    if (token->TokenType2 == aKind &&
        !(aKind == FIntegerKind && (aLimit == INT32_MAX || aLimit == INT64_MAX)))
        ++fOpaqueTests;
    if (token->TokenType2 == aKind && TokenRecordValueWithin(token, aLimit, value))
    {
        if (++TokenPtr > fTokenHigh) fTokenHigh = TokenPtr;
        return true;
    }
    if (fRecordTests) FailedTest(aKind, token->TokenType2);
    return false;
}

// Unlike FailedTest this leaves ActualTokenIndex alone, and the log entry says so, so that a memo
// replay keeps the difference.
void TBaseParser::AddExpectedToken(int32_t aKind, int32_t aFound)
{
    if (!fRecordTests) return;
    RecordExpected(TokenPtr, aKind, aFound);
    if (fMemoFrames > 0) fTestLog.push_back({TokenPtr, aKind, aFound, false});
}

// Callers check fRecordTests first. ActualTokenIndex follows the latest failure even when it lies
// before the farthest one, so it can differ from FFailedTokenIndex.
void TBaseParser::FailedTest(int32_t aKind, int32_t aFound)
{
    ActualTokenIndex = TokenPtr;
    RecordExpected(TokenPtr, aKind, aFound);
    if (fMemoFrames > 0) fTestLog.push_back({TokenPtr, aKind, aFound, true});
}

// Only the farthest failures count: a farther one starts the list again, one at the same place
// joins it (up to the list's size), an earlier one is forgotten.
void TBaseParser::RecordExpected(int32_t aIndex, int32_t aKind, int32_t aFound)
{
    // Failures at tokens 3, 5, 5 and 4 leave the two kinds expected at 5. A kind may be listed
    // twice here; the repeats go when the names are sorted.
    if (FFailedTokenIndex < aIndex)
    {
        FExpectedTokenCount = 1;
        ExpectedTokenList[0] = aKind;
        ActualToken = aFound;
        FFailedTokenIndex = aIndex;
    }
    else if (FFailedTokenIndex == aIndex && FExpectedTokenCount < qmMaxExpectedTokens)
    {
        ExpectedTokenList[FExpectedTokenCount++] = aKind;
        ActualToken = aFound;
    }
}

// ---------------------------------------------------------------------------------------------------
// Marks and codes

void TBaseParser::MarkStackFull(bool aChoice)
{
    // The first overflow of a run fixes the reported token. Both branches below leave by an
    // exception, which RunParse catches and turns into a failed parse.
    if (!fNestingTooDeep) fNestingTokenIndex = TokenPtr;
    fNestingTooDeep = true;
    if (aChoice) throw Exception(u"Parse stack overflow");
    qmTokenAssertFailed(u"Parse stack full");
}

// The slow path of AddCode, reached when CodePtr equals the vector's size, so the pushed code
// lands exactly at CodePtr. AddCode advances CodePtr afterwards.
void TBaseParser::AppendCode(int32_t aCode)
{
    FCodes.push_back(aCode);
}

bool TqmBuildPass::Step()
{
    ++P.TokenPtr;
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Passes

void TBaseParser::BeginParse(bool aRecordTests)
{
    // About four codes per token in long scripts: room for them at once spares the copies (and the
    // fresh pages) of every doubling, and codes are written in place without a size check.
    if (size_t room = FTokens ? size_t(FTokens->TokenCount()) * 5 + 64 : 64; FCodes.size() < room)
        FCodes.resize(room);
    fRecordTests = aRecordTests;
    TokenPtr = 0;
    STP = 0;
    CodePtr = 0;
    // Lies below every token index, so that a failure at token 0 already starts the list.
    FFailedTokenIndex = -1;
    FExpectedTokenCount = 0;
    ActualToken = 0;
    ActualTokenIndex = 0;
    fParsed = false;
    fNestingTooDeep = false;
    fParsedCodeCount = 0;
    fMemoFrames = 0;
    fMarkHigh = 0;
    fTokenHigh = 0;
    fTestLog.clear();
    fMemoEntries.clear();
    fMemoCodes.clear();
    fMemoTests.clear();
    // A new generation makes all slots of earlier runs stale without touching them. This must
    // happen on each run: the entries they point to were just cleared, and those of a run without
    // recording hold no tests for the error text. Generation 0 is kept for unused slots, so when
    // the counter wraps the slots are wiped and counting resumes at 1.
    if (++fMemoGeneration == 0)
    {
        for (TMemoSlot& slot : fMemoSlots)
            slot.Generation = 0;
        fMemoGeneration = 1;
    }
}

// Clearing fParsed makes BeginCompile refuse, and the emptied codes are sized afresh by the next
// BeginParse.
void TBaseParser::AbandonParse()
{
    FCodes = {};
    fParsed = false;
    fParsedCodeCount = 0;
}

void TBaseParser::BeginCompile()
{
    qmTokenAssert(fParsed, u"Compile without a successful parse");
    CodePtr = 0;
    TokenPtr = 0;
    STP = 0;
}

void TBaseParser::EndCompile()
{
    // The builder does not test tokens, so a production that takes different paths in the two
    // passes may show up only here, as a different end position.
    qmTokenAssert(CodePtr == fParsedCodeCount && TokenPtr == fParsedTokenEnd, u"Parser passes out of step");
}

// ---------------------------------------------------------------------------------------------------
// Memo

namespace
{

size_t MemoHash(uint64_t aKey)
{
    // The key holds the production in its upper half and the token position in its lower half. The
    // low 32 bits of the product depend on the position alone; the bits above, which the shift
    // keeps, take in both.
    return size_t((aKey * 0x9E3779B97F4A7C15ull) >> 32);
}

} // namespace

// Probes linearly until the key or a slot of another generation turns up. The search ends because
// InsertMemoSlot keeps at least half of the slots free. The result points into fMemoEntries and is
// valid only until the next entry is added.
const TBaseParser::TMemoEntry* TBaseParser::FindMemo(uint64_t aKey) const
{
    if (fMemoSlots.empty()) return nullptr;
    size_t mask = fMemoSlots.size() - 1;
    for (size_t i = MemoHash(aKey) & mask;; i = (i + 1) & mask)
    {
        const TMemoSlot& slot = fMemoSlots[i];
        if (slot.Generation != fMemoGeneration) return nullptr;
        if (slot.Key == aKey) return &fMemoEntries[size_t(slot.Entry)];
    }
}

void TBaseParser::InsertMemoSlot(uint64_t aKey, int32_t aEntry)
{
    // The new entry is already counted here. The table starts at 64 slots and the 33rd entry
    // doubles it to 128, so the size stays a power of two, as the mask needs. The recursive
    // inserts below cannot grow it again, since the doubled table has room for all entries.
    if (fMemoEntries.size() * 2 > fMemoSlots.size())
    {
        std::vector<TMemoSlot> old = std::move(fMemoSlots);
        fMemoSlots.assign(std::max<size_t>(64, old.size() * 2), TMemoSlot{0, 0, 0});
        for (const TMemoSlot& slot : old)
            if (slot.Generation == fMemoGeneration) InsertMemoSlot(slot.Key, slot.Entry);
    }
    size_t mask = fMemoSlots.size() - 1;
    for (size_t i = MemoHash(aKey) & mask;; i = (i + 1) & mask)
    {
        TMemoSlot& slot = fMemoSlots[i];
        // An equal key occurs when a production was parsed again because its replay needed more
        // marks than were left; the slot then moves to the newer entry.
        if (slot.Generation != fMemoGeneration || slot.Key == aKey)
        {
            slot = {aKey, fMemoGeneration, aEntry};
            return;
        }
    }
}

TBaseParser::TMemoFrame TBaseParser::BeginMemo(uint64_t aKey)
{
    // Saves the enclosing high mark before fMarkHigh restarts at STP, so that EndMemo can measure
    // this production's marks alone. The log size tells where its own tests begin.
    TMemoFrame frame{aKey, TokenPtr, CodePtr, STP, fMarkHigh, fTestLog.size()};
    fMarkHigh = STP;
    ++fMemoFrames;
    return frame;
}

bool TBaseParser::EndMemo(const TMemoFrame& aFrame, bool aSuccess)
{
    // Not reached when the body throws; BeginParse resets the frame count for the next run.
    --fMemoFrames;
    // A production begun with 10 marks in use that reached 17 has depth 7. The enclosing
    // production then gets back the higher of its own mark and this one.
    int32_t markDepth = fMarkHigh - aFrame.MarkStart;
    fMarkHigh = std::max(aFrame.OuterMarkHigh, fMarkHigh);
    qmTokenAssert(aSuccess || (TokenPtr == aFrame.TokenStart && CodePtr == aFrame.CodeStart),
                  u"A failed production consumed tokens");

    TMemoEntry entry{aSuccess ? TokenPtr : -1,    markDepth, uint32_t(fMemoCodes.size()), 0,
                     uint32_t(fMemoTests.size()), 0};
    if (aSuccess)
    {
        // The codes are copied because a later backtrack may overwrite them in FCodes. Codes of
        // nested productions are included, so a replay needs no other entry.
        fMemoCodes.insert(fMemoCodes.end(), FCodes.begin() + aFrame.CodeStart, FCodes.begin() + CodePtr);
        entry.CodesCount = uint32_t(CodePtr - aFrame.CodeStart);
    }

    // The failed tests reduce to those at the farthest place (the only ones that can reach the
    // expected list, at most its size) and the place of the last test that moved ActualTokenIndex:
    // replaying these leaves the same expected list and found token as replaying all of them.
    int32_t farthest = -1;
    int32_t lastActual = -1;
    for (size_t i = aFrame.TestsStart; i < fTestLog.size(); ++i)
    {
        const TExpectedTest& test = fTestLog[i];
        // Entries without a kind come from the summaries of nested productions and carry only a
        // place for ActualTokenIndex.
        if (test.Kind >= 0) farthest = std::max(farthest, test.Index);
        if (test.SetsActual) lastActual = test.Index;
    }
    int32_t kept = 0;
    for (size_t i = aFrame.TestsStart; i < fTestLog.size() && kept < qmMaxExpectedTokens; ++i)
        if (const TExpectedTest& test = fTestLog[i]; test.Kind >= 0 && test.Index == farthest)
        {
            fMemoTests.push_back({test.Index, test.Kind, test.Found, false});
            ++kept;
        }
    // Failed tests at 4, 6, 6 and 5 are kept as the two at 6 plus this entry for 5. It comes last,
    // so a replay ends with ActualTokenIndex at 5.
    if (lastActual >= 0) fMemoTests.push_back({lastActual, -1, 0, true});
    entry.TestsCount = uint32_t(fMemoTests.size() - entry.TestsBegin);

    // The productions around this one keep its summary in place of its tests.
    fTestLog.resize(aFrame.TestsStart);
    if (fMemoFrames > 0)
        fTestLog.insert(fTestLog.end(), fMemoTests.begin() + entry.TestsBegin, fMemoTests.end());

    fMemoEntries.push_back(entry);
    InsertMemoSlot(aFrame.Key, int32_t(fMemoEntries.size() - 1));
    return aSuccess;
}

// Leaves codes, position, expected list and mark height as the body would have. fTokenHigh is not
// raised; the opaque count makes up for that by stopping an enclosing Shaped from keeping its
// outcome.
bool TBaseParser::ReplayMemo(const TMemoEntry& aEntry)
{
    // The replayed production's tests are not known here.
    ++fOpaqueTests;
    bool success = aEntry.TokenEnd >= 0;
    if (success)
    {
        auto codes = fMemoCodes.begin() + aEntry.CodesBegin;
        size_t end = size_t(CodePtr) + aEntry.CodesCount;
        if (FCodes.size() < end) FCodes.resize(end);
        std::copy(codes, codes + aEntry.CodesCount, FCodes.begin() + CodePtr);
        CodePtr = int32_t(end);
        TokenPtr = aEntry.TokenEnd;
    }
    for (uint32_t i = 0; i < aEntry.TestsCount; ++i)
    {
        const TExpectedTest test = fMemoTests[aEntry.TestsBegin + i];
        if (test.SetsActual) ActualTokenIndex = test.Index;
        if (test.Kind >= 0) RecordExpected(test.Index, test.Kind, test.Found);
        if (fMemoFrames > 0) fTestLog.push_back(test);
    }
    // No marks are pushed here, but the enclosing production must count them, or its own entry
    // would claim too small a depth.
    fMarkHigh = std::max(fMarkHigh, STP + aEntry.MarkDepth);
    return success;
}

// ---------------------------------------------------------------------------------------------------
// Outcomes by token kinds

uint64_t TBaseParser::ShapeKey() const
{
    // Per token 16 bits of kind and 2 of value class: 0 for any kind but the integer one, else 1 when
    // the value fits 32 bits, 2 when it fits 64, 3 when it fits neither.
    auto part = [this](int32_t aIndex) -> uint64_t
    {
        // Past the last token a fixed part stands in for the missing one, so a production at the
        // end of the list still gets a key.
        if (aIndex >= FTokens->TokenCount()) return 0xFFFF << 2;
        PTokenRecord token = FTokens->TokenPtr(aIndex);
        uint64_t valueClass = 0;
        if (token->TokenType2 == FIntegerKind)
        {
            uint64_t value;
            // Nine digits reach at most 999999999, below the 32-bit limit of 2147483647, so short
            // tokens skip the conversion. 3000000000 gets class 2.
            valueClass = token->Len2 <= 9 || TokenRecordValueWithin(token, INT32_MAX, value) ? 1
                         : TokenRecordValueWithin(token, INT64_MAX, value)                   ? 2
                                                                                             : 3;
        }
        return uint64_t(token->TokenType2) << 2 | valueClass;
    };
    // Each part takes 18 bits. Kinds 5 and 7, neither the integer kind, give parts 20 and 28 and
    // the key 20 * 262144 + 28 + 1 = 5242909. The added 1 keeps the key from being 0, which marks
    // an empty slot.
    return (part(TokenPtr) << 18 | part(TokenPtr + 1)) + 1;
}

bool TBaseParser::ReplayShape(const TqmShapeTable::TShape& aShape)
{
    if (fMarkHigh < STP + aShape.MarkDepth) fMarkHigh = STP + aShape.MarkDepth;
    // Must come before TokenPtr moves: the outcome rests on this token and the next. An enclosing
    // Shaped begun at token 4 that replays a shape at 5 gets 6 here, beyond its own two tokens,
    // and so is not kept.
    if (fTokenHigh < TokenPtr + 1) fTokenHigh = TokenPtr + 1;
    if (!aShape.Success) return false;
    for (int32_t i = 0; i < aShape.CodeCount; ++i)
        AddCode(aShape.Codes[i]);
    if (aShape.Consumed) TokenPtr += aShape.Consumed;
    return true;
}

// Shaped calls this only for runs that looked at no more than two tokens. The key is written last,
// so a slot given up halfway stays empty and is not replayed.
void TBaseParser::KeepShape(TqmShapeTable::TShape& aSlot, uint64_t aKey, bool aSuccess, int32_t aStart,
                            int32_t aCodeStart, int32_t aMarkDepth)
{
    aSlot.Key = 0; // the slot's earlier outcome is overwritten, or given up when this one does not fit
    const int32_t codes = aSuccess ? CodePtr - aCodeStart : 0;
    if (codes > TqmShapeTable::qmMaxCodes) return;
    for (int32_t i = 0; i < codes; ++i)
    {
        const int32_t code = FCodes[size_t(aCodeStart + i)];
        // A code outside 16 bits would come back changed, 40000 as -25536, so the outcome is not
        // kept.
        if (code != int16_t(code)) return;
        aSlot.Codes[i] = int16_t(code);
    }
    aSlot.Key = aKey;
    aSlot.Success = aSuccess;
    // The narrow fields cannot overflow: Shaped admits runs that moved at most one token and used
    // at most 60 marks, and the codes were limited above.
    aSlot.Consumed = uint8_t(aSuccess ? TokenPtr - aStart : 0);
    aSlot.MarkDepth = uint8_t(aMarkDepth);
    aSlot.CodeCount = uint8_t(codes);
}

} // namespace qm
