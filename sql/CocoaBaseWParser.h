#pragma once
// The parser runtime: a grammar-independent two-pass parser over a token list.
//
// Pass 1 (Parse) recognises: ordered choice, where the first alternative that succeeds wins, with
// unlimited backtracking. It builds nothing; it writes the choice codes, a flat list of small
// integers that records every decision (which alternative, whether an option was present, how
// often a repetition ran). Only a parse that fails runs again keeping the farthest failed token test
// with the token kinds expected there: a statement that parses pays nothing for its error text. Pass 2
// (Compile) replays the codes from the start, steps through the same tokens without testing them, and builds.
//
// A grammar is written once, as one function per production templated on the pass:
//
//     // SetStatement = SET Name "=" Expr
//     template <class P> bool SetStatement(P& p, TqmSqlNode*& aNode)
//     {
//         PTokenRecord name = nullptr;
//         TqmSqlNode* value = nullptr;
//         if (!p.Sequence([&] { return p.Token(tkSET) && Name(p, name) && p.Token(tkEqual) && Expr(p, value);
//         }))
//             return false;
//         if constexpr (P::Builds) aNode = ...;
//         return true;
//     }
//
// TqmRecognisePass runs it as the recogniser and TqmBuildPass as the builder, so the two passes
// cannot drift apart: a construct writes its codes in the recogniser and reads them back in the
// builder in one place. Nodes are made only under `if constexpr (P::Builds)`.
//
// Codes per construct (X any sub-expression, its codes nested in place):
//   token test              none
//   choice A0 / A1 / ...    k, the index of the alternative that succeeded, then its codes
//   option [X]              1 and the codes of X, or 0
//   repetition {X}, X {X}   1 and the codes of X per iteration, then 0
//   list X {sep X}          1, X, then per further element 2, sep, 1, X; at the end 0 0
//   optional list           as a list, or a single 0 when empty
//
// Memo(production, body), with a number of the production's own, keeps its result by token position: a second
// attempt at the same place replays the recorded codes, end position and expected-token tests instead of
// parsing again, so nested constructs tried by several alternatives cost linear instead of exponential time.
// The codes, the texts and the trees are exactly those of parsing again. A memoised production
// must depend on nothing but the tokens from its position, and like every production it must leave
// the position as it found it when it fails (a Sequence does).
//
// A parser belongs to one statement and one thread.

#include "sql/CocoaBaseWTokenList.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace qm
{

class TqmRecognisePass;
class TqmBuildPass;

// Outcomes of one production by the kinds of its first token and the token after it, kept by a
// grammar per thread (see TBaseParser::Shaped).
class TqmShapeTable
{
  public:
    static constexpr int32_t qmMaxCodes = 24;
    struct TShape
    {
        uint64_t Key; // 0: empty
        bool Success;
        uint8_t Consumed;
        uint8_t MarkDepth;
        uint8_t CodeCount;
        int16_t Codes[qmMaxCodes];
    };
    static constexpr uint32_t qmSlots = 256;
    TShape Slots[qmSlots] = {};
};

class TBaseParser
{
  public:
    static constexpr int32_t qmMaxExpectedTokens = 312;
    static constexpr int32_t qmParseStackSize = 350;

    // The token list is not owned; it must outlive the parser and the tree.
    explicit TBaseParser(TTokenList* aTokens);
    TBaseParser(const TBaseParser&) = delete;
    TBaseParser& operator=(const TBaseParser&) = delete;
    virtual ~TBaseParser();

    // Pass 1; False on a syntax error. Exceptions inside (a parse stack overflow, an internal
    // assertion) end it with False as well.
    virtual bool Parse() = 0;
    // Pass 2, only after a Parse that returned True; builders' exceptions pass to the caller.
    virtual void Compile() = 0;
    // Display name of a token kind.
    virtual void TokenName(int32_t aKind, std::u16string& aName) const = 0;

    int32_t FailedTokenIndex() const { return FFailedTokenIndex; }
    int32_t ExpectedTokenCount() const { return FExpectedTokenCount; }
    const std::u16string& Source() const { return FSource; }
    void SetSource(std::u16string aSource) { FSource = std::move(aSource); }
    TTokenList* TokenList() const { return FTokens; }

    // The token consumed last.
    int32_t CurToken() const { return TokenPtr - 1; }
    PTokenRecord CurTokenPtr() const { return FTokens->TokenPtr(CurToken()); }
    int32_t CurTokenAsInteger() const { return FTokens->TokenAsInt(CurToken()); }
    int64_t CurTokenAsInt64() const { return FTokens->TokenAsInt64(CurToken()); }
    // The statement text from the first character of one token through the last of another.
    std::u16string SourceExtract(int32_t aFirstToken, int32_t aLastToken) const
    {
        return FTokens->TokenStr(aFirstToken, aLastToken);
    }

    // Entry aIndex of the expected kinds; outside 0..ExpectedTokenCount-1 raises "Invalid failed
    // token index".
    int32_t GetExpectedToken(int32_t aIndex) const;
    // The expected names, sorted, without repeats, one-character names quoted, joined with ", " and
    // a final " or ". aFoundToken gets the name of the kind found, aFoundTokenIndex the token index
    // of the most recent failed token test.
    std::u16string ExpectedTokensString(std::u16string& aFoundToken, int32_t& aFoundTokenIndex) const;
    std::u16string ExpectedTokensString() const;
    // The message of a failed parse: "Syntax error at line %d pos %d: %s expected: %s" with the
    // failed token's text (and "<builtin_function>, <stored_function>, " before an expected text that
    // names SUBSTRING), or without the found token "Syntax error at line %d pos %d: %s expected".
    // A parse that ran out of marks names the nesting depth limit at the token where it did.
    std::u16string SyntaxErrorMessage(bool aWithFoundToken) const;
    // The last parse failed because its nesting filled the mark stack.
    bool NestingTooDeep() const { return fNestingTooDeep; }
    // Writes the codes to standard output (diagnostics).
    void DumpCodes() const;

    // The codes of the last parse; after a successful parse the first CodePosition are the decisions
    // of the derivation, anything beyond is stale.
    const std::vector<int32_t>& Codes() const { return FCodes; }
    int32_t CodePosition() const { return CodePtr; }
    int32_t TokenPosition() const { return TokenPtr; }

    // Memoisation of productions (on by default). Switching it off changes only the time taken.
    bool MemoEnabled = true;

    // ---- Operations of the productions; the passes below are built from them.

    // Consumes the token when it has this kind; otherwise records the failed test (when recording).
    bool Expect(int32_t aKind);
    // Consumes the token when its kind lies in the range; a failure records nothing.
    bool ExpectRange(int32_t aLow, int32_t aHigh);
    // Consumes an integer token of kind aKind whose value is at most aLimit; a larger value fails as
    // the test of that kind, so an out-of-range literal is a syntax error at its place.
    bool ExpectInteger(int32_t aKind, uint64_t aLimit);
    // Records that aKind was expected at the current token, where aFound was found (when recording).
    void AddExpectedToken(int32_t aKind, int32_t aFound);
    void Mark();
    void EndMark(bool aSuccess);
    void Backtrack();
    // Pops the top mark without going back to it.
    void DropMark();
    void PushChoice(int32_t aCode);
    void NextAlternative(int32_t aCode);
    void PopChoice(int32_t aCode);
    bool AddCode(int32_t aCode);
    int32_t NextCode();

  protected:
    // The body of Parse: resets pass 1 and runs the start production as the recogniser.
    template <class Start> bool RunParse(Start&& aStart);
    // The body of Compile: runs the start production as the builder.
    template <class Start> void RunCompile(Start&& aStart);

    struct TMark
    {
        int32_t TokenPtr;
        int32_t CodePtr;
    };

    int32_t TokenPtr = 0; // next token to consume
    int32_t CodePtr = 0;  // next code to write (pass 1) or read (pass 2)
    int32_t STP = 0;      // marks in use
    TTokenList* FTokens;
    int32_t FFailedTokenIndex = -1; // farthest failed token test
    std::vector<int32_t> FCodes;
    std::u16string FSource;
    int32_t ExpectedTokenList[qmMaxExpectedTokens]; // the first FExpectedTokenCount are set
    int32_t ActualToken = 0;                        // kind found at FFailedTokenIndex
    int32_t ActualTokenIndex = 0;                   // index of the most recent failed token test
    int32_t FExpectedTokenCount = 0;
    TMark Stack[qmParseStackSize]; // the first STP are set
    // The kind of the integer tokens whose values ExpectInteger tests (-1: none). A shape's key tells
    // such a token's value apart by the limits the grammar tests (32 and 64 bits), so those tests
    // leave a production's outcome to the key like a kind test does.
    int32_t FIntegerKind = -1;

  private:
    friend class TqmRecognisePass;
    friend class TqmBuildPass;

    // One failed token test as the memo keeps it: Kind < 0 records no expected kind; SetsActual
    // marks a test that moved ActualTokenIndex.
    struct TExpectedTest
    {
        int32_t Index;
        int32_t Kind;
        int32_t Found;
        bool SetsActual;
    };
    struct TMemoEntry
    {
        int32_t TokenEnd;  // -1: the production failed
        int32_t MarkDepth; // marks it used beyond those in use when it began
        uint32_t CodesBegin;
        uint32_t CodesCount;
        uint32_t TestsBegin;
        uint32_t TestsCount;
    };
    struct TMemoSlot
    {
        uint64_t Key;
        uint32_t Generation; // the slot is in use when it equals fMemoGeneration
        int32_t Entry;
    };
    struct TMemoFrame
    {
        uint64_t Key;
        int32_t TokenStart;
        int32_t CodeStart;
        int32_t MarkStart;
        int32_t OuterMarkHigh;
        size_t TestsStart;
    };

    void BeginParse(bool aRecordTests);
    void AbandonParse();
    void BeginCompile();
    void EndCompile();
    void PushMark(bool aChoice);
    TMark& TopMark();
    [[noreturn]] void MarkStackFull(bool aChoice);
    void AppendCode(int32_t aCode);
    void FailedTest(int32_t aKind, int32_t aFound);
    void RecordExpected(int32_t aIndex, int32_t aKind, int32_t aFound);

    template <class F> bool Memoised(int32_t aProduction, F&& aBody);
    // A production whose run tested no token beyond the one after its first, and no token's value,
    // takes the same path wherever those two kinds stand: its outcome, codes and marks are kept by
    // the kinds and replayed instead of descending again. Only runs far from the mark stack's limit
    // are kept or replayed, so MayStart and the stack behave alike in both.
    template <class F> bool Shaped(TqmShapeTable& aTable, F&& aBody);
    static constexpr int32_t qmShapedMarks = 64;
    uint64_t ShapeKey() const;
    bool ReplayShape(const TqmShapeTable::TShape& aShape);
    void KeepShape(TqmShapeTable::TShape& aSlot, uint64_t aKey, bool aSuccess, int32_t aStart,
                   int32_t aCodeStart, int32_t aMarkDepth);
    const TMemoEntry* FindMemo(uint64_t aKey) const;
    bool ReplayMemo(const TMemoEntry& aEntry);
    TMemoFrame BeginMemo(uint64_t aKey);
    bool EndMemo(const TMemoFrame& aFrame, bool aSuccess);
    void InsertMemoSlot(uint64_t aKey, int32_t aEntry);
    // The codes and the memo's vectors outlive the parser on its thread, so that the next statement
    // parsed there finds them grown and in memory.
    struct TSpare;
    static TSpare& Spare();
    void TakeSpare();
    void KeepSpare() noexcept;

    bool fParsed = false;
    bool fRecordTests = false; // the second run of a failed parse, for its error text
    bool fNestingTooDeep = false;
    int32_t fNestingTokenIndex = 0; // the token at which the mark stack was full
    int32_t fParsedCodeCount = 0;
    int32_t fParsedTokenEnd = 0;
    // Memo state; cleared, not freed, between parses.
    int32_t fMemoFrames = 0; // memoised productions running
    int32_t fMarkHigh = 0;   // most marks in use since the innermost of them began
    // The farthest TokenPtr since the innermost Shaped began (no test looked beyond it), and a count
    // of the tests that looked at a token's value or replayed a memo (whose tests are unknown).
    int32_t fTokenHigh = 0;
    uint32_t fOpaqueTests = 0;
    std::vector<TExpectedTest> fTestLog; // failed tests of the running memoised productions
    std::vector<TMemoEntry> fMemoEntries;
    std::vector<int32_t> fMemoCodes;
    std::vector<TExpectedTest> fMemoTests;
    std::vector<TMemoSlot> fMemoSlots;
    uint32_t fMemoGeneration = 0;
};

// The operations every token test and every choice runs, inline: the slow paths stay out of line.

[[gnu::always_inline]] inline bool TBaseParser::Expect(int32_t aKind)
{
    int32_t found = FTokens->GetTokenType(TokenPtr);
    if (found == aKind)
    {
        if (++TokenPtr > fTokenHigh) fTokenHigh = TokenPtr;
        return true;
    }
    if (fRecordTests) [[unlikely]]
        FailedTest(aKind, found);
    return false;
}

[[gnu::always_inline]] inline void TBaseParser::PushMark(bool aChoice)
{
    if (STP >= qmParseStackSize) [[unlikely]]
        MarkStackFull(aChoice);
    Stack[STP++] = {TokenPtr, CodePtr};
    if (fMarkHigh < STP) fMarkHigh = STP;
}

[[gnu::always_inline]] inline TBaseParser::TMark& TBaseParser::TopMark()
{
    qmTokenAssert(STP > 0, u"Parse stack empty");
    return Stack[STP - 1];
}

[[gnu::always_inline]] inline void TBaseParser::Mark()
{
    PushMark(false);
}

[[gnu::always_inline]] inline void TBaseParser::Backtrack()
{
    TMark mark = TopMark();
    --STP;
    TokenPtr = mark.TokenPtr;
    CodePtr = mark.CodePtr;
}

[[gnu::always_inline]] inline void TBaseParser::DropMark()
{
    TopMark();
    --STP;
}

[[gnu::always_inline]] inline void TBaseParser::EndMark(bool aSuccess)
{
    if (aSuccess)
        DropMark();
    else
        Backtrack();
}

[[gnu::always_inline]] inline bool TBaseParser::AddCode(int32_t aCode)
{
    // Codes past CodePtr are left by abandoned attempts and are overwritten in place.
    if (size_t(CodePtr) < FCodes.size()) [[likely]]
        FCodes[size_t(CodePtr)] = aCode;
    else
        AppendCode(aCode);
    ++CodePtr;
    return true;
}

[[gnu::always_inline]] inline void TBaseParser::PushChoice(int32_t aCode)
{
    PushMark(true);
    AddCode(aCode);
}

[[gnu::always_inline]] inline void TBaseParser::NextAlternative(int32_t aCode)
{
    const TMark& mark = TopMark();
    TokenPtr = mark.TokenPtr;
    CodePtr = mark.CodePtr;
    AddCode(aCode);
}

[[gnu::always_inline]] inline void TBaseParser::PopChoice(int32_t aCode)
{
    Backtrack();
    AddCode(aCode);
}

inline int32_t TBaseParser::NextCode()
{
    qmTokenAssert(CodePtr < fParsedCodeCount, u"Parser passes out of step");
    return FCodes[size_t(CodePtr++)];
}

// What both passes offer a production: the tokens consumed so far.
class TqmParsePass
{
  public:
    explicit TqmParsePass(TBaseParser& aParser) : P(aParser) {}
    TBaseParser& Parser() const { return P; }
    int32_t CurToken() const { return P.CurToken(); }
    PTokenRecord CurTokenPtr() const { return P.CurTokenPtr(); }
    int32_t CurTokenAsInteger() const { return P.CurTokenAsInteger(); }
    int64_t CurTokenAsInt64() const { return P.CurTokenAsInt64(); }
    std::u16string SourceExtract(int32_t aFirstToken, int32_t aLastToken) const
    {
        return P.SourceExtract(aFirstToken, aLastToken);
    }

  protected:
    TBaseParser& P;
};

// Pass 1: tests tokens, tries alternatives in order, writes the codes.
class TqmRecognisePass : public TqmParsePass
{
  public:
    static constexpr bool Builds = false;
    using TqmParsePass::TqmParsePass;

    bool Token(int32_t aKind) { return P.Expect(aKind); }
    bool TokenRange(int32_t aLow, int32_t aHigh) { return P.ExpectRange(aLow, aHigh); }
    bool Integer(int32_t aKind, uint64_t aLimit) { return P.ExpectInteger(aKind, aLimit); }
    // The most marks an alternative given to MayStart takes before its first token test fails.
    static constexpr int32_t qmSkippedMarks = 4;
    // Whether an alternative that can only begin with one of these kinds is worth trying here. It
    // runs all the same when failed tests are kept, for they name what it expected, and near the
    // mark stack's limit, which its marks could reach; a skip counts its marks as taken, so a
    // memoised production replays only where parsing again would not overflow.
    bool MayStart(std::initializer_list<int32_t> aKinds) const
    {
        if (P.fRecordTests || P.STP + qmSkippedMarks > TBaseParser::qmParseStackSize) return true;
        const int32_t found = P.FTokens->GetTokenType(P.TokenPtr);
        for (int32_t kind : aKinds)
            if (kind == found) return true;
        if (P.fMarkHigh < P.STP + qmSkippedMarks) P.fMarkHigh = P.STP + qmSkippedMarks;
        return false;
    }

    // MayStart for an alternative that can begin with any kind but aKind and takes at most aMarks marks
    // before its first token test fails.
    bool MayStartBut(int32_t aKind, int32_t aMarks) const
    {
        if (P.fRecordTests || P.STP + aMarks > TBaseParser::qmParseStackSize) return true;
        if (P.FTokens->GetTokenType(P.TokenPtr) != aKind) return true;
        if (P.fMarkHigh < P.STP + aMarks) P.fMarkHigh = P.STP + aMarks;
        return false;
    }

    // A B C: all or nothing.
    template <class F> bool Sequence(F&& aItems)
    {
        P.Mark();
        bool ok = aItems();
        P.EndMark(ok);
        return ok;
    }
    // A0 / A1 / ...: the index of the first alternative that succeeds, -1 when none does.
    template <class... A> int32_t Choice(A&&... aAlternatives)
    {
        P.PushChoice(0);
        int32_t k = 0;
        auto attempt = [&](auto& aAlternative)
        {
            if (k > 0) P.NextAlternative(k);
            if (aAlternative()) return true;
            ++k;
            return false;
        };
        if ((attempt(aAlternatives) || ...))
        {
            P.DropMark();
            return k;
        }
        P.Backtrack();
        return -1;
    }
    // [X]: whether X is present; never fails.
    template <class F> bool Option(F&& aItem)
    {
        P.PushChoice(1);
        if (aItem())
        {
            P.DropMark();
            return true;
        }
        P.PopChoice(0);
        return false;
    }
    // {X}: never fails.
    template <class F> bool Repeat(F&& aItem)
    {
        P.PushChoice(1);
        return RepeatFrom(aItem);
    }
    // X {X}
    template <class F> bool RepeatOnce(F&& aItem)
    {
        P.PushChoice(1);
        if (!aItem())
        {
            P.Backtrack();
            return false;
        }
        P.DropMark();
        P.PushChoice(1);
        return RepeatFrom(aItem);
    }
    // X {sep X}
    template <class E, class S> bool List(E&& aElement, S&& aSeparator)
    {
        P.PushChoice(1);
        if (!aElement())
        {
            P.Backtrack();
            return false;
        }
        return ListFrom(aElement, aSeparator);
    }
    // [X {sep X}]: never fails.
    template <class E, class S> bool OptionalList(E&& aElement, S&& aSeparator)
    {
        P.PushChoice(1);
        if (!aElement())
        {
            P.PopChoice(0);
            return true;
        }
        return ListFrom(aElement, aSeparator);
    }
    // The production aBody, remembered by production number and token position.
    template <class F> bool Memo(int32_t aProduction, F&& aBody)
    {
        return P.MemoEnabled ? P.Memoised(aProduction, aBody) : aBody();
    }
    // The production aBody, remembered in aTable by the kinds of its first two tokens where its outcome
    // depended on nothing else.
    template <class F> bool Shaped(TqmShapeTable& aTable, F&& aBody) { return P.Shaped(aTable, aBody); }

  private:
    template <class F> bool RepeatFrom(F& aItem)
    {
        for (;;)
        {
            int32_t start = P.TokenPosition();
            if (!aItem()) break;
            qmTokenAssert(P.TokenPosition() != start, u"Repetition of an empty match");
            P.DropMark();
            P.PushChoice(1);
        }
        P.PopChoice(0);
        return true;
    }
    template <class E, class S> bool ListFrom(E& aElement, S& aSeparator)
    {
        do
        {
            P.DropMark();
            P.PushChoice(2);
        } while (aSeparator() && P.AddCode(1) && aElement());
        // Back to before the separator that failed (or whose element did), its 2 becoming the end.
        P.PopChoice(0);
        P.AddCode(0);
        return true;
    }
};

// Pass 2: replays the codes of a successful pass 1; every test succeeds and consumes its token.
class TqmBuildPass : public TqmParsePass
{
  public:
    static constexpr bool Builds = true;
    using TqmParsePass::TqmParsePass;

    bool Token(int32_t) { return Step(); }
    bool TokenRange(int32_t, int32_t) { return Step(); }
    bool Integer(int32_t, uint64_t) { return Step(); }
    bool MayStart(std::initializer_list<int32_t>) const { return true; }
    bool MayStartBut(int32_t, int32_t) const { return true; }

    template <class F> bool Sequence(F&& aItems) { return Require(aItems()); }
    template <class... A> int32_t Choice(A&&... aAlternatives)
    {
        int32_t k = P.NextCode();
        Require(k >= 0 && k < int32_t(sizeof...(A)));
        int32_t i = 0;
        ((i++ == k ? void(Require(aAlternatives())) : void()), ...);
        return k;
    }
    template <class F> bool Option(F&& aItem) { return P.NextCode() != 0 && Require(aItem()); }
    template <class F> bool Repeat(F&& aItem)
    {
        while (P.NextCode() != 0)
            Require(aItem());
        return true;
    }
    template <class F> bool RepeatOnce(F&& aItem) { return Repeat(aItem); }
    template <class E, class S> bool List(E&& aElement, S&& aSeparator)
    {
        return OptionalList(aElement, aSeparator);
    }
    template <class E, class S> bool OptionalList(E&& aElement, S&& aSeparator)
    {
        if (P.NextCode() == 0) return true;
        for (;;)
        {
            Require(aElement());
            if (P.NextCode() == 0) return Require(P.NextCode() == 0);
            Require(aSeparator() && P.NextCode() == 1);
        }
    }
    template <class F> bool Memo(int32_t, F&& aBody) { return Require(aBody()); }
    template <class F> bool Shaped(TqmShapeTable&, F&& aBody) { return Require(aBody()); }

    // Whether the codes from the next one on begin with aCodes.
    bool CodesAhead(const std::vector<int32_t>& aCodes) const
    {
        const size_t at = size_t(P.CodePtr);
        return at + aCodes.size() <= size_t(P.fParsedCodeCount) &&
               std::equal(aCodes.begin(), aCodes.end(), P.FCodes.begin() + ptrdiff_t(at));
    }
    // Steps over aCodes codes and aTokens tokens, for a caller that knows what a production's builder
    // would make of them.
    void Skip(int32_t aCodes, int32_t aTokens)
    {
        Require(P.CodePtr + aCodes <= P.fParsedCodeCount && P.TokenPtr + aTokens <= P.fParsedTokenEnd);
        P.CodePtr += aCodes;
        P.TokenPtr += aTokens;
    }

  private:
    bool Step();
    static bool Require(bool aCondition)
    {
        qmTokenAssert(aCondition, u"Parser passes out of step");
        return true;
    }
};

// ---------------------------------------------------------------------------------------------------

template <class Start> bool TBaseParser::RunParse(Start&& aStart)
{
    // The first run records no failed tests; a failure runs again with them, which takes the same
    // path (the parse depends on nothing but the tokens) and leaves the error text.
    for (bool record : {false, true})
    {
        BeginParse(record);
        try
        {
            TqmRecognisePass pass(*this);
            fParsed = aStart(pass);
            if (fParsed) fNestingTooDeep = false;
            fParsedCodeCount = CodePtr;
            fParsedTokenEnd = TokenPtr;
            if (fParsed) break;
        }
        catch (...)
        {
            // Very deep nesting ends here as a syntax error that names the depth limit.
            AbandonParse();
        }
    }
    fRecordTests = false;
    return fParsed;
}

template <class Start> void TBaseParser::RunCompile(Start&& aStart)
{
    BeginCompile();
    TqmBuildPass pass(*this);
    aStart(pass);
    EndCompile();
}

template <class F> bool TBaseParser::Memoised(int32_t aProduction, F&& aBody)
{
    uint64_t key = uint64_t(uint32_t(aProduction)) << 32 | uint32_t(TokenPtr);
    // A replay that would need more marks than are left parses again, and overflows as it did.
    if (const TMemoEntry* entry = FindMemo(key); entry && STP + entry->MarkDepth <= qmParseStackSize)
        return ReplayMemo(*entry);
    TMemoFrame frame = BeginMemo(key);
    return EndMemo(frame, aBody());
}

template <class F> bool TBaseParser::Shaped(TqmShapeTable& aTable, F&& aBody)
{
    if (fRecordTests || STP + qmShapedMarks > qmParseStackSize) return aBody();
    const uint64_t key = ShapeKey();
    TqmShapeTable::TShape& slot = aTable.Slots[(key * 0x9E3779B97F4A7C15u) >> 56];
    if (slot.Key == key) return ReplayShape(slot);
    const int32_t start = TokenPtr;
    const int32_t codeStart = CodePtr;
    const int32_t outerTokenHigh = fTokenHigh;
    const int32_t outerMarkHigh = fMarkHigh;
    const uint32_t opaque = fOpaqueTests;
    fTokenHigh = start;
    fMarkHigh = STP;
    const bool success = aBody();
    const int32_t markDepth = fMarkHigh - STP;
    if (fTokenHigh <= start + 1 && fOpaqueTests == opaque &&
        markDepth + TqmRecognisePass::qmSkippedMarks <= qmShapedMarks)
        KeepShape(slot, key, success, start, codeStart, markDepth);
    fTokenHigh = std::max(outerTokenHigh, fTokenHigh);
    fMarkHigh = std::max(outerMarkHigh, fMarkHigh);
    return success;
}

} // namespace qm
