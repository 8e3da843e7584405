// The parser runtime, driven by a toy grammar written the way the SQL grammar is: one function per
// production, templated on the pass, so one text both recognises and builds. The toy uses every
// construct (sequence, choice, option, both repetitions, both lists, token, range and integer tests,
// memo) and checks its choice codes, its expected-token texts and its trees, with and without the
// memo.

#include "sql/CocoaBaseWParser.h"
#include "sql/qmSQLTok.h"
#include "sql/TokenTestSupport.h"

#include "platform/Exceptions.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{

using namespace qm;

// Script    = [Statement {";" Statement}] <eof>
// Statement = Select / SetStatement / DropStatement / CallStatement
// SetStatement  = SET Name "=" Expr
// DropStatement = DROP Name {"," Name}
// CallStatement = CALL Name Factor {Factor}
// Select    = SELECT [DISTINCT] Expr {"," Expr} [FROM TableRef]                       (memo)
// TableRef  = Name / "(" Select ")" [AS Name]
// Expr      = Term {("+" / "-") Term}                                                 (memo)
// Term      = Factor {"*" Factor}
// Factor    = integer / Name / "(" Expr ")" AS Name / "(" Expr ")" / "(" Select ")"
// Name      = <identifier> / non-reserved word
//
// The builder turns the text into a bracketed form, e.g. "(select (+ a 1));".
class TToyParser : public TBaseParser
{
  public:
    // These numbers are the keys handed to Memo, so each memoised production needs a number of its
    // own; Select and Expr can be tried at the same token and must not answer for one another.
    enum TProduction
    {
        tpSelect = 1,
        tpExpr
    };

    using TBaseParser::TBaseParser;

    // Runs the grammar as a recogniser. Script wants a string to build into, but each write to
    // such a string sits under "if constexpr (P::Builds)", so the one passed here stays empty and
    // only the tokens, the choice codes and the expected-token list matter.
    bool Parse() override
    {
        // Counting starts afresh with each Parse, so the memo tests read the cost of one
        // recogniser run and not a running total.
        ExprEvaluations = 0;
        return RunParse(
            [&](TqmRecognisePass& p)
            {
                std::string unused;
                return Script(p, unused);
            });
    }
    // Runs the same productions as a builder, steered by the choice codes that the preceding Parse
    // left. It must follow a Parse that succeeded; after a failed one the runtime raises an
    // assertion.
    void Compile() override
    {
        // Script appends to its output with "+=", so without this a second Compile would add its
        // tree behind the first.
        Tree.clear();
        RunCompile([&](TqmBuildPass& p) { Script(p, Tree); });
    }
    void TokenName(int32_t aKind, std::u16string& aName) const override
    {
        // Kind -1 stands for the single quote and has no entry in the name table. It has to be
        // caught before the cast, since size_t(-1) would index far outside the table.
        aName = aKind == -1 ? u"'" : std::u16string(SqlTokenNames[size_t(aKind)]);
    }

    std::string Tree;
    // A result replayed from the memo does not run the body and so does not count here. That makes
    // the number a direct measure of how much work the memo saves.
    int ExprEvaluations = 0; // Expr bodies run by the recogniser

  private:
    // An empty text is valid: the optional list matches nothing and writes the single code 0, then
    // <eof> matches. The closing <eof> test is what turns an unparsed rest into a failure, because
    // the list itself just stops at the first thing it cannot take.
    template <class P> bool Script(P& p, std::string& aOut)
    {
        return p.Sequence(
            [&]
            {
                p.OptionalList(
                    [&]
                    {
                        // A fresh string for each element, because the productions below assign
                        // their output or extend what they were given; the finished statement is
                        // then appended with its semicolon.
                        std::string statement;
                        if (!Statement(p, statement)) return false;
                        if constexpr (P::Builds) aOut += statement + ";";
                        return true;
                    },
                    [&] { return p.Token(tkSemicolon); });
                return p.Token(tkEof);
            });
    }

    // Choice returns the index of the alternative that matched, or a negative number if none did.
    // That index is also the code written: 0 for Select, 1 for SET, 2 for DROP, 3 for CALL.
    // Changing the order here changes the code lists expected in ChoiceCodesAndTrees.
    template <class P> bool Statement(P& p, std::string& aOut)
    {
        return p.Choice([&] { return Select(p, aOut); }, [&] { return SetStatement(p, aOut); },
                        [&] { return DropStatement(p, aOut); }, [&] { return CallStatement(p, aOut); }) >= 0;
    }

    template <class P> bool SetStatement(P& p, std::string& aOut)
    {
        std::string name, value;
        if (!p.Sequence([&]
                        { return p.Token(tkSET) && Name(p, name) && p.Token(tkEqual) && Expr(p, value); }))
            return false;
        if constexpr (P::Builds) aOut = "(set " + name + " " + value + ")";
        return true;
    }

    template <class P> bool DropStatement(P& p, std::string& aOut)
    {
        std::string names;
        // Called once per list element, in both passes. Each name brings its own leading space, so
        // "DROP a, b, c" gathers " a b c" and the caller can put it straight behind "(drop".
        auto name = [&]
        {
            std::string one;
            if (!Name(p, one)) return false;
            if constexpr (P::Builds) names += " " + one;
            return true;
        };
        if (!p.Sequence([&] { return p.Token(tkDROP) && p.List(name, [&] { return p.Token(tkComma); }); }))
            return false;
        if constexpr (P::Builds) aOut = "(drop" + names + ")";
        return true;
    }

    template <class P> bool CallStatement(P& p, std::string& aOut)
    {
        std::string name, arguments;
        auto argument = [&]
        {
            std::string one;
            if (!Factor(p, one)) return false;
            if constexpr (P::Builds) arguments += " " + one;
            return true;
        };
        // RepeatOnce demands at least one argument, so "CALL f" alone fails, and it fails
        // expecting the start of a Factor. For "CALL f 1 (2)" it writes a 1 before each argument
        // and a 0 after the last.
        if (!p.Sequence([&] { return p.Token(tkCALL) && Name(p, name) && p.RepeatOnce(argument); }))
            return false;
        if constexpr (P::Builds) aOut = "(call " + name + arguments + ")";
        return true;
    }

    // Only the outcome of parsing is memoised, not aOut. That is enough because the recogniser
    // never writes aOut, while the builder runs the body again to produce the text, as the trees
    // checked with the memo on show.
    template <class P> bool Select(P& p, std::string& aOut)
    {
        return p.Memo(
            tpSelect,
            [&]
            {
                return p.Sequence(
                    [&]
                    {
                        if (!p.Token(tkSELECT)) return false;
                        // The result of Option is kept because the keyword leaves no other trace
                        // in the output. It is valid in both passes: the recogniser gets it from
                        // the token, the builder from the code 1 or 0.
                        bool distinct = p.Option([&] { return p.Token(tkDISTINCT); });
                        std::string list, from;
                        bool listed = p.List(
                            [&]
                            {
                                std::string expr;
                                if (!Expr(p, expr)) return false;
                                if constexpr (P::Builds) list += " " + expr;
                                return true;
                            },
                            [&] { return p.Token(tkComma); });
                        if (!listed) return false;
                        // The result is dropped because a missing FROM is no error, and "from"
                        // stays empty in that case. A FROM without a table also leaves the option
                        // unmatched, so Select still succeeds; the parse then fails at <eof>, but
                        // the message names the farther place after FROM, where '(' or
                        // <identifier> was expected.
                        p.Option(
                            [&] { return p.Sequence([&] { return p.Token(tkFROM) && TableRef(p, from); }); });
                        if constexpr (P::Builds)
                            aOut = "(select" + std::string(distinct ? " distinct" : "") + list +
                                   (from.empty() ? "" : " from " + from) + ")";
                        return true;
                    });
            });
    }

    template <class P> bool TableRef(P& p, std::string& aOut)
    {
        std::string query, alias;
        // Alternative 0 lets Name write aOut directly. Alternative 1 only fills query and alias,
        // and the builder joins them below once k is known: "(SELECT b) AS k" becomes "(as (select
        // b) k)", and without the alias the query's text is passed on unchanged.
        int32_t k = p.Choice(
            [&] { return Name(p, aOut); },
            [&]
            {
                return p.Sequence(
                    [&]
                    {
                        if (!(p.Token(tkLeftParen) && Select(p, query) && p.Token(tkRightParen)))
                            return false;
                        p.Option([&] { return p.Sequence([&] { return p.Token(tkAS) && Name(p, alias); }); });
                        return true;
                    });
            });
        if constexpr (P::Builds)
            if (k == 1) aOut = alias.empty() ? query : "(as " + query + " " + alias + ")";
        return k >= 0;
    }

    // Memoised because Factor tries the same parenthesised expression in two alternatives. Without
    // the memo each nesting level would double the number of times the body runs.
    template <class P> bool Expr(P& p, std::string& aOut)
    {
        return p.Memo(tpExpr,
                      [&]
                      {
                          if constexpr (!P::Builds) ++ExprEvaluations;
                          return p.Sequence(
                              [&]
                              {
                                  if (!Term(p, aOut)) return false;
                                  return p.Repeat(
                                      [&]
                                      {
                                          std::string right;
                                          // op lives outside the sequence because the builder
                                          // needs it after the sequence has ended. The recogniser
                                          // sets it from the token, the builder from the recorded
                                          // code: 0 for plus, 1 for minus.
                                          int32_t op = -1;
                                          // The operator and its right operand must match
                                          // together. In "1 +" the plus is taken but no Term
                                          // follows, so the sequence gives the plus back and the
                                          // repetition ends after "1".
                                          if (!p.Sequence(
                                                  [&]
                                                  {
                                                      op = p.Choice([&] { return p.Token(tkPlus); },
                                                                    [&] { return p.Token(tkMinus); });
                                                      return op >= 0 && Term(p, right);
                                                  }))
                                              return false;
                                          // The text built so far becomes the left operand, which
                                          // makes the operators left-associative: "1 + 2 - 3"
                                          // gives "(+ 1 2)" first and then "(- (+ 1 2) 3)".
                                          if constexpr (P::Builds)
                                              aOut = std::string(op == 0 ? "(+ " : "(- ") + aOut + " " +
                                                     right + ")";
                                          return true;
                                      });
                              });
                      });
    }

    // Expr calls Term for each operand, so "*" binds tighter than "+" and "-": "1 + 2 * y" builds
    // "(* 2 y)" as the right operand and then "(+ 1 (* 2 y))".
    template <class P> bool Term(P& p, std::string& aOut)
    {
        return p.Sequence(
            [&]
            {
                if (!Factor(p, aOut)) return false;
                return p.Repeat(
                    [&]
                    {
                        std::string right;
                        if (!p.Sequence([&] { return p.Token(tkStar) && Factor(p, right); })) return false;
                        if constexpr (P::Builds) aOut = "(* " + aOut + " " + right + ")";
                        return true;
                    });
            });
    }

    // The order of the alternatives matters. The form with AS has to come before the plain
    // parenthesised expression, because the plain form would match its beginning and leave "AS c"
    // unread. When AS is missing, the next alternative parses the same Expr again from the same
    // token, which is the repetition the memo removes.
    template <class P> bool Factor(P& p, std::string& aOut)
    {
        std::string inner, alias;
        // Wraps a body in parentheses as one sequence, so a missing ")" also gives back the "("
        // and whatever the body took. The next alternative then starts at the "(" again.
        auto parenthesised = [&](auto aBody)
        { return p.Sequence([&] { return p.Token(tkLeftParen) && aBody() && p.Token(tkRightParen); }); };
        auto expr = [&] { return Expr(p, inner); };
        int32_t k = p.Choice(
            [&] { return p.Integer(tkUnsignedInteger, INT32_MAX); }, [&] { return Name(p, aOut); },
            [&]
            { return p.Sequence([&] { return parenthesised(expr) && p.Token(tkAS) && Name(p, alias); }); },
            [&] { return parenthesised(expr); },
            [&] { return parenthesised([&] { return Select(p, inner); }); });
        if constexpr (P::Builds)
        {
            // The current token is still the integer, because alternative 0 takes one token and
            // nothing is read after it. Alternative 1 needs no line here, since Name has already
            // written aOut.
            if (k == 0) aOut = std::to_string(p.CurTokenAsInteger());
            if (k == 2) aOut = "(as " + inner + " " + alias + ")";
            if (k >= 3) aOut = inner;
        }
        return k >= 0;
    }

    // The two tests are joined with "||" and not with Choice, so a name writes no code: "DROP key"
    // records only the statement's choice and the lists around it. A failed range test adds
    // nothing to the expected tokens, which is why messages mention only <identifier>.
    template <class P> bool Name(P& p, std::string& aOut)
    {
        if (!(p.Token(tkIdentifier) || p.TokenRange(qmFirstNonReservedWord, qmLastNonReservedWord)))
            return false;
        // Reads the token that was just taken, so it must stay directly behind the test; a further
        // token test would move the current token on.
        if constexpr (P::Builds) aOut = Utf16ToUtf8(TokenRecordText(p.CurTokenPtr()));
        return true;
    }
};

// A text with its tokens and a toy parser over them.
struct TToyRun
{
    // Scans, parses and, on success, builds. The tests only look at the results. The scan check is
    // a non-fatal one, since googletest's fatal assertions cannot be used in a constructor.
    explicit TToyRun(std::u16string_view aText, bool aMemo = true) : Scanned(aText)
    {
        EXPECT_TRUE(Scanned.Ok);
        Parser = std::make_unique<TToyParser>(Scanned.get());
        // Has to be set before Parse, the pass that consults the memo.
        Parser->MemoEnabled = aMemo;
        Parsed = Parser->Parse();
        if (Parsed) Parser->Compile();
    }

    // Copies only the codes up to CodePosition, as the vector may hold entries beyond it. After
    // Compile this position is where the builder stopped reading, so a builder that stopped short
    // would show up as a shortened list.
    std::vector<int32_t> Codes() const
    {
        const std::vector<int32_t>& all = Parser->Codes();
        return {all.begin(), all.begin() + Parser->CodePosition()};
    }

    // Declared before Parser on purpose: the parser works on this object's token list, and members
    // are destroyed in reverse order, so the parser goes first.
    test::TScannedText Scanned;
    std::unique_ptr<TToyParser> Parser;
    bool Parsed;
};

TEST(CocoaBaseWParserTest, ChoiceCodesAndTrees)
{
    struct Case
    {
        std::u16string_view Text;
        std::vector<int32_t> Codes;
        std::string Tree;
    };
    // A list writes 1 before its first element, 2 and 1 for each separator and following element,
    // and 0, 0 at its end. "SELECT a" reads: 1 script list, 0 Select, 0 no DISTINCT, 1 expression
    // list, 1 Factor is a Name, 0 no "*", 0 no "+" or "-", 0 0 list end, 0 no FROM, 0 0 script
    // end.
    const Case cases[] = {
        // The name list: 1, 2, 1, 2, 1, 0, 0; around it the script's list and the statement's choice.
        {u"DROP a, b, c", {1, 2, 1, 2, 1, 2, 1, 0, 0, 0, 0}, "(drop a b c);"},
        {u"", {0}, ""},
        {u"SELECT DISTINCT 1 FROM t", {1, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0}, "(select distinct 1 from t);"},
        {u"SELECT a", {1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0}, "(select a);"},
        {u"SET x = 1 + 2 * y", {1, 1, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0}, "(set x (+ 1 (* 2 y)));"},
        {u"CALL f 1 (2) (b) AS c",
         {1, 3, 1, 0, 1, 3, 0, 0, 0, 1, 2, 1, 0, 0, 0, 0, 0},
         "(call f 1 2 (as b c));"},
        {u"SELECT a FROM (SELECT b) AS k; DROP key",
         {1, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 1, 1, 0, 0, 0, 0, 0, 1, 2, 1, 2, 1, 0, 0, 0, 0},
         "(select a from (as (select b) k));(drop key);"},
    };
    for (const Case& c : cases)
    {
        for (bool memo : {true, false})
        {
            TToyRun run(c.Text, memo);
            ASSERT_TRUE(run.Parsed) << Utf16ToUtf8(c.Text);
            EXPECT_EQ(run.Codes(), c.Codes) << Utf16ToUtf8(c.Text);
            EXPECT_EQ(run.Parser->Tree, c.Tree) << Utf16ToUtf8(c.Text);
            // The builder read every code once and stepped over every token.
            EXPECT_EQ(run.Parser->CodePosition(), int32_t(c.Codes.size()));
        }
    }
}

TEST(CocoaBaseWParserTest, SyntaxErrorTexts)
{
    struct Case
    {
        std::u16string_view Text;
        std::u16string_view Message;
        std::u16string_view Found;
    };
    const Case cases[] = {
        {u"1", u"Syntax error at line 1 pos 1: <eof>, CALL, DROP, SELECT or SET expected: 1",
         u"<unsigned_integer_literal>"},
        // A reserved word is no name; the test of a name reports only <identifier>.
        {u"SET SELECT = 1", u"Syntax error at line 1 pos 5: <identifier> expected: SELECT", u"SELECT"},
        // Sorted as the engine's string lists sort: under the locale, letter case ignored.
        {u"SELECT a b", u"Syntax error at line 1 pos 10: '-', ',', ';', '*', '+', <eof> or FROM expected: b",
         u"<identifier>"},
        {u"SELECT a\n  FROM", u"Syntax error at line 2 pos 7: '(' or <identifier> expected: ", u"<eof>"},
        // An integer beyond its range fails as the integer test at its place.
        {u"SET a =\r\n 99999999999",
         u"Syntax error at line 2 pos 2: '(', <identifier> or <unsigned_integer_literal> expected: "
         u"99999999999",
         u"<unsigned_integer_literal>"},
        {u"SET a = (1", u"Syntax error at line 1 pos 11: '-', ')', '*' or '+' expected: ", u"<eof>"},
    };
    for (const Case& c : cases)
    {
        for (bool memo : {true, false})
        {
            TToyRun run(c.Text, memo);
            ASSERT_FALSE(run.Parsed) << Utf16ToUtf8(c.Text);
            EXPECT_EQ(run.Parser->SyntaxErrorMessage(true), c.Message) << Utf16ToUtf8(c.Text);
            std::u16string found;
            int32_t foundIndex;
            run.Parser->ExpectedTokensString(found, foundIndex);
            EXPECT_EQ(found, c.Found) << Utf16ToUtf8(c.Text);
        }
    }
    // With false the message leaves out the colon and the found text. The text has 11 characters,
    // so <eof> is reported at position 12.
    TToyRun run(u"SET a = 1 +");
    EXPECT_EQ(run.Parser->SyntaxErrorMessage(false),
              u"Syntax error at line 1 pos 12: '(', <identifier> or <unsigned_integer_literal> expected");
    // The largest value the range INT32_MAX admits; the bound itself is included.
    EXPECT_TRUE(TToyRun(u"SET a = 2147483647").Parsed);
    EXPECT_TRUE(TToyRun(u"SET key = name").Parsed);
}

// A parser whose pass 1 runs a given recogniser; for the runtime's operations on their own.
class TProbeParser : public TBaseParser
{
  public:
    using TRecogniser = std::function<bool(TBaseParser&, TqmRecognisePass&)>;
    // The recogniser receives the parser as well as the pass, so a test can call low-level
    // operations such as Mark and PushChoice directly.
    TProbeParser(TTokenList* aTokens, TRecogniser aRecogniser)
        : TBaseParser(aTokens), fRecogniser(std::move(aRecogniser))
    {
    }
    bool Parse() override
    {
        return RunParse([&](TqmRecognisePass& p) { return fRecogniser(*this, p); });
    }
    // Builds nothing, but still goes through RunCompile so that the check for a preceding
    // successful parse can be tested.
    void Compile() override
    {
        RunCompile([](TqmBuildPass&) {});
    }
    void TokenName(int32_t aKind, std::u16string& aName) const override
    {
        aName = aKind == -1 ? u"'" : std::u16string(SqlTokenNames[size_t(aKind)]);
    }

  private:
    TRecogniser fRecogniser;
};

TEST(CocoaBaseWParserTest, ExpectedTokenBookkeeping)
{
    // Two identifiers, so the recogniser can fail at token 0, go on to token 1, and come back.
    test::TScannedText tokens(u"a b");
    TProbeParser parser(
        tokens.get(),
        [](TBaseParser& b, TqmRecognisePass&)
        {
            EXPECT_FALSE(b.Expect(tkSELECT)); // at 0
            b.Mark();
            EXPECT_TRUE(b.Expect(tkIdentifier));
            EXPECT_FALSE(b.Expect(tkFROM));                 // at 1: farther, the list starts again
            EXPECT_FALSE(b.ExpectRange(tkCOUNT, tkSECOND)); // records nothing
            b.AddExpectedToken(tkN, tkIdentifier);
            b.AddExpectedToken(tkU, tkIdentifier);
            b.AddExpectedToken(-1, tkIdentifier); // the single quote's name
            b.AddExpectedToken(tkFROM, tkIdentifier);
            b.Backtrack();
            EXPECT_FALSE(b.Expect(tkX)); // at 0 again: forgotten, but it is the most recent failed test
            return false;
        });
    EXPECT_FALSE(parser.Parse());
    EXPECT_EQ(parser.FailedTokenIndex(), 1);
    // The raw list keeps duplicates in the order of the tests: FROM, N, U, the quote and FROM
    // again. Valid indexes are therefore 0 to 4, and the two calls just outside that range must
    // throw.
    EXPECT_EQ(parser.ExpectedTokenCount(), 5);
    EXPECT_EQ(parser.GetExpectedToken(0), tkFROM);
    EXPECT_EQ(parser.GetExpectedToken(4), tkFROM);
    EXPECT_THROW(parser.GetExpectedToken(5), Exception);
    EXPECT_THROW(parser.GetExpectedToken(-1), Exception);
    std::u16string found;
    int32_t foundIndex;
    // The text is made from the same five entries, but sorted and with FROM named once. The found
    // token is at index 0 although the list belongs to token 1, because it follows the most recent
    // failed test, the one for tkX after the backtrack.
    EXPECT_EQ(parser.ExpectedTokensString(found, foundIndex), u"\"'\", FROM, 'N' or 'U'");
    EXPECT_EQ(found, u"<identifier>");
    EXPECT_EQ(foundIndex, 0);

    // The list keeps the first 312 tests at the farthest place.
    TProbeParser full(tokens.get(),
                      [](TBaseParser& b, TqmRecognisePass&)
                      {
                          for (int32_t i = 0; i < 400; ++i)
                              b.AddExpectedToken(i % 2 ? tkSELECT : tkAS, tkIdentifier);
                          return false;
                      });
    // AS and SELECT alternate, so both are among the entries kept, and dropping the tests beyond
    // the limit does not change the text.
    EXPECT_FALSE(full.Parse());
    EXPECT_EQ(full.ExpectedTokenCount(), TBaseParser::qmMaxExpectedTokens);
    EXPECT_EQ(full.ExpectedTokensString(), u"AS or SELECT");
}

TEST(CocoaBaseWParserTest, MarkStackLimit)
{
    test::TScannedText tokens(u"a");
    // Choices and marks share one stack, so filling it with choices is also enough to make the
    // next Mark fail.
    auto fill = [](TBaseParser& b)
    {
        for (int32_t i = 0; i < TBaseParser::qmParseStackSize; ++i)
            b.PushChoice(1);
    };
    std::u16string overflow;
    TProbeParser choices(tokens.get(),
                         [&](TBaseParser& b, TqmRecognisePass&)
                         {
                             fill(b);
                             try
                             {
                                 b.PushChoice(1);
                             }
                             catch (const Exception& e)
                             {
                                 overflow = e.Message();
                                 // The exception has to travel on to RunParse, which turns it into
                                 // a failed parse and sets NestingTooDeep. Catching it here serves
                                 // only to record its message.
                                 throw;
                             }
                             return true;
                         });
    EXPECT_FALSE(choices.Parse());
    EXPECT_EQ(overflow, u"Parse stack overflow");
    EXPECT_TRUE(choices.NestingTooDeep());
    EXPECT_TRUE(choices.Codes().empty());
    EXPECT_THROW(choices.Compile(), EAssertionFailed);

    TProbeParser marks(tokens.get(),
                       [&](TBaseParser& b, TqmRecognisePass&)
                       {
                           fill(b);
                           // EXPECT_THROW swallows the exception, so RunParse never sees it.
                           EXPECT_THROW(b.Mark(), EAssertionFailed);
                           return true;
                       });
    EXPECT_TRUE(marks.Parse());
    EXPECT_FALSE(marks.NestingTooDeep()); // the recogniser handled it and succeeded
    TProbeParser empty(tokens.get(),
                       [&](TBaseParser& b, TqmRecognisePass&)
                       {
                           // The stack is empty when a recogniser starts, so each operation that
                           // takes a mark off must refuse instead of reading below the bottom.
                           EXPECT_THROW(b.DropMark(), EAssertionFailed);
                           EXPECT_THROW(b.Backtrack(), EAssertionFailed);
                           EXPECT_THROW(b.EndMark(true), EAssertionFailed);
                           return true;
                       });
    EXPECT_TRUE(empty.Parse());
    // A repetition whose element matches nothing would never end.
    TProbeParser endless(tokens.get(),
                         [&](TBaseParser&, TqmRecognisePass& p) { return p.Repeat([] { return true; }); });
    EXPECT_FALSE(endless.Parse());

    // Nesting deeper than the stack is a syntax error that names the limit, at the token where the
    // stack was full, not a crash; the parser stays usable.
    std::u16string deep = u"SET a = " + std::u16string(400, u'(') + u"1" + std::u16string(400, u')');
    TToyRun run(deep);
    EXPECT_FALSE(run.Parsed);
    EXPECT_TRUE(run.Parser->NestingTooDeep());
    const std::u16string message = run.Parser->SyntaxErrorMessage(true);
    EXPECT_EQ(message.substr(0, 27), u"Syntax error at line 1 pos ");
    EXPECT_NE(message.find(u": nesting depth limit exceeded (the parse stack holds 350 entries)"),
              std::u16string::npos)
        << Utf16ToUtf8(message);
    // The nesting message carries no found text, so the flag makes no difference to it.
    EXPECT_EQ(run.Parser->SyntaxErrorMessage(false), message);
    // Tokens 0 to 2 are SET, a and "=", and 3 is the first parenthesis. The exact place depends on
    // how many entries each level uses, so the test only asks that it lies deeper.
    EXPECT_GT(run.Parser->FailedTokenIndex(), 3);
    // A shallow text reports the token it expected.
    TToyRun shallow(u"SET a = (1");
    EXPECT_FALSE(shallow.Parser->NestingTooDeep());
    EXPECT_EQ(shallow.Parser->SyntaxErrorMessage(true).find(u"nesting"), std::u16string::npos);
}

// A builder that reads more than its recogniser wrote.
struct TDrifting : TBaseParser
{
    using TBaseParser::TBaseParser;
    bool Parse() override
    {
        return RunParse([&](auto& p) { return Body(p); });
    }
    void Compile() override
    {
        RunCompile([&](auto& p) { Body(p); });
    }
    void TokenName(int32_t, std::u16string& aName) const override { aName.clear(); }
    // Over "a b" the recogniser takes one token and succeeds without asking for <eof>. The builder
    // takes the same token and then a second one, so it ends one token beyond the recogniser, and
    // Compile has to notice.
    template <class P> bool Body(P& p)
    {
        p.Option([&] { return p.Token(tkIdentifier); });
        if constexpr (P::Builds) p.Token(tkIdentifier);
        return true;
    }
};

TEST(CocoaBaseWParserTest, BuildPassOutOfStepIsCaught)
{
    test::TScannedText tokens(u"a b");
    TDrifting parser(tokens.get());
    ASSERT_TRUE(parser.Parse());
    EXPECT_THROW(parser.Compile(), EAssertionFailed);
}

TEST(CocoaBaseWParserTest, SourceExtractAndDumpCodes)
{
    TToyRun run(u"SET a = (b + 1) -- why\n  * 2");
    ASSERT_TRUE(run.Parsed);
    // Tokens are counted from 0 and both ends are included: 3 is "(" and 9 is the final 2. The
    // extract is the source as written, with the comment and the line break between those tokens.
    EXPECT_EQ(run.Parser->SourceExtract(3, 9), u"(b + 1) -- why\n  * 2");
    testing::internal::CaptureStdout();
    // A negative code is dumped with the name of the token whose kind it negates. The toy grammar
    // writes none, so one is added by hand.
    run.Parser->AddCode(-tkSELECT);
    run.Parser->DumpCodes();
    std::string dump = testing::internal::GetCapturedStdout();
    // The script's list, the SET alternative, and alternative 3 of Factor: "(b + 1)" has no AS, so
    // the form with a name was tried and given up, and its codes are gone.
    EXPECT_EQ(dump.substr(0, 6), "1 1 3 ");
    EXPECT_NE(dump.find(" -220[SELECT] "), std::string::npos);
    EXPECT_EQ(dump.back(), '\n');
}

// ---------------------------------------------------------------------------------------------------
// Memo

// Every result the caller sees: codes, tree, failed place, expected kinds and texts.
std::string Outcome(TToyRun& aRun)
{
    TToyParser& p = *aRun.Parser;
    std::string out = aRun.Parsed ? "ok " + p.Tree : "fail";
    for (int32_t code : aRun.Codes())
        out += " " + std::to_string(code);
    out += " | " + std::to_string(p.FailedTokenIndex()) + " |";
    for (int32_t i = 0; i < p.ExpectedTokenCount(); ++i)
        out += " " + std::to_string(p.GetExpectedToken(i));
    std::u16string found;
    int32_t foundIndex;
    std::u16string expected = p.ExpectedTokensString(found, foundIndex);
    out += " | " + Utf16ToUtf8(expected) + " | " + Utf16ToUtf8(found) + " " + std::to_string(foundIndex);
    if (!aRun.Parsed) out += " | " + Utf16ToUtf8(p.SyntaxErrorMessage(true));
    return out;
}

TEST(CocoaBaseWParserTest, MemoMakesNestingLinear)
{
    auto nested = [](int aDepth) {
        return u"SELECT " + std::u16string(size_t(aDepth), u'(') + u"a" +
               std::u16string(size_t(aDepth), u')');
    };
    const int depth = 12;
    TToyRun memo(nested(depth));
    TToyRun plain(nested(depth), false);
    EXPECT_EQ(Outcome(memo), Outcome(plain));
    // Each level tries its parenthesised expression twice, the second time from the memo.
    EXPECT_LE(memo.Parser->ExprEvaluations, depth + 1);
    // Without the memo, depth d costs 1 + 2 * E(d - 1) runs with E(0) = 1, which is 8191 at depth
    // 12 against the 4096 asked for. With the memo there is one run for each of the 13 places
    // where an Expr can start.
    EXPECT_GE(plain.Parser->ExprEvaluations, 1 << depth);

    // At this depth the run without the memo would take about 2^51 evaluations, so only the
    // memoised parser is tried.
    TToyRun deep(nested(50));
    EXPECT_TRUE(deep.Parsed);
    EXPECT_LE(deep.Parser->ExprEvaluations, 50 + 1);
}

TEST(CocoaBaseWParserTest, MemoChangesNoResult)
{
    // Random texts over the toy's words, nearly all of them wrong somewhere: each parses the same
    // with and without the memo.
    const std::u16string_view words[] = {u"SELECT", u"DISTINCT", u"a", u"key",  u"1",    u"(",
                                         u")",      u"AS",       u",", u"+",    u"*",    u"FROM",
                                         u";",      u"SET",      u"=", u"DROP", u"CALL", u"99999999999"};
    // A multiplier for longer runs. Unset, zero, negative or non-numeric values all leave the 1500
    // rounds, as atoi gives 0 for text without a number.
    const char* scale = std::getenv("QM_TEST_SCALE");
    int rounds = 1500 * (scale ? std::max(1, std::atoi(scale)) : 1);
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 random(37);
    for (int round = 0; round < rounds; ++round)
    {
        // Two rounds in three start with SELECT, so that more of the texts get into the memoised
        // productions before they go wrong.
        std::u16string text = round % 3 ? u"SELECT " : u"";
        size_t length = random() % 14;
        for (size_t i = 0; i < length; ++i)
            text += std::u16string(words[random() % std::size(words)]) + u" ";
        TToyRun memo(text);
        TToyRun plain(text, false);
        ASSERT_EQ(Outcome(memo), Outcome(plain)) << Utf16ToUtf8(text);
    }
}

TEST(CocoaBaseWParserTest, MemoReplayNeedsTheMarksItUsedFirst)
{
    // W, memoised, needs 20 marks. Found first at the top, it is wanted again below 340 marks: a
    // replay there would succeed where parsing again overflows the stack, so it must parse again.
    test::TScannedText tokens(u"a b");
    auto recogniser = [](TBaseParser&, TqmRecognisePass& p)
    {
        auto w = [&]
        {
            return p.Memo(1,
                          [&]
                          {
                              // A std::function because a lambda cannot call itself by name. Each
                              // level opens one Sequence and so holds one mark, which gives the
                              // 20.
                              std::function<bool(int)> nest = [&](int n) {
                                  return n == 0 ? p.Token(tkIdentifier)
                                                : p.Sequence([&] { return nest(n - 1); });
                              };
                              return nest(20);
                          });
        };
        std::function<bool(int)> deep = [&](int n)
        { return n == 0 ? w() : p.Sequence([&] { return deep(n - 1); }); };
        // The first alternative stores w's success and then fails at "b", which is not SELECT. The
        // second asks for w at the same token with 340 marks held: 340 + 20 is more than the 350
        // the stack holds.
        return p.Choice([&] { return p.Sequence([&] { return w() && p.Token(tkSELECT); }); },
                        [&] { return deep(340); }) >= 0;
    };
    TProbeParser memo(tokens.get(), recogniser);
    TProbeParser plain(tokens.get(), recogniser);
    plain.MemoEnabled = false;
    EXPECT_FALSE(plain.Parse());
    EXPECT_FALSE(memo.Parse());
    EXPECT_EQ(memo.FailedTokenIndex(), plain.FailedTokenIndex());
    EXPECT_EQ(memo.ExpectedTokensString(), plain.ExpectedTokensString());

    // With room enough the replay is taken and gives the same answer.
    auto shallow = [&](TBaseParser& b, TqmRecognisePass& p)
    {
        (void)b;
        auto w = [&] { return p.Memo(1, [&] { return p.Sequence([&] { return p.Token(tkIdentifier); }); }); };
        return p.Choice([&] { return p.Sequence([&] { return w() && p.Token(tkSELECT); }); },
                        [&] { return p.Sequence([&] { return w() && p.Token(tkIdentifier); }); }) >= 0;
    };
    TProbeParser replayed(tokens.get(), shallow);
    EXPECT_TRUE(replayed.Parse());
    // The only code is the Choice's own, for its second alternative. Sequence and Token write
    // none, so the replay of w must add none either.
    EXPECT_EQ(
        std::vector<int32_t>(replayed.Codes().begin(), replayed.Codes().begin() + replayed.CodePosition()),
        std::vector<int32_t>{1});
}

TEST(CocoaBaseWParserTest, MemoReplaysTheMostRecentFailedTest)
{
    // A replayed failure moves the found token's index back to its own last test, as parsing again
    // would, although a test elsewhere failed in between.
    test::TScannedText tokens(u"a b");
    auto recogniser = [](TBaseParser&, TqmRecognisePass& p)
    {
        auto w = [&]
        { return p.Memo(1, [&] { return p.Sequence([&] { return p.Token(1) && p.Token(tkAS); }); }); };
        // The first w fails on AS at token 1, tkX then fails at token 0, and the second w fails
        // from the memo. Had the replay not restored the index of the last failed test, the found
        // index would be 0 with the memo and 1 without it.
        return p.Choice(
                   w, [&] { return p.Token(tkX); }, w) >= 0;
    };
    for (bool memo : {true, false})
    {
        TProbeParser parser(tokens.get(), recogniser);
        parser.MemoEnabled = memo;
        EXPECT_FALSE(parser.Parse());
        std::u16string found;
        int32_t foundIndex;
        EXPECT_EQ(parser.ExpectedTokensString(found, foundIndex), u"AS");
        EXPECT_EQ(foundIndex, 1);
        EXPECT_EQ(found, u"<identifier>");
    }
}

} // namespace
