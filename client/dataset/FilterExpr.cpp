/*
 * Turns a filter text, or the key fields and values of a Locate call, into one flat byte block
 * made of a header, a node area and a literal area. The parser works by recursive descent and adds
 * nodes to a TTreeBuilder bottom-up, so children exist before their parent, which refers to them
 * by index. BuildLocateExpr bypasses the parser and feeds the same builder with conditions joined
 * by AND. Serialize then lays the nodes out in pre-order and replaces the indexes with byte
 * offsets. Errors leave through Fail, which does not return; a blank text or an empty field list
 * gives an empty block.
 */
#include "client/dataset/FilterExpr.h"

#include "client/dataset/DataSet.h"
#include "client/dataset/DbConsts.h"
#include "dictionary/qmsdSimpleExpressionFilter.h"
#include "platform/CodePages.h"
#include "platform/Convert.h"

#include <algorithm>
#include <cstring>

namespace qm
{

namespace
{

// Raised for nesting beyond cMaxNesting, for an overlong text constant, and when a value or the
// whole block no longer fits 16 bits.
inline constexpr char16_t SExprTooComplex[] = u"フィルタ式が複雑すぎます";
inline constexpr char16_t SExprNotBoolean[] = u"フィールド '%s' は論理型ではありません";
// How deeply parentheses and NOT may nest.
constexpr int cMaxNesting = 512;
constexpr uint16_t cExpressionVersion = 2;

// The comparison class of a field, as the engine's filter sees it.
enum class TValueKind
{
    Text,
    Integer,
    Floating,
    Boolean,
    DateTime,
    None
};

// A type not listed here ends up as None and is refused by Check, so a new field type has to be
// added before it can be filtered on.
TValueKind KindOf(TFieldType aType)
{
    switch (aType)
    {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftFixedWideChar:
    case ftGuid:
        return TValueKind::Text;
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc:
    case ftLargeint:
    case ftLongWord:
    case ftShortint:
    case ftByte:
        return TValueKind::Integer;
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftFMTBcd:
    case ftExtended:
    case ftSingle:
        return TValueKind::Floating;
    case ftBoolean:
        return TValueKind::Boolean;
    case ftDate:
    case ftTime:
    case ftDateTime:
    case ftTimeStamp:
        return TValueKind::DateTime;
    default:
        return TValueKind::None;
    }
}

// Selects the record layout: each kind has a size in NodeSize and a matching case in Serialize,
// and the two must agree.
enum class TNodeKind
{
    Unary,
    Binary,
    Compare,
    Field,
    Const
};

// One node in the builder's list. Left and Right are indexes into that list, -1 when absent, and
// become byte offsets only in Serialize. A unary node uses Left alone.
struct TExprNode
{
    explicit TExprNode(TNodeKind aKind, uint32_t aOp = 0, int aLeft = -1, int aRight = -1)
        : Kind(aKind), Op(aOp), Left(aLeft), Right(aRight)
    {
    }
    TNodeKind Kind;
    uint32_t Op = 0;
    int Left = -1;
    int Right = -1;
    bool IgnoreCase = false;
    // Length of the prefix to compare, in UTF-16 units; 0 asks for a comparison of the whole
    // value.
    uint16_t Partial = 0;
    // Not owned. The field must stay alive until Serialize has read its number and name.
    const TField* Field = nullptr;
    uint16_t ConstType = 0;
    std::vector<uint8_t> Value;
};

// Copies the value in the machine's own byte order, so T must be trivially copyable.
template <class T> std::vector<uint8_t> BytesOf(const T& aValue)
{
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &aValue, sizeof(T));
    return bytes;
}

// A constant as the parser or Locate hands it over: literal text, a number's text, a Boolean or a value.
enum class TLiteralKind
{
    Text,
    Number,
    Boolean,
    Value
};

// Kind decides which member counts: Text for Text and Number, Flag for Boolean, Value for Value.
struct TLiteral
{
    explicit TLiteral(TLiteralKind aKind, std::u16string aText = {}) : Kind(aKind), Text(std::move(aText)) {}
    TLiteralKind Kind;
    std::u16string Text;
    bool Flag = false;
    Variant Value;
};

// The nodes of one expression and their serialisation.
class TTreeBuilder
{
  public:
    explicit TTreeBuilder(const TDataSet& aDataSet) : fDataSet(aDataSet) {}

    [[noreturn]] void Fail(std::u16string_view aMessage) const { DatabaseError(aMessage, &fDataSet); }
    [[noreturn]] void Fail(std::u16string_view aMessage, std::initializer_list<FormatArg> aArgs) const
    {
        DatabaseErrorFmt(aMessage, aArgs, &fDataSet);
    }

    // A field the engine can read and compare; SExprBadField otherwise.
    TValueKind Check(const TField& aField) const
    {
        const TValueKind kind = KindOf(aField.DataType());
        // The field number is written into the node as the column number, so a field without a
        // positive one, or one that is not fkData, cannot be expressed.
        if (kind == TValueKind::None || aField.FieldNo() <= 0 || aField.FieldKind() != fkData)
            Fail(SExprBadField, {aField.FieldName()});
        return kind;
    }

    int Add(TExprNode aNode)
    {
        // Nodes are handed around by index because the vector may reallocate as it grows, which
        // would leave pointers to its elements dangling.
        fNodes.push_back(std::move(aNode));
        return int(fNodes.size()) - 1;
    }
    int AddField(const TField& aField)
    {
        Check(aField);
        TExprNode node(TNodeKind::Field);
        node.Field = &aField;
        return Add(std::move(node));
    }
    int AddUnary(uint32_t aOp, int aOperand) { return Add(TExprNode(TNodeKind::Unary, aOp, aOperand)); }
    int AddBinary(uint32_t aOp, int aLeft, int aRight)
    {
        return Add(TExprNode(TNodeKind::Binary, aOp, aLeft, aRight));
    }

    // A comparison of a field node with a field or constant node; a compare node when case or a
    // prefix matters, a binary node otherwise.
    int AddComparison(uint32_t aOp, int aLeft, int aRight, bool aIgnoreCase, uint16_t aPartial)
    {
        if (!aIgnoreCase && aPartial == 0) return AddBinary(aOp, aLeft, aRight);
        TExprNode node(TNodeKind::Compare, aOp, aLeft, aRight);
        node.IgnoreCase = aIgnoreCase;
        node.Partial = aPartial;
        return Add(std::move(node));
    }

    // The constant a literal becomes when it meets aField.
    int AddConst(const TField& aField, const TLiteral& aLiteral)
    {
        TExprNode node(TNodeKind::Const);
        // The field's class decides the encoding, not the look of the literal: the quoted text
        // '12' against an integer field becomes the Int64 12, while the number 12 against a text
        // field becomes the characters "12".
        switch (Check(aField))
        {
        case TValueKind::Text:
        {
            const std::u16string text = aLiteral.Kind == TLiteralKind::Value ? aLiteral.Value.AsString()
                                        : aLiteral.Kind == TLiteralKind::Boolean
                                            ? BoolToStr(aLiteral.Flag, true)
                                            : aLiteral.Text;
            // 0x7FFF units take 65534 bytes, the largest even count that fits the 16-bit length in
            // front of the text.
            if (text.size() > 0x7FFF) Fail(SExprTooComplex);
            node.ConstType = qmCanWideText;
            // A byte count followed by the UTF-16 units without a terminator: "AB" is stored as
            // the word 4 and 4 bytes of text, 6 bytes in all.
            node.Value = BytesOf(uint16_t(text.size() * 2));
            node.Value.resize(2 + text.size() * 2);
            std::memcpy(node.Value.data() + 2, text.data(), text.size() * 2);
            break;
        }
        case TValueKind::Integer:
        case TValueKind::Floating:
        {
            // For parsed literals the integer conversion is tried first, so 42 becomes an Int64
            // and 42.5 a double, even when the field is an integer. Number tokens are read with
            // invariant settings because the filter syntax fixes the decimal point; quoted text
            // follows the default settings.
            int64_t i;
            double d;
            if (aLiteral.Kind == TLiteralKind::Value)
            {
                // Fractional, date and string variants go through a double. The others stay Int64,
                // so large keys keep digits that a double would lose above 2^53.
                const TVarType t = aLiteral.Value.VarType();
                if (t == varSingle || t == varDouble || t == varCurrency || t == varFMTBcd || t == varDate ||
                    t == varOleStr || t == varString)
                    SetFloating(node, aField, aLiteral.Value.AsDouble());
                else
                    SetInteger(node, aLiteral.Value.AsInt64());
            }
            else if (aLiteral.Kind == TLiteralKind::Boolean)
                Fail(SExprTypeMis);
            else if (TryStrToInt64(aLiteral.Text, i))
                SetInteger(node, i);
            else if (TryStrToFloat(aLiteral.Text, d,
                                   aLiteral.Kind == TLiteralKind::Number ? InvariantFormatSettings()
                                                                         : DefaultFormatSettings()))
                SetFloating(node, aField, d);
            else
                Fail(SExprBadConst, {aLiteral.Text, aField.FieldName()});
            break;
        }
        case TValueKind::Boolean:
        {
            bool b = false;
            if (aLiteral.Kind == TLiteralKind::Boolean)
                b = aLiteral.Flag;
            else if (aLiteral.Kind == TLiteralKind::Value)
                b = aLiteral.Value.AsBoolean();
            else if (!TryStrToBool(aLiteral.Text, b))
                Fail(SExprBadConst, {aLiteral.Text, aField.FieldName()});
            node.ConstType = qmCanBoolean;
            // Stored as a 16-bit word, not as a single byte.
            node.Value = BytesOf(uint16_t(b ? 1 : 0));
            break;
        }
        case TValueKind::DateTime:
        {
            // Number and Boolean literals are refused here: in a filter text a date has to be
            // written in quotes.
            TDateTime value = 0;
            if (aLiteral.Kind == TLiteralKind::Value)
                value = aLiteral.Value.AsDate();
            else if (aLiteral.Kind != TLiteralKind::Text || !TryStrToDateTime(aLiteral.Text, value))
                Fail(SExprBadConst, {aLiteral.Text, aField.FieldName()});
            // Day number × 86400000 + milliseconds of the day, as the engine's date-time scale.
            node.ConstType = qmCanDateTime;
            // A time stamp on day 2 at 12:00 becomes 2 × 86400000 + 43200000 = 216000000, stored
            // as a double.
            node.Value = BytesOf(double(TimeStampToMSecs(DateTimeToTimeStamp(value))));
            break;
        }
        // Check has already refused this class, so the case is never reached.
        case TValueKind::None:
            break;
        }
        return Add(std::move(node));
    }

    // Works in three passes: node order, offsets, bytes. The offsets need a pass of their own
    // because a parent is written before its children and must already name where they lie.
    std::vector<uint8_t> Serialize(int aRoot) const
    {
        // Pre-order, so that the root lies at offset 0 of the node area.
        std::vector<int> order;
        // An explicit stack instead of recursion: a long chain of AND or OR builds a left-leaning
        // tree whose depth cMaxNesting does not limit.
        std::vector<int> stack{aRoot};
        while (!stack.empty())
        {
            const int n = stack.back();
            stack.pop_back();
            order.push_back(n);
            // Right is pushed first so that Left is popped, and therefore laid out, first.
            if (fNodes[size_t(n)].Right >= 0) stack.push_back(fNodes[size_t(n)].Right);
            if (fNodes[size_t(n)].Left >= 0) stack.push_back(fNodes[size_t(n)].Left);
        }
        std::vector<size_t> offset(fNodes.size());
        size_t nodeArea = 0;
        for (int n : order)
        {
            // For A = 1 the binary node lies at 0, the field at 12 and the constant at 24, which
            // makes a node area of 12 + 12 + 14 = 38 bytes.
            offset[size_t(n)] = nodeArea;
            nodeArea += NodeSize(fNodes[size_t(n)].Kind);
        }
        std::vector<uint8_t> nodes;
        std::vector<uint8_t> literals;
        auto word = [&](size_t aValue)
        {
            // Offsets, sizes and column numbers are 16 bits wide in the block; a larger value
            // fails here instead of being cut off.
            if (aValue > 0xFFFF) Fail(SExprTooComplex);
            const uint16_t w = uint16_t(aValue);
            nodes.insert(nodes.end(), reinterpret_cast<const uint8_t*>(&w),
                         reinterpret_cast<const uint8_t*>(&w) + 2);
        };
        // The common start of every node: two 32-bit values, class and operator, 8 bytes together.
        auto head = [&](uint32_t aClass, uint32_t aOp)
        {
            const uint32_t words[2] = {aClass, aOp};
            nodes.insert(nodes.end(), reinterpret_cast<const uint8_t*>(words),
                         reinterpret_cast<const uint8_t*>(words) + 8);
        };
        for (int n : order)
        {
            const TExprNode& node = fNodes[size_t(n)];
            switch (node.Kind)
            {
            case TNodeKind::Unary:
                head(qmCanNodeUnary, node.Op);
                word(offset[size_t(node.Left)]);
                break;
            case TNodeKind::Binary:
                head(qmCanNodeBinary, node.Op);
                word(offset[size_t(node.Left)]);
                word(offset[size_t(node.Right)]);
                break;
            case TNodeKind::Compare:
                head(qmCanNodeCompare, node.Op);
                word(node.IgnoreCase ? 1 : 0);
                word(node.Partial);
                word(offset[size_t(node.Left)]);
                word(offset[size_t(node.Right)]);
                break;
            case TNodeKind::Field:
            {
                head(qmCanNodeField, 0);
                word(size_t(node.Field->FieldNo()));
                // Offset of the name within the literal area, so it has to be taken before the
                // name's bytes are appended.
                word(literals.size());
                // Names are stored in the ANSI code page with a closing zero, unlike text
                // constants, which are UTF-16 with a length. A field used twice has its name
                // stored twice.
                const std::string name = UnicodeToAnsi(node.Field->FieldName(), CP_ACP);
                literals.insert(literals.end(), name.begin(), name.end());
                literals.push_back(0);
                break;
            }
            case TNodeKind::Const:
                head(qmCanNodeConst, 0);
                word(node.ConstType);
                word(node.Value.size());
                word(literals.size());
                literals.insert(literals.end(), node.Value.begin(), node.Value.end());
                break;
            }
        }
        const size_t total = qmCanHeaderSize + nodes.size() + literals.size();
        // The node count and the literal start are both smaller than the total, so this one check
        // also covers their casts below.
        if (total > 0xFFFF) Fail(SExprTooComplex);
        // For A = 1 on an integer field the literals take 2 bytes for the name and 8 for the
        // value. The total is 10 + 38 + 10 = 58, with 3 nodes, the nodes starting at 10 and the
        // literals at 48.
        const uint16_t header[5] = {cExpressionVersion, uint16_t(total), uint16_t(order.size()),
                                    uint16_t(qmCanHeaderSize), uint16_t(qmCanHeaderSize + nodes.size())};
        static_assert(sizeof(header) == qmCanHeaderSize);
        std::vector<uint8_t> result(total);
        std::memcpy(result.data(), header, qmCanHeaderSize);
        std::copy(nodes.begin(), nodes.end(), result.begin() + qmCanHeaderSize);
        std::copy(literals.begin(), literals.end(), result.begin() + qmCanHeaderSize + nodes.size());
        return result;
    }

  private:
    // Must equal what Serialize writes: 8 bytes of head plus 2 for each word, so 8 + 2 = 10 for a
    // unary node and 8 + 4 × 2 = 16 for a compare node. A mismatch would make operand offsets
    // point into the wrong place.
    static size_t NodeSize(TNodeKind aKind)
    {
        switch (aKind)
        {
        case TNodeKind::Unary:
            return 10;
        case TNodeKind::Binary:
        case TNodeKind::Field:
            return 12;
        case TNodeKind::Compare:
            return 16;
        default:
            return 14;
        }
    }

    static void SetInteger(TExprNode& aNode, int64_t aValue)
    {
        aNode.ConstType = qmCanInt64;
        aNode.Value = BytesOf(aValue);
    }

    static void SetFloating(TExprNode& aNode, const TField&, double aValue)
    {
        aNode.ConstType = qmCanDouble;
        aNode.Value = BytesOf(aValue);
    }

    const TDataSet& fDataSet;
    std::vector<TExprNode> fNodes;
};

// ---------------------------------------------------------------------------------------------------
// The filter text

enum class TToken
{
    End,
    Name,
    Text,
    Number,
    LParen,
    RParen,
    RelOp,
    And,
    Or,
    Not,
    Is,
    Null,
    Like,
    True,
    False,
    // A word that is recognised only to be refused: Next fails on it, so the grammar methods never
    // see it.
    Unsupported,
};

// Everything above ASCII counts as a letter, so field names in other scripts need no brackets.
bool IsNameStart(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || c > 0x7F;
}

bool IsNameChar(char16_t c)
{
    return IsNameStart(c) || (c >= u'0' && c <= u'9') || c == u'.';
}

bool IsDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

// Only aText is folded, so aKeyword must be given in upper case. 32 is the distance between the
// ASCII cases.
bool SameKeyword(std::u16string_view aText, std::u16string_view aKeyword)
{
    if (aText.size() != aKeyword.size()) return false;
    for (size_t i = 0; i < aText.size(); ++i)
    {
        char16_t c = aText[i];
        if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
        if (c != aKeyword[i]) return false;
    }
    return true;
}

// Recursive descent with one token of lookahead: fToken is the token not yet consumed, and each
// grammar method leaves it on the first token behind its own part. Precedence follows from the
// call chain: Expression handles OR, Term handles AND, and Factor handles NOT, parentheses and
// single conditions. An instance serves one Run, since fPos never moves back.
class TFilterParser
{
  public:
    TFilterParser(const TDataSet& aDataSet, std::u16string_view aText, TFilterOptions aOptions)
        : fDataSet(aDataSet), fTree(aDataSet), fText(aText), fOptions(aOptions)
    {
    }

    std::vector<uint8_t> Run()
    {
        Next();
        if (fToken == TToken::End) return {};
        const int root = Expression();
        // Expression stops at the first token it cannot use, so without this check the tail of A =
        // 1) would be silently dropped.
        if (fToken != TToken::End) fTree.Fail(SExprTermination);
        return fTree.Serialize(root);
    }

  private:
    // FieldRef is set only for Field, and Value counts only for Literal.
    struct TOperand
    {
        enum TKind
        {
            Field,
            Literal,
            Null
        } Kind;
        const TField* FieldRef = nullptr;
        TLiteral Value{TLiteralKind::Text};
    };

    int Expression()
    {
        // The loop groups from the left: A OR B OR C becomes (A OR B) OR C. Term does the same for
        // AND.
        int left = Term();
        while (fToken == TToken::Or)
        {
            Next();
            left = fTree.AddBinary(coOR, left, Term());
        }
        return left;
    }

    int Term()
    {
        int left = Factor();
        while (fToken == TToken::And)
        {
            Next();
            left = fTree.AddBinary(coAND, left, Factor());
        }
        return left;
    }

    int Factor()
    {
        // Parentheses and NOT both recurse through Factor, so counting here bounds the call depth
        // for either.
        if (++fNesting > cMaxNesting) fTree.Fail(SExprTooComplex);
        // Lowers the count on every way out, so only open levels count and not the number of
        // conditions standing side by side.
        struct TLeave
        {
            int& Nesting;
            ~TLeave() { --Nesting; }
        } leave{fNesting};
        if (fToken == TToken::Not)
        {
            Next();
            // NOT takes just the next factor: NOT A = 1 AND B = 2 is read as (NOT A = 1) AND B =
            // 2.
            return fTree.AddUnary(coNOT, Factor());
        }
        if (fToken == TToken::LParen)
        {
            Next();
            const int inner = Expression();
            if (fToken != TToken::RParen) fTree.Fail(SExprNoRParen, {TokenText()});
            Next();
            return inner;
        }
        const TOperand left = Operand();
        if (fToken == TToken::RelOp)
        {
            // Copied before Next, which would overwrite fRelOp if another relational operator
            // followed.
            const uint32_t op = fRelOp;
            Next();
            return Comparison(op, left, Operand());
        }
        if (fToken == TToken::Like)
        {
            Next();
            return Comparison(coLIKE, left, Operand());
        }
        if (fToken == TToken::Is)
        {
            Next();
            bool negated = false;
            if (fToken == TToken::Not)
            {
                negated = true;
                Next();
            }
            if (fToken != TToken::Null) fTree.Fail(SExprExpected, {TokenText()});
            Next();
            if (left.Kind != TOperand::Field) fTree.Fail(SExprBadNullTest);
            // IS NOT NULL gets an operator of its own rather than a NOT node above the blank test.
            return fTree.AddUnary(negated ? coNOTBLANK : coISBLANK, fTree.AddField(*left.FieldRef));
        }
        // A field alone is a condition only when it is Boolean.
        if (left.Kind != TOperand::Field) fTree.Fail(SExprExpected, {TokenText()});
        if (left.FieldRef->DataType() != ftBoolean) fTree.Fail(SExprNotBoolean, {left.FieldRef->FieldName()});
        TLiteral yes(TLiteralKind::Boolean);
        yes.Flag = true;
        // A field F standing alone is stored as F = TRUE. The order in which the two arguments add
        // their nodes does not matter, because they are linked by index and Serialize sets the
        // layout.
        return fTree.AddBinary(coEQ, fTree.AddField(*left.FieldRef), fTree.AddConst(*left.FieldRef, yes));
    }

    int Comparison(uint32_t aOp, TOperand aLeft, TOperand aRight)
    {
        // A = NULL and A <> NULL become blank tests, with NULL on either side. Other operators,
        // and NULL against a constant or another NULL, are refused.
        if (aLeft.Kind == TOperand::Null || aRight.Kind == TOperand::Null)
        {
            const TOperand& other = aLeft.Kind == TOperand::Null ? aRight : aLeft;
            if (other.Kind != TOperand::Field || (aOp != coEQ && aOp != coNE)) fTree.Fail(SExprBadNullTest);
            return fTree.AddUnary(aOp == coEQ ? coISBLANK : coNOTBLANK, fTree.AddField(*other.FieldRef));
        }
        if (aLeft.Kind != TOperand::Field)
        {
            // The engine takes the comparison's type from its left side: the field goes there.
            if (aRight.Kind != TOperand::Field || aOp == coLIKE) fTree.Fail(SExprBadCompare);
            std::swap(aLeft, aRight);
            // Swapping the sides mirrors the operator: 5 > A becomes A < 5. Equality and
            // inequality stay as they are.
            aOp = aOp == coLT ? coGT : aOp == coGT ? coLT : aOp == coLE ? coGE : aOp == coGE ? coLE : aOp;
        }
        const TField& field = *aLeft.FieldRef;
        const TValueKind kind = fTree.Check(field);
        if (aOp == coLIKE && kind != TValueKind::Text) fTree.Fail(SExprTypeMis);
        // The option is dropped for other classes, so their comparisons stay plain binary nodes.
        const bool ignoreCase = fOptions.Contains(foCaseInsensitive) && kind == TValueKind::Text;
        if (aRight.Kind == TOperand::Field)
        {
            // Integers and floating values compare with each other; other classes only with their own.
            const TValueKind other = fTree.Check(*aRight.FieldRef);
            const auto numeric = [](TValueKind k)
            { return k == TValueKind::Integer || k == TValueKind::Floating; };
            if (other != kind && !(numeric(other) && numeric(kind))) fTree.Fail(SExprTypeMis);
            return fTree.AddComparison(aOp, fTree.AddField(field), fTree.AddField(*aRight.FieldRef),
                                       ignoreCase, 0);
        }
        uint16_t partial = 0;
        TLiteral value = aRight.Value;
        // A trailing asterisk asks for a prefix match: Name = 'AB*' compares with "AB" and a
        // partial length of 2. This holds only for quoted text with the = operator and can be
        // turned off by foNoPartialCompare. A lone '*' is compared literally, as removing it would
        // leave nothing to match.
        if (kind == TValueKind::Text && aOp == coEQ && value.Kind == TLiteralKind::Text &&
            !fOptions.Contains(foNoPartialCompare) && value.Text.size() > 1 && value.Text.back() == u'*')
        {
            value.Text.pop_back();
            partial = uint16_t(std::min<size_t>(value.Text.size(), 0xFFFF));
        }
        const int leftNode = fTree.AddField(field);
        return fTree.AddComparison(aOp, leftNode, fTree.AddConst(field, value), ignoreCase, partial);
    }

    TOperand Operand()
    {
        TOperand operand{TOperand::Literal, nullptr, TLiteral(TLiteralKind::Text)};
        switch (fToken)
        {
        case TToken::Name:
        {
            // A name followed by "(" is a function.
            size_t after = fPos;
            while (after < fText.size() && fText[after] <= u' ')
                ++after;
            if (after < fText.size() && fText[after] == u'(') fTree.Fail(SExprNotSupported, {fTokenText});
            const TField* field = fDataSet.FindField(fTokenText);
            if (!field) fTree.Fail(SFieldNotFound, {fTokenText});
            operand.Kind = TOperand::Field;
            operand.FieldRef = field;
            break;
        }
        case TToken::Text:
            operand.Value = TLiteral(TLiteralKind::Text, fTokenText);
            break;
        case TToken::Number:
            operand.Value = TLiteral(TLiteralKind::Number, fTokenText);
            break;
        case TToken::True:
        case TToken::False:
            operand.Value = TLiteral(TLiteralKind::Boolean);
            operand.Value.Flag = fToken == TToken::True;
            break;
        case TToken::Null:
            operand.Kind = TOperand::Null;
            break;
        default:
            fTree.Fail(SExprExpected, {TokenText()});
        }
        // Moves on to the operator for the caller. It also overwrites fTokenText, which is why the
        // cases above take their copy first.
        Next();
        return operand;
    }

    std::u16string TokenText() const { return fToken == TToken::End ? std::u16string(u"<EOF>") : fTokenText; }

    // Reads one token starting at fPos and leaves fPos just behind it. Control characters count as
    // blanks. The order of the tests matters: a sign is tried as the start of a number before it
    // can be refused as arithmetic.
    void Next()
    {
        while (fPos < fText.size() && fText[fPos] <= u' ')
            ++fPos;
        fTokenText.clear();
        if (fPos >= fText.size())
        {
            fToken = TToken::End;
            return;
        }
        const char16_t c = fText[fPos];
        const size_t start = fPos;
        if (c == u'\'')
        {
            ++fPos;
            for (;;)
            {
                if (fPos >= fText.size()) fTree.Fail(SExprStringError);
                if (fText[fPos] == u'\'')
                {
                    // A doubled quote stands for one quote inside the text: 'it''s' gives it's.
                    if (fPos + 1 < fText.size() && fText[fPos + 1] == u'\'')
                    {
                        fTokenText += u'\'';
                        fPos += 2;
                        continue;
                    }
                    ++fPos;
                    break;
                }
                fTokenText += fText[fPos++];
            }
            fToken = TToken::Text;
            return;
        }
        if (c == u'[' || c == u'"')
        {
            const char16_t close = c == u'[' ? u']' : u'"';
            const size_t end = fText.find(close, fPos + 1);
            if (end == std::u16string_view::npos) fTree.Fail(SExprNameError);
            // There is no escape here, so the first closing character ends the name. Keywords are
            // not looked up, so [AND] is a field name.
            fTokenText = fText.substr(fPos + 1, end - fPos - 1);
            fPos = end + 1;
            fToken = TToken::Name;
            return;
        }
        // A sign belongs to the number only when a digit or point follows at once; "- 5" with a
        // blank between is refused as arithmetic.
        const bool signedNumber = (c == u'-' || c == u'+') && fPos + 1 < fText.size() &&
                                  (IsDigit(fText[fPos + 1]) || fText[fPos + 1] == u'.');
        if (IsDigit(c) || signedNumber || (c == u'.' && fPos + 1 < fText.size() && IsDigit(fText[fPos + 1])))
        {
            ++fPos;
            // The scan does not count points, so 1.2.3 passes as one token; whether it is a valid
            // number is left to the conversion in AddConst.
            while (fPos < fText.size() && (IsDigit(fText[fPos]) || fText[fPos] == u'.'))
                ++fPos;
            if (fPos < fText.size() && (fText[fPos] == u'e' || fText[fPos] == u'E'))
            {
                ++fPos;
                if (fPos < fText.size() && (fText[fPos] == u'+' || fText[fPos] == u'-')) ++fPos;
                while (fPos < fText.size() && IsDigit(fText[fPos]))
                    ++fPos;
            }
            fTokenText = fText.substr(start, fPos - start);
            fToken = TToken::Number;
            return;
        }
        if (IsNameStart(c))
        {
            while (fPos < fText.size() && IsNameChar(fText[fPos]))
                ++fPos;
            fTokenText = fText.substr(start, fPos - start);
            static constexpr struct
            {
                std::u16string_view Word;
                TToken Token;
            } cKeywords[] = {
                {u"AND", TToken::And},   {u"OR", TToken::Or},       {u"NOT", TToken::Not},
                {u"IS", TToken::Is},     {u"NULL", TToken::Null},   {u"LIKE", TToken::Like},
                {u"TRUE", TToken::True}, {u"FALSE", TToken::False}, {u"IN", TToken::Unsupported}};
            // Keywords match only as whole words, so ORDERS stays a name. A field called like a
            // keyword has to be written in brackets or double quotes.
            fToken = TToken::Name;
            for (const auto& k : cKeywords)
                if (SameKeyword(fTokenText, k.Word)) fToken = k.Token;
            if (fToken == TToken::Unsupported) fTree.Fail(SExprNotSupported, {fTokenText});
            return;
        }
        ++fPos;
        fTokenText = std::u16string(1, c);
        switch (c)
        {
        case u'(':
            fToken = TToken::LParen;
            return;
        case u')':
            fToken = TToken::RParen;
            return;
        case u'=':
            SetRelOp(coEQ);
            return;
        case u'<':
            if (fPos < fText.size() && (fText[fPos] == u'>' || fText[fPos] == u'='))
            {
                // The second character is read twice, and only the read below moves fPos past it.
                fTokenText += fText[fPos];
                SetRelOp(fText[fPos++] == u'>' ? coNE : coLE);
            }
            else
                SetRelOp(coLT);
            return;
        case u'>':
            if (fPos < fText.size() && fText[fPos] == u'=')
            {
                fTokenText += fText[fPos++];
                SetRelOp(coGE);
            }
            else
                SetRelOp(coGT);
            return;
        case u'+':
        case u'-':
        case u'*':
        case u'/':
        case u',':
        case u'%':
            // Arithmetic and lists: the engine's filter does not evaluate them.
            fTree.Fail(SExprNotSupported, {fTokenText});
        default:
            fTree.Fail(SExprInvalidChar, {fTokenText});
        }
    }

    void SetRelOp(uint32_t aOp)
    {
        fToken = TToken::RelOp;
        fRelOp = aOp;
    }

    const TDataSet& fDataSet;
    TTreeBuilder fTree;
    // Only a view: the caller's text must stay alive while the parser runs.
    std::u16string_view fText;
    TFilterOptions fOptions;
    size_t fPos = 0;
    TToken fToken = TToken::End;
    std::u16string fTokenText;
    uint32_t fRelOp = 0;
    int fNesting = 0;
};

} // namespace

std::vector<uint8_t> ParseFilterExpr(const TDataSet& aDataSet, std::u16string_view aText,
                                     TFilterOptions aOptions)
{
    return TFilterParser(aDataSet, aText, aOptions).Run();
}

std::vector<uint8_t> BuildLocateExpr(const TDataSet& aDataSet, const std::vector<TField*>& aFields,
                                     const Variant& aKeyValues, TLocateOptions aOptions)
{
    TTreeBuilder tree(aDataSet);
    if (aFields.empty()) return {};
    int root = -1;
    for (size_t i = 0; i < aFields.size(); ++i)
    {
        const TField& field = *aFields[i];
        Variant value;
        // A single field accepts a plain value; otherwise an array is needed with at least one
        // element per field. Surplus elements are ignored.
        if (aFields.size() == 1 && aKeyValues.VarType() != varVariantArray)
            value = aKeyValues;
        else if (aKeyValues.VarType() == varVariantArray && i < aKeyValues.VArray().size())
            value = aKeyValues.VArray()[i];
        else
            tree.Fail(SFieldValueError, {field.FieldName()});
        int node;
        // A null key looks for blank records, just as = NULL does in a filter text.
        if (value.IsEmptyOrNull())
            node = tree.AddUnary(coISBLANK, tree.AddField(field));
        else
        {
            const bool text = tree.Check(field) == TValueKind::Text;
            TLiteral literal(TLiteralKind::Value);
            literal.Value = value;
            // Only the last key may match by prefix; the earlier ones are compared in full. With
            // loPartialKey the value "AB" gives a partial length of 2, while an empty string gives
            // 0 and so a full comparison.
            const bool last = i + 1 == aFields.size();
            const uint16_t partial = text && last && aOptions.Contains(loPartialKey)
                                         ? uint16_t(std::min<size_t>(value.AsString().size(), 0xFFFF))
                                         : 0;
            const int left = tree.AddField(field);
            node = tree.AddComparison(coEQ, left, tree.AddConst(field, literal),
                                      text && aOptions.Contains(loCaseInsensitive), partial);
        }
        // The first condition becomes the root itself, and later ones join from the left: three
        // keys give (A AND B) AND C.
        root = root < 0 ? node : tree.AddBinary(coAND, root, node);
    }
    return tree.Serialize(root);
}

} // namespace qm
