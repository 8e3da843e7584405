// Procedural bodies against an interpreter, over seeded random programs.
//
// A small grammar makes each program: nested BEGIN blocks, IF/ELSEIF/ELSE over three-valued
// conditions, WHILE and REPEAT with LEAVE and ITERATE at any depth, early RETURN, BIGINT, INTEGER and
// VARCHAR locals with and without defaults, arithmetic that may overflow or divide by zero, SIGNAL
// with computed texts, TRY with handlers on ERROR_CODE and ERROR_MESSAGE (caught and not, nested,
// failing inside a handler), a cursor opened, fetched past its end, closed and reopened, rows written
// and then a failure, and calls of mutually recursive functions and of a recursive procedure with
// INOUT and OUT parameters. The same program runs as a procedure (alone and inside an explicit
// transaction that commits or rolls back), as a function in a SELECT list and in a WHERE, and as a
// batch; the returned value, the OUT values, the table's rows and an escaping error's code (and a
// SIGNAL's text) equal what the interpreter in C++ computes.

#include "SqlScriptTestSupport.h"

#include "storage/StorageTestSupport.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace qm::sqltest
{
namespace
{

using TValue = std::optional<int64_t>;

// Gives NULL as the text null, the form in which the expected rows spell it. TableRows and
// ExpectOutValues both build on it, so one changed spelling would break every comparison that
// meets a NULL.
std::u16string Shown(const TValue& aValue)
{
    return aValue ? Number(*aValue) : u"null";
}

// ---------------------------------------------------------------------------------------------------
// Errors as the engine reports them

enum class EError
{
    // The kinds are finer than the engine's codes, since one kind can have one code when it
    // escapes and another in a handler. EscapedCode, CaughtCode and CaughtMessage each map them,
    // and a kind missing there falls into the default.
    Signal,
    DivZero,
    ModZero,
    Overflow,
    DupKey,
    CursorOpen,
    CursorClosed,
    CursorNotOpen,
    ReturnInTry,
    TextWide,
};

// Carried by TModelError while an error travels, and handed out by TInterpreter::Run when nothing
// caught it.
struct TFailure
{
    // Text has a meaning only when this is Signal; the other throws leave it empty and
    // CaughtMessage supplies what a handler sees.
    EError Kind;
    // A SIGNAL's text.
    std::u16string Text;
};

// The code of an error that leaves the script.
uint32_t EscapedCode(EError aKind)
{
    // Division by zero gives 15520 while MOD by zero shares 15521 with overflow, which is why
    // DivZero and ModZero are separate kinds. The cursor errors, RETURN inside TRY and a text too
    // wide for its variable all take the default.
    switch (aKind)
    {
    case EError::Signal:
        return 15507;
    case EError::DupKey:
        return 9729;
    case EError::ModZero:
    case EError::Overflow:
        return 15521;
    default:
        return 15520;
    }
}

// ERROR_CODE in a handler: engine errors without a code of their own give 0.
int64_t CaughtCode(EError aKind)
{
    // An overflow therefore reads as 0 in a handler, though the same error leaves the script as
    // 15521. The catch conditions on code 0 depend on this difference.
    return aKind == EError::Signal ? 15507 : aKind == EError::DupKey ? 9729 : 0;
}

// ERROR_MESSAGE in a handler, where the test relies on it; other texts are never asked for.
std::u16string CaughtMessage(const TFailure& aFailure)
{
    switch (aFailure.Kind)
    {
    case EError::Signal:
        return aFailure.Text;
    case EError::CursorOpen:
        return u"QumraDB: Cursor is already open [no error code]";
    case EError::CursorClosed:
        return u"QumraDB: Cursor is already closed [no error code]";
    case EError::CursorNotOpen:
        return u"QumraDB: Cursor is not open [no error code]";
    case EError::ReturnInTry:
        return u"QumraDB: Calling RETURN from within a TRY..CATCH..END block is not supported [no error "
               u"code]";
    // A placeholder for texts that are not compared. It starts with '#', so it can match neither a
    // message 'e<number>' nor the pattern 'e%' in CatchHolds.
    default:
        return u"#engine";
    }
}

// ---------------------------------------------------------------------------------------------------
// Programs

// Variables: the three numbers every run shows (pa, pb, pr), BIGINT locals v0 (default 3), v1 (no
// default), v2 (default -2), INTEGER v3 (default 10); texts ps (VARCHAR(40)) and s (VARCHAR(6),
// default 'ab'); loop counters c0..c2.
enum
{
    // The order carries meaning. The generator picks from the first seven entries for ordinary
    // reads and adds 7 to reach a counter, and a loop at depth d uses vC0 + d. A new variable must
    // go in without breaking these ranges and needs its name at the same place in kVarNames.
    vPa,
    vPb,
    vPr,
    v0,
    v1,
    v2,
    v3,
    vC0,
    vC1,
    vC2,
    vCount
};
const char16_t* const kVarNames[vCount] = {u"pa", u"pb", u"pr", u"v0", u"v1",
                                           u"v2", u"v3", u"c0", u"c1", u"c2"};

// Expressions, conditions and statements are trees of shared nodes. Once generated they are only
// read, so one program can be printed as SQL and interpreted many times, as the WHERE check does
// for each row.
struct TExpr;
using PExpr = std::shared_ptr<TExpr>;
struct TExpr
{
    // Lit uses Literal, Var uses Variable, Coalesce uses both. The arithmetic kinds and Mod use L
    // and R, Fn uses L alone, and Code and FetchStatus use no operand.
    enum EOp
    {
        Lit,
        Var,
        Add,
        Sub,
        Mul,
        Div,
        Mod,
        Coalesce,
        Fn,
        Code,
        FetchStatus
    } Op = Lit;
    int64_t Literal = 0;
    int Variable = 0;
    PExpr L, R;
};

struct TCond;
using PCond = std::shared_ptr<TCond>;
struct TCond
{
    // Less and Equal use L and R, IsNull uses L, Not uses A, And and Or use A and B. Pointers that
    // a kind does not use stay null and must not be followed.
    enum EOp
    {
        True,
        False,
        Less,
        Equal,
        IsNull,
        Not,
        And,
        Or
    } Op = True;
    PExpr L, R;
    PCond A, B;
};

struct TStmt;
using PStmt = std::shared_ptr<TStmt>;
using TBlock = std::vector<PStmt>;

// One CATCH of a TRY: a condition on the caught error and the statements to run when it holds.
struct TCatch
{
    // The generator casts a number from 0 to 7 to this type, so a new kind also needs a larger
    // range there. Both Sql and CatchHolds treat NotSignal as their default case.
    enum EOp
    {
        Always,
        Never,
        IsSignal,
        CodeZero,
        IsDupKey,
        MessageIs,
        MessageLike,
        NotSignal
    } Op = Always;
    // The number in the text 'e<number>' that MessageIs compares with.
    int64_t Literal = 0;
    // Without a value the CATCH has a condition and no statements: the error is still caught, and
    // execution goes on after the TRY.
    std::optional<TBlock> Handler;
};

// One node type for every statement kind; Kind decides which of the fields below have a meaning.
struct TStmt
{
    enum EKind
    {
        Set,
        SetText,
        SetMessage,
        If,
        While,
        Repeat,
        Break,
        Continue,
        Return,
        Signal,
        Try,
        Block,
        Insert,
        Update,
        Delete,
        Open,
        Fetch,
        FetchFirst,
        Close,
        CallHp
    } Kind = Set;
    // The target of Set, as an index into kVarNames.
    int Variable = 0;
    // SetText into s instead of ps.
    bool Short = false;
    // E is the value a statement works with; F is used by Insert alone, as column a beside the id
    // in E.
    PExpr E, F;
    // The IF branch first, then each ELSEIF in the order in which they are tested.
    std::vector<std::pair<PCond, TBlock>> Branches;
    std::optional<TBlock> Else;
    // An extra condition of a loop beside its counter test; null when the loop has the counter
    // test alone.
    PCond Cond;
    // The number of loops around this one, which selects its counter. Nested loops thus count in
    // different variables, while loops that follow each other share one and set it to 0 again.
    int Depth = 0;
    // The counter bound of a loop, the id that Update looks for, or the value above which Delete
    // removes rows.
    int64_t Limit = 0;
    TBlock Body;
    std::vector<TCatch> Catches;
    // The variables passed to hp as its INOUT and its OUT argument.
    int Target = 0, Target2 = 0;
};

// The test casts a draw from 0 to 2 to this type. The mode changes what may be generated
// (functions write no rows), how RETURN is printed and what the interpreter does with its value.
enum class EMode
{
    Procedure,
    Function,
    Batch
};

// ---------------------------------------------------------------------------------------------------
// Generation

class TGenerator
{
  public:
    // The generator is held by reference, so its draws and those of the test form one stream.
    // Adding or removing a draw anywhere changes all the programs that follow for the same seed.
    TGenerator(std::mt19937& aRandom, EMode aMode) : fRandom(aRandom), fMode(aMode) {}

    TBlock Program()
    {
        // Two to five statements at the top level, outside any loop and any handler.
        TBlock body = Statements(0, 0, false, 2 + int(fRandom() % 4));
        return body;
    }

  private:
    // Takes a remainder, so aCount must not be 0. The result lies between 0 and aCount - 1.
    uint32_t Pick(uint32_t aCount) { return fRandom() % aCount; }

    // Leaves out pa and the loop counters. A program that could assign a counter might set it back
    // in the loop body and never end.
    int Writable()
    {
        // Functions may change pb too: it is an IN parameter there, a local copy.
        static const int vars[] = {vPb, vPr, v0, v1, v2, v3};
        return vars[Pick(6)];
    }

    // A safe expression cannot fail: the engine may skip either side of AND and OR, so only these
    // stand there.
    PExpr Expr(int aDepth, bool aSafe = false)
    {
        auto e = std::make_shared<TExpr>();
        if (aSafe)
        {
            // Reading a variable or a COALESCE of a variable and a literal involves no arithmetic
            // and no call, so there is nothing in it that could raise an error.
            e->Op = Pick(2) ? TExpr::Var : TExpr::Coalesce;
            // Eight times in ten one of the first seven variables, otherwise a loop counter.
            e->Variable = int(Pick(10) < 8 ? Pick(7) : 7 + Pick(3));
            // COALESCE draws again among the first seven: the counters start at 0 and are not set
            // to NULL, so a fallback value would never show with them.
            if (e->Op == TExpr::Coalesce) e->Variable = int(Pick(7));
            e->Literal = int64_t(Pick(9));
            return e;
        }
        // From depth 2 on only literals and variables remain, which bounds the tree. Expr(0) can
        // nest two operators, Expr(1) has at most one, and Expr(2) is a leaf.
        const uint32_t k = Pick(aDepth >= 2 ? 4 : 14);
        if (k < 2)
        {
            e->Op = TExpr::Lit;
            // Values near the limits make overflow likely: 3037000500 times itself is
            // 9223372037000250000, just above the BIGINT maximum 9223372036854775807, and
            // 4611686018427387904 overflows when added to itself.
            static const int64_t big[] = {3037000500, 4611686018427387904, -3037000500, 2147483647};
            // Eleven times in twelve a small value from -5 to 19. Zero is among them, so division
            // and MOD by zero come up too.
            e->Literal = Pick(12) == 0 ? big[Pick(4)] : int64_t(Pick(25)) - 5;
        }
        else if (k < 4)
        {
            e->Op = TExpr::Var;
            e->Variable = int(Pick(10) < 8 ? Pick(7) : 7 + Pick(3));
        }
        else if (k < 11)
        {
            // Indexed by k - 4 for k from 4 to 10, so the table needs exactly seven entries. Add
            // and Mul stand twice and come up twice as often as the others.
            static const TExpr::EOp ops[] = {TExpr::Add, TExpr::Sub, TExpr::Mul, TExpr::Mul,
                                             TExpr::Div, TExpr::Mod, TExpr::Add};
            e->Op = ops[k - 4];
            e->L = Expr(aDepth + 1);
            e->R = Expr(aDepth + 1);
        }
        else if (k == 11)
        {
            e->Op = TExpr::Coalesce;
            e->Variable = int(Pick(7));
            e->Literal = int64_t(Pick(9));
        }
        else if (k == 12)
        {
            // The argument may be any expression; Sql and Eval bring it into the range -8 to 8,
            // which keeps the recursion of hf and hg short.
            e->Op = TExpr::Fn;
            e->L = Expr(aDepth + 1);
        }
        else
            e->Op = Pick(2) ? TExpr::Code : TExpr::FetchStatus;
        return e;
    }

    PCond Cond(int aDepth, bool aSafe = false)
    {
        auto c = std::make_shared<TCond>();
        // Below the top level only the simple kinds 0 to 5 remain, so NOT, AND and OR have simple
        // operands.
        const uint32_t k = Pick(aDepth >= 1 ? 6 : 9);
        // Once safe, a condition stays safe through everything under it. The kinds 7 and 8 are AND
        // and OR, and their operands have to be safe whatever the caller asked for.
        const bool safe = aSafe || k >= 7;
        switch (k)
        {
        case 0:
            c->Op = Pick(2) ? TCond::True : TCond::False;
            break;
        case 1:
        case 2:
            c->Op = TCond::Less;
            c->L = Expr(1, safe);
            c->R = Expr(1, safe);
            break;
        case 3:
        case 4:
            c->Op = TCond::Equal;
            c->L = Expr(1, safe);
            c->R = Expr(2, safe);
            break;
        case 5:
            c->Op = TCond::IsNull;
            c->L = Expr(2, safe);
            break;
        case 6:
            c->Op = TCond::Not;
            // NOT always evaluates its operand, so it passes on the caller's demand and may hold
            // an expression that fails.
            c->A = Cond(aDepth + 1, safe);
            break;
        default:
            c->Op = k == 7 ? TCond::And : TCond::Or;
            c->A = Cond(aDepth + 1, true);
            c->B = Cond(aDepth + 1, true);
        }
        return c;
    }

    TBlock Statements(int aNest, int aLoops, bool aHandler, int aCount)
    {
        // aNest limits how deep compound statements go, aLoops counts the loops around, and
        // aHandler tells whether the block lies inside a CATCH.
        TBlock block;
        for (int i = 0; i < aCount; ++i)
            block.push_back(Statement(aNest, aLoops, aHandler));
        return block;
    }

    // aStmt, mostly (all but one time in aOdds) under an IF of a random condition, so that the rest
    // of its block runs now and then.
    PStmt UnderCondition(PStmt aStmt, uint32_t aOdds)
    {
        // A bare LEAVE, RETURN or SIGNAL makes everything behind it in the block unreachable. Some
        // stay bare so that this case is covered too.
        if (!Pick(aOdds)) return aStmt;
        auto guard = std::make_shared<TStmt>();
        guard->Kind = TStmt::If;
        guard->Branches.emplace_back(Cond(0), TBlock{aStmt});
        return guard;
    }

    PStmt Statement(int aNest, int aLoops, bool aHandler)
    {
        auto s = std::make_shared<TStmt>();
        // At nesting level 2 compound statements are refused, which ends the recursion of the
        // generator.
        const bool deep = aNest >= 2;
        // A kind that is not allowed here goes back for another draw through continue, before any
        // field of s is set. The loop ends because kinds such as Set are allowed everywhere.
        for (;;)
        {
            const uint32_t k = Pick(26);
            switch (k)
            {
            case 0:
            case 1:
            case 2:
                s->Kind = TStmt::Set;
                s->Variable = Writable();
                s->E = Expr(0);
                return s;
            case 3:
                s->Kind = TStmt::SetText;
                s->Short = Pick(2);
                s->E = Expr(1);
                return s;
            case 4:
                // Only a handler is sure to have a caught error whose message and code this
                // statement can show.
                if (!aHandler) continue;
                s->Kind = TStmt::SetMessage;
                return s;
            case 5:
            case 6:
            {
                if (deep) continue;
                s->Kind = TStmt::If;
                const int branches = 1 + int(Pick(3));
                for (int b = 0; b < branches; ++b)
                    s->Branches.emplace_back(Cond(0),
                                             Statements(aNest + 1, aLoops, aHandler, 1 + int(Pick(3))));
                if (Pick(2)) s->Else = Statements(aNest + 1, aLoops, aHandler, 1 + int(Pick(2)));
                return s;
            }
            case 7:
            case 8:
                // The depth selects one of the three counters, so a fourth nested loop would have
                // none.
                if (deep || aLoops >= 3) continue;
                s->Kind = k == 7 ? TStmt::While : TStmt::Repeat;
                s->Depth = aLoops;
                // At most four rounds for WHILE. REPEAT tests after its body and so makes one
                // round even with a limit of 0.
                s->Limit = int64_t(Pick(5));
                // The condition must be safe because it is joined to the counter test by AND or
                // OR, where the engine may or may not evaluate it.
                if (Pick(3) == 0) s->Cond = Cond(1, true);
                s->Body = Statements(aNest + 1, aLoops + 1, aHandler, 1 + int(Pick(4)));
                return s;
            case 9:
            case 10:
                // Outside a loop LEAVE and ITERATE would have nothing to act on. Inside a TRY, a
                // handler or a block within a loop they are allowed and act on that loop.
                if (!aLoops) continue;
                s->Kind = k == 9 ? TStmt::Break : TStmt::Continue;
                return UnderCondition(s, 4);
            case 11:
                // Two draws in three are thrown away, since frequent RETURNs would leave little of
                // a program to run.
                if (Pick(3)) continue;
                s->Kind = TStmt::Return;
                s->E = Expr(1);
                return UnderCondition(s, 3);
            case 12:
            case 13:
                s->Kind = TStmt::Signal;
                s->E = Expr(1);
                return UnderCondition(s, 3);
            case 14:
            case 15:
            case 16:
            {
                if (deep) continue;
                s->Kind = TStmt::Try;
                s->Body = Statements(aNest + 1, aLoops, aHandler, 1 + int(Pick(4)));
                const int catches = 1 + int(Pick(3));
                for (int c = 0; c < catches; ++c)
                {
                    TCatch handler;
                    // Relies on TCatch::EOp having eight kinds numbered from 0.
                    handler.Op = TCatch::EOp(Pick(8));
                    // From -2 to 9, in the range of the small values that SIGNAL texts are made
                    // from, so MessageIs can match now and then.
                    handler.Literal = int64_t(Pick(12)) - 2;
                    // One CATCH in four has no statements. The others are generated with aHandler
                    // true, which admits SetMessage.
                    if (Pick(4)) handler.Handler = Statements(aNest + 1, aLoops, true, 1 + int(Pick(3)));
                    s->Catches.push_back(std::move(handler));
                }
                return s;
            }
            case 17:
                if (deep) continue;
                s->Kind = TStmt::Block;
                s->Body = Statements(aNest + 1, aLoops, aHandler, 1 + int(Pick(3)));
                return s;
            case 18:
            case 19:
                // The function is created as READS SQL DATA, so INSERT, and UPDATE and DELETE
                // below, stay out of its body.
                if (fMode == EMode::Function) continue;
                s->Kind = TStmt::Insert;
                s->E = Expr(1);
                s->F = Expr(1);
                return s;
            case 20:
                if (fMode == EMode::Function) continue;
                s->Kind = Pick(2) ? TStmt::Update : TStmt::Delete;
                // From -4 to 7. ResetTable fills ids from -2 to 7, so an UPDATE sometimes finds
                // its row and sometimes none.
                s->Limit = int64_t(Pick(12)) - 4;
                s->E = Expr(1);
                return s;
            case 21:
                // OPEN, FETCH and CLOSE are drawn without regard to the cursor's state. That is
                // how opening twice, fetching from a closed cursor and closing twice are reached.
                s->Kind = TStmt::Open;
                return s;
            case 22:
            case 23:
                s->Kind = Pick(4) ? TStmt::Fetch : TStmt::FetchFirst;
                return s;
            case 24:
                s->Kind = TStmt::Close;
                return s;
            default:
            {
                s->Kind = TStmt::CallHp;
                s->E = Expr(1);
                // The two variables of each pair differ, so the INOUT and the OUT value never go
                // to the same place, where the order of copying back would decide the result.
                static const int pairs[][2] = {{v0, v1}, {v1, v2}, {vPb, vPr}, {v2, v0}, {vPr, v1}};
                const auto& pair = pairs[Pick(5)];
                s->Target = pair[0];
                s->Target2 = pair[1];
                return s;
            }
            }
        }
    }

    std::mt19937& fRandom;
    EMode fMode;
};

// ---------------------------------------------------------------------------------------------------
// SQL text

std::u16string Sql(const PExpr& e)
{
    // Each operator is printed inside its own parentheses, so the engine's parse follows the tree
    // whatever its precedence rules are. A negative literal is wrapped too, which keeps its sign
    // apart from the operator before it.
    switch (e->Op)
    {
    case TExpr::Lit:
        return e->Literal < 0 ? u"(" + Number(e->Literal) + u")" : Number(e->Literal);
    case TExpr::Var:
        return kVarNames[e->Variable];
    case TExpr::Add:
        return u"(" + Sql(e->L) + u" + " + Sql(e->R) + u")";
    case TExpr::Sub:
        return u"(" + Sql(e->L) + u" - " + Sql(e->R) + u")";
    case TExpr::Mul:
        return u"(" + Sql(e->L) + u" * " + Sql(e->R) + u")";
    case TExpr::Div:
        return u"(" + Sql(e->L) + u" / " + Sql(e->R) + u")";
    case TExpr::Mod:
        return u"MOD(" + Sql(e->L) + u", " + Sql(e->R) + u")";
    case TExpr::Coalesce:
        return u"COALESCE(" + std::u16string(kVarNames[e->Variable]) + u", " + Number(e->Literal) + u")";
    case TExpr::Fn:
        // Eval has to do the same with the argument: NULL becomes 0, then the remainder by 9,
        // which keeps the sign. For example -10 becomes -1 on both sides.
        return u"hf(MOD(COALESCE(" + Sql(e->L) + u", 0), 9))";
    case TExpr::Code:
        return u"ERROR_CODE";
    default:
        return u"@@FETCH_STATUS";
    }
}

std::u16string Sql(const PCond& c)
{
    // The operands of NOT, AND and OR are put in parentheses, so that grouping again comes from
    // the tree.
    switch (c->Op)
    {
    case TCond::True:
        return u"TRUE";
    case TCond::False:
        return u"FALSE";
    case TCond::Less:
        return Sql(c->L) + u" < " + Sql(c->R);
    case TCond::Equal:
        return Sql(c->L) + u" = " + Sql(c->R);
    case TCond::IsNull:
        return Sql(c->L) + u" IS NULL";
    case TCond::Not:
        return u"NOT (" + Sql(c->A) + u")";
    case TCond::And:
        return u"(" + Sql(c->A) + u") AND (" + Sql(c->B) + u")";
    default:
        return u"(" + Sql(c->A) + u") OR (" + Sql(c->B) + u")";
    }
}

std::u16string Sql(const TBlock& aBlock, EMode aMode);

std::u16string TextOf(const PExpr& e)
{
    // NULL becomes -1, since a NULL operand would make the whole text NULL. The value 12 gives
    // 'e12' and NULL gives 'e-1'; TextValue must build exactly the same.
    return u"'e' || CAST(COALESCE(" + Sql(e) + u", -1) AS VARCHAR(24))";
}

std::u16string Sql(const PStmt& s, EMode aMode)
{
    switch (s->Kind)
    {
    case TStmt::Set:
        return u"SET " + std::u16string(kVarNames[s->Variable]) + u" = " + Sql(s->E) + u"; ";
    case TStmt::SetText:
        return u"SET " + std::u16string(s->Short ? u"s" : u"ps") + u" = " + TextOf(s->E) + u"; ";
    case TStmt::SetMessage:
        // The message is used for a SIGNAL only, because its text is known exactly. For other
        // errors the code is shown, as in 'c0' or 'c9729', so the wording of engine messages does
        // not enter the comparison.
        return u"SET ps = CASE WHEN ERROR_CODE = 15507 THEN ERROR_MESSAGE ELSE 'c' || CAST(ERROR_CODE AS "
               u"VARCHAR(12)) END; ";
    case TStmt::If:
    {
        std::u16string text;
        for (size_t i = 0; i < s->Branches.size(); ++i)
            text += (i ? u"ELSEIF " : u"IF ") + Sql(s->Branches[i].first) + u" THEN " +
                    Sql(s->Branches[i].second, aMode);
        if (s->Else) text += u"ELSE " + Sql(*s->Else, aMode);
        return text + u"END IF; ";
    }
    case TStmt::While:
    {
        const std::u16string c = kVarNames[vC0 + s->Depth];
        // The counter goes up as the first step of the body, ahead of any ITERATE. Raised at the
        // end, it would be skipped by ITERATE and the loop might never finish.
        return u"SET " + c + u" = 0; WHILE " + c + u" < " + Number(s->Limit) +
               (s->Cond ? u" AND (" + Sql(s->Cond) + u")" : u"") + u" DO SET " + c + u" = " + c + u" + 1; " +
               Sql(s->Body, aMode) + u"END WHILE; ";
    }
    case TStmt::Repeat:
    {
        const std::u16string c = kVarNames[vC0 + s->Depth];
        // As in WHILE, the counter is raised before the body, so that UNTIL comes true after Limit
        // rounds at the latest.
        return u"SET " + c + u" = 0; REPEAT SET " + c + u" = " + c + u" + 1; " + Sql(s->Body, aMode) +
               u"UNTIL " + c + u" >= " + Number(s->Limit) + (s->Cond ? u" OR (" + Sql(s->Cond) + u")" : u"") +
               u" END REPEAT; ";
    }
    case TStmt::Break:
        return u"LEAVE; ";
    case TStmt::Continue:
        return u"ITERATE; ";
    case TStmt::Return:
        // Outside a function RETURN carries no value, so E is not printed there. The interpreter
        // likewise evaluates it in function mode only; otherwise an error in E would show up in
        // the model alone.
        return aMode == EMode::Function ? u"RETURN " + Sql(s->E) + u"; " : u"RETURN; ";
    case TStmt::Signal:
        return u"SIGNAL " + TextOf(s->E) + u"; ";
    case TStmt::Try:
    {
        std::u16string text = u"TRY " + Sql(s->Body, aMode);
        for (const TCatch& c : s->Catches)
        {
            text += u"CATCH ";
            switch (c.Op)
            {
            case TCatch::Always:
                text += u"TRUE";
                break;
            case TCatch::Never:
                text += u"FALSE";
                break;
            case TCatch::IsSignal:
                text += u"ERROR_CODE = 15507";
                break;
            case TCatch::CodeZero:
                text += u"ERROR_CODE = 0";
                break;
            case TCatch::IsDupKey:
                text += u"ERROR_CODE = 9729";
                break;
            case TCatch::MessageIs:
                text += u"ERROR_MESSAGE = 'e" + Number(c.Literal) + u"'";
                break;
            case TCatch::MessageLike:
                text += u"ERROR_MESSAGE LIKE 'e%'";
                break;
            default:
                text += u"ERROR_CODE <> 15507";
            }
            text += u" ";
            if (c.Handler) text += Sql(*c.Handler, aMode);
        }
        return text + u"END; ";
    }
    case TStmt::Block:
        return u"BEGIN " + Sql(s->Body, aMode) + u"END; ";
    case TStmt::Insert:
        // The remainder by 8 gives ids from -7 to 7. With half of the ids from -2 to 7 usually
        // taken already, repeated keys are frequent.
        return u"INSERT INTO m (id, a) VALUES (MOD(COALESCE(" + Sql(s->E) + u", 0), 8), " + Sql(s->F) +
               u"); ";
    case TStmt::Update:
        // Column a stands on the left of the sum, and the interpreter relies on it: where a is
        // NULL the added expression is not evaluated.
        return u"UPDATE m SET a = a + " + Sql(s->E) + u" WHERE id = " + Number(s->Limit) + u"; ";
    case TStmt::Delete:
        return u"DELETE FROM m WHERE a > " + Number(s->Limit) + u"; ";
    case TStmt::Open:
        return u"OPEN cur; ";
    case TStmt::Fetch:
        return u"FETCH NEXT FROM cur INTO v0, v1; ";
    case TStmt::FetchFirst:
        return u"FETCH FIRST FROM cur INTO v2; ";
    case TStmt::Close:
        return u"CLOSE cur; ";
    default:
        return u"CALL hp(MOD(COALESCE(" + Sql(s->E) + u", 0), 9), " + kVarNames[s->Target] + u", " +
               kVarNames[s->Target2] + u"); ";
    }
}

std::u16string Sql(const TBlock& aBlock, EMode aMode)
{
    std::u16string text;
    for (const PStmt& s : aBlock)
        text += Sql(s, aMode);
    return text;
}

// The defaults must agree with those in the constructor of TInterpreter. All three modes use this
// text, and v1, which has no default, starts as NULL.
const char16_t* const kLocals =
    u"DECLARE v0 BIGINT DEFAULT 3; DECLARE v1 BIGINT; DECLARE v2 BIGINT DEFAULT -2; DECLARE v3 INTEGER "
    u"DEFAULT 10; DECLARE s VARCHAR(6) DEFAULT 'ab'; DECLARE c0, c1, c2 INTEGER DEFAULT 0; DECLARE cur "
    u"CURSOR FOR SELECT id, a FROM m ORDER BY id; ";

// ---------------------------------------------------------------------------------------------------
// The interpreter

using TTable = std::map<int64_t, TValue>;

// The C++ exception that stands for an SQL error. It unwinds through blocks and loops to the
// nearest TRY in Exec, or to Run when there is none.
struct TModelError
{
    TFailure Failure;
};

// The sum, difference or product, or the engine's overflow error.
int64_t Checked(TExpr::EOp aOp, int64_t aL, int64_t aR)
{
    // Any operator other than Add and Sub is taken as a product. The builtins report overflow
    // without the undefined behaviour of plain signed arithmetic, and the wrapped value in v is
    // dropped by the throw.
    int64_t v = 0;
    const bool overflow = aOp == TExpr::Add   ? __builtin_add_overflow(aL, aR, &v)
                          : aOp == TExpr::Sub ? __builtin_sub_overflow(aL, aR, &v)
                                              : __builtin_mul_overflow(aL, aR, &v);
    if (overflow) throw TModelError{{EError::Overflow, u""}};
    return v;
}

// hf(x): 1 at 0 and below; a SIGNAL 'h' || x when x mod 5 is 4; else x + hg(x - 1).
// hg(x): 2 at 0 and below; else 2 * hf(x - 1).
int64_t Hf(int64_t aX);
// The two functions call each other, as hf and hg do in SQL. For example Hg(3) = 2 * Hf(2), Hf(2)
// = 2 + Hg(1) and Hg(1) = 2 * Hf(0) = 2, so Hf(2) is 4 and Hg(3) is 8.
int64_t Hg(int64_t aX)
{
    return aX <= 0 ? 2 : 2 * Hf(aX - 1);
}
int64_t Hf(int64_t aX)
{
    if (aX <= 0) return 1;
    // The error can come from deep in the recursion: Hf(6) calls Hg(5), which calls Hf(4), and
    // that raises 'h4' for the whole expression. For negative values the test is not reached, as
    // they return 1 above.
    if (aX % 5 == 4) throw TModelError{{EError::Signal, u"h" + Number(aX)}};
    return aX + Hg(aX - 1);
}

// hp(IN x, INOUT y, OUT z): y := COALESCE(y, 0) + x; a SIGNAL 'p' || x above 6; hp(x - 2, y, z) above
// 0; z := y * 10.
void Hp(int64_t aX, TValue& aY, TValue& aZ)
{
    // With x = 3 and y = 1, y becomes 4; the call with 1 makes it 5 and the one with -1 brings it
    // back to 4, so the result is y = 4 and z = 40.
    aY = Checked(TExpr::Add, aY.value_or(0), aX);
    if (aX > 6) throw TModelError{{EError::Signal, u"p" + Number(aX)}};
    if (aX > 0)
    {
        // The inner call works on copies that are taken over once it returns. Its z is dropped,
        // because this level sets z again from the final y.
        TValue y = aY, z;
        Hp(aX - 2, y, z);
        aY = y;
    }
    aZ = Checked(TExpr::Mul, *aY, 10);
}

// Runs one program with the meaning the engine is expected to have. Each run needs a new object,
// since variables, cursor and last caught error stay behind; the table belongs to the caller and
// is changed in place.
class TInterpreter
{
  public:
    enum EFlow
    {
        // Tells the enclosing statements how a block ended. Broken and Continued are consumed by
        // the nearest loop, while Returned goes through loops as well, up to Run.
        Normal,
        Broken,
        Continued,
        Returned
    };

    TInterpreter(EMode aMode, TTable& aTable) : fMode(aMode), fTable(aTable)
    {
        // The defaults of kLocals. Everything not set here starts as NULL; the caller puts in pa
        // and pb before Run.
        fVars[v0] = 3;
        fVars[v2] = -2;
        fVars[v3] = 10;
        fVars[vC0] = fVars[vC1] = fVars[vC2] = 0;
        fS = u"ab";
    }

    // Runs the body; false with aFailure when an error escapes.
    bool Run(const TBlock& aBody, TFailure& aFailure)
    {
        try
        {
            // Rows and variables changed before an error stay changed. Whether the table's changes
            // then count is for the caller to decide, which knows whether a transaction was around
            // the call.
            const EFlow flow = Exec(aBody, 0);
            if (flow == Returned && fMode == EMode::Function) fReturned = true;
            return true;
        }
        catch (const TModelError& e)
        {
            aFailure = e.Failure;
            return false;
        }
    }

    // Set by the test for pa and pb before Run and read for the results after it. After a failed
    // run the values have no meaning for the comparison.
    TValue fVars[vCount];
    std::optional<std::u16string> fPs, fS;
    // A function's value, set by RETURN.
    TValue fResult;
    // Separates a RETURN from running off the end. fResult alone could not tell, since RETURN may
    // give NULL; without a RETURN the function's value is pr.
    bool fReturned = false;

  private:
    TValue Eval(const PExpr& e)
    {
        switch (e->Op)
        {
        case TExpr::Lit:
            return e->Literal;
        case TExpr::Var:
            return fVars[e->Variable];
        case TExpr::Coalesce:
            return fVars[e->Variable] ? fVars[e->Variable] : TValue(e->Literal);
        case TExpr::Fn:
        {
            const TValue x = Eval(e->L);
            // The same reduction as in the SQL text, so hf gets -8 to 8 and each signal it raises
            // comes from its own recursion.
            return Hf(x.value_or(0) % 9);
        }
        case TExpr::Code:
            return fCode;
        case TExpr::FetchStatus:
            return fFetchStatus;
        default:
            break;
        }
        // A NULL on the left of an operator decides without the right; MOD, a function, takes both.
        const TValue l = Eval(e->L);
        // So NULL + 1 / 0 is NULL, while MOD(NULL, 1 / 0) raises the division error. The order of
        // these checks decides which programs fail.
        if (!l && e->Op != TExpr::Mod) return std::nullopt;
        const TValue r = Eval(e->R);
        if (!l) return std::nullopt;
        if (!r) return std::nullopt;
        switch (e->Op)
        {
        case TExpr::Add:
        case TExpr::Sub:
        case TExpr::Mul:
            return Checked(e->Op, *l, *r);
        case TExpr::Div:
            // Zero is tested after both operands have been evaluated, so an error inside an
            // operand comes before the division by zero.
            if (*r == 0) throw TModelError{{EError::DivZero, u""}};
            return *l / *r;
        default:
            if (*r == 0) throw TModelError{{EError::ModZero, u""}};
            return *l % *r;
        }
    }

    // Three-valued: 1 true, 0 false, -1 unknown.
    int Test(const PCond& c)
    {
        switch (c->Op)
        {
        case TCond::True:
            return 1;
        case TCond::False:
            return 0;
        case TCond::Less:
        case TCond::Equal:
        {
            const TValue l = Eval(c->L);
            // A NULL on the left settles the comparison as unknown, and an error on the right is
            // then not raised.
            if (!l) return -1;
            const TValue r = Eval(c->R);
            if (!r) return -1;
            return c->Op == TCond::Less ? *l < *r : *l == *r;
        }
        case TCond::IsNull:
            return !Eval(c->L).has_value();
        case TCond::Not:
        {
            const int a = Test(c->A);
            // NOT leaves unknown as unknown; only true and false change places.
            return a < 0 ? -1 : !a;
        }
        case TCond::And:
        {
            // Both sides are evaluated here although the engine may skip one. That makes no
            // difference, because the generator puts only expressions that cannot fail under AND
            // and OR.
            const int a = Test(c->A), b = Test(c->B);
            // One false side decides AND even when the other is unknown; true needs both sides to
            // be true.
            if (a == 0 || b == 0) return 0;
            return a == 1 && b == 1 ? 1 : -1;
        }
        default:
        {
            const int a = Test(c->A), b = Test(c->B);
            // The mirror image of AND: one true side is enough, and false needs both sides to be
            // false.
            if (a == 1 || b == 1) return 1;
            return a == 0 && b == 0 ? 0 : -1;
        }
        }
    }

    std::u16string TextValue(const PExpr& e)
    {
        const TValue v = Eval(e);
        return u"e" + Number(v.value_or(-1));
    }

    EFlow Exec(const TBlock& aBlock, int aTry)
    {
        for (const PStmt& s : aBlock)
        {
            const EFlow flow = Exec(*s, aTry);
            // LEAVE, ITERATE and RETURN all skip the rest of the block this way, and each
            // enclosing block passes the result on.
            if (flow != Normal) return flow;
        }
        return Normal;
    }

    bool CatchHolds(const TCatch& c)
    {
        // Tests fCode and fMessage, which the TRY case must have set from the caught error before
        // the first call.
        switch (c.Op)
        {
        case TCatch::Always:
            return true;
        case TCatch::Never:
            return false;
        case TCatch::IsSignal:
            return fCode == 15507;
        case TCatch::CodeZero:
            return fCode == 0;
        case TCatch::IsDupKey:
            return fCode == 9729;
        case TCatch::MessageIs:
            return fMessage == u"e" + Number(c.Literal);
        case TCatch::MessageLike:
            return !fMessage.empty() && fMessage[0] == u'e';
        default:
            return fCode != 15507;
        }
    }

    EFlow Exec(const TStmt& s, int aTry)
    {
        // aTry counts the TRY statements around this one, their handlers included. It serves only
        // to refuse RETURN inside them.
        switch (s.Kind)
        {
        case TStmt::Set:
            // Evaluated before the assignment, so an error leaves the variable with its old value.
            fVars[s.Variable] = Eval(s.E);
            return Normal;
        case TStmt::SetText:
        {
            const std::u16string text = TextValue(s.E);
            // 'e12345' has six characters and just fits; 'e123456' is one too many and fails
            // instead of being cut. The texts for ps need no check, as 'e' with a BIGINT is well
            // below 40 characters.
            if (s.Short && text.size() > 6) throw TModelError{{EError::TextWide, u""}};
            (s.Short ? fS : fPs) = text;
            return Normal;
        }
        case TStmt::SetMessage:
            fPs = fCode == 15507 ? fMessage : u"c" + Number(*fCode);
            return Normal;
        case TStmt::If:
            // Only a condition that is true selects its branch; unknown goes on to the next one
            // just as false does. Conditions after the chosen branch are not evaluated.
            for (const auto& [cond, block] : s.Branches)
                if (Test(cond) == 1) return Exec(block, aTry);
            if (s.Else) return Exec(*s.Else, aTry);
            return Normal;
        case TStmt::While:
        case TStmt::Repeat:
        {
            // A reference to the counter itself, since the program can read it in its expressions
            // while the loop runs.
            TValue& counter = fVars[vC0 + s.Depth];
            counter = 0;
            for (;;)
            {
                if (s.Kind == TStmt::While)
                {
                    // An unknown condition ends WHILE just as a false one does. With a limit of 3
                    // the body runs for counter values 0, 1 and 2 at the test.
                    const int holds = *counter < s.Limit ? (s.Cond ? Test(s.Cond) : 1) : 0;
                    if (holds != 1) return Normal;
                }
                counter = *counter + 1;
                // Continued needs no case of its own: it falls through to the next test, which for
                // REPEAT is the UNTIL below.
                const EFlow flow = Exec(s.Body, aTry);
                if (flow == Broken) return Normal;
                if (flow == Returned) return flow;
                if (s.Kind == TStmt::Repeat)
                {
                    // Here unknown means another round, the opposite of WHILE, because UNTIL ends
                    // the loop only when it is true.
                    const int until = *counter >= s.Limit ? 1 : (s.Cond ? Test(s.Cond) : 0);
                    if (until == 1) return Normal;
                }
            }
        }
        case TStmt::Break:
            return Broken;
        case TStmt::Continue:
            return Continued;
        case TStmt::Return:
            // This comes before the expression is evaluated, so a RETURN inside TRY fails for
            // being there, even when its value would raise an error of its own.
            if (aTry) throw TModelError{{EError::ReturnInTry, u""}};
            if (fMode == EMode::Function) fResult = Eval(s.E);
            return Returned;
        case TStmt::Signal:
            throw TModelError{{EError::Signal, TextValue(s.E)}};
        case TStmt::Try:
        {
            try
            {
                // The flow result passes out of the TRY unchanged, so a LEAVE in its body still
                // ends the loop around it. What the body did before an error is not undone.
                return Exec(s.Body, aTry + 1);
            }
            catch (const TModelError& e)
            {
                // Both stay set after the TRY ends, so ERROR_CODE read later in the program still
                // gives the last caught error.
                fCode = CaughtCode(e.Failure.Kind);
                fMessage = CaughtMessage(e.Failure);
                for (const TCatch& c : s.Catches)
                {
                    // The first CATCH whose condition holds is the only one that runs.
                    if (!CatchHolds(c)) continue;
                    if (!c.Handler) return Normal;
                    // The handler runs outside the C++ try block, so an error raised in it is not
                    // offered to the handlers of the same TRY but goes to the next one outside.
                    // RETURN stays forbidden here through aTry + 1.
                    return Exec(*c.Handler, aTry + 1);
                }
                // With no matching CATCH the same error moves on to the enclosing TRY, or to Run.
                throw;
            }
        }
        case TStmt::Block:
            return Exec(s.Body, aTry);
        case TStmt::Insert:
        {
            // Both values are evaluated before the key is looked up, so an error in either comes
            // ahead of the repeated key.
            const TValue id = Eval(s.E).value_or(0) % 8;
            const TValue a = Eval(s.F);
            if (fTable.count(*id)) throw TModelError{{EError::DupKey, u""}};
            fTable[*id] = a;
            return Normal;
        }
        case TStmt::Update:
        {
            // The id is the key, so at most one row is changed. Without such a row E is never
            // evaluated, and an error in it does not show.
            const auto it = fTable.find(s.Limit);
            if (it == fTable.end()) return Normal;
            // a + e: a NULL a stays NULL without e.
            if (!it->second) return Normal;
            const TValue by = Eval(s.E);
            if (!by)
            {
                // A number plus NULL is NULL, so the row loses its value.
                it->second.reset();
                return Normal;
            }
            it->second = Checked(TExpr::Add, *it->second, *by);
            return Normal;
        }
        case TStmt::Delete:
            // A NULL in a is not greater than anything, so such a row stays. The iterator is taken
            // from erase, since the erased one is no longer valid.
            for (auto it = fTable.begin(); it != fTable.end();)
                it = it->second && *it->second > s.Limit ? fTable.erase(it) : std::next(it);
            return Normal;
        case TStmt::Open:
            if (fOpen) throw TModelError{{EError::CursorOpen, u""}};
            fOpen = true;
            // A copy of the rows as they are now: what the program inserts or deletes later does
            // not show until the cursor is opened again. The map's order is the ORDER BY id of the
            // declaration.
            fRows.assign(fTable.begin(), fTable.end());
            fFetched = false;
            fPosition = 0;
            fFetchStatus = 0;
            return Normal;
        case TStmt::Fetch:
        case TStmt::FetchFirst:
            if (!fOpen) throw TModelError{{EError::CursorNotOpen, u""}};
            // The first FETCH NEXT takes row 0 and later ones advance until just past the last
            // row, where the position stays. With two rows it goes 0, 1, 2, 2. FETCH FIRST sets
            // fFetched too, so a FETCH NEXT after it gives the second row.
            if (s.Kind == TStmt::FetchFirst || !fFetched)
                fPosition = 0;
            else if (fPosition < fRows.size())
                ++fPosition;
            fFetched = true;
            // Past the end, or with no rows at all, the status is 1 and the target variables keep
            // their values.
            fFetchStatus = fPosition < fRows.size() ? 0 : 1;
            if (fPosition < fRows.size())
            {
                if (s.Kind == TStmt::FetchFirst)
                    fVars[v2] = fRows[fPosition].first;
                else
                {
                    fVars[v0] = fRows[fPosition].first;
                    fVars[v1] = fRows[fPosition].second;
                }
            }
            return Normal;
        case TStmt::Close:
            if (!fOpen) throw TModelError{{EError::CursorClosed, u""}};
            fOpen = false;
            // Back to the status from before the first OPEN, so @@FETCH_STATUS shows a closed
            // cursor as -1.
            fFetchStatus = -1;
            return Normal;
        default:
        {
            const int64_t x = Eval(s.E).value_or(0) % 9;
            TValue y = fVars[s.Target], z;
            // Works on copies that are written back only after it returns. When hp raises an
            // error, both variables of the caller keep their values.
            Hp(x, y, z);
            fVars[s.Target] = y;
            fVars[s.Target2] = z;
            return Normal;
        }
        }
    }

    EMode fMode;
    TTable& fTable;
    // Zero until an error is caught. It always holds a value, which SetMessage relies on when it
    // prints the code.
    TValue fCode = 0;
    std::u16string fMessage;
    TValue fFetchStatus = -1;
    bool fOpen = false, fFetched = false;
    std::vector<std::pair<int64_t, TValue>> fRows;
    size_t fPosition = 0;
};

// ---------------------------------------------------------------------------------------------------

class RoutineFlowModelTest : public ScriptFixture
{
  protected:
    void SetUp() override
    {
        // The base fixture has to be set up first, since the statements below already go through
        // it.
        ScriptFixture::SetUp();
        for (
            const char16_t* text : {
                // The order matters: hf calls hg and hg calls hf, so hg is first made with a
                // simple body and replaced once hf exists. The row with a = 1 in t is what the
                // SELECTs with WHERE a = 1 return their single result for.
                u"CREATE TABLE m (id INT PRIMARY KEY, a BIGINT)",
                u"INSERT INTO t (a) VALUES (1)",
                u"CREATE FUNCTION hg(x BIGINT) RETURNS BIGINT BEGIN RETURN 2; END",
                u"CREATE FUNCTION hf(x BIGINT) RETURNS BIGINT BEGIN IF x <= 0 THEN RETURN 1; END IF; IF "
                u"MOD(x, 5) = 4 THEN SIGNAL 'h' || CAST(x AS VARCHAR(20)); END IF; RETURN x + hg(x - 1); END",
                u"CREATE OR ALTER FUNCTION hg(x BIGINT) RETURNS BIGINT BEGIN IF x <= 0 THEN RETURN 2; END "
                u"IF; "
                u"RETURN 2 * hf(x - 1); END",
                u"CREATE PROCEDURE hp(IN x BIGINT, INOUT y BIGINT, OUT z BIGINT) BEGIN SET y = COALESCE(y, "
                u"0) "
                u"+ x; IF x > 6 THEN SIGNAL 'p' || CAST(x AS VARCHAR(20)); END IF; IF x > 0 THEN CALL hp(x - "
                u"2, y, z); END IF; SET z = y * 10; END",
            })
            Ok(text);
    }
    void Ok(const std::u16string& aText)
    {
        const TScriptResult result = Script(aText);
        // A failed ASSERT leaves only this function, so callers that cannot go on check
        // HasFatalFailure afterwards.
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(aText) << ": " << Utf16ToUtf8(result.Message);
    }
    // Writes the model's rows the way the engine's result is compared: columns separated by a
    // comma and rows by a semicolon, as in 1,0;10,null.
    static std::u16string TableRows(const TTable& aTable)
    {
        std::u16string rows;
        for (const auto& [id, a] : aTable)
            rows += (rows.empty() ? u"" : u";") + Number(id) + u"," + Shown(a);
        return rows;
    }
    std::u16string EngineRows() { return Rows(u"SELECT id, a FROM m ORDER BY id"); }

    // An escaped error as the model has it: the code, and a SIGNAL's text exactly.
    void ExpectFailure(const TScriptResult& aResult, const TFailure& aFailure, const std::string& aWhere)
    {
        EXPECT_EQ(aResult.Code, EscapedCode(aFailure.Kind))
            << aWhere << "\nmessage: " << Utf16ToUtf8(aResult.Message);
        // Only a SIGNAL has a text the model knows word for word; for other errors the code is
        // enough.
        if (aFailure.Kind == EError::Signal)
        {
            EXPECT_EQ(aResult.Message, aFailure.Text) << aWhere;
        }
    }

    // A run that ends with SELECT pb, pr, ps: the model's values, or the model's escaped error.
    void ExpectOutValues(const TScriptResult& aResult, bool aOk, const TInterpreter& aModel,
                         const TFailure& aFailure, const std::string& aWhere)
    {
        if (!aOk)
        {
            ExpectFailure(aResult, aFailure, aWhere);
            return;
        }
        // Needs a successful run first, since the rows of a failed one would only add a confusing
        // second difference.
        ASSERT_EQ(aResult.Code, 0u) << aWhere << "\nmessage: " << Utf16ToUtf8(aResult.Message);
        EXPECT_EQ(aResult.Rows, Shown(aModel.fVars[vPb]) + u"," + Shown(aModel.fVars[vPr]) + u"," +
                                    aModel.fPs.value_or(u"null"))
            << aWhere;
    }

    // The table m as the model starts each program with: a few rows.
    void ResetTable(std::mt19937& aRandom, TTable& aTable)
    {
        // Clears and fills the model's table and the engine's together; the final comparison of
        // rows means something only when both start equal.
        aTable.clear();
        Ok(u"DELETE FROM m");
        std::u16string values;
        for (int64_t id = -2; id < 8; ++id)
        {
            // Each id from -2 to 7 is taken with a chance of one half. About one value in five is
            // NULL, the others lie between -5 and 14.
            if (aRandom() % 2) continue;
            const TValue a = aRandom() % 5 ? TValue(int64_t(aRandom() % 20) - 5) : std::nullopt;
            aTable[id] = a;
            values += (values.empty() ? u"" : u", ") +
                      (u"(" + Number(id) + u", " + (a ? Number(*a) : u"NULL") + u")");
        }
        // With no id chosen there is nothing to insert, and a VALUES without rows would not be
        // valid SQL.
        if (!values.empty()) Ok(u"INSERT INTO m (id, a) VALUES " + values);
    }
};

// Each round makes a program, runs it in the interpreter, then runs its SQL text in the engine and
// compares results and table. The rounds share one random stream, so a failing program is reached
// again only by going through those before it.
TEST_F(RoutineFlowModelTest, RandomProgramsRunAsTheInterpreterSays)
{
    if (HasFatalFailure()) return;
    const uint32_t seed = test::TestSeed(4401);
    std::mt19937 random(seed);
    const int programs = 60 * test::ScaledRounds();
    int failed = 0;
    for (int program = 0; program < programs; ++program)
    {
        const EMode mode = EMode(random() % 3);
        TGenerator generator(random, mode);
        const TBlock body = generator.Program();
        const std::u16string text = Sql(body, mode);
        const int64_t pa = int64_t(random() % 15) - 3;
        // NULL one time in four, otherwise from -3 to 11, so the handling of a missing input is
        // covered from the first statement on.
        const TValue pb = random() % 4 ? TValue(int64_t(random() % 15) - 3) : std::nullopt;
        TTable table;
        ResetTable(random, table);
        if (HasFatalFailure()) return;

        // Kept for runs whose changes are taken back, because the interpreter changes table
        // directly.
        const TTable before = table;
        TInterpreter model(mode, table);
        model.fVars[vPa] = pa;
        model.fVars[vPb] = pb;
        TFailure failure;
        const bool ok = model.Run(body, failure);
        failed += !ok;

        // Seed, program number, inputs and the whole SQL text go into each message, enough to run
        // a failing case by hand.
        std::string where = "seed " + std::to_string(seed) + " program " + std::to_string(program) +
                            " mode " + std::to_string(int(mode)) + " pa " + std::to_string(pa) + " pb " +
                            Utf16ToUtf8(Shown(pb)) + "\n" + Utf16ToUtf8(text);
        if (mode == EMode::Procedure)
        {
            // pa, pb, pr and ps are parameters here, while the other modes declare some or all of
            // them as variables; the body text is the same for all.
            Ok(u"CREATE OR ALTER PROCEDURE rp(IN pa BIGINT, INOUT pb BIGINT, OUT pr BIGINT, OUT ps "
               u"VARCHAR(40)) MODIFIES SQL DATA BEGIN " +
               std::u16string(kLocals) + text + u"END");
            if (HasFatalFailure()) return;
            // Alone, or inside a transaction that commits or rolls back.
            const uint32_t frame = random() % 3;
            // xr and xs go in as 77 and 'none', while the model starts pr and ps as NULL. An
            // engine that let the old value of an OUT argument into the procedure would give
            // itself away.
            const std::u16string call = u"DECLARE xb, xr BIGINT; DECLARE xs VARCHAR(40); SET xb = " +
                                        (pb ? Number(*pb) : u"NULL") + u"; SET xr = 77; SET xs = 'none'; " +
                                        (frame ? u"START TRANSACTION; " : u"") + u"CALL rp(" + Number(pa) +
                                        u", xb, xr, xs); " +
                                        (frame == 1   ? u"COMMIT; "
                                         : frame == 2 ? u"ROLLBACK; "
                                                      : u"") +
                                        u"SELECT xb, xr, xs FROM t WHERE a = 1";
            where += "\n" + Utf16ToUtf8(call);
            // The returned values are compared even after ROLLBACK: that takes back the rows in m,
            // while the variables keep what the procedure gave them.
            const TScriptResult result = Script(call);
            ExpectOutValues(result, ok, model, failure, where);
            if (HasFatalFailure()) return;
            // An error leaving the transaction takes all of it back, as does ROLLBACK.
            if (frame == 2 || (frame == 1 && !ok)) table = before;
        }
        else if (mode == EMode::Function)
        {
            // The body is followed by RETURN pr, so a program that never returns by itself still
            // has a value to compare.
            Ok(u"CREATE OR ALTER FUNCTION rf(pa BIGINT, pb BIGINT) RETURNS BIGINT READS SQL DATA BEGIN "
               u"DECLARE pr BIGINT; DECLARE ps VARCHAR(40); " +
               std::u16string(kLocals) + text + u"RETURN pr; END");
            if (HasFatalFailure()) return;
            // A RETURN that ran decides, even with NULL; otherwise the closing RETURN pr applies.
            const TValue value = model.fReturned ? model.fResult : model.fVars[vPr];
            const std::u16string query = u"SELECT rf(" + Number(pa) + u", " +
                                         (pb ? Number(*pb) : u"CAST(NULL AS BIGINT)") +
                                         u") FROM t WHERE a = 1";
            where += "\n" + Utf16ToUtf8(query);
            const TScriptResult result = Script(query);
            if (ok)
            {
                ASSERT_EQ(result.Code, 0u) << where << "\nmessage: " << Utf16ToUtf8(result.Message);
                EXPECT_EQ(result.Rows, Shown(value)) << where;
            }
            else
                ExpectFailure(result, failure, where);

            // In a WHERE, once for each row of m with its id as pa: the rows whose value is above 0,
            // or the error of one of the rows that fail.
            std::u16string ids;
            std::vector<uint32_t> codes;
            for (const auto& [id, a] : table)
            {
                TTable copy = table;
                // A new interpreter for each row, since every call of the function begins with
                // fresh locals, a closed cursor and no caught error.
                TInterpreter row(mode, copy);
                row.fVars[vPa] = id;
                row.fVars[vPb] = pb;
                TFailure rowFailure;
                if (!row.Run(body, rowFailure))
                {
                    // All failing rows are collected, because the order in which the engine
                    // evaluates the filter is not fixed. If there is one, the query must fail with
                    // the code of some row in this list.
                    codes.push_back(EscapedCode(rowFailure.Kind));
                    continue;
                }
                const TValue v = row.fReturned ? row.fResult : row.fVars[vPr];
                // NULL > 0 is unknown, so a NULL result drops the row just as 0 does. The map runs
                // by ascending id, which matches the ORDER BY of the query.
                if (v && *v > 0) ids += (ids.empty() ? u"" : u";") + Number(id);
            }
            const std::u16string filter = u"SELECT id FROM m WHERE rf(id, " +
                                          (pb ? Number(*pb) : u"CAST(NULL AS BIGINT)") + u") > 0 ORDER BY id";
            const TScriptResult filtered = Script(filter);
            if (codes.empty())
            {
                ASSERT_EQ(filtered.Code, 0u)
                    << where << "\n"
                    << Utf16ToUtf8(filter) << "\nmessage: " << Utf16ToUtf8(filtered.Message);
                EXPECT_EQ(filtered.Rows, ids) << where << "\n" << Utf16ToUtf8(filter);
            }
            else
                EXPECT_NE(std::find(codes.begin(), codes.end(), filtered.Code), codes.end())
                    << where << "\n"
                    << Utf16ToUtf8(filter) << "\ncode " << filtered.Code << ": "
                    << Utf16ToUtf8(filtered.Message);
        }
        else
        {
            // The closing SELECT stands outside the BEGIN block. The model counts a RETURN in the
            // program as success, so the row of this SELECT is expected after a RETURN too.
            const std::u16string batch = u"DECLARE pa, pb, pr BIGINT; DECLARE ps VARCHAR(40); " +
                                         std::u16string(kLocals) + u"SET pa = " + Number(pa) +
                                         u"; SET pb = " + (pb ? Number(*pb) : u"NULL") + u"; BEGIN " + text +
                                         u"END; SELECT pb, pr, ps FROM t WHERE a = 1";
            where += "\n" + Utf16ToUtf8(batch);
            const TScriptResult result = Script(batch);
            ExpectOutValues(result, ok, model, failure, where);
            if (HasFatalFailure()) return;
        }
        // Also checked after a failed run: outside a transaction the rows written before the error
        // must still be there. For a function it shows that nothing has changed.
        ASSERT_EQ(EngineRows(), TableRows(table)) << where;
        // Stops at the first difference, so that the output holds one program instead of many.
        if (HasFailure()) return;
    }
    // The programs reach both outcomes.
    EXPECT_GT(failed, 0);
    EXPECT_LT(failed, programs);
}

// A routine replaced, dropped and made again between calls: each new statement runs the version there
// is then, and one prepared before the change still runs; a failing call inside an explicit transaction keeps
// what the transaction did before it only when the error is caught and the transaction commits.
TEST_F(RoutineFlowModelTest, ChangedRoutinesAndFailingCallsInTransactions)
{
    if (HasFatalFailure()) return;
    struct Case
    {
        // One step of the script, the code it must give, and the rows it must return when that
        // code is 0.
        const char16_t* Text;
        uint32_t Code;
        const char16_t* Rows;
    };
    // The same text is run after each change of pc, so differing results come from the procedure
    // alone.
    const char16_t* const read = u"DECLARE r BIGINT; CALL pc(r); SELECT r FROM t WHERE a = 1";
    // Prepared before hf is replaced and run again at the very end. At this point hg(3) = 2 *
    // hf(2) = 2 * 4 = 8.
    TqmSqlStatement* early = Prepared(u"SELECT hg(3) FROM t WHERE a = 1");
    EXPECT_EQ(RunOn(early).Rows, u"8");
    // The steps build on each other and cannot be reordered. After hf is replaced, hg(3) is 2 *
    // (100 + 2) = 204, and it still is after the DROP of hf has failed. COUNT gives 6: the rows 1,
    // 9, 10 and 11 plus 40 and 41, which the failing call outside a transaction leaves behind. The
    // last step adds the lowest id, 1, three times.
    for (const Case& c : {
             Case{u"CREATE PROCEDURE pc(OUT r BIGINT) BEGIN SET r = 1; END", 0, u""},
             Case{read, 0, u"1"},
             Case{u"CREATE OR ALTER PROCEDURE pc(OUT r BIGINT) BEGIN SET r = hf(3); END", 0, u""},
             Case{read, 0, u"9"},
             Case{u"DROP PROCEDURE pc", 0, u""},
             Case{read, 15520, u""},
             Case{u"CREATE PROCEDURE pc(OUT r BIGINT, IN z BIGINT) BEGIN SET r = 3 + z; END", 0, u""},
             Case{read, 15520, u""},
             Case{u"DECLARE r BIGINT; CALL pc(r, 4); SELECT r FROM t WHERE a = 1", 0, u"7"},
             // A function changed under its caller: hf's new body runs inside hg too.
             Case{u"CREATE OR ALTER FUNCTION hf(x BIGINT) RETURNS BIGINT BEGIN RETURN 100 + x; END", 0, u""},
             Case{u"SELECT hg(3) FROM t WHERE a = 1", 0, u"204"},
             Case{u"DROP FUNCTION hf", 15520, u""},
             Case{u"SELECT hg(3) FROM t WHERE a = 1", 0, u"204"},
             // Rows written before a failure in a procedure: kept by a caught error and COMMIT, gone
             // with ROLLBACK or when the error leaves the transaction.
             Case{u"CREATE PROCEDURE pw(IN v BIGINT) MODIFIES SQL DATA BEGIN INSERT INTO m (id, a) VALUES "
                  u"(v, v); INSERT INTO m (id, a) VALUES (v + 1, v); SIGNAL 'late' || CAST(v AS VARCHAR(9)); "
                  u"END",
                  0, u""},
             Case{u"START TRANSACTION; INSERT INTO m (id, a) VALUES (1, 0); TRY CALL pw(10); CATCH TRUE END; "
                  u"COMMIT; SELECT id, a FROM m ORDER BY id",
                  0, u"1,0;10,10;11,10"},
             Case{u"START TRANSACTION; INSERT INTO m (id, a) VALUES (2, 0); TRY CALL pw(20); CATCH TRUE END; "
                  u"ROLLBACK; SELECT id, a FROM m ORDER BY id",
                  0, u"1,0;10,10;11,10"},
             Case{u"START TRANSACTION; INSERT INTO m (id, a) VALUES (3, 0); CALL pw(30); COMMIT", 15507, u""},
             Case{u"SELECT id, a FROM m ORDER BY id", 0, u"1,0;10,10;11,10"},
             // A repeated key inside the procedure: the failing row goes, the rows before it stay.
             Case{
                 u"START TRANSACTION; TRY CALL pw(9); CATCH ERROR_CODE = 9729 END; COMMIT; SELECT id, a FROM "
                 u"m ORDER BY id",
                 0, u"1,0;9,9;10,10;11,10"},
             Case{u"CALL pw(40)", 15507, u""},
             Case{u"SELECT COUNT(*) FROM m", 0, u"6"},
             // A cursor the procedure leaves open is closed for its next call.
             Case{u"CREATE PROCEDURE po(OUT r BIGINT) READS SQL DATA BEGIN DECLARE cur CURSOR FOR SELECT id "
                  u"FROM m ORDER BY id; OPEN cur; FETCH NEXT FROM cur INTO r; END",
                  0, u""},
             Case{u"DECLARE r, s BIGINT; DECLARE i INTEGER DEFAULT 0; WHILE i < 3 DO SET i = i + 1; CALL "
                  u"po(r); "
                  u"SET s = COALESCE(s, 0) + r; END WHILE; SELECT s FROM t WHERE a = 1",
                  0, u"3"},
         })
    {
        const TScriptResult result = Script(c.Text);
        EXPECT_EQ(result.Code, c.Code) << Utf16ToUtf8(c.Text) << ": " << Utf16ToUtf8(result.Message);
        // A failing step is judged by its code alone.
        if (c.Code == 0)
        {
            EXPECT_EQ(result.Rows, c.Rows) << Utf16ToUtf8(c.Text);
        }
    }
    // A statement prepared before the change still runs; which version it calls is left open here.
    const TScriptResult again = RunOn(early);
    EXPECT_EQ(again.Code, 0u) << Utf16ToUtf8(again.Message);
    EXPECT_TRUE(again.Rows == u"8" || again.Rows == u"204") << Utf16ToUtf8(again.Rows);
}

// A TRY around a call that fails at the nesting bound, run again and again: the CALL keeps its forty
// loaded levels, and each run of the TRY hands the database down through all of them once. Passing it
// twice at every level of nested blocks took 2^40 steps and never ended.
TEST_F(RoutineFlowModelTest, ARecursionFailingAtTheBoundIsCaughtAgainAndAgain)
{
    if (HasFatalFailure()) return;
    // Nothing in the procedure ends the recursion; only the engine's bound on nesting does. The
    // inner BEGIN block adds a nested block at every level, the case in which the cost could
    // double from level to level.
    Ok(u"CREATE PROCEDURE deep(IN n BIGINT) BEGIN BEGIN CALL deep(n + 1); END; END");
    // The deepest level that still runs is the fortieth. Its own call fails, so it returns its n,
    // and every level above passes that on: starting from 1 this is 40, starting from 30 it is 30
    // + 39 = 69.
    Ok(u"CREATE FUNCTION fdeep(n BIGINT) RETURNS BIGINT BEGIN DECLARE r BIGINT; TRY SET r = fdeep(n + 1); "
       u"CATCH TRUE SET r = n; END; RETURN r; END");
    // k starts at 5 so that the 0 expected below can only come from the handler. The bound's error
    // has no code of its own there, and i = 3 shows that all rounds went through.
    const TScriptResult loop = Script(
        u"DECLARE k BIGINT DEFAULT 5; DECLARE i INTEGER DEFAULT 0; WHILE i < 3 DO SET i = i + 1; TRY "
        u"CALL deep(1); CATCH TRUE SET k = ERROR_CODE; END; END WHILE; SELECT k, i FROM t WHERE a = 1");
    EXPECT_EQ(loop.Code, 0u) << Utf16ToUtf8(loop.Message);
    EXPECT_EQ(loop.Rows, u"0,3");
    // Each level catches the failure of the level below it at the bound.
    EXPECT_EQ(Rows(u"SELECT fdeep(1), fdeep(30) FROM t WHERE a = 1"), u"40,69");
}

} // namespace
} // namespace qm::sqltest
