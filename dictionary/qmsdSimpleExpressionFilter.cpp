/*
 * Evaluates filter expressions, held as one block of bytes with a header, nodes and literals,
 * against record buffers. The checker walks the tree first; the evaluator then follows the same
 * offsets, so a tree has to pass qmCheckCANExpr before Matches sees it. Condition yields truth
 * values, ValueOf fetches constants and fields, and Compare picks the comparison from the left
 * value's class. A descriptor carries expression, text and code page to and from streams, and the
 * engine takes these over and builds an evaluator for each buffer. Starts and stops are counted
 * around the registration of both classes.
 */
#include "dictionary/qmsdSimpleExpressionFilter.h"

#include "dictionary/qmsdDictionaryItem.h"
#include "dictionary/qmsdFmtBcd.h"
#include "foundation/qmllLocales.h"
#include "foundation/qmllUtils.h"
#include "foundation/qmllWideString.h"
#include "platform/CodePages.h"
#include "platform/Extended.h"
#include "platform/Guid.h"
#include "platform/Nls.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string_view>

namespace qm
{

namespace
{

constexpr double kMsPerDay = 86400000.0;
// Day number of 1899-12-30: a bare time counts as a time on that day.
constexpr double kTimeBaseDay = 693594.0;

template <class T> T Load(const uint8_t* p)
{
    // Values lie at arbitrary byte offsets, so they are copied out instead of being read through a
    // cast pointer, which could be misaligned. The caller must make sure that sizeof(T) bytes are
    // there.
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

[[noreturn]] void Refuse(std::u16string_view aReason)
{
    throw EqmSimpleExpressionFilterDescriptorException(
        qmIncompatibleStreamErrorCode, u"Invalid filter expression: %s", {std::u16string(aReason)});
}

// Bytes a constant of a value type needs; 0 when its own size says how much is used.
uint32_t ConstantMinSize(uint16_t aType)
{
    // The evaluator later loads these fixed widths without looking at the constant's size again,
    // so a wider load there needs a larger minimum here.
    switch (aType)
    {
    case qmCanBoolean:
    case qmCanInt16:
    case qmCanWord16:
    case qmCanBcd:
    case qmCanWideText:
        return 2;
    case qmCanDate:
    case qmCanInt32:
    case qmCanTime:
    case qmCanWord32:
    case qmCanSingle:
        return 4;
    case qmCanDouble:
    case qmCanDateTime:
    case qmCanInt64:
        return 8;
    case qmCanExtended:
        return 10;
    default:
        return 0;
    }
}

// The structural check: every reachable node and literal inside the bytes, no cycle, bounded depth and
// bounded expanded size. Iterative, so a hostile tree cannot exhaust the stack.
class TqmCANExprChecker
{
  public:
    explicit TqmCANExprChecker(const TqmCANExpr& aExpression) : fExpr(aExpression) {}

    void Run()
    {
        // An empty expression is legal and stands for no filter: Matches accepts every record for
        // it.
        if (fExpr.empty()) return;
        if (fExpr.size() < qmCanHeaderSize) Refuse(u"header too short");
        // The declared total size, not the length of the vector, bounds the later checks. Bytes
        // after it are allowed, but the tree cannot refer to them.
        fBound = Word(2);
        if (fBound < qmCanHeaderSize || fBound > fExpr.size()) Refuse(u"total size out of range");
        fNodeStart = Word(6);
        fLiteralStart = Word(8);
        // The node area needs at least one byte because the root sits at its offset 0, while the
        // literal area may be empty and start right at the bound.
        if (fNodeStart < qmCanHeaderSize || fNodeStart >= fBound) Refuse(u"node area out of range");
        if (fLiteralStart > fBound) Refuse(u"literal area out of range");
        Walk();
    }

  private:
    enum TState : uint8_t
    {
        sNew,
        sOpen,
        sDone
    };

    struct TFrame
    {
        uint16_t Node;
        uint8_t NextChild;
    };

    // Does no range check of its own, so each caller tests the range first, through the header
    // size in Run or through Need.
    uint32_t Word(uint32_t aOffset) const { return Load<uint16_t>(fExpr.data() + aOffset); }

    void Need(uint32_t aStart, uint32_t aCount, std::u16string_view aWhat) const
    {
        // Summed in 64 bits so that start plus count cannot wrap. An end equal to the bound still
        // passes.
        if (uint64_t(aStart) + aCount > fBound) Refuse(aWhat);
    }

    // The children of a node after its own fields were checked.
    int Children(uint16_t aNode, uint16_t aChild[2])
    {
        // Node references count bytes from the start of the node area. Class and operator fill the
        // first 8 bytes of a node, and only the class tells how many more are needed, hence the
        // two-step check.
        const uint32_t at = fNodeStart + aNode;
        Need(at, 8, u"node outside the expression");
        const uint32_t nodeClass = Load<uint32_t>(fExpr.data() + at);
        switch (nodeClass)
        {
        case qmCanNodeUnary:
            Need(at, 10, u"unary node truncated");
            aChild[0] = uint16_t(Word(at + 8));
            return 1;
        case qmCanNodeBinary:
            Need(at, 12, u"binary node truncated");
            aChild[0] = uint16_t(Word(at + 8));
            aChild[1] = uint16_t(Word(at + 10));
            return 2;
        case qmCanNodeCompare:
            // A compare node keeps its ignore-case word at 8 and its partial length at 10, which
            // moves the operands to 12 and 14. Condition reads the same offsets, so both must
            // change together.
            Need(at, 16, u"compare node truncated");
            aChild[0] = uint16_t(Word(at + 12));
            aChild[1] = uint16_t(Word(at + 14));
            return 2;
        case qmCanNodeField:
        {
            Need(at, 12, u"field node truncated");
            const uint32_t name = fLiteralStart + Word(at + 10);
            // The name is handed to the fields source as a bare character pointer, so a
            // terminating zero has to lie before the bound. Testing name first also keeps the
            // memchr length from wrapping.
            if (name >= fBound || !std::memchr(fExpr.data() + name, 0, fBound - name))
                Refuse(u"field name outside the literal area");
            return 0;
        }
        case qmCanNodeConst:
        {
            Need(at, 14, u"constant node truncated");
            const uint16_t type = uint16_t(Word(at + 8));
            const uint32_t size = Word(at + 10);
            const uint32_t value = fLiteralStart + Word(at + 12);
            Need(value, size, u"constant outside the literal area");
            if (size < ConstantMinSize(type)) Refuse(u"constant too short for its type");
            // Wide text starts with a 2-byte count of bytes, so a count of 6 needs a size of at
            // least 8; TextOf copies by that count.
            if (type == qmCanWideText && 2u + Word(value) > size)
                Refuse(u"text constant longer than its value");
            return 0;
        }
        case qmCanNodeContinue:
            Need(at, 10, u"continue node truncated");
            return 0;
        // Other node classes pass as leaves. Condition answers false for them and ValueOf gives no
        // value.
        default:
            return 0;
        }
    }

    void Walk()
    {
        const uint32_t areaSize = fBound - fNodeStart;
        // One slot for each byte of the node area, since a reference may name any byte offset in
        // it.
        std::vector<TState> state(areaSize, sNew);
        // Node visits one evaluation can make below each node, saturated at the limit.
        std::vector<int64_t> visits(areaSize, 0);
        std::vector<TFrame> stack;
        stack.push_back({0, 0});
        state[0] = sOpen;
        while (!stack.empty())
        {
            TFrame& frame = stack.back();
            uint16_t child[2];
            const int count = Children(frame.Node, child);
            if (frame.NextChild < count)
            {
                // The index goes up before push_back, which may move the stack's storage and leave
                // frame dangling. After the push the loop starts over and takes a new reference.
                const uint16_t next = child[frame.NextChild++];
                if (next >= areaSize) Refuse(u"node outside the expression");
                // An open node is still on the stack, so reaching it again means it is its own
                // ancestor. A finished node may be reached again, because two parents can share a
                // subtree.
                if (state[next] == sOpen) Refuse(u"cycle");
                if (state[next] == sNew)
                {
                    // Condition calls itself once for each level of nested operators, so this
                    // limit also bounds the evaluator's call depth.
                    if (int32_t(stack.size()) >= qmCanMaxDepth) Refuse(u"nested too deeply");
                    state[next] = sOpen;
                    stack.push_back({next, 0});
                }
                continue;
            }
            int64_t total = 1;
            // A shared child counts once for each reference: a binary node whose operands both
            // name a node with 3 visits gets 1 + 3 + 3 = 7. Without this count, a few nodes that
            // share children could double the work at every level.
            for (int i = 0; i < count; ++i)
                total += visits[child[i]];
            visits[frame.Node] = std::min(total, qmCanMaxVisits + 1);
            if (visits[frame.Node] > qmCanMaxVisits) Refuse(u"too many nodes");
            state[frame.Node] = sDone;
            stack.pop_back();
        }
    }

    const TqmCANExpr& fExpr;
    uint32_t fBound = 0;
    uint32_t fNodeStart = 0;
    uint32_t fLiteralStart = 0;
};

enum class TValueClass
{
    Text,
    DateTime,
    Boolean,
    Integer,
    Floating,
    Bytes
};

// Byte width of a fixed-size field type; 0 for the sized ones.
uint32_t FixedFieldWidth(uint16_t aType)
{
    switch (aType)
    {
    case qmtBoolean:
    case qmtChar:
    case qmtByte:
    case qmtInt8:
        return 1;
    case qmtWideChar:
    case qmtWord16:
    case qmtInt16:
        return 2;
    case qmtWord32:
    case qmtInt32:
    case qmtAutoInc:
    case qmtRecRev:
    case qmtSingle:
    case qmtDate:
    case qmtTime:
        return 4;
    case qmtInt64:
    case qmtDouble:
    case qmtCurrency:
    case qmtBCD:
    case qmtDateTime:
    case qmtInterval:
    case qmtBlob:
    case qmtBlobMemo:
    case qmtBlobGraphic:
    case qmtBlobWideMemo:
        return 8;
    case qmtExtended:
        return 10;
    case qmtGuid:
        return 16;
    default:
        return 0;
    }
}

// NaN after +infinity, all NaNs equal.
int CompareFloat(long double a, long double b)
{
    const bool na = std::isnan(a);
    const bool nb = std::isnan(b);
    if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
    return a < b ? -1 : (a > b ? 1 : 0);
}

template <class T> int CompareNumbers(T a, T b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

std::u16string AnsiToWide(std::string_view aText, uint16_t aCodePage)
{
    std::u16string result;
    // Only failures derived from EqmBaseException are turned into the OS error; others, such as a
    // failed allocation, pass on unchanged.
    try
    {
        qmStringToWideString(aText, aCodePage, result);
    }
    catch (const EqmBaseException&)
    {
        errno = EINVAL;
        qmRaiseLastOSError(u"ConvertStringValue", 0);
    }
    return result;
}

} // namespace

// Returns quietly for an expression that keeps the rules and throws otherwise. Call it again after
// changing the bytes, since the evaluator's Word does no range check.
void qmCheckCANExpr(const TqmCANExpr& aExpression)
{
    TqmCANExprChecker(aExpression).Run();
}

namespace
{

void ReadBodyBytes(TStream& aStream, void* aBuffer, int64_t aCount)
{
    // A count of 0 does not touch the stream, and fewer bytes than asked for count as a broken
    // stream.
    if (aCount > 0 && aStream.Read(aBuffer, aCount) != aCount)
        throw EqmSimpleExpressionFilterDescriptorException(qmIncompatibleStreamErrorCode);
}

} // namespace

// Format 1 holds the expression alone, 2 adds text in the ANSI code page, 3 has UTF-16 text
// instead, and 4 puts a code page after the UTF-16 text. Parts a format lacks come back as empty
// text and code page -1.
void qmReadExpressionFilterBody(TStream& aStream, TqmExpressionFilterBody& aBody)
{
    uint8_t format = 0;
    ReadBodyBytes(aStream, &format, 1);
    if (format == 0 || format > 4)
        throw EqmSimpleExpressionFilterDescriptorException(qmIncompatibleStreamErrorCode);
    uint16_t size = 0;
    ReadBodyBytes(aStream, &size, 2);
    TqmCANExpr expression(size);
    ReadBodyBytes(aStream, expression.data(), size);
    std::u16string text;
    if (format >= 2)
    {
        uint16_t length = 0;
        ReadBodyBytes(aStream, &length, 2);
        if (format == 2)
        {
            std::string ansi(length, '\0');
            ReadBodyBytes(aStream, ansi.data(), length);
            text = AnsiToUnicode(ansi, CP_ACP);
        }
        else
        {
            // The stored length counts UTF-16 units, so 5 means that 10 bytes follow.
            text.resize(length);
            ReadBodyBytes(aStream, text.data(), int64_t(length) * 2);
        }
    }
    int32_t codePage = -1;
    if (format == 4) ReadBodyBytes(aStream, &codePage, 4);
    // Checked before aBody is touched, so a failed read leaves the caller's body as it was.
    qmCheckCANExpr(expression);
    aBody.Expression = std::move(expression);
    aBody.FilterText = std::move(text);
    aBody.CodePage = codePage;
}

void qmWriteExpressionFilterBody(TStream& aStream, const TqmExpressionFilterBody& aBody, int32_t aVersion)
{
    // The size field has 16 bits. A larger expression is refused because cutting it would break
    // the tree, whereas the text below is cut at 65535 units.
    if (aBody.Expression.size() > 0xFFFF)
        throw EqmSimpleExpressionFilterDescriptorException(qmIncompatibleStreamErrorCode);
    // The code page is written only when it is set and the version is above 30001. Otherwise the
    // format is 3, or 1 without text, and the code page reads back as -1. Format 4 writes the text
    // part even when it is empty, as length 0.
    const uint8_t format = aVersion > 30001 && aBody.CodePage >= 0 ? 4 : (aBody.FilterText.empty() ? 1 : 3);
    aStream.WriteBuffer(&format, 1);
    const uint16_t size = uint16_t(aBody.Expression.size());
    aStream.WriteBuffer(&size, 2);
    if (size) aStream.WriteBuffer(aBody.Expression.data(), size);
    if (format == 1) return;
    const uint16_t length = uint16_t(std::min<size_t>(aBody.FilterText.size(), 0xFFFF));
    aStream.WriteBuffer(&length, 2);
    if (length) aStream.WriteBuffer(aBody.FilterText.data(), int64_t(length) * 2);
    if (format == 4) aStream.WriteBuffer(&aBody.CodePage, 4);
}

// ---------------------------------------------------------------------------------------------------

struct TqmCANExprEvaluator::TValue
{
    bool Constant = false;
    uint16_t Type = 0; // a field type ordinal or a constant value type
    // Bytes for a constant. For a field it is the size the source reports, which TextOf takes as
    // UTF-16 units for a wide string.
    uint32_t Size = 0;
    // Points into the expression or to the field data the source returned; it is not owned and
    // lasts no longer than they do.
    const uint8_t* Data = nullptr;
    uint16_t CodePage = 0;
    bool IsNull = false;
};

struct TqmCANExprEvaluator::TText
{
    std::u16string Text;
    // A wide string field: LIKE takes it whole.
    bool WholeForLike = false;
};

TqmCANExprEvaluator::TqmCANExprEvaluator(const TqmCANExpr& aExpression, uint16_t aCodePage,
                                         IqmFieldsSource* aFieldsSource)
    : fExpression(aExpression), fCodePage(aCodePage), fFieldsSource(aFieldsSource)
{
    // An empty expression has no header to read, and Matches returns before it would need the area
    // starts.
    if (!fExpression.empty())
    {
        fNodeStart = Word(6);
        fLiteralStart = Word(8);
    }
}

uint16_t TqmCANExprEvaluator::Word(uint32_t aOffset) const
{
    return Load<uint16_t>(fExpression.data() + aOffset);
}

bool TqmCANExprEvaluator::Matches(const void* aRecord)
{
    if (fExpression.empty()) return true;
    // The record is kept in a member for ValueOf, so one evaluator can serve only one call at a
    // time.
    fRecord = aRecord;
    return Condition(0);
}

// Evaluates a node as a truth value, calling itself only for NOT, AND and OR. An unhandled
// operator, an operand without a value or types that do not compare give false, and a NOT above
// turns that into true.
bool TqmCANExprEvaluator::Condition(uint16_t aNode)
{
    const uint32_t at = Node(aNode);
    const uint32_t nodeClass = Load<uint32_t>(fExpression.data() + at);
    const uint32_t op = Load<uint32_t>(fExpression.data() + at + 4);
    switch (nodeClass)
    {
    case qmCanNodeUnary:
    {
        const uint16_t operand = Word(at + 8);
        if (op == coNOT) return !Condition(operand);
        if (op == coISBLANK || op == coNOTBLANK)
        {
            TValue value;
            // The operand must be a field or a constant. A constant is never null, so coISBLANK on
            // it is false and coNOTBLANK true.
            if (!ValueOf(operand, value)) return false;
            return op == coISBLANK ? value.IsNull : !value.IsNull;
        }
        return false;
    }
    case qmCanNodeBinary:
    case qmCanNodeCompare:
    {
        const bool compareNode = nodeClass == qmCanNodeCompare;
        const uint16_t left = Word(at + (compareNode ? 12 : 8));
        const uint16_t right = Word(at + (compareNode ? 14 : 10));
        // The right side is not evaluated once the left one settles the result.
        if (!compareNode && op == coAND) return Condition(left) && Condition(right);
        if (!compareNode && op == coOR) return Condition(left) || Condition(right);
        // The range test relies on the comparison operators being numbered in one run from coEQ to
        // coLE; the switch below then leaves coLE to its default.
        if (!((op >= coEQ && op <= coLE) || op == coLIKE)) return false;
        TValue l, r;
        if (!ValueOf(left, l) || !ValueOf(right, r)) return false;
        // Only compare nodes carry the ignore-case word and the partial length, so binary nodes
        // compare whole texts and respect case.
        const bool ignoreCase = compareNode && Word(at + 8) != 0;
        const int32_t partial = compareNode ? int32_t(Word(at + 10)) : 0;
        int result;
        if (!Compare(l, r, op, ignoreCase, partial, result)) return false;
        switch (op)
        {
        case coEQ:
        case coLIKE:
            return result == 0;
        case coNE:
            return result != 0;
        case coGT:
            return result > 0;
        case coLT:
            return result < 0;
        case coGE:
            return result >= 0;
        default:
            return result <= 0;
        }
    }
    case qmCanNodeField:
    {
        // As a condition, a field node only tells whether its number, counted from 1, exists in
        // the source; the value is not read. With 5 fields, 5 gives true, while 0 and 6 give
        // false.
        const int32_t field = Word(at + 8);
        return field != 0 && field <= fFieldsSource->GetFieldCount();
    }
    case qmCanNodeContinue:
        return Word(at + 8) != 0;
    default:
        // Constants and the classes not evaluated here.
        return false;
    }
}

// Describes a constant or field node without copying its data. The result is false for other node
// classes and for a field the source does not supply.
bool TqmCANExprEvaluator::ValueOf(uint16_t aNode, TValue& aValue)
{
    const uint32_t at = Node(aNode);
    const uint32_t nodeClass = Load<uint32_t>(fExpression.data() + at);
    if (nodeClass == qmCanNodeConst)
    {
        aValue.Constant = true;
        aValue.Type = Word(at + 8);
        aValue.Size = Word(at + 10);
        aValue.Data = fExpression.data() + fLiteralStart + Word(at + 12);
        aValue.CodePage = fCodePage;
        aValue.IsNull = false;
        return true;
    }
    if (nodeClass != qmCanNodeField) return false;
    // Stored numbers count from 1: 3 becomes index 2, and 0 becomes -1, which is refused before
    // the source is asked.
    const int32_t field = int32_t(Word(at + 8)) - 1;
    const auto* name = reinterpret_cast<const char*>(fExpression.data() + fLiteralStart + Word(at + 10));
    uint16_t type = 0, size = 0, codePage = 0;
    bool isNull = true;
    const void* data = nullptr;
    if (field < 0 ||
        !fFieldsSource->GetFieldForFilter(field, name, fRecord, type, size, isNull, data, codePage))
        return false;
    aValue.Constant = false;
    aValue.Type = type;
    aValue.Size = size;
    aValue.Data = static_cast<const uint8_t*>(data);
    aValue.CodePage = codePage;
    // A missing data pointer counts as null too, so the converters always have an address to read
    // from when IsNull is false.
    aValue.IsNull = isNull || !data;
    // A damaged length byte must not carry a short string past its field.
    if (!aValue.IsNull && type == qmtShortString)
    {
        // In a field of 20 units a reported size of 200 becomes 20, and a negative unit count
        // becomes 0. Without a descriptor the size stays as reported.
        TqmIntf<IqmFieldDescriptor> descriptor;
        fFieldsSource->GetFieldDescriptor(field, descriptor);
        if (descriptor)
            aValue.Size = std::min<uint32_t>(aValue.Size, uint32_t(std::max(0, descriptor->GetUnits())));
    }
    return true;
}

namespace
{

// The comparison class of a left value.
template <class V> TValueClass ClassOf(const V& aValue)
{
    // Type holds a number from one of two separate lists, so Constant has to be looked at first;
    // the converters below do the same.
    if (aValue.Constant)
    {
        switch (aValue.Type)
        {
        case qmCanAnsiText:
        case qmCanWideText:
            return TValueClass::Text;
        case qmCanDate:
        case qmCanTime:
        case qmCanDateTime:
            return TValueClass::DateTime;
        case qmCanBoolean:
            return TValueClass::Boolean;
        case qmCanInt16:
        case qmCanInt32:
        case qmCanWord16:
        case qmCanWord32:
        case qmCanInt64:
            return TValueClass::Integer;
        case qmCanDouble:
        case qmCanExtended:
            return TValueClass::Floating;
        default:
            return TValueClass::Bytes;
        }
    }
    switch (aValue.Type)
    {
    case qmtBoolean:
        return TValueClass::Boolean;
    case qmtByte:
    case qmtWord16:
    case qmtWord32:
    case qmtInt8:
    case qmtInt16:
    case qmtInt32:
    case qmtInt64:
    case qmtAutoInc:
    case qmtRecRev:
        return TValueClass::Integer;
    case qmtSingle:
    case qmtDouble:
    case qmtExtended:
    case qmtCurrency:
    case qmtBCD:
    case qmtFmtBCD:
        return TValueClass::Floating;
    case qmtDate:
    case qmtTime:
    case qmtDateTime:
    case qmtInterval:
        return TValueClass::DateTime;
    case qmtChar:
    case qmtWideChar:
    case qmtShortString:
    case qmtNullString:
    case qmtWideString:
    case qmtGuid:
        return TValueClass::Text;
    default:
        return TValueClass::Bytes;
    }
}

// Integers and Booleans as a 64-bit integer.
template <class V> bool IntegerOf(const V& v, int64_t& aResult)
{
    // Each value is widened by its own signedness: the bytes FF FF give -1 as qmtInt16 and 65535
    // as qmtWord16. For other types the result is false and aResult stays unchanged.
    const uint8_t* p = v.Data;
    if (v.Constant)
    {
        switch (v.Type)
        {
        case qmCanBoolean:
            // A Boolean constant is loaded as 2 bytes but a Boolean field as 1; any nonzero value
            // reads as 1.
            aResult = Load<uint16_t>(p) != 0;
            return true;
        case qmCanInt16:
            aResult = Load<int16_t>(p);
            return true;
        case qmCanInt32:
            aResult = Load<int32_t>(p);
            return true;
        case qmCanWord16:
            aResult = Load<uint16_t>(p);
            return true;
        case qmCanWord32:
            aResult = Load<uint32_t>(p);
            return true;
        case qmCanInt64:
            aResult = Load<int64_t>(p);
            return true;
        default:
            return false;
        }
    }
    switch (v.Type)
    {
    case qmtBoolean:
        aResult = *p != 0;
        return true;
    case qmtByte:
        aResult = *p;
        return true;
    case qmtInt8:
        aResult = int8_t(*p);
        return true;
    case qmtWord16:
        aResult = Load<uint16_t>(p);
        return true;
    case qmtInt16:
        aResult = Load<int16_t>(p);
        return true;
    case qmtWord32:
    case qmtAutoInc:
    case qmtRecRev:
        aResult = Load<uint32_t>(p);
        return true;
    case qmtInt32:
        aResult = Load<int32_t>(p);
        return true;
    case qmtInt64:
        aResult = Load<int64_t>(p);
        return true;
    default:
        return false;
    }
}

template <class V> bool IsBooleanValue(const V& v)
{
    return v.Constant ? v.Type == qmCanBoolean : v.Type == qmtBoolean;
}

// Numbers (integers, floating values, decimals) as an 80-bit floating value.
template <class V> bool FloatOf(const V& v, long double& aResult)
{
    int64_t i;
    // Booleans are kept out, so a number on the left does not compare with a Boolean on the right.
    // The other way round, BooleanOf takes an integer as zero or nonzero.
    if (!IsBooleanValue(v) && IntegerOf(v, i))
    {
        aResult = i;
        return true;
    }
    const uint8_t* p = v.Data;
    TBcd bcd;
    if (v.Constant)
    {
        switch (v.Type)
        {
        case qmCanDouble:
            aResult = Load<double>(p);
            return true;
        case qmCanSingle:
            aResult = Load<float>(p);
            return true;
        case qmCanExtended:
            aResult = FromExtended(p);
            return true;
        case qmCanBcd:
            std::memcpy(&bcd, p, std::min<size_t>(v.Size, sizeof(TBcd)));
            break;
        default:
            return false;
        }
    }
    else
    {
        switch (v.Type)
        {
        case qmtSingle:
            aResult = Load<float>(p);
            return true;
        case qmtDouble:
            aResult = Load<double>(p);
            return true;
        case qmtExtended:
            aResult = FromExtended(p);
            return true;
        case qmtCurrency:
        case qmtBCD:
            // Both types are stored as integers scaled by 10000, so 12345 reads as 1.2345.
            aResult = (long double)Load<int64_t>(p) / 10000;
            return true;
        case qmtFmtBCD:
            std::memcpy(&bcd, p, std::min<size_t>((v.Size + 1) / 2 + 2, sizeof(TBcd)));
            break;
        default:
            return false;
        }
    }
    try
    {
        aResult = BcdToDoubleValue(bcd);
    }
    catch (const Exception&)
    {
        // A damaged decimal has no value to compare.
        return false;
    }
    return true;
}

// Dates and times on the date-and-time scale.
template <class V> bool DateTimeOf(const V& v, double& aResult)
{
    const uint8_t* p = v.Data;
    uint16_t kind;
    // Constant types are mapped to the matching field types so that one switch serves both; 0xFFFF
    // means no match and ends in the default.
    if (v.Constant)
        kind = v.Type == qmCanDate       ? qmtDate
               : v.Type == qmCanTime     ? qmtTime
               : v.Type == qmCanDateTime ? qmtDateTime
                                         : 0xFFFF;
    else
        kind = v.Type;
    switch (kind)
    {
    case qmtDate:
        // A date counts days while the common scale counts milliseconds, so day 2 becomes
        // 172800000.
        aResult = double(Load<int32_t>(p)) * kMsPerDay;
        return true;
    case qmtTime:
        // Noon, stored as 43200000, becomes 59926564800000 and so equals a date-and-time value of
        // 1899-12-30 12:00.
        aResult = double(Load<int32_t>(p)) + kTimeBaseDay * kMsPerDay;
        return true;
    case qmtDateTime:
    case qmtInterval:
        aResult = Load<double>(p);
        return true;
    default:
        return false;
    }
}

template <class V> bool BooleanOf(const V& v, bool& aResult)
{
    int64_t i;
    if (!IntegerOf(v, i)) return false;
    aResult = i != 0;
    return true;
}

// The bytes a value occupies: a constant its own size, a field its reported size within its stored width.
template <class V> uint32_t ByteSizeOf(const V& v)
{
    if (v.Constant) return v.Size;
    switch (v.Type)
    {
    case qmtByteArray:
    case qmtShortString:
        return v.Size;
    case qmtNullString:
        return v.Size + 1;
    case qmtWideString:
        return (v.Size + 1) * 2;
    case qmtFmtBCD:
        // Two digits to a byte plus 2 leading bytes: a size of 20 takes 12 bytes.
        return (v.Size + 1) / 2 + 2;
    default:
        // A reported size above the stored width is cut to it: a qmtInt32 reported with 10 bytes
        // counts as 4.
        if (const uint32_t width = FixedFieldWidth(v.Type)) return std::min(v.Size, width);
        return v.Size;
    }
}

} // namespace

// Turns a text-like value into UTF-16. The types mark the end of their text differently, so each
// case finds its own length; false means that the type has no text form here.
bool TqmCANExprEvaluator::TextOf(const TValue& v, TText& aText)
{
    const auto* p = v.Data;
    aText.WholeForLike = false;
    if (v.Constant)
    {
        switch (v.Type)
        {
        case qmCanAnsiText:
        {
            const auto* s = reinterpret_cast<const char*>(p);
            aText.Text = AnsiToWide(std::string_view(s, strnlen(s, v.Size)), v.CodePage);
            return true;
        }
        case qmCanWideText:
        {
            // The prefix counts bytes, so 6 gives 3 units, copied from behind the prefix.
            const uint32_t chars = Load<uint16_t>(p) / 2;
            aText.Text.resize(chars);
            if (chars) std::memcpy(aText.Text.data(), p + 2, chars * 2);
            return true;
        }
        default:
            return false;
        }
    }
    switch (v.Type)
    {
    case qmtChar:
        aText.Text = AnsiToWide(
            std::string_view(reinterpret_cast<const char*>(p), std::min<uint32_t>(v.Size, 1)), v.CodePage);
        return true;
    case qmtShortString:
        // The size alone ends a short string; a zero inside it stays part of the text.
        aText.Text = AnsiToWide(std::string_view(reinterpret_cast<const char*>(p), v.Size), v.CodePage);
        return true;
    case qmtNullString:
    {
        const auto* s = reinterpret_cast<const char*>(p);
        aText.Text = AnsiToWide(std::string_view(s, strnlen(s, v.Size)), v.CodePage);
        return true;
    }
    case qmtWideChar:
    {
        const char16_t c = Load<char16_t>(p);
        // A zero character gives an empty text, not a text of length 1.
        aText.Text = c ? std::u16string(1, c) : std::u16string();
        return true;
    }
    case qmtWideString:
    {
        // Zero-terminated within its units.
        size_t length = 0;
        // A field of size 10 holding A, B and a zero gives length 2; without a zero the full size
        // is taken.
        while (length < v.Size && Load<char16_t>(p + 2 * length) != 0)
            ++length;
        aText.Text.resize(length);
        if (length) std::memcpy(aText.Text.data(), p, length * 2);
        aText.WholeForLike = true;
        return true;
    }
    case qmtGuid:
    {
        uint8_t bytes[16];
        std::memcpy(bytes, p, 16);
        // A GUID compares in its text form, which lets it be tested against text constants.
        aText.Text = GuidToString(GuidFromBytes(bytes));
        return true;
    }
    default:
        return false;
    }
}

bool TqmCANExprEvaluator::Compare(const TValue& l, const TValue& r, uint32_t aOperator, bool aIgnoreCase,
                                  int32_t aPartialLength, int& aResult)
{
    // Nulls are settled first because the converters read Data without a test. Null equals null
    // and sorts below any value, so a null field passes coLT against 5 but not coGT.
    if (l.IsNull)
    {
        aResult = r.IsNull ? 0 : -1;
        return true;
    }
    if (r.IsNull)
    {
        aResult = 1;
        return true;
    }
    // The left value's class decides how both sides are read, and a right value with no reading in
    // that class makes Compare return false. Only the text case looks at the operator, so coLIKE
    // on other classes acts like coEQ.
    switch (ClassOf(l))
    {
    case TValueClass::Integer:
    {
        int64_t a, b;
        if (!IntegerOf(l, a)) return false;
        // Two integers compare exactly in 64 bits; only a right side that is not an integer moves
        // both to floating point, where 3 against 3.5 gives -1.
        if (!IsBooleanValue(r) && IntegerOf(r, b))
        {
            aResult = CompareNumbers(a, b);
            return true;
        }
        long double f;
        if (!FloatOf(r, f)) return false;
        aResult = CompareFloat((long double)a, f);
        return true;
    }
    case TValueClass::Floating:
    {
        long double a, b;
        if (!FloatOf(l, a) || !FloatOf(r, b)) return false;
        aResult = CompareFloat(a, b);
        return true;
    }
    case TValueClass::DateTime:
    {
        double a, b;
        if (!DateTimeOf(l, a) || !DateTimeOf(r, b)) return false;
        aResult = CompareFloat(a, b);
        return true;
    }
    case TValueClass::Boolean:
    {
        bool a, b;
        if (!BooleanOf(l, a) || !BooleanOf(r, b)) return false;
        // False sorts before true.
        aResult = CompareNumbers(int(a), int(b));
        return true;
    }
    case TValueClass::Text:
    {
        TText a, b;
        if (!TextOf(l, a) || !TextOf(r, b)) return false;
        size_t la = a.Text.size();
        size_t lb = b.Text.size();
        // The limit cuts both sides: with 3, "Smithson" and "Smi" both become "Smi" and are equal.
        // A limit of 0 leaves them whole.
        if (aPartialLength > 0)
        {
            la = std::min(la, size_t(aPartialLength));
            lb = std::min(lb, size_t(aPartialLength));
        }
        // A plain substring search without wildcards: "mit" is found in "Smith" and gives 0, a
        // miss gives -1. An empty right text is found in every left text.
        if (aOperator == coLIKE)
        {
            std::u16string_view sa =
                a.WholeForLike ? std::u16string_view(a.Text) : std::u16string_view(a.Text).substr(0, la);
            std::u16string_view sb =
                b.WholeForLike ? std::u16string_view(b.Text) : std::u16string_view(b.Text).substr(0, lb);
            if (aIgnoreCase)
            {
                const std::u16string lowerA = CharLower(sa);
                const std::u16string lowerB = CharLower(sb);
                aResult = lowerA.find(lowerB) != std::u16string::npos ? 0 : -1;
            }
            else
                aResult = sa.find(sb) != std::u16string_view::npos ? 0 : -1;
            return true;
        }
        const std::u16string_view sa = std::u16string_view(a.Text).substr(0, la);
        const std::u16string_view sb = std::u16string_view(b.Text).substr(0, lb);
        if (aIgnoreCase)
            aResult = CompareText(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, sa, sb);
        else if (aOperator == coEQ || aOperator == coNE)
        {
            // Equality needs no locale order: different lengths already mean unequal, and equal
            // lengths compare byte by byte. The sign tells nothing about sorting here, as coEQ and
            // coNE only test for zero.
            if (la != lb)
                aResult = la < lb ? -1 : 1;
            else
            {
                const int c = la ? std::memcmp(sa.data(), sb.data(), la * 2) : 0;
                aResult = c < 0 ? -1 : (c > 0 ? 1 : 0);
            }
        }
        else
            aResult = CompareText(LOCALE_SYSTEM_DEFAULT, 0, sa, sb);
        return true;
    }
    case TValueClass::Bytes:
    {
        // Only the common length is compared, so the bytes 01 02 count as equal to 01 02 03.
        const size_t count = std::min(ByteSizeOf(l), ByteSizeOf(r));
        const int c = count ? std::memcmp(l.Data, r.Data, count) : 0;
        aResult = c < 0 ? -1 : (c > 0 ? 1 : 0);
        return true;
    }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------
// Descriptor and engine

QM_CLASS_INFO_AS(TqmBaseSimpleExpressionFilterDescriptor, TqmBaseFilterDescriptor::StaticClass(),
                 TqmFilterDescriptorClassInfo, &TqmBaseFilterDescriptor::NotFromStream)
QM_CLASS_INFO_AS(TqmSimpleExpressionFilterDescriptor, TqmBaseSimpleExpressionFilterDescriptor::StaticClass(),
                 TqmFilterDescriptorClassInfo, &TqmSimpleExpressionFilterDescriptor::ReadFromStream)
QM_CLASS_INFO_AS(TqmBaseSimpleExpressionFilterEngine, TqmBaseFilterEngine::StaticClass(),
                 TqmFilterEngineClassInfo, nullptr)
QM_CLASS_INFO_AS(TqmSimpleExpressionFilterEngine, TqmBaseSimpleExpressionFilterEngine::StaticClass(),
                 TqmFilterEngineClassInfo,
                 [](TqmBaseFilterDescriptor* aDescriptor,
                    IqmFieldsSource* aFieldsSource) -> TqmBaseFilterEngine*
                 { return qmNew<TqmSimpleExpressionFilterEngine>(aDescriptor, aFieldsSource); })

namespace
{

TqmCANExpr CopyExpression(const uint8_t* aExpression)
{
    // A null pointer gives an empty expression. Otherwise the word at offset 2 is the total size,
    // the one the checker uses as its bound, and the caller's buffer must hold that many bytes.
    if (!aExpression) return {};
    const uint16_t size = Load<uint16_t>(aExpression + 2);
    return TqmCANExpr(aExpression, aExpression + size);
}

} // namespace

TqmBaseSimpleExpressionFilterDescriptor::TqmBaseSimpleExpressionFilterDescriptor(const uint8_t* aExpression,
                                                                                 int32_t aCodePage,
                                                                                 std::u16string aFilterText)
    : TqmBaseSimpleExpressionFilterDescriptor(CopyExpression(aExpression), aCodePage, std::move(aFilterText))
{
}

TqmBaseSimpleExpressionFilterDescriptor::TqmBaseSimpleExpressionFilterDescriptor(TqmCANExpr aExpression,
                                                                                 int32_t aCodePage,
                                                                                 std::u16string aFilterText)
    : bsfdExpression(std::move(aExpression)), bsfdCodePage(aCodePage), bsfdFilterText(std::move(aFilterText))
{
    // The pointer form delegates to this constructor, so both ways of building a descriptor throw
    // on a tree that breaks the rules.
    qmCheckCANExpr(bsfdExpression);
}

uint32_t TqmSimpleExpressionFilterDescriptor::WriteToStream(TStream& aStream, int32_t aVersion)
{
    // The class name goes first. ReadFromStream starts at the format byte, so the name must
    // already be consumed when it is called.
    WriteClassName(aStream);
    qmWriteExpressionFilterBody(aStream, {bsfdExpression, bsfdFilterText, bsfdCodePage}, aVersion);
    return 0;
}

TqmBaseFilterDescriptor* TqmSimpleExpressionFilterDescriptor::ReadFromStream(TqmClass, TStream& aStream)
{
    TqmExpressionFilterBody body;
    qmReadExpressionFilterBody(aStream, body);
    return qmNew<TqmSimpleExpressionFilterDescriptor>(std::move(body.Expression), body.CodePage,
                                                      std::move(body.FilterText));
}

TqmSimpleExpressionFilterEngine::TqmSimpleExpressionFilterEngine(TqmBaseFilterDescriptor* aDescriptor,
                                                                 IqmFieldsSource* aFieldsSource)
    : TqmBaseSimpleExpressionFilterEngine(aDescriptor, aFieldsSource)
{
    // The parameter has the general descriptor type, so another kind of descriptor is refused
    // before its expression is read.
    auto* descriptor = dynamic_cast<TqmBaseSimpleExpressionFilterDescriptor*>(aDescriptor);
    if (!descriptor)
        throw EAssertionFailed(
            u"TqmSimpleExpressionFilterEngine needs a TqmBaseSimpleExpressionFilterDescriptor");
    sfeExpression = descriptor->bsfdExpression;
    // The descriptor checked its tree; a tree changed since is checked again before it is trusted.
    qmCheckCANExpr(sfeExpression);
    sfeFilterText = descriptor->bsfdFilterText;
    // A negative code page means that none was given. The flag keeps this apart from the default
    // stored in sfeCodePage, so CreateDescriptor can hand back -1.
    sfeHasCodePage = descriptor->bsfdCodePage >= 0;
    sfeCodePage = sfeHasCodePage ? uint16_t(descriptor->bsfdCodePage) : qmDefaultCodePage;
}

TqmBaseFilterDescriptor* TqmSimpleExpressionFilterEngine::CreateDescriptor()
{
    return qmNew<TqmSimpleExpressionFilterDescriptor>(
        sfeExpression, sfeHasCodePage ? int32_t(sfeCodePage) : -1, sfeFilterText);
}

bool TqmSimpleExpressionFilterEngine::MatchesBuffer(const void* aBuffer)
{
    // An inactive or empty filter lets every record through.
    if (!GetActive() || sfeExpression.empty()) return true;
    // A new evaluator for each call keeps the current record out of the engine's own state.
    return TqmCANExprEvaluator(sfeExpression, sfeCodePage, bfFieldsSource.get()).Matches(aBuffer);
}

void TqmSimpleExpressionFilterEngine::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmBaseSimpleExpressionFilterEngine::WriteInfo(aContainer);
    if (!sfeFilterText.empty()) aContainer->AddString(u"FilterText", sfeFilterText);
    if (sfeHasCodePage) aContainer->AddInteger(u"CodePage", sfeCodePage);
}

namespace
{

std::mutex gUnitLock;
int gUnitStarted = 0;

} // namespace

void qmStartSimpleExpressionFilter()
{
    std::lock_guard lock(gUnitLock);
    // Only the first start registers. The lock is held until registration ends, so a second caller
    // does not return before the classes are there.
    if (gUnitStarted++ > 0) return;
    TqmBaseRegisterableDescriptor::RegisterDescriptor(TqmSimpleExpressionFilterDescriptor::StaticClass());
    TqmBaseRegisterableEngine::RegisterEngine(TqmSimpleExpressionFilterEngine::StaticClass());
}

void qmStopSimpleExpressionFilter()
{
    std::lock_guard lock(gUnitLock);
    // A stop without a start changes nothing; after two starts only the second stop unregisters,
    // in the reverse order of registration.
    if (gUnitStarted == 0 || --gUnitStarted > 0) return;
    TqmBaseRegisterableEngine::UnregisterEngine(TqmSimpleExpressionFilterEngine::StaticClass());
    TqmBaseRegisterableDescriptor::UnregisterDescriptor(TqmSimpleExpressionFilterDescriptor::StaticClass());
}

} // namespace qm
