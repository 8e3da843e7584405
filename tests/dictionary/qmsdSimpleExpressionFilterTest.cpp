/*
 * Builds binary filter trees byte by byte and expects the checker, the evaluator and the stream
 * code to accept, refuse or evaluate them in exact ways. A tree builder lays out nodes and
 * literals, a record class lays out fields and null bits, and the evaluator reads both to answer
 * whether the record matches. Trees are checked before they are evaluated, so damaged ones have to
 * stop at the check. Later tests carry the same trees through stream bodies, descriptors, engines
 * and a dictionary index, where the filter unit has to be started first and stopped last.
 */
#include "dictionary/qmsdSimpleExpressionFilter.h"

#include "AddonDictionaryTestSupport.h"

#include "dictionary/qmsdFmtBcd.h"
#include "dictionary/qmsdRecordLayout.h"
#include "foundation/qmllStreams.h"
#include "platform/Bcd.h"
#include "platform/Exceptions.h"
#include "platform/Extended.h"
#include "platform/Guid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace qm
{
namespace
{

// ---------------------------------------------------------------------------------------------------
// A record image over a list of fields, answering as a fields source does.

struct TTestField
{
    // Kept as a raw pointer, so the name has to outlive the record; the tests pass string
    // literals.
    const char* Name;
    TqmFieldType Type;
    // Declared size in characters, bytes or digits, depending on the type. Types with a fixed size
    // pass 0 here.
    int32_t Units;
    uint16_t CodePage = 0;
    // Byte position in the record image. The TTestRecord constructor fills in this and Length, so
    // the values given in a field list are overwritten.
    uint32_t Offset = 0;
    uint32_t Length = 0;
};

// Presents one TTestField through the descriptor interface. It holds a reference, not a copy, so
// the field list it points into must neither move nor be destroyed while the descriptor is in use.
class TTestFieldDescriptor : public IqmFieldDescriptor
{
  public:
    explicit TTestFieldDescriptor(const TTestField& aField) : fField(aField) {}
    // Reference counting is switched off: the count is a constant and releasing frees nothing,
    // because the owning vector decides how long the object lives.
    int32_t _AddRef() override { return -1; }
    int32_t _Release() override { return -1; }
    std::u16string GetName() override
    {
        // Widens char by char, which is right only for ASCII names such as those used in these
        // tests.
        return std::u16string(fField.Name, fField.Name + std::strlen(fField.Name));
    }
    TqmFieldType GetFieldType() override { return fField.Type; }
    int32_t GetUnits() override { return fField.Units; }
    int32_t GetDecPl() override { return 0; }
    TqmLocaleDescriptor* GetLocaleDescriptor() override { return nullptr; }
    uint16_t GetCodePage() override { return fField.CodePage; }

  private:
    const TTestField& fField;
};

// Serves as both the record and the source the evaluator asks for values. Its descriptors refer to
// elements of its own field list, so a copied record would still describe the fields of the
// original.
class TTestRecord : public IqmFieldsSource
{
  public:
    explicit TTestRecord(std::vector<TTestField> aFields) : fFields(std::move(aFields))
    {
        // Fields are packed one after another without padding, so a value may start at an odd
        // address and has to be copied in and out bytewise. Fields of 4 and 11 bytes lie at 0 and
        // 4 and end at 15; the null area then starts at the next multiple of four, 16.
        uint32_t offset = 0;
        for (TTestField& f : fFields)
        {
            int units = f.Units, decPl = 0, length = 0;
            bool required = false;
            // The byte length comes back through the last argument. Units is passed as a local, so
            // the declared value that GetFieldForFilter later reports stays as the test wrote it.
            SetupField(f.Type, units, decPl, required, length);
            f.Offset = offset;
            f.Length = uint32_t(length);
            offset += f.Length;
        }
        fNullOffset = int32_t(qmAlignRecLen(offset));
        // One 32-bit null word covers 32 fields: the fixture's 31 fields need 4 bytes here, and 33
        // would need 8.
        Image.assign(size_t(fNullOffset + 4 * qmNullWordCount(int64_t(fFields.size()))), 0);
        // Marks each field null. A field holds a value only after Set has cleared its bit, which
        // is why a field that is not filled reads as null and not as zero.
        qmInitRecordImage(Image.data(), int32_t(Image.size()), fNullOffset, int32_t(fFields.size()));
        // This has to come after the layout loop, and the field list must not grow afterwards, or
        // the references held by the descriptors would dangle.
        for (const TTestField& f : fFields)
            fDescriptors.emplace_back(f);
    }

    int32_t _AddRef() override { return -1; }
    int32_t _Release() override { return -1; }

    // Takes a 0-based field index and answers false for one out of range, leaving the outputs
    // untouched. A missing record image is no failure: the field is then reported as null with no
    // value address.
    bool GetFieldForFilter(int32_t aField, const char*, const void* aData, uint16_t& aType, uint16_t& aSize,
                           bool& aIsNull, const void*& aValue, uint16_t& aCodePage) override
    {
        if (aField < 0 || aField >= int32_t(fFields.size())) return false;
        const TTestField& f = fFields[size_t(aField)];
        aType = f.Type;
        // Reports declared units, not bytes: a wide string of 20 characters gives 20, although its
        // characters take 40 bytes.
        aSize = uint16_t(f.Units);
        // The test for a missing image has to come first, since reading the null bit would
        // dereference it.
        aIsNull = !aData || qmRecordNullBit(aData, fNullOffset, aField);
        aValue = aData ? static_cast<const uint8_t*>(aData) + f.Offset : nullptr;
        aCodePage = f.CodePage;
        // A short string stores its length in its first byte, so the size is taken from there and
        // the value starts one byte later. The length is passed on as stored, even when it exceeds
        // the declared units; DamagedShortStringStaysInsideItsField relies on that.
        if (f.Type == qmtShortString && aValue)
        {
            aSize = *static_cast<const uint8_t*>(aValue);
            aValue = static_cast<const uint8_t*>(aValue) + 1;
        }
        return true;
    }
    Variant GetFieldByIndexAsVariant(const void*, int32_t) override { return Variant(); }
    bool CanReadBlobs() override { return false; }
    int32_t GetFieldFromName(std::u16string_view) override { return -1; }
    int32_t GetFieldCount() override { return int32_t(fFields.size()); }
    void GetFieldDescriptor(int32_t aIndex, TqmIntf<IqmFieldDescriptor>& aField) override
    {
        // Hands out the address of an element inside the vector, which is valid because the vector
        // is filled once in the constructor. An index out of range throws from at().
        aField = TqmIntf<IqmFieldDescriptor>(&fDescriptors.at(size_t(aIndex)));
    }
    TqmObject* GetSourceObject() override { return nullptr; }
    void* GetSourceExtra() override { return nullptr; }

    // Field numbers below are 1-based, as the tree has them.
    int32_t Number(const char* aName) const
    {
        // Names are compared exactly, including case. An unknown name records a test failure and
        // yields 0, which is not a valid 1-based number.
        for (size_t i = 0; i < fFields.size(); ++i)
            if (std::strcmp(fFields[i].Name, aName) == 0) return int32_t(i + 1);
        ADD_FAILURE() << "no field " << aName;
        return 0;
    }
    // Writes raw bytes and clears the null bit. The count may be smaller than the field, as with
    // text that does not fill it, but not larger.
    void Set(const char* aName, const void* aBytes, size_t aCount)
    {
        const int32_t i = Number(aName) - 1;
        const TTestField& f = fFields[size_t(i)];
        EXPECT_LE(aCount, f.Length);
        // Zeroing the whole field first removes the tail of an earlier, longer value. Writing
        // "other" over "Grüße aus Köln" would otherwise leave old characters behind the new
        // terminator.
        std::memset(Image.data() + f.Offset, 0, f.Length);
        std::memcpy(Image.data() + f.Offset, aBytes, aCount);
        qmSetRecordNullBit(Image.data(), fNullOffset, i, false);
    }
    // Writes exactly the bytes of T, so callers name the type explicitly: a plain 1 for the
    // Boolean field would be stored as a four-byte int.
    template <class T> void SetValue(const char* aName, T aValue) { Set(aName, &aValue, sizeof(T)); }
    // Changes only the null bit; the old bytes stay in the image, so code that ignores the bit
    // would still see the former value.
    void SetNull(const char* aName)
    {
        qmSetRecordNullBit(Image.data(), fNullOffset, Number(aName) - 1, true);
    }

    // Public because the tests hand its address to the evaluator. Its size is fixed by the
    // constructor.
    std::vector<uint8_t> Image;

  private:
    std::vector<TTestField> fFields;
    std::vector<TTestFieldDescriptor> fDescriptors;
    int32_t fNullOffset = 0;
};

// ---------------------------------------------------------------------------------------------------
// Builds trees; nodes are referred to by id and laid out with the root first.

class TTree
{
  public:
    using Id = int;

    // The zero in the word list is a placeholder. The child list says which word Build replaces
    // with the byte offset of the operand node.
    Id Unary(uint32_t aOp, Id aOperand) { return Add(qmCanNodeUnary, aOp, {0}, {{0, aOperand}}); }
    Id Binary(uint32_t aOp, Id aLeft, Id aRight)
    {
        return Add(qmCanNodeBinary, aOp, {0, 0}, {{0, aLeft}, {1, aRight}});
    }
    // The first two words carry the ignore-case flag and the partial length, so the operands sit
    // in words 2 and 3 here, not in 0 and 1 as in a plain binary node. A partial length of 0 means
    // the whole text is compared.
    Id Compare(uint32_t aOp, Id aLeft, Id aRight, bool aIgnoreCase = false, uint16_t aPartial = 0)
    {
        return Add(qmCanNodeCompare, aOp, {uint16_t(aIgnoreCase), aPartial, 0, 0}, {{2, aLeft}, {3, aRight}});
    }
    // Stores the number and the position of the name in the literal area. The terminator is stored
    // with the name, because nothing else in the node marks where the name ends.
    Id Field(int32_t aNumber, const char* aName = "F")
    {
        const uint16_t name = Literal(aName, std::strlen(aName) + 1);
        return Add(qmCanNodeField, 0, {uint16_t(aNumber), name}, {});
    }
    // The node holds type, size and literal position, while the value itself goes to the literal
    // area. Size is whatever the caller passes, which lets the malformed-constant cases claim a
    // type wider than their bytes.
    Id Const(uint16_t aType, const void* aBytes, size_t aSize)
    {
        const uint16_t at = Literal(aBytes, aSize);
        return Add(qmCanNodeConst, 0, {aType, uint16_t(aSize), at}, {});
    }
    template <class T> Id ConstOf(uint16_t aType, T aValue) { return Const(aType, &aValue, sizeof(T)); }
    Id Text(const std::string& aText) { return Const(qmCanAnsiText, aText.c_str(), aText.size() + 1); }
    // Wide text carries a 16-bit byte count in front and no terminator. "Köln" has 4 characters,
    // so the prefix is 8 and the whole constant takes 10 bytes.
    Id Wide(const std::u16string& aText)
    {
        std::vector<uint8_t> bytes(2 + aText.size() * 2);
        const uint16_t length = uint16_t(aText.size() * 2);
        std::memcpy(bytes.data(), &length, 2);
        std::memcpy(bytes.data() + 2, aText.data(), aText.size() * 2);
        return Const(qmCanWideText, bytes.data(), bytes.size());
    }
    Id Continue(uint16_t aWord) { return Add(qmCanNodeContinue, 0, {aWord}, {}); }
    // Makes a node of any class and operator with two zero words, used for nodes the evaluator
    // does not support.
    Id Other(uint32_t aClass, uint32_t aOp) { return Add(aClass, aOp, {0, 0}, {}); }

    // Lays the nodes out in two passes, offsets first and bytes second, so that a parent can refer
    // to a child written after it. Nothing in the builder changes, and one tree may be built from
    // different roots. A node used by several parents is written once and its offset repeated, and
    // nodes the root does not reach are written as well.
    TqmCANExpr Build(Id aRoot) const
    {
        // The root goes first because evaluation starts at offset 0 of the node area. The other
        // nodes follow in the order they were added.
        std::vector<Id> order{aRoot};
        for (Id i = 0; i < Id(fNodes.size()); ++i)
            if (i != aRoot) order.push_back(i);
        std::map<Id, uint16_t> offset;
        uint32_t at = 0;
        for (Id i : order)
        {
            offset[i] = uint16_t(at);
            // A node is two 32-bit values followed by its 16-bit words: 12 bytes for a binary
            // node, 14 for a constant, 16 for a compare node. Offsets are 16 bits wide, so a tree
            // has to stay below 64 KB.
            at += 8 + 2 * uint32_t(fNodes[size_t(i)].Words.size());
        }
        std::vector<uint8_t> nodes;
        for (Id i : order)
        {
            const TNode& n = fNodes[size_t(i)];
            // Works on a copy, so the placeholders in the stored node survive for another Build.
            std::vector<uint16_t> words = n.Words;
            for (auto [slot, child] : n.Children)
                words[size_t(slot)] = offset.at(child);
            Put(nodes, n.Class);
            Put(nodes, n.Op);
            for (uint16_t w : words)
                Put(nodes, w);
        }
        TqmCANExpr e;
        const uint16_t nodeStart = qmCanHeaderSize;
        const uint16_t literalStart = uint16_t(nodeStart + nodes.size());
        // The header is five 16-bit values: a leading 1, then at byte 2 the total size, at 4 the
        // node count, at 6 the start of the node area and at 8 the start of the literal area.
        // Tests that patch bytes depend on these positions.
        Put(e, uint16_t(1));
        Put(e, uint16_t(literalStart + fLiterals.size()));
        Put(e, uint16_t(fNodes.size()));
        Put(e, nodeStart);
        // Literal positions stored in nodes count from here, not from the start of the expression,
        // so they stay right however many nodes come before.
        Put(e, literalStart);
        e.insert(e.end(), nodes.begin(), nodes.end());
        e.insert(e.end(), fLiterals.begin(), fLiterals.end());
        return e;
    }

  private:
    struct TNode
    {
        uint32_t Class;
        uint32_t Op;
        std::vector<uint16_t> Words;
        // Pairs of a word index and a child id. Only these words are rewritten by Build; the
        // others hold plain values.
        std::vector<std::pair<int, Id>> Children;
    };

    // Appends the value in the byte order of the host, without padding between values.
    template <class T> static void Put(std::vector<uint8_t>& aBytes, T aValue)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(&aValue);
        aBytes.insert(aBytes.end(), p, p + sizeof(T));
    }
    // Returns the index of the new node as its id. Operands are added before the node that uses
    // them, so the builder yields no cycles; tests that need one patch the finished bytes.
    Id Add(uint32_t aClass, uint32_t aOp, std::vector<uint16_t> aWords,
           std::vector<std::pair<int, Id>> aChildren)
    {
        fNodes.push_back({aClass, aOp, std::move(aWords), std::move(aChildren)});
        return Id(fNodes.size() - 1);
    }
    // Appends without looking for an equal literal, so the same text used twice is stored twice.
    // The position returned counts from the start of the literal area.
    uint16_t Literal(const void* aBytes, size_t aSize)
    {
        const uint16_t at = uint16_t(fLiterals.size());
        const auto* p = static_cast<const uint8_t*>(aBytes);
        fLiterals.insert(fLiterals.end(), p, p + aSize);
        return at;
    }

    std::vector<TNode> fNodes;
    std::vector<uint8_t> fLiterals;
};

// Runs the structural check before the evaluator sees the tree, so a malformed tree raises here
// and is not evaluated. A null image is allowed and makes the fields read as null. The code page
// applies to 8-bit text constants in the tree, while 8-bit fields bring their own.
bool Evaluate(const TqmCANExpr& aTree, TTestRecord& aRecord, const void* aImage, uint16_t aCodePage = 1252)
{
    qmCheckCANExpr(aTree);
    TqmCANExprEvaluator evaluator(aTree, aCodePage, &aRecord);
    return evaluator.Matches(aImage);
}

// Returns 0 for an accepted tree, otherwise the code of the exception. Exceptions of other types
// pass through and fail the test.
uint32_t RefusalOf(const TqmCANExpr& aTree)
{
    try
    {
        qmCheckCANExpr(aTree);
    }
    catch (const EqmBaseException& e)
    {
        return e.ErrorCode();
    }
    return 0;
}

constexpr int32_t kDay = 738900; // 2024-01-15 as a day number from 0001-01-01
// 28,800,000 milliseconds, the unit of a time of day.
constexpr int32_t kEight = 8 * 3600 * 1000;
// A double, so that day times milliseconds is computed in floating point. Day 738900 gives
// 63,840,960,000,000, far beyond 32 bits but still exact in a double.
constexpr double kMsPerDay = 86400000.0;

// The bytes all differ, so swapped or misplaced parts would show in the comparison.
TGUID TestGuid()
{
    TGUID g;
    g.D1 = 0x12345678;
    g.D2 = 0x9ABC;
    g.D3 = 0xDEF0;
    const uint8_t d4[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(g.D4, d4, 8);
    return g;
}

// Every field type the comparisons distinguish, with a value (or null).
class qmsdSimpleExpressionFilter : public ::testing::Test
{
  protected:
    // The framework makes a new fixture for each test, so values a test overwrites do not reach
    // the next. Null1, Null2 and NullStr get no value below and therefore stay null.
    qmsdSimpleExpressionFilter()
        : Record({{"Bool", qmtBoolean, 0},
                  {"I32", qmtInt32, 0},
                  {"W32", qmtWord32, 0},
                  {"I64", qmtInt64, 0},
                  {"I16", qmtInt16, 0},
                  {"Dbl", qmtDouble, 0},
                  {"Cur", qmtCurrency, 0},
                  {"Date", qmtDate, 0},
                  {"Time", qmtTime, 0},
                  {"Stamp", qmtDateTime, 0},
                  {"NStr", qmtNullString, 20, 1252},
                  {"WStr", qmtWideString, 20},
                  {"SStr", qmtShortString, 10, 1252},
                  {"Chr", qmtChar, 1, 1252},
                  {"WChr", qmtWideChar, 1},
                  {"Guid", qmtGuid, 0},
                  {"Bytes", qmtByteArray, 4},
                  {"Fmt", qmtFmtBCD, 10},
                  {"Ext", qmtExtended, 0},
                  {"Sgl", qmtSingle, 0},
                  {"U8", qmtByte, 0},
                  {"I8", qmtInt8, 0},
                  {"Bcd", qmtBCD, 0},
                  {"Span", qmtInterval, 0},
                  {"Auto", qmtAutoInc, 0},
                  {"W16", qmtWord16, 0},
                  {"RecRev", qmtRecRev, 0},
                  {"Blob", qmtBlob, 0},
                  {"Null1", qmtInt32, 0},
                  {"Null2", qmtInt32, 0},
                  {"NullStr", qmtNullString, 5, 1252}})
    {
        Record.SetValue<uint8_t>("Bool", 1);
        Record.SetValue<int32_t>("I32", -5);
        // Above the largest signed 32-bit value, so reading it as signed would turn it negative
        // and the comparison with -1 could not prove zero extension.
        Record.SetValue<uint32_t>("W32", 4000000000u);
        Record.SetValue<int64_t>("I64", -9000000000000LL);
        Record.SetValue<int16_t>("I16", -300);
        Record.SetValue<double>("Dbl", 2.5);
        Record.SetValue<int64_t>("Cur", 125000); // 12.5
        Record.SetValue<int32_t>("Date", kDay);
        Record.SetValue<int32_t>("Time", kEight);
        // Day number times milliseconds per day plus the time of day. The date and time fields
        // above hold the same two parts separately.
        Record.SetValue<double>("Stamp", kDay * kMsPerDay + kEight);
        Record.Set("NStr", "Hello World", 12);
        const std::u16string wide = u"Grüße aus Köln";
        // 14 characters and a terminator, 30 bytes in all.
        Record.Set("WStr", wide.c_str(), (wide.size() + 1) * 2);
        // The literal is split after the length byte because a, b and c are hex digits and would
        // otherwise be taken into the escape.
        Record.Set("SStr",
                   "\x03"
                   "abc",
                   4);
        Record.Set("Chr", "Q", 1);
        Record.SetValue<char16_t>("WChr", u'あ');
        // Copied member by member into 16 contiguous bytes (4 + 2 + 2 + 8), so the field image
        // does not depend on how the structure is laid out in memory.
        const TGUID g = TestGuid();
        uint8_t guid[16];
        std::memcpy(guid, &g.D1, 4);
        std::memcpy(guid + 4, &g.D2, 2);
        std::memcpy(guid + 6, &g.D3, 2);
        std::memcpy(guid + 8, g.D4, 8);
        Record.Set("Guid", guid, 16);
        Record.Set("Bytes", "\x01\x02\x03\x04", 4);
        TBcd fmt;
        BcdToFmtBcd(StrToBcd(u"123.5", InvariantSettings()), fmt, 10, 2);
        // Only the part the field holds is copied: ten digits at two per byte take 5 bytes, plus 2
        // more, so 7 bytes and not the whole TBcd.
        Record.Set("Fmt", &fmt, (10 + 1) / 2 + 2);
        const ExtendedBytes ext = ToExtended(1.5L);
        Record.Set("Ext", ext.data(), 10);
        Record.SetValue<float>("Sgl", 0.25f);
        Record.SetValue<uint8_t>("U8", 200);
        Record.SetValue<int8_t>("I8", -100);
        Record.SetValue<int64_t>("Bcd", 97500); // 9.75
        Record.SetValue<double>("Span", 3600000.0);
        Record.SetValue<uint32_t>("Auto", 77);
        Record.SetValue<uint16_t>("W16", 65535);
        Record.SetValue<uint32_t>("RecRev", 3);
        Record.SetValue<int64_t>("Blob", 5);
    }

    // Fixes the decimal separator, so that "123.5" parses the same whatever the locale of the
    // machine.
    static FormatSettings InvariantSettings()
    {
        FormatSettings s = DefaultFormatSettings();
        s.DecimalSeparator = u'.';
        return s;
    }

    // Looks up the 1-based number by name, so the cases do not depend on the order of the
    // fixture's field list.
    TTree::Id F(TTree& t, const char* aName) { return t.Field(Record.Number(aName), aName); }

    bool Eval(const TTree& aTree, TTree::Id aRoot)
    {
        return Evaluate(aTree.Build(aRoot), Record, Record.Image.data());
    }

    TTestRecord Record;
};

// The tree is given as a function because ids belong to one TTree: each case builds its nodes into
// a fresh builder when its turn comes.
struct TCase
{
    const char* Name;
    std::function<TTree::Id(TTree&)> Tree;
    bool Expected;
};

} // namespace

TEST_F(qmsdSimpleExpressionFilter, ComparesEveryFieldType)
{
    using T = TTree;
    // The partial-length rows compare "Hello World" with "Help": three characters give Hel on both
    // sides and match, while the fourth sets l against p. LIKE searches for the text anywhere in
    // the value, and % stands for itself.
    const std::vector<TCase> cases = {
        // Integers: signed, unsigned (zero-extended), and against floating constants.
        {"I32 = -5", [&](T& t) { return t.Binary(coEQ, F(t, "I32"), t.ConstOf<int32_t>(qmCanInt32, -5)); },
         true},
        {"I32 < int16 0",
         [&](T& t) { return t.Binary(coLT, F(t, "I32"), t.ConstOf<int16_t>(qmCanInt16, 0)); }, true},
        {"W32 > int32 -1",
         [&](T& t) { return t.Binary(coGT, F(t, "W32"), t.ConstOf<int32_t>(qmCanInt32, -1)); }, true},
        {"W32 = word32 4e9",
         [&](T& t) { return t.Binary(coEQ, F(t, "W32"), t.ConstOf<uint32_t>(qmCanWord32, 4000000000u)); },
         true},
        {"I64 < int64 -8e12",
         [&](T& t) { return t.Binary(coLT, F(t, "I64"), t.ConstOf<int64_t>(qmCanInt64, -8000000000000LL)); },
         true},
        {"I16 = double -300",
         [&](T& t) { return t.Binary(coEQ, F(t, "I16"), t.ConstOf<double>(qmCanDouble, -300.0)); }, true},
        {"I16 > double -300.5",
         [&](T& t) { return t.Binary(coGT, F(t, "I16"), t.ConstOf<double>(qmCanDouble, -300.5)); }, true},
        {"U8 >= word16 200",
         [&](T& t) { return t.Binary(coGE, F(t, "U8"), t.ConstOf<uint16_t>(qmCanWord16, 200)); }, true},
        {"I8 <= int16 -101",
         [&](T& t) { return t.Binary(coLE, F(t, "I8"), t.ConstOf<int16_t>(qmCanInt16, -101)); }, false},
        {"Auto <> word32 77",
         [&](T& t) { return t.Binary(coNE, F(t, "Auto"), t.ConstOf<uint32_t>(qmCanWord32, 77)); }, false},
        {"W16 = word16 65535",
         [&](T& t) { return t.Binary(coEQ, F(t, "W16"), t.ConstOf<uint16_t>(qmCanWord16, 65535)); }, true},
        {"RecRev = int32 3",
         [&](T& t) { return t.Binary(coEQ, F(t, "RecRev"), t.ConstOf<int32_t>(qmCanInt32, 3)); }, true},
        // Floating values, currency and decimals.
        {"Dbl = 2.5", [&](T& t) { return t.Binary(coEQ, F(t, "Dbl"), t.ConstOf<double>(qmCanDouble, 2.5)); },
         true},
        {"Dbl > int32 2",
         [&](T& t) { return t.Binary(coGT, F(t, "Dbl"), t.ConstOf<int32_t>(qmCanInt32, 2)); }, true},
        {"Cur = 12.5",
         [&](T& t) { return t.Binary(coEQ, F(t, "Cur"), t.ConstOf<double>(qmCanDouble, 12.5)); }, true},
        {"Bcd < 9.76",
         [&](T& t) { return t.Binary(coLT, F(t, "Bcd"), t.ConstOf<double>(qmCanDouble, 9.76)); }, true},
        {"Fmt = 123.5",
         [&](T& t) { return t.Binary(coEQ, F(t, "Fmt"), t.ConstOf<double>(qmCanDouble, 123.5)); }, true},
        {"Fmt = bcd 123.5",
         [&](T& t)
         {
             const TBcd b = StrToBcd(u"123.5", InvariantSettings());
             return t.Binary(coEQ, F(t, "Fmt"), t.Const(qmCanBcd, &b, sizeof(b)));
         },
         true},
        {"Ext = extended 1.5",
         [&](T& t)
         {
             // The constant takes 12 bytes although the value has 10; the last two stay zero. A
             // shorter constant is refused, as MalformedTreesAreRefused expects.
             uint8_t slot[12] = {};
             const ExtendedBytes e = ToExtended(1.5L);
             std::memcpy(slot, e.data(), 10);
             return t.Binary(coEQ, F(t, "Ext"), t.Const(qmCanExtended, slot, 12));
         },
         true},
        {"Ext = double 1.5",
         [&](T& t) { return t.Binary(coEQ, F(t, "Ext"), t.ConstOf<double>(qmCanDouble, 1.5)); }, true},
        {"Sgl = single 0.25",
         [&](T& t) { return t.Binary(coEQ, F(t, "Sgl"), t.ConstOf<float>(qmCanSingle, 0.25f)); }, true},
        // Dates and times on one scale: a bare time is a time on 1899-12-30.
        {"Date = date",
         [&](T& t) { return t.Binary(coEQ, F(t, "Date"), t.ConstOf<int32_t>(qmCanDate, kDay)); }, true},
        {"Date < next day stamp",
         [&](T& t)
         { return t.Binary(coLT, F(t, "Date"), t.ConstOf<double>(qmCanDateTime, (kDay + 1) * kMsPerDay)); },
         true},
        {"Time = 8 h",
         [&](T& t) { return t.Binary(coEQ, F(t, "Time"), t.ConstOf<int32_t>(qmCanTime, kEight)); }, true},
        {"Time < 1899-12-31 8 h",
         [&](T& t) {
             // Day 693595 is 1899-12-31. The field counts as 8 h on day 693594, one day earlier,
             // so it is less although the time of day is the same.
             return t.Binary(coLT, F(t, "Time"),
                             t.ConstOf<double>(qmCanDateTime, 693595 * kMsPerDay + kEight));
         },
         true},
        {"Time = 1899-12-30 8 h",
         [&](T& t) {
             return t.Binary(coEQ, F(t, "Time"),
                             t.ConstOf<double>(qmCanDateTime, 693594 * kMsPerDay + kEight));
         },
         true},
        {"Stamp = stamp",
         [&](T& t) {
             // The same expression that filled the field, so both doubles have identical bits and
             // equality is exact.
             return t.Binary(coEQ, F(t, "Stamp"),
                             t.ConstOf<double>(qmCanDateTime, kDay * kMsPerDay + kEight));
         },
         true},
        {"Stamp > date",
         [&](T& t) { return t.Binary(coGT, F(t, "Stamp"), t.ConstOf<int32_t>(qmCanDate, kDay)); }, true},
        {"Span = 1 h",
         [&](T& t) { return t.Binary(coEQ, F(t, "Span"), t.ConstOf<double>(qmCanDateTime, 3600000.0)); },
         true},
        // Booleans: False < True.
        {"Bool = True",
         [&](T& t) { return t.Binary(coEQ, F(t, "Bool"), t.ConstOf<uint16_t>(qmCanBoolean, 1)); }, true},
        {"Bool > False",
         [&](T& t) { return t.Binary(coGT, F(t, "Bool"), t.ConstOf<uint16_t>(qmCanBoolean, 0)); }, true},
        // Text in every form.
        {"NStr = text", [&](T& t) { return t.Binary(coEQ, F(t, "NStr"), t.Text("Hello World")); }, true},
        {"NStr = other case", [&](T& t) { return t.Binary(coEQ, F(t, "NStr"), t.Text("hello world")); },
         false},
        {"NStr = other case, ignoring case",
         [&](T& t) { return t.Compare(coEQ, F(t, "NStr"), t.Text("hello world"), true); }, true},
        {"NStr <> other case", [&](T& t) { return t.Binary(coNE, F(t, "NStr"), t.Text("hello world")); },
         true},
        {"NStr > Hello", [&](T& t) { return t.Binary(coGT, F(t, "NStr"), t.Text("Hello")); }, true},
        {"NStr partial 3 = Help",
         [&](T& t) { return t.Compare(coEQ, F(t, "NStr"), t.Text("Help"), false, 3); }, true},
        {"NStr partial 4 = Help",
         [&](T& t) { return t.Compare(coEQ, F(t, "NStr"), t.Text("Help"), false, 4); }, false},
        {"NStr like lo W", [&](T& t) { return t.Binary(coLIKE, F(t, "NStr"), t.Text("lo W")); }, true},
        {"NStr like LO W", [&](T& t) { return t.Binary(coLIKE, F(t, "NStr"), t.Text("LO W")); }, false},
        {"NStr like LO W, ignoring case",
         [&](T& t) { return t.Compare(coLIKE, F(t, "NStr"), t.Text("LO W"), true); }, true},
        {"NStr like % is not a wildcard", [&](T& t) { return t.Binary(coLIKE, F(t, "NStr"), t.Text("H%")); },
         false},
        {"WStr = wide", [&](T& t) { return t.Binary(coEQ, F(t, "WStr"), t.Wide(u"Grüße aus Köln")); }, true},
        {"WStr = 8-bit text",
         [&](T& t)
         {
             // 8-bit constant text is converted with code page 1252, where FC, DF and F6 are ü, ß
             // and ö. The literal is split so that the letter e is not read as another hex digit
             // after DF.
             return t.Binary(coEQ, F(t, "WStr"),
                             t.Text("Gr\xFC\xDF"
                                    "e aus K\xF6ln"));
         },
         true},
        {"WStr like aus", [&](T& t) { return t.Binary(coLIKE, F(t, "WStr"), t.Wide(u"aus")); }, true},
        {"WStr like beyond the partial length",
         [&](T& t) { return t.Compare(coLIKE, F(t, "WStr"), t.Wide(u"Köln"), false, 3); }, true},
        {"WStr > A", [&](T& t) { return t.Binary(coGT, F(t, "WStr"), t.Wide(u"A")); }, true},
        {"SStr = abc", [&](T& t) { return t.Binary(coEQ, F(t, "SStr"), t.Text("abc")); }, true},
        {"SStr < abd", [&](T& t) { return t.Binary(coLT, F(t, "SStr"), t.Text("abd")); }, true},
        {"Chr = Q", [&](T& t) { return t.Binary(coEQ, F(t, "Chr"), t.Text("Q")); }, true},
        {"WChr = あ", [&](T& t) { return t.Binary(coEQ, F(t, "WChr"), t.Wide(u"あ")); }, true},
        {"Guid = its text",
         [&](T& t) { return t.Binary(coEQ, F(t, "Guid"), t.Wide(GuidToString(TestGuid()))); }, true},
        // Bytes: the common prefix decides.
        {"Bytes = 01020304",
         [&](T& t) { return t.Binary(coEQ, F(t, "Bytes"), t.Const(0x2011, "\x01\x02\x03\x04", 4)); }, true},
        {"Bytes < 010204",
         [&](T& t) { return t.Binary(coLT, F(t, "Bytes"), t.Const(0x2011, "\x01\x02\x04", 3)); }, true},
        {"Bytes = 0102 (prefix)",
         [&](T& t) { return t.Binary(coEQ, F(t, "Bytes"), t.Const(0x2011, "\x01\x02", 2)); }, true},
        // A constant on the left: its value type decides the class.
        {"int32 7 > I32",
         [&](T& t) { return t.Binary(coGT, t.ConstOf<int32_t>(qmCanInt32, 7), F(t, "I32")); }, true},
        {"text = NStr", [&](T& t) { return t.Binary(coEQ, t.Text("Hello World"), F(t, "NStr")); }, true},
        // Values of another class do not compare: neither = nor <> holds.
        {"I32 = text", [&](T& t) { return t.Binary(coEQ, F(t, "I32"), t.Text("-5")); }, false},
        {"I32 <> text", [&](T& t) { return t.Binary(coNE, F(t, "I32"), t.Text("-5")); }, false},
        {"NStr = int32",
         [&](T& t) { return t.Binary(coEQ, F(t, "NStr"), t.ConstOf<int32_t>(qmCanInt32, 1)); }, false},
        {"Date = int32",
         [&](T& t) { return t.Binary(coEQ, F(t, "Date"), t.ConstOf<int32_t>(qmCanInt32, kDay)); }, false},
    };
    for (const TCase& c : cases)
    {
        // Puts the case name into the failure message, which would otherwise show only the shared
        // expectation line.
        SCOPED_TRACE(c.Name);
        TTree tree;
        const TTree::Id root = c.Tree(tree);
        EXPECT_EQ(Eval(tree, root), c.Expected);
    }
}

TEST_F(qmsdSimpleExpressionFilter, LogicNullsAndUnsupportedNodes)
{
    using T = TTree;
    // Both helpers add new nodes on each call, so yes(t) used twice gives two separate subtrees,
    // not a shared one.
    const auto yes = [&](T& t) { return t.Binary(coEQ, F(t, "I32"), t.ConstOf<int32_t>(qmCanInt32, -5)); };
    const auto no = [&](T& t) { return t.Binary(coEQ, F(t, "I32"), t.ConstOf<int32_t>(qmCanInt32, 5)); };
    const auto i32 = [](T& t, int32_t v) { return t.ConstOf<int32_t>(qmCanInt32, v); };
    Record.SetNull("Null1");
    Record.SetNull("Null2");
    Record.SetNull("NullStr");
    // Results are two-valued: an unsupported node is simply False, so NOT around it gives True,
    // and there is no unknown state as in SQL. The nested row works out as true AND (false OR
    // false), which is false, and the outer NOT makes it true.
    const std::vector<TCase> cases = {
        {"AND true true", [&](T& t) { return t.Binary(coAND, yes(t), yes(t)); }, true},
        {"AND true false", [&](T& t) { return t.Binary(coAND, yes(t), no(t)); }, false},
        {"OR false true", [&](T& t) { return t.Binary(coOR, no(t), yes(t)); }, true},
        {"OR false false", [&](T& t) { return t.Binary(coOR, no(t), no(t)); }, false},
        {"NOT false", [&](T& t) { return t.Unary(coNOT, no(t)); }, true},
        {"NOT (a AND (b OR NOT c))",
         [&](T& t)
         { return t.Unary(coNOT, t.Binary(coAND, yes(t), t.Binary(coOR, no(t), t.Unary(coNOT, yes(t))))); },
         true},
        // Nulls: two nulls are equal, a null is less than any value.
        {"null = null", [&](T& t) { return t.Binary(coEQ, F(t, "Null1"), F(t, "Null2")); }, true},
        {"null < null", [&](T& t) { return t.Binary(coLT, F(t, "Null1"), F(t, "Null2")); }, false},
        {"null = 0", [&](T& t) { return t.Binary(coEQ, F(t, "Null1"), i32(t, 0)); }, false},
        {"null < -1000", [&](T& t) { return t.Binary(coLT, F(t, "Null1"), i32(t, -1000)); }, true},
        {"null <> 0", [&](T& t) { return t.Binary(coNE, F(t, "Null1"), i32(t, 0)); }, true},
        {"0 > null", [&](T& t) { return t.Binary(coGT, i32(t, 0), F(t, "Null1")); }, true},
        {"null text like x", [&](T& t) { return t.Binary(coLIKE, F(t, "NullStr"), t.Text("x")); }, false},
        {"ISBLANK null", [&](T& t) { return t.Unary(coISBLANK, F(t, "Null1")); }, true},
        {"NOTBLANK null", [&](T& t) { return t.Unary(coNOTBLANK, F(t, "Null1")); }, false},
        {"ISBLANK value", [&](T& t) { return t.Unary(coISBLANK, F(t, "I32")); }, false},
        {"NOTBLANK value", [&](T& t) { return t.Unary(coNOTBLANK, F(t, "I32")); }, true},
        {"NOTBLANK constant", [&](T& t) { return t.Unary(coNOTBLANK, i32(t, 1)); }, true},
        {"ISBLANK of a condition", [&](T& t) { return t.Unary(coISBLANK, yes(t)); }, false},
        {"NOTBLANK of a condition", [&](T& t) { return t.Unary(coNOTBLANK, yes(t)); }, false},
        // Nodes that are not evaluated answer False; fields and continue nodes as conditions.
        {"arithmetic operator", [&](T& t) { return t.Binary(12, F(t, "I32"), i32(t, 1)); }, false},
        {"comparison of a condition", [&](T& t) { return t.Binary(coEQ, yes(t), yes(t)); }, false},
        {"unknown unary operator", [&](T& t) { return t.Unary(20, F(t, "I32")); }, false},
        {"list node", [&](T& t) { return t.Other(9, 0); }, false},
        {"unknown class", [&](T& t) { return t.Other(77, coEQ); }, false},
        {"constant as condition", [&](T& t) { return i32(t, 1); }, false},
        {"field as condition", [&](T& t) { return F(t, "I32"); }, true},
        {"field 0 as condition", [&](T& t) { return t.Field(0); }, false},
        {"field past the last as condition", [&](T& t) { return t.Field(200); }, false},
        {"field past the last compared", [&](T& t) { return t.Binary(coNE, t.Field(200), i32(t, 1)); },
         false},
        {"continue 1", [&](T& t) { return t.Continue(1); }, true},
        {"continue 0", [&](T& t) { return t.Continue(0); }, false},
        {"NOT of an unsupported node", [&](T& t) { return t.Unary(coNOT, t.Other(9, 0)); }, true},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        TTree tree;
        const TTree::Id root = c.Tree(tree);
        EXPECT_EQ(Eval(tree, root), c.Expected);
    }

    // No tree matches every record; without a record image every field is null.
    EXPECT_TRUE(Evaluate(TqmCANExpr(), Record, Record.Image.data()));
    TTree tree;
    // I32 holds -5 in the fixture's image, so a True answer can only come from the missing image.
    const TTree::Id blank = tree.Unary(coISBLANK, F(tree, "I32"));
    EXPECT_TRUE(Evaluate(tree.Build(blank), Record, nullptr));
}

TEST_F(qmsdSimpleExpressionFilter, TextConversionFailureRaises)
{
    // Uses a record of its own, since the fixture's 8-bit text fields have a code page that can be
    // converted. The failure has to surface as an exception: answering False would hide it as a
    // plain mismatch.
    TTestRecord record({{"S", qmtNullString, 10, 12345}});
    record.Set("S", "abc", 4);
    TTree tree;
    const TTree::Id root = tree.Binary(coEQ, tree.Field(1), tree.Text("abc"));
    try
    {
        Evaluate(tree.Build(root), record, record.Image.data());
        // Records the failure without throwing, so the handler below does not swallow it.
        ADD_FAILURE() << "an unknown code page converts nothing";
    }
    catch (const EqmBaseException& e)
    {
        EXPECT_NE(e.Message().find(u"ConvertStringValue"), std::u16string::npos);
    }
}

TEST_F(qmsdSimpleExpressionFilter, DamagedShortStringStaysInsideItsField)
{
    // A length byte beyond the field's units is cut to them.
    TTestRecord record({{"S", qmtShortString, 3, 1252}, {"After", qmtNullString, 10, 1252}});
    // The length byte C8 says 200, while the field holds 3 characters.
    record.Set("S",
               "\xC8"
               "abc",
               4);
    // This field follows directly in the image, so reading past three characters would pick up x,
    // y and z and the comparison with "abc" would fail.
    record.Set("After", "xyz", 4);
    TTree tree;
    const TTree::Id root = tree.Binary(coEQ, tree.Field(1), tree.Text("abc"));
    EXPECT_TRUE(Evaluate(tree.Build(root), record, record.Image.data()));
}

TEST_F(qmsdSimpleExpressionFilter, MalformedTreesAreRefused)
{
    TTree good;
    const TTree::Id root =
        good.Binary(coAND, good.Binary(coEQ, F(good, "I32"), good.ConstOf<int32_t>(qmCanInt32, -5)),
                    good.Compare(coLIKE, F(good, "NStr"), good.Wide(u"World"), true));
    const TqmCANExpr valid = good.Build(root);
    // The unpatched tree has to pass first; otherwise the refusals below could come from the tree
    // itself and not from the patch.
    ASSERT_EQ(RefusalOf(valid), 0u);
    ASSERT_TRUE(Evaluate(valid, Record, Record.Image.data()));

    // Overwrites one 16-bit value in a copy, leaving the valid tree intact for the next case.
    // Positions count from the start of the expression, so 10 + 8 means the header and then byte 8
    // of the root. Operand values count from the node area: size - 10 - 4 points four bytes before
    // the end, where not even the 8 bytes of a node's class and operator fit.
    const auto patched = [&](uint32_t aOffset, uint16_t aValue)
    {
        TqmCANExpr e = valid;
        std::memcpy(e.data() + aOffset, &aValue, 2);
        return e;
    };
    // The root is an AND (binary): its operands at node bytes 8 and 10.
    const std::vector<std::pair<const char*, TqmCANExpr>> cases = {
        {"shorter than a header", TqmCANExpr(valid.begin(), valid.begin() + 6)},
        {"total size beyond the bytes", patched(2, uint16_t(valid.size() + 1))},
        {"total size below a header", patched(2, 4)},
        {"truncated after the header", TqmCANExpr(valid.begin(), valid.begin() + 12)},
        {"node area inside the header", patched(6, 2)},
        {"node area at the end", patched(6, uint16_t(valid.size()))},
        {"literal area beyond the end", patched(8, uint16_t(valid.size() + 1))},
        {"operand outside the node area", patched(10 + 8, 0xFFF0)},
        {"operand inside the literal area tail", patched(10 + 10, uint16_t(valid.size() - 10 - 4))},
        {"root refers to itself", patched(10 + 8, 0)},
        {"literal offset moved to the end", patched(8, uint16_t(valid.size() - 1))},
    };
    for (const auto& [name, tree] : cases)
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(RefusalOf(tree), 15498u);
    }

    // Constants that claim more than they carry.
    struct TConstCase
    {
        const char* Name;
        std::function<TTree::Id(TTree&)> Make;
    };
    const std::vector<TConstCase> constants = {
        {"int32 in two bytes", [](TTree& t) { return t.Const(qmCanInt32, "\x01\x00", 2); }},
        {"double in four bytes", [](TTree& t) { return t.Const(qmCanDouble, "\x01\x00\x00\x00", 4); }},
        {"extended in eight bytes",
         [](TTree& t) { return t.Const(qmCanExtended, "\x01\x00\x00\x00\x00\x00\x00\x00", 8); }},
        {"wide text longer than its value",
         [](TTree& t)
         {
             // The prefix promises 8 bytes of text, but the constant has 6 bytes in all, which
             // leaves 4. The size given in the node is the limit, even if more literal bytes were
             // to follow.
             return t.Const(qmCanWideText,
                            "\x08\x00"
                            "a\0b\0",
                            6);
         }},
    };
    for (const TConstCase& c : constants)
    {
        SCOPED_TRACE(c.Name);
        TTree t;
        // The constant is placed under the root comparison, so the check reaches it by following
        // operands.
        const TTree::Id r = t.Binary(coEQ, F(t, "I32"), c.Make(t));
        EXPECT_EQ(RefusalOf(t.Build(r)), 15498u);
    }

    // A field name without its terminator inside the expression.
    {
        TTree t;
        const TTree::Id r = t.Field(1, "I32");
        TqmCANExpr e = t.Build(r);
        // The tree has one literal, the name "I32" with its terminator, so the last byte of the
        // expression is that terminator. Overwriting it leaves the name running to the end.
        e.back() = 'x';
        EXPECT_EQ(RefusalOf(e), 15498u);
    }

    // Too deep, and too many paths through shared nodes.
    {
        TTree t;
        TTree::Id n = t.Continue(1);
        // One more NOT than the permitted depth, with a leaf below them.
        for (int i = 0; i < qmCanMaxDepth + 1; ++i)
            n = t.Unary(coNOT, n);
        EXPECT_EQ(RefusalOf(t.Build(n)), 15498u);
        TTree shallow;
        TTree::Id s = shallow.Continue(1);
        // An even number of negations, so the True of the leaf comes out unchanged.
        for (int i = 0; i < 100; ++i)
            s = shallow.Unary(coNOT, s);
        EXPECT_TRUE(Evaluate(shallow.Build(s), Record, Record.Image.data()));
    }
    {
        TTree t;
        TTree::Id n = t.Continue(1);
        // Each level uses the node below as both operands. Only 21 nodes exist, but walking all
        // paths reaches the leaf 2^20 = 1,048,576 times, so a limit on depth or size alone would
        // let this through.
        for (int i = 0; i < 20; ++i)
            n = t.Binary(coAND, n, n);
        EXPECT_EQ(RefusalOf(t.Build(n)), 15498u) << "a million visits would be needed";
        TTree small;
        TTree::Id s = small.Continue(1);
        // Eight levels reach the leaf 2^8 = 256 times, which stays within the limit.
        for (int i = 0; i < 8; ++i)
            s = small.Binary(coAND, s, s);
        EXPECT_TRUE(Evaluate(small.Build(s), Record, Record.Image.data()))
            << "shared nodes are fine while bounded";
    }
}

TEST_F(qmsdSimpleExpressionFilter, DamagedBytesNeverReadOutside)
{
    // Combines several node kinds and both text forms, so that random bytes can hit flags, operand
    // offsets, lengths and literals alike.
    TTree good;
    const TTree::Id root =
        good.Binary(coOR,
                    good.Binary(coAND, good.Compare(coEQ, F(good, "NStr"), good.Text("Hello World"), true, 5),
                                good.Unary(coNOT, good.Unary(coISBLANK, F(good, "WStr")))),
                    good.Binary(coLE, F(good, "Stamp"), good.ConstOf<double>(qmCanDateTime, 1e15)));
    const TqmCANExpr valid = good.Build(root);
    // A fixed seed makes the same damage on each run, so a failing round can be repeated.
    std::mt19937 random(20240115);
    int refused = 0, evaluated = 0;
    for (int round = 0; round < 3000; ++round)
    {
        TqmCANExpr e = valid;
        const int flips = 1 + int(random() % 3);
        for (int i = 0; i < flips; ++i)
            e[random() % e.size()] = uint8_t(random());
        // Cuts every seventh round to a random shorter length, possibly zero. This has to follow
        // the flips, because they take a remainder by the size and would divide by zero on an
        // empty tree.
        if (round % 7 == 0) e.resize(random() % e.size());
        if (RefusalOf(e) != 0)
        {
            ++refused;
            continue;
        }
        // Whatever the check lets through evaluates inside the bytes (the sanitizers watch).
        try
        {
            TqmCANExprEvaluator evaluator(e, 1252, &Record);
            // The result is ignored: a damaged tree may answer either way, and only staying inside
            // the bytes matters.
            evaluator.Matches(Record.Image.data());
        }
        catch (const EqmBaseException&)
        {
            // Conversions may refuse damaged text; they raise, they do not read outside.
        }
        // Counts rounds that passed the check, including those whose evaluation raised.
        ++evaluated;
    }
    // Both counters must be above zero, or one of the two paths would have gone untested without
    // notice.
    EXPECT_GT(refused, 0);
    EXPECT_GT(evaluated, 0);
}

} // namespace qm

namespace qm
{

TEST_F(qmsdSimpleExpressionFilter, StreamBodyForms)
{
    TTree tree;
    const TqmCANExpr expression =
        tree.Build(tree.Binary(coEQ, F(tree, "I32"), tree.ConstOf<int32_t>(qmCanInt32, -5)));
    // Returns the written bytes, so the cases can look at the format byte and also feed the same
    // bytes to the reader.
    const auto write = [](const TqmExpressionFilterBody& aBody, int32_t aVersion)
    {
        TqmMemoryStream stream;
        qmWriteExpressionFilterBody(stream, aBody, aVersion);
        const auto* p = static_cast<const uint8_t*>(stream.Memory());
        return std::vector<uint8_t>(p, p + stream.Size());
    };
    const auto read = [](const std::vector<uint8_t>& aBytes)
    {
        TqmMemoryStream stream;
        stream.WriteBuffer(aBytes.data(), int64_t(aBytes.size()));
        // Writing leaves the position at the end, so it has to go back to the start before
        // reading.
        stream.SetPosition(0);
        TqmExpressionFilterBody body;
        qmReadExpressionFilterBody(stream, body);
        EXPECT_EQ(stream.Position(), int64_t(aBytes.size())) << "the whole body is consumed";
        return body;
    };
    struct Case
    {
        const char* Name;
        std::u16string Text;
        int32_t CodePage;
        int32_t Version;
        uint8_t Format;
        int32_t CodePageRead;
    };
    // The writer picks the smallest form that holds the content: 1 for the tree alone, 3 with
    // text, 4 with a code page. A code page of -1 means none. Versions up to 30001 do not get form
    // 4, so 1252 comes back as -1 there, while 30002 keeps 932.
    const std::vector<Case> cases = {
        {"tree only", u"", -1, 45028, 1, -1},
        {"with text", u"I32 = -5", -1, 45028, 3, -1},
        {"with code page", u"I32 = -5", 1252, 45028, 4, 1252},
        {"code page, no text", u"", 932, 30002, 4, 932},
        {"old reader drops the code page", u"I32 = -5", 1252, 30001, 3, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        const std::vector<uint8_t> bytes = write({expression, c.Text, c.CodePage}, c.Version);
        // Stops this test before the first three bytes are indexed.
        ASSERT_GE(bytes.size(), 3u);
        EXPECT_EQ(bytes[0], c.Format);
        // The size of the tree follows the format byte as 16 bits, low byte first.
        EXPECT_EQ(bytes[1] | bytes[2] << 8, int(expression.size()));
        const TqmExpressionFilterBody body = read(bytes);
        EXPECT_EQ(body.Expression, expression);
        EXPECT_EQ(body.FilterText, c.Format == 1 ? u"" : c.Text);
        EXPECT_EQ(body.CodePage, c.CodePageRead);
    }

    // The 8-bit text of format 2 is read, never written.
    std::vector<uint8_t> format2 = {2, uint8_t(expression.size()), uint8_t(expression.size() >> 8)};
    format2.insert(format2.end(), expression.begin(), expression.end());
    // A 16-bit length of 3, then the three characters without a terminator.
    format2.insert(format2.end(), {3, 0, 'a', 'b', 'c'});
    EXPECT_EQ(read(format2).FilterText, u"abc");

    // Formats out of range, every short read and a damaged tree are refused with 15498.
    const std::vector<uint8_t> full = write({expression, u"I32 = -5", 1252}, 45028);
    std::vector<std::vector<uint8_t>> bad = {{0, 0, 0}, {5, 0, 0}};
    for (size_t cut = 0; cut < full.size(); ++cut)
        bad.emplace_back(full.begin(), full.begin() + cut);
    std::vector<uint8_t> damaged = full;
    // The tree has 56 bytes, so FF in the low byte makes the header claim 255, more than is there.
    damaged[3 + 2] = 0xFF; // the tree's total size
    bad.push_back(damaged);
    for (size_t i = 0; i < bad.size(); ++i)
    {
        SCOPED_TRACE(i);
        // Stays 0 when nothing is raised, so a body accepted by mistake fails the comparison
        // below.
        uint32_t code = 0;
        try
        {
            read(bad[i]);
        }
        catch (const EqmSimpleExpressionFilterDescriptorException& e)
        {
            code = e.ErrorCode();
        }
        EXPECT_EQ(code, 15498u);
    }
}

} // namespace qm

namespace qm
{

namespace
{

// Ties the start and stop of the filter unit to a scope, so it is stopped even when an ASSERT
// leaves the test early. Declare it before descriptors and engines: locals are destroyed in
// reverse order, so those are freed while the unit is still running.
class TUnitStart
{
  public:
    TUnitStart() { qmStartSimpleExpressionFilter(); }
    ~TUnitStart() { qmStopSimpleExpressionFilter(); }
};

// Deleter for objects made with qmNew, which have to be released with qmFree and not with delete.
template <class T> struct TFree
{
    void operator()(T* p) const { qmFree(p); }
};
using Descriptor = std::unique_ptr<TqmBaseFilterDescriptor, TFree<TqmBaseFilterDescriptor>>;
using Engine = std::unique_ptr<TqmBaseFilterEngine, TFree<TqmBaseFilterEngine>>;

} // namespace

TEST_F(qmsdSimpleExpressionFilter, DescriptorAndEngine)
{
    TUnitStart unit;
    TTree tree;
    const TqmCANExpr expression = tree.Build(tree.Binary(coEQ, F(tree, "WStr"),
                                                         tree.Text("Gr\xFC\xDF"
                                                                   "e aus K\xF6ln")));

    // Through the stream, by class name, into an engine found from the descriptor's class.
    Descriptor written(
        qmNew<TqmSimpleExpressionFilterDescriptor>(expression, 1252, u"WStr = 'Grüße aus Köln'"));
    TqmMemoryStream stream;
    ASSERT_EQ(written->WriteToStream(stream, 45028), 0u);
    stream.SetPosition(0);
    TqmBaseFilterDescriptor* read = nullptr;
    ASSERT_EQ(TqmBaseFilterDescriptor::CreateFromStream(stream, read), 0u);
    // Takes ownership at once, so the checks that follow cannot leak the object when one of them
    // ends the test.
    Descriptor readOwned(read);
    auto* expr = dynamic_cast<TqmSimpleExpressionFilterDescriptor*>(read);
    ASSERT_NE(expr, nullptr);
    EXPECT_EQ(expr->bsfdExpression, expression);
    EXPECT_EQ(expr->bsfdCodePage, 1252);
    EXPECT_EQ(expr->bsfdFilterText, u"WStr = 'Grüße aus Köln'");

    Engine engine(TqmBaseFilterEngine::CreateFor(read, &Record));
    ASSERT_EQ(engine->ClassType(), TqmSimpleExpressionFilterEngine::StaticClass());
    // Five characters and a terminator, 12 bytes. This value does not match the filter, so a True
    // answer before activation shows that the tree was not consulted.
    Record.Set("WStr", u"other", 12);
    EXPECT_TRUE(engine->MatchesBuffer(Record.Image.data())) << "an inactive engine lets every record through";
    ASSERT_EQ(engine->ActivateFilter(0), 0u);
    EXPECT_FALSE(engine->MatchesBuffer(Record.Image.data()));
    const std::u16string wide = u"Grüße aus Köln";
    // Puts the matching text back; the duplicate and the engine without a code page below are both
    // tested against it.
    Record.Set("WStr", wide.c_str(), (wide.size() + 1) * 2);
    EXPECT_TRUE(engine->MatchesBuffer(Record.Image.data()));

    // A duplicate over the same source keeps class, state and code page; its descriptor equals ours.
    Engine copy(engine->Duplicate(&Record));
    EXPECT_EQ(copy->ClassType(), engine->ClassType());
    EXPECT_TRUE(copy->GetActive());
    EXPECT_TRUE(copy->MatchesBuffer(Record.Image.data()));
    Descriptor again(copy->CreateDescriptor());
    auto* againExpr = static_cast<TqmSimpleExpressionFilterDescriptor*>(again.get());
    EXPECT_EQ(againExpr->bsfdExpression, expression);
    EXPECT_EQ(againExpr->bsfdCodePage, 1252);

    // Without a code page the engine's default converts the constant: Latin-1 bytes no longer match.
    Descriptor noCodePage(qmNew<TqmSimpleExpressionFilterDescriptor>(expression, -1));
    // The same tree and record as before, so the missing code page is the only difference that can
    // turn the match into a mismatch.
    Engine defaultEngine(TqmBaseFilterEngine::CreateFor(noCodePage.get(), &Record));
    auto* defaults = static_cast<TqmSimpleExpressionFilterEngine*>(defaultEngine.get());
    EXPECT_FALSE(defaults->HasCodePage());
    defaults->ActivateFilter(0);
    EXPECT_FALSE(defaults->MatchesBuffer(Record.Image.data()));
    Descriptor defaultCopy(defaults->CreateDescriptor());
    // The absence has to survive: the new descriptor says -1, not the default that was used for
    // converting.
    EXPECT_EQ(static_cast<TqmSimpleExpressionFilterDescriptor*>(defaultCopy.get())->bsfdCodePage, -1);

    // An empty tree matches every record even when active.
    Descriptor empty(qmNew<TqmSimpleExpressionFilterDescriptor>(static_cast<const uint8_t*>(nullptr), -1));
    Engine emptyEngine(TqmBaseFilterEngine::CreateFor(empty.get(), &Record));
    emptyEngine->ActivateFilter(0);
    EXPECT_TRUE(emptyEngine->MatchesBuffer(Record.Image.data()));
}

TEST_F(qmsdSimpleExpressionFilter, DescriptorsRefuseDamagedTrees)
{
    TUnitStart unit;
    TTree tree;
    TqmCANExpr expression =
        tree.Build(tree.Binary(coEQ, F(tree, "I32"), tree.ConstOf<int32_t>(qmCanInt32, -5)));

    // The raw form copies exactly the total size the header gives.
    std::vector<uint8_t> padded = expression;
    // Trailing bytes that would end up in the copy if anything but the header's total size set its
    // length.
    padded.insert(padded.end(), 16, 0xEE);
    Descriptor fromRaw(qmNew<TqmSimpleExpressionFilterDescriptor>(padded.data(), 932));
    EXPECT_EQ(static_cast<TqmSimpleExpressionFilterDescriptor*>(fromRaw.get())->bsfdExpression, expression);

    TqmCANExpr cyclic = expression;
    // Offset 0 in the node area is the root, so its left operand now leads back to itself and
    // following it would not end.
    cyclic[10 + 8] = 0;
    cyclic[10 + 9] = 0; // the root's left operand: the root itself
    uint32_t code = 0;
    try
    {
        Descriptor d(qmNew<TqmSimpleExpressionFilterDescriptor>(cyclic, -1));
    }
    catch (const EqmSimpleExpressionFilterDescriptorException& e)
    {
        code = e.ErrorCode();
    }
    EXPECT_EQ(code, 15498u);

    // From a stream the refusal comes back as the result code; nothing is handed out.
    TqmMemoryStream stream;
    Descriptor good(qmNew<TqmSimpleExpressionFilterDescriptor>(expression, -1));
    good->WriteToStream(stream, 45028);
    std::vector<uint8_t> bytes(static_cast<const uint8_t*>(stream.Memory()),
                               static_cast<const uint8_t*>(stream.Memory()) + stream.Size());
    // The stream starts with a length byte and the class name, so the filter body begins after 1 +
    // length bytes.
    const size_t body = 1 + bytes[0];
    // Skips 3 bytes for format and tree size, 10 for the header and 8 for class and operator,
    // which lands on the root's left operand and makes the same cycle as above.
    bytes[body + 3 + 10 + 8] = 0;
    bytes[body + 3 + 10 + 9] = 0;
    TqmMemoryStream damaged;
    damaged.WriteBuffer(bytes.data(), int64_t(bytes.size()));
    damaged.SetPosition(0);
    // A non-null marker that is not dereferenced. It proves that the call itself sets the pointer
    // to null on refusal.
    TqmBaseFilterDescriptor* read = reinterpret_cast<TqmBaseFilterDescriptor*>(1);
    EXPECT_EQ(TqmBaseFilterDescriptor::CreateFromStream(damaged, read), 15498u);
    EXPECT_EQ(read, nullptr);

    // A stream naming the class without its "Descriptor" ending still finds it.
    std::vector<uint8_t> fixed = {25};
    for (char c : std::string("TqmSimpleExpressionFilter"))
        fixed.push_back(uint8_t(c));
    const auto* goodStart = static_cast<const uint8_t*>(stream.Memory());
    // The body comes from the first stream, which is unchanged; only the copy in bytes was
    // damaged.
    fixed.insert(fixed.end(), goodStart + body, goodStart + stream.Size());
    TqmMemoryStream shortStream;
    shortStream.WriteBuffer(fixed.data(), int64_t(fixed.size()));
    shortStream.SetPosition(0);
    TqmBaseFilterDescriptor* found = nullptr;
    ASSERT_EQ(TqmBaseFilterDescriptor::CreateFromStream(shortStream, found), 0u);
    Descriptor foundOwned(found);
    EXPECT_EQ(found->ClassType(), TqmSimpleExpressionFilterDescriptor::StaticClass());
}

} // namespace qm

namespace qm
{

namespace
{

// Adds the filter unit to the dictionary fixture. It starts after the base setup and stops before
// the base teardown, and stopping runs after the locals of the test body are gone.
class ExpressionFilterDictionaryTest : public addontest::AddonDictionaryTest
{
  protected:
    void SetUp() override
    {
        AddonDictionaryTest::SetUp();
        qmStartSimpleExpressionFilter();
    }
    void TearDown() override
    {
        qmStopSimpleExpressionFilter();
        AddonDictionaryTest::TearDown();
    }
};

} // namespace

TEST_F(ExpressionFilterDictionaryTest, ConditionalIndexRoundTrips)
{
    auto d = addontest::SampleDictionary();
    // Customer = 7, as the client builds it, on a conditional index.
    TTree tree;
    // Field numbers in the tree are 1-based, so 2 is the field that SetRecordField below addresses
    // as 1.
    const TqmCANExpr expression =
        tree.Build(tree.Binary(coEQ, tree.Field(2, "Customer"), tree.ConstOf<int32_t>(qmCanInt32, 7)));
    TqmIndexDescriptor* index = d->IndicesDescriptor()->AddIndex(u"Sevens", 0, idAll);
    static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor())->Add(0);
    // No owning handle is kept here: the descriptor goes to the key descriptor and is read back
    // through Filter() below.
    index->KeyDescriptor()->SetFilter(
        qmNew<TqmSimpleExpressionFilterDescriptor>(expression, 1252, u"Customer = 7"));
    struct Case
    {
        int32_t Client;
        int32_t CodePage;
    };
    for (const Case& c : {Case{45028, 1252}, Case{30002, 1252}, Case{30000, -1}, Case{20000, -1}})
    {
        SCOPED_TRACE(c.Client);
        auto copy = addontest::RoundTrip(*d, c.Client);
        // Expected for the old clients too, where the code page is lost on the way, so equality
        // must not depend on it.
        EXPECT_TRUE(copy->IsEqual(d.get()));
        auto* filter = dynamic_cast<TqmSimpleExpressionFilterDescriptor*>(
            copy->IndicesDescriptor()->GetDescriptorFromName(u"Sevens")->KeyDescriptor()->Filter());
        ASSERT_NE(filter, nullptr);
        EXPECT_EQ(filter->bsfdExpression, expression);
        EXPECT_EQ(filter->bsfdFilterText, u"Customer = 7");
        EXPECT_EQ(filter->bsfdCodePage, c.CodePage) << "the code page needs a reader above 30001";
    }
    // A key filter has no old form.
    EXPECT_EQ(addontest::Raised([&] { addontest::DictStream(*d, 19999); }).Code, 12039u);

    // The filter evaluates record images of the dictionary's own layout.
    TqmFieldsDescriptor* fields = d->FieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields->RecordLength()));
    fields->InitRecord(record.data());
    const int32_t seven = 7;
    fields->SetRecordField(1, record.data(), &seven);
    // The dictionary's own field list acts as the source. It belongs to the dictionary, which is
    // declared earlier and so outlives the engine.
    Engine engine(TqmBaseFilterEngine::CreateFor(index->KeyDescriptor()->Filter(), fields));
    engine->ActivateFilter(0);
    EXPECT_TRUE(engine->MatchesBuffer(record.data()));
    const int32_t eight = 8;
    fields->SetRecordField(1, record.data(), &eight);
    EXPECT_FALSE(engine->MatchesBuffer(record.data()));
    // A null is less than any value and so not equal to 7; the record stays outside the index.
    fields->SetRecordFieldNull(1, record.data(), true);
    EXPECT_FALSE(engine->MatchesBuffer(record.data()));
}

} // namespace qm
