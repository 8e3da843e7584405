#pragma once
// The expression filter: a filter expression tree, as the client's datasets build it from a filter
// text, carried to the engine and evaluated against record images through a fields source.
//
// Tree layout (little-endian words): format version, total size, node count, start of the node area,
// start of the literal area; nodes addressed by their offset in the node area, the root at 0. A node
// is its class (4 bytes) and operator (4 bytes), then words that depend on the class: unary (operand),
// binary (left, right), compare (ignore-case flag, partial length, left, right), field (1-based field
// number, name offset in the literal area), constant (value type, size, value offset in the literal
// area), continue (operand word). Other node classes are not evaluated.
//
// A tree is checked before it is evaluated: every node and literal it reaches lies inside the bytes,
// there are no cycles, and its depth and expanded size stay bounded, so evaluation never reads outside
// the tree and always ends.

#include "dictionary/qmsdFieldsSource.h"
#include "dictionary/qmsdFilterEngine.h"
#include "foundation/qmllException.h"
#include "platform/Stream.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm
{

// One expression in the layout above.
using TqmCANExpr = std::vector<uint8_t>;

// Node classes.
inline constexpr uint32_t qmCanNodeUnary = 1;
inline constexpr uint32_t qmCanNodeBinary = 2;
inline constexpr uint32_t qmCanNodeCompare = 3;
inline constexpr uint32_t qmCanNodeField = 4;
inline constexpr uint32_t qmCanNodeConst = 5;
inline constexpr uint32_t qmCanNodeContinue = 7;

// Operators evaluated.
inline constexpr uint32_t coISBLANK = 1;
inline constexpr uint32_t coNOTBLANK = 2;
inline constexpr uint32_t coEQ = 3;
inline constexpr uint32_t coNE = 4;
inline constexpr uint32_t coGT = 5;
inline constexpr uint32_t coLT = 6;
inline constexpr uint32_t coGE = 7;
inline constexpr uint32_t coLE = 8;
inline constexpr uint32_t coNOT = 9;
inline constexpr uint32_t coAND = 10;
inline constexpr uint32_t coOR = 11;
inline constexpr uint32_t coLIKE = 30;

// Constant value types.
inline constexpr uint16_t qmCanAnsiText = 1; // zero-terminated 8-bit text
inline constexpr uint16_t qmCanDate = 2;     // 32-bit day number, day 1 = 0001-01-01
inline constexpr uint16_t qmCanBoolean = 4;  // 16 bits, non-zero = True
inline constexpr uint16_t qmCanInt16 = 5;
inline constexpr uint16_t qmCanInt32 = 6;
inline constexpr uint16_t qmCanDouble = 7;
inline constexpr uint16_t qmCanBcd = 8;       // packed decimal
inline constexpr uint16_t qmCanTime = 10;     // 32-bit milliseconds of the day
inline constexpr uint16_t qmCanDateTime = 11; // double: day number × 86400000 + milliseconds
inline constexpr uint16_t qmCanWord16 = 12;
inline constexpr uint16_t qmCanWord32 = 13;
inline constexpr uint16_t qmCanExtended = 14; // 80-bit in a 12-byte slot
inline constexpr uint16_t qmCanInt64 = 18;
inline constexpr uint16_t qmCanSingle = 27;
inline constexpr uint16_t qmCanWideText = 4103; // UTF-16; the first code unit is the length in bytes

inline constexpr uint32_t qmCanHeaderSize = 10;
// Bounds of a tree the evaluator accepts: path length from the root, and node visits of one
// evaluation (nodes reached along several paths count once per path).
inline constexpr int32_t qmCanMaxDepth = 2048;
inline constexpr int64_t qmCanMaxVisits = 65536;

QM_DECLARE_EXCEPTION(EqmBaseSimpleExpressionFilterDescriptorException, EqmBaseFilterDescriptorException)
QM_DECLARE_EXCEPTION(EqmSimpleExpressionFilterDescriptorException,
                     EqmBaseSimpleExpressionFilterDescriptorException)

// Refuses a tree that cannot be evaluated safely with code 15498 and a message naming the fault. An
// empty array is valid (no tree).
void qmCheckCANExpr(const TqmCANExpr& aExpression);

// What the expression filter's stream body carries after its class name: format byte (1: tree only,
// 3: tree and filter text, 4: also the code page; 2: tree and 8-bit text, read only), Word tree size
// and the tree, Word text length and the text, 32-bit code page.
struct TqmExpressionFilterBody
{
    TqmCANExpr Expression;
    std::u16string FilterText;
    // For 8-bit constants; -1 for none.
    int32_t CodePage = -1;
};

// Reads a body; a format outside 1 .. 4, a short read or a tree that fails qmCheckCANExpr raises
// EqmSimpleExpressionFilterDescriptorException 15498.
void qmReadExpressionFilterBody(TStream& aStream, TqmExpressionFilterBody& aBody);
// Writes format 4 for readers above version 30001 when a code page is set, else 3 with a filter text
// and 1 without. A tree above 65535 bytes cannot be written (15498); a longer text is cut to 65535
// characters.
void qmWriteExpressionFilterBody(TStream& aStream, const TqmExpressionFilterBody& aBody, int32_t aVersion);

// Evaluates one checked tree against record images.
class TqmCANExprEvaluator
{
  public:
    // aExpression must have passed qmCheckCANExpr; aCodePage converts 8-bit constants (0: the engine's
    // default code page).
    TqmCANExprEvaluator(const TqmCANExpr& aExpression, uint16_t aCodePage, IqmFieldsSource* aFieldsSource);

    // True without a tree; otherwise the root's condition value for the record image.
    bool Matches(const void* aRecord);

  private:
    struct TValue;
    struct TText;

    uint16_t Word(uint32_t aOffset) const;
    uint32_t Node(uint16_t aNode) const { return fNodeStart + aNode; }
    bool Condition(uint16_t aNode);
    bool ValueOf(uint16_t aNode, TValue& aValue);
    // -1, 0 or 1; False when the two values cannot be compared.
    bool Compare(const TValue& aLeft, const TValue& aRight, uint32_t aOperator, bool aIgnoreCase,
                 int32_t aPartialLength, int& aResult);
    bool TextOf(const TValue& aValue, TText& aText);

    const TqmCANExpr& fExpression;
    uint16_t fCodePage;
    IqmFieldsSource* fFieldsSource;
    uint32_t fNodeStart = 0;
    uint32_t fLiteralStart = 0;
    const void* fRecord = nullptr;
};

// ---------------------------------------------------------------------------------------------------
// Descriptor and engine

// A filter expression tree with the code page of its 8-bit constants and the filter text it came
// from. Every constructor refuses a tree that fails qmCheckCANExpr (15498).
class TqmBaseSimpleExpressionFilterDescriptor : public TqmBaseFilterDescriptor
{
    QM_CLASS(TqmBaseSimpleExpressionFilterDescriptor)

  public:
    // Copies the expression's total-size bytes; nil or a size of 0 gives an empty tree. aCodePage -1:
    // none.
    TqmBaseSimpleExpressionFilterDescriptor(const uint8_t* aExpression, int32_t aCodePage,
                                            std::u16string aFilterText = {});
    TqmBaseSimpleExpressionFilterDescriptor(TqmCANExpr aExpression, int32_t aCodePage,
                                            std::u16string aFilterText = {});

    TqmCANExpr bsfdExpression;
    int32_t bsfdCodePage;
    // Informational.
    std::u16string bsfdFilterText;
};

// The expression filter with its stream form.
class TqmSimpleExpressionFilterDescriptor : public TqmBaseSimpleExpressionFilterDescriptor
{
    QM_CLASS(TqmSimpleExpressionFilterDescriptor)

  public:
    using TqmBaseSimpleExpressionFilterDescriptor::TqmBaseSimpleExpressionFilterDescriptor;

    uint32_t WriteToStream(TStream& aStream, int32_t aVersion) override;
    static TqmBaseFilterDescriptor* ReadFromStream(TqmClass aClass, TStream& aStream);
};

class TqmBaseSimpleExpressionFilterEngine : public TqmBaseFilterEngine
{
    QM_CLASS(TqmBaseSimpleExpressionFilterEngine)

  public:
    using TqmBaseFilterEngine::TqmBaseFilterEngine;
};

class TqmSimpleExpressionFilterEngine : public TqmBaseSimpleExpressionFilterEngine
{
    QM_CLASS(TqmSimpleExpressionFilterEngine)

  public:
    // aDescriptor must be a TqmBaseSimpleExpressionFilterDescriptor. Without a code page of its own
    // the engine's default code page converts 8-bit constants.
    TqmSimpleExpressionFilterEngine(TqmBaseFilterDescriptor* aDescriptor, IqmFieldsSource* aFieldsSource);

    TqmBaseFilterDescriptor* CreateDescriptor() override;
    // True while inactive or without a tree; otherwise the tree's answer for the record image.
    bool MatchesBuffer(const void* aBuffer) override;
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;

    const TqmCANExpr& Expression() const { return sfeExpression; }
    const std::u16string& FilterText() const { return sfeFilterText; }
    bool HasCodePage() const { return sfeHasCodePage; }
    uint16_t CodePage() const { return sfeCodePage; }

  private:
    TqmCANExpr sfeExpression;
    std::u16string sfeFilterText;
    bool sfeHasCodePage = false;
    uint16_t sfeCodePage = 0;
};

// The unit's start registers the expression filter's descriptor and engine; the stop unregisters
// them. Reference-counted.
void qmStartSimpleExpressionFilter();
void qmStopSimpleExpressionFilter();

} // namespace qm
