/*
 * Builds trees of named, typed values and checks how they are read, dumped as text, encoded and
 * decoded again. Values enter through the container's Add methods; ToEncodedText turns a tree into
 * Base64 text, qmExceptionDataFromText rebuilds it, and an EqmBaseException does the same for a
 * tree carried as an info in its message. Objects can describe themselves into a container, which
 * guards against cycles and honours a list of excluded objects. Flatten makes two trees
 * comparable, and ExpectCode checks the code and text of a raised error.
 */
#include "foundation/qmllExceptionData.h"

#include "foundation/qmllBase64.h"
#include "foundation/qmllException.h"
#include "foundation/qmllStreams.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace qm
{

namespace
{

// Describes itself with a name and, optionally, a related object.
class TDescribed : public TqmObject, public IqmExceptionData
{
  public:
    explicit TDescribed(std::u16string aName) : fName(std::move(aName)) {}
    // Reference counting is switched off because the tests keep these objects on the stack, where
    // a release must not delete them.
    int32_t _AddRef() override { return -1; }
    int32_t _Release() override { return -1; }
    void GetExceptionData(IqmExceptionDataContainer* aContainer) override
    {
        aContainer->AddString(u"Name", fName);
        // Describing the related object can lead back to this one; the container, not this method,
        // has to stop that recursion.
        if (Related) aContainer->AddObject(u"Related", Related);
    }
    // Not owned. It is set after construction, so two objects can point at each other.
    TqmObject* Related = nullptr;

  private:
    std::u16string fName;
};

class TPlainObject : public TqmObject
{
};

// The tree as "name(kind)=value" lines, for comparisons.
void Flatten(IqmExceptionDataValue* aValue, std::vector<std::u16string>& aLines,
             const std::u16string& aPrefix = u"")
{
    // The kind is part of the line, so a string "42" and an integer 42 do not compare equal.
    // Variants add their type number for the same reason.
    std::u16string head = aPrefix + aValue->GetName() + u"(" + IntToStr(aValue->GetKind()) + u")";
    // Containers need their own branch, since AsString on a container raises 12289.
    if (aValue->GetKind() == edkContainer)
    {
        aLines.push_back(head);
        TqmIntf<IqmExceptionDataContainer> c = aValue->AsContainer();
        for (int32_t i = 0; i < c->Count(); ++i)
            Flatten(c->Values(i).get(), aLines, aPrefix + u"  ");
    }
    else if (aValue->GetKind() == edkVariant)
        aLines.push_back(head + u"=" + IntToStr(aValue->AsVariant().VarType()) + u":" +
                         VarToStr(aValue->AsVariant()));
    else
        aLines.push_back(head + u"=" + aValue->AsString());
}

std::vector<std::u16string> Flatten(IqmExceptionDataValue* aValue)
{
    std::vector<std::u16string> lines;
    Flatten(aValue, lines);
    return lines;
}

// Catches only EqmBaseException; another exception type escapes and fails the test. aText need
// only occur somewhere in the message.
void ExpectCode(const std::function<void()>& aCall, uint32_t aCode, const std::u16string& aText)
{
    try
    {
        aCall();
        ADD_FAILURE() << "no exception";
    }
    catch (const EqmBaseException& e)
    {
        EXPECT_EQ(e.ErrorCode(), aCode);
        EXPECT_NE(e.Message().find(aText), std::u16string::npos);
    }
}

} // namespace

TEST(qmllExceptionData, ValuesAnswerTheirKindAndConvert)
{
    TqmIntf<IqmExceptionDataContainer> root = qmCreateExceptionDataContainer(u"ExceptionData");
    root->AddString(u"S", u"42");
    root->AddInteger(u"I", 255);
    root->AddBoolean(u"B", true);
    root->AddFloat(u"F", 2.5);
    root->AddVariant(u"V", Variant(int16_t(7)));
    // A pointer is stored as an integer without sign extension: $FFFFFFFF reads as 4294967295, not
    // -1.
    root->AddPointer(u"P", 0xFFFFFFFFu);
    TqmIntf<IqmExceptionDataContainer> child = root->AddContainer(u"C");
    ASSERT_EQ(root->Count(), 7);

    struct Case
    {
        int32_t Index;
        const char16_t* Name;
        int32_t Kind;
        const char16_t* Text;
    };
    for (const Case& c :
         {Case{0, u"S", edkString, u"42"}, Case{1, u"I", edkInteger, u"255 ($000000FF)"},
          Case{2, u"B", edkBoolean, u"True"}, Case{3, u"F", edkFloat, u"2.5"},
          Case{4, u"V", edkVariant, u"7"}, Case{5, u"P", edkInteger, u"4294967295 ($FFFFFFFF)"}})
    {
        TqmIntf<IqmExceptionDataValue> v = root->Values(c.Index);
        EXPECT_EQ(v->GetName(), c.Name);
        EXPECT_EQ(v->GetKind(), c.Kind);
        EXPECT_EQ(v->AsString(), c.Text) << c.Index;
    }
    EXPECT_EQ(root->Values(0)->AsInteger(), 42); // through the variant conversion
    EXPECT_EQ(root->Values(1)->AsFloat(), 255.0);
    // True becomes -1 as an integer, as is usual for variants.
    EXPECT_EQ(root->Values(2)->AsInteger(), -1);
    EXPECT_TRUE(root->Values(3)->AsBoolean());
    EXPECT_EQ(root->Values(4)->AsVariant().VarType(), varSmallint);
    // AsContainer gives back the same object, not a copy.
    EXPECT_EQ(root->Values(6)->AsContainer().get(), child.get());
    EXPECT_TRUE(root->Values(0)->AsBoolean()); // "42" is a number
    TqmIntf<IqmExceptionDataContainer> words = qmCreateExceptionDataContainer(u"W");
    words->AddString(u"S", u"forty-two");
    // Here the conversion exists but the text is no number, so the variant error appears instead
    // of code 12289.
    EXPECT_THROW(words->Values(0)->AsInteger(), EVariantTypeCastError);

    // Unsupported conversions raise 12289.
    ExpectCode([&] { root->Values(0)->AsContainer(); }, 12289,
               u"AsContainer not supported for TqmExceptionDataBaseValue");
    // The message names AsVariant although AsString was called: a container's text and integer
    // reads go through its variant form.
    ExpectCode([&] { child->AsString(); }, 12289, u"AsVariant not supported by TqmExceptionDataBaseValue");
    ExpectCode([&] { child->AsInteger(); }, 12289, u"AsVariant not supported");
    // Seven values have the indexes 0 to 6, so 7 is the first one past the end.
    EXPECT_THROW(root->Values(7), ERangeError);
    EXPECT_THROW(root->Values(-1), ERangeError);
}

TEST(qmllExceptionData, IntegerTextShowsTheHighHalfWhenSet)
{
    struct Case
    {
        int64_t Value;
        const char16_t* Text;
    };
    // With the high 32 bits zero, eight hex digits suffice. Otherwise sixteen are shown, then the
    // halves as signed high and unsigned low: -1 gives -1:4294967295, and 1 shifted left by 32
    // gives 1:0.
    for (const Case& c : {Case{0, u"0 ($00000000)"}, Case{255, u"255 ($000000FF)"},
                          Case{-1, u"-1 ($FFFFFFFFFFFFFFFF, -1:4294967295)"},
                          Case{int64_t(1) << 32, u"4294967296 ($0000000100000000, 1:0)"},
                          Case{INT64_MIN, u"-9223372036854775808 ($8000000000000000, -2147483648:0)"}})
    {
        TqmIntf<IqmExceptionDataContainer> root = qmCreateExceptionDataContainer(u"R");
        root->AddInteger(u"I", c.Value);
        EXPECT_EQ(root->Values(0)->AsString(), c.Text);
    }
}

TEST(qmllExceptionData, TextDump)
{
    TqmIntf<IqmExceptionDataContainer> root = qmCreateExceptionDataContainer(u"ExceptionData");
    root->AddInteger(u"Index", 3);
    // A text with line breaks moves below its name, one level deeper, instead of following the
    // colon.
    root->AddString(u"Key", u"first\r\nsecond");
    TqmIntf<IqmExceptionDataContainer> inner = root->AddContainer(u"Inner");
    inner->AddBoolean(u"Flag", false);
    inner->AddFloat(u"Ratio", 0.1);
    inner->AddString(u"Empty", u"");
    inner->AddVariant(u"Null", Variant::Null());
    inner->AddVariant(u"Nothing", Variant());
    // Strings held in a variant are quoted, with inner quotes doubled; plain string values are
    // not.
    inner->AddVariant(u"Quoted", Variant(u"it's"));
    inner->AddVariant(u"Number", Variant(1.5));
    // The failed conversion must appear as text in the dump, not as an exception that would lose
    // the rest of the tree.
    inner->AddVariant(u"Bytes", Variant(std::vector<uint8_t>{1})); // has no text form
    EXPECT_EQ(root->ToString(),
              u"ExceptionData:\r\n"
              u"  Index: 3 ($00000003)\r\n"
              u"  Key:\r\n"
              u"    first\r\n"
              u"    second\r\n"
              u"  Inner:\r\n"
              u"    Flag: False\r\n"
              u"    Ratio: 0.1\r\n"
              u"    Empty: \r\n"
              u"    Null: NULL\r\n"
              u"    Nothing: EMPTY\r\n"
              u"    Quoted: 'it''s'\r\n"
              u"    Number: 1.5\r\n"
              u"    Bytes: [Error: Could not convert variant of type (Array Byte) into type (OleStr)]\r\n");
    // A value dumps itself at depth 0.
    EXPECT_EQ(inner->Values(0)->ToString(), u"Flag: False\r\n");
}

TEST(qmllExceptionData, AddObjectDescribesGuardsCyclesAndExclusions)
{
    TDescribed x(u"x"), y(u"y");
    TPlainObject plain;
    x.Related = &y;
    y.Related = &x; // a cycle

    // The root counts as the description of x, although x adds nothing to it here. The exclusion
    // list also holds for containers added below the root.
    TqmIntf<IqmExceptionDataContainer> root = qmCreateExceptionDataContainer(u"ExceptionData", &x, {&plain});
    // The cast selects the overload, as a bare nullptr would fit both the object and the
    // string-list form. A null object adds no entry.
    root->AddObject(u"Nothing", static_cast<TqmObject*>(nullptr));
    EXPECT_EQ(root->Count(), 0);
    TqmIntf<IqmExceptionDataContainer> holder = root->AddContainer(u"Holder");
    holder->AddObject(u"X", &x);         // one level below the container describing x
    holder->AddObject(u"Plain", &plain); // excluded by the root
    TqmIntf<IqmExceptionDataContainer> described = root->AddContainer(u"Y");
    // This adds a container for y inside the outer "Y". From there the steps up are outer "Y",
    // then root, which stands for x, so the related x is reported 2 steps up.
    described->AddObject(u"Y", &y);
    described->AddObject(u"Other", &plain);
    EXPECT_EQ(root->ToString(),
              u"ExceptionData:\r\n"
              u"  Holder:\r\n"
              u"    X: [Omitted to prevent cycle. Object already present 1 step up in history.]\r\n"
              u"    Plain: [Excluded]\r\n"
              u"  Y:\r\n"
              u"    Y:\r\n"
              u"      Name: y\r\n"
              u"      Related: [Omitted to prevent cycle. Object already present 2 step up in history.]\r\n"
              u"    Other: [Excluded]\r\n");

    // Objects describe themselves until the cycle closes; an object without exception data shows its
    // class.
    TqmIntf<IqmExceptionDataContainer> top = qmCreateExceptionDataContainer(u"Top");
    top->AddObject(u"X", &x);
    TqmIntf<IqmExceptionDataContainer> xs = top->Values(0)->AsContainer();
    // The container made for x can still be extended later, and the guard still knows which object
    // it describes.
    xs->AddContainer(u"Down")->AddObject(u"Again", &x);
    top->AddObject(u"Plain", &plain);
    EXPECT_EQ(top->ToString(),
              u"Top:\r\n"
              u"  X:\r\n"
              u"    Name: x\r\n"
              u"    Related:\r\n"
              u"      Name: y\r\n"
              u"      Related: [Omitted to prevent cycle. Object already present 1 step up in history.]\r\n"
              u"    Down:\r\n"
              u"      Again: [Omitted to prevent cycle. Object already present 1 step up in history.]\r\n"
              u"  Plain: TPlainObject\r\n");
}

TEST(qmllExceptionData, AddObjectOfAStringList)
{
    TStringList lines;
    lines.Add(u"a=1");
    lines.Add(u"=2");
    lines.Add(u"plain");
    lines.Add(u"k=v=w");
    TqmIntf<IqmExceptionDataContainer> root = qmCreateExceptionDataContainer(u"R");
    // Each line splits at its first "=", so "k=v=w" gives k with the value v=w. A line with no
    // name or no "=" is named by its zero-based index: "=2" becomes [1] and "plain" becomes [2].
    root->AddObject(u"List", &lines);
    EXPECT_EQ(root->ToString(), u"R:\r\n"
                                u"  List:\r\n"
                                u"    a: 1\r\n"
                                u"    [1]: 2\r\n"
                                u"    [2]: plain\r\n"
                                u"    k: v=w\r\n");
    root->AddObject(u"None", static_cast<const TStrings*>(nullptr));
    EXPECT_EQ(root->Count(), 1);
}

TEST(qmllExceptionData, EncodedTextRoundTrips)
{
    TqmIntf<IqmExceptionDataContainer> root = qmCreateExceptionDataContainer(u"ExceptionData");
    root->AddString(u"Text", u"\u60C5\u5831 and more");
    // Names need not be unique; both entries must survive, in order.
    root->AddString(u"Text", u"same name twice");
    root->AddInteger(u"Big", INT64_MIN);
    root->AddBoolean(u"Yes", true);
    root->AddFloat(u"Third", 1.0 / 3.0);
    root->AddFloat(u"Tiny", std::numeric_limits<double>::denorm_min());
    root->AddVariant(u"Cur", Variant::FromCurrency(-12345));
    root->AddVariant(u"Null", Variant::Null());
    root->AddVariant(u"Str", Variant(u"s"));
    TqmIntf<IqmExceptionDataContainer> inner = root->AddContainer(u"Inner");
    inner->AddContainer(u"Empty");
    inner->AddInteger(u"N", 70000);

    std::u16string text = root->ToEncodedText(45028);
    TqmIntf<IqmExceptionDataValue> back = qmExceptionDataFromText(text);
    ASSERT_TRUE(back);
    // This compares names, kinds, variant types and text forms. The checks below compare the
    // floating-point numbers themselves, where a rounding difference could hide behind equal text.
    EXPECT_EQ(Flatten(back.get()), Flatten(root.get()));
    TqmIntf<IqmExceptionDataContainer> c = back->AsContainer();
    EXPECT_EQ(c->Values(4)->AsFloat(), 1.0 / 3.0); // through 80 bits unchanged
    EXPECT_EQ(c->Values(5)->AsFloat(), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(c->Values(6)->AsVariant().VarType(), varCurrency);
    EXPECT_EQ(back->ToString(), root->ToString());

    // The stream starts with the identifier and the version.
    std::string bytes = Base64ToStr(Utf16ToUtf8(text));
    // The literal is split because the hex escape \x03 would otherwise swallow the E and D as
    // further digits. The 3 is the length of "EDV", and the last two bytes are 45028, or $AFE4,
    // low byte first.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x07\x03"
                                              "EDV\x04\xE4\xAF",
                                              8));

    // A single value encodes too.
    TqmIntf<IqmExceptionDataValue> one = qmExceptionDataFromText(root->Values(1)->ToEncodedText(1));
    EXPECT_EQ(one->GetKind(), edkString);
    EXPECT_EQ(one->AsString(), u"same name twice");
}

TEST(qmllExceptionData, DecodingRefusesForeignAndBrokenTexts)
{
    auto encode = [](const std::function<void(TqmWriter&)>& aWrite)
    {
        // The inner block ends the writer's life before the stream's bytes are read.
        TqmAnsiStringStream stream;
        {
            TqmWriter w(stream);
            aWrite(w);
        }
        std::string b64 = StrToBase64(stream.DataString());
        // Base64 text is plain ASCII, so widening it character by character is enough.
        return std::u16string(b64.begin(), b64.end());
    };
    // Not an exception-data stream.
    ExpectCode([&] { qmExceptionDataFromText(encode([](TqmWriter& w) { w.WriteIdent(u"XYZ"); })); }, 15498,
               u"");
    // The identifier in any case is accepted.
    TqmIntf<IqmExceptionDataValue> v = qmExceptionDataFromText(encode(
        [](TqmWriter& w)
        {
            // A stream holds the identifier, the version, then for each value its kind, name and
            // content, in this order. The broken streams below each depart from it at one point.
            w.WriteIdent(u"edv");
            w.WriteInteger(1);
            w.WriteInteger(0x80 | edkBoolean); // only the low seven bits select the kind
            w.WriteString(u"b");
            w.WriteBoolean(true);
        }));
    EXPECT_EQ(v->GetKind(), edkBoolean);

    const std::u16string broken[] = {
        encode(
            [](TqmWriter& w)
            {
                w.WriteIdent(u"EDV");
                w.WriteInteger(1);
                w.WriteInteger(6); // no such kind
                w.WriteString(u"x");
            }),
        encode(
            [](TqmWriter& w)
            {
                w.WriteIdent(u"EDV");
                w.WriteInteger(1);
                w.WriteInteger(edkContainer);
                w.WriteString(u"x");
                w.WriteListBegin(); // never closed
            }),
        encode(
            [](TqmWriter& w)
            {
                w.WriteIdent(u"EDV");
                w.WriteInteger(1);
                w.WriteInteger(edkInteger);
                w.WriteString(u"x");
                w.WriteString(u"not a number");
            }),
        encode([](TqmWriter& w) { w.WriteString(u"EDV"); }),
        u"",
        u"@@@@",
        u"\u3042\u3042\u3042\u3042",
    };
    // The failures arise in different layers, so only the common base class Exception is required.
    for (const std::u16string& text : broken)
        EXPECT_THROW(qmExceptionDataFromText(text), Exception) << Utf16ToUtf8(text);

    // Containers nested beyond any real report are refused instead of exhausting the stack.
    std::u16string deep = encode(
        [](TqmWriter& w)
        {
            w.WriteIdent(u"EDV");
            w.WriteInteger(1);
            // Each round opens one more container with kind, name and list start; the identifier
            // and version appear only once, at the top.
            for (int i = 0; i < 5000; ++i)
            {
                w.WriteInteger(edkContainer);
                w.WriteString(u"c");
                w.WriteListBegin();
            }
        });
    EXPECT_THROW(qmExceptionDataFromText(deep), EReadError);
}

TEST(qmllExceptionData, ExceptionsCarryTheTreeInsideTheirMessage)
{
    TqmIntf<IqmExceptionDataContainer> data = qmCreateExceptionDataContainer(u"ExceptionData");
    data->AddInteger(u"Index", 3);
    // The tree travels as an ordinary info named $ExceptionData$, appended to the visible text.
    std::u16string message =
        u"Key violation" + qmMakeInfoMarker(u"$ExceptionData$", data->ToEncodedText(45028));
    EqmBaseException e(9729, message);
    EXPECT_EQ(e.ErrorString(), u"Key violation");
    // The decoded tree replaces the info, so the name is no longer found and IndexOfName gives -1.
    EXPECT_EQ(e.CustomInfos().IndexOfName(u"$ExceptionData$"), -1);
    auto* tree = dynamic_cast<IqmExceptionDataContainer*>(e.ExceptionData());
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->ToString(), data->ToString());

    // Without an info the exception makes an empty tree on first use.
    EqmBaseException plain(9729);
    auto* empty = dynamic_cast<IqmExceptionDataContainer*>(plain.ExceptionData());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->GetName(), u"ExceptionData");
    EXPECT_EQ(empty->Count(), 0);
}

TEST(qmllExceptionData, UndecodableInfoKeepsTheErrorAndTheText)
{
    // Each of these must fail to decode without replacing the error under construction: code 9729
    // and its text stay, the raw text remains readable as an info, and ExceptionData still gives
    // an empty container.
    const std::u16string bad[] = {u"not base64!", u"QUJD", u"BwNYWVo="};
    for (const std::u16string& text : bad)
    {
        EqmBaseException e(9729, u"Key violation" + qmMakeInfoMarker(u"$ExceptionData$", text));
        EXPECT_EQ(e.ErrorCode(), 9729u);
        EXPECT_EQ(e.ErrorString(), u"Key violation");
        EXPECT_EQ(e.CustomInfos().Values(u"$ExceptionData$"), text);
        auto* tree = dynamic_cast<IqmExceptionDataContainer*>(e.ExceptionData());
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(tree->Count(), 0);
    }
}

} // namespace qm
