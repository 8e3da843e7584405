// The client error: its constructors, the composition of its message, the infos taken out of its
// text, the code-text placeholders, and the calling thread's pending message.

#include "client/dataset/DataSet.h"
#include "client/dataset/FieldClasses.h"
#include "client/qmdbBase.h"
#include "foundation/qmllBde.h"

#include <gtest/gtest.h>

#include <memory>

namespace qm
{

// A component whose class name the unnamed-component text shows (a table stands unnamed on a form).
class TqmTestTable : public TComponent
{
    QM_CLASS(TqmTestTable)

  public:
    using TComponent::TComponent;
};
QM_CLASS_INFO(TqmTestTable, TComponent)

namespace
{

// Components made with qmNew are released through qmFree; this deleter lets a unique_ptr do so,
// where its default would call plain delete.
struct TFree
{
    void operator()(TComponent* aComponent) const { qmFree(aComponent); }
};

// The component has no owner, so the returned pointer alone is responsible for freeing it.
std::unique_ptr<TComponent, TFree> Named(const char16_t* aName)
{
    std::unique_ptr<TComponent, TFree> c(qmNew<TComponent>(nullptr));
    c->SetName(aName);
    return c;
}

// A code or a text alone is enough to count as pending, so a half-cleared message is noticed too.
bool HasPendingMessage()
{
    uint32_t code;
    std::u16string text;
    EqmBaseException::GetLastConvertedException(code, text);
    return code != 0 || !text.empty();
}

TEST(EqmDatabaseErrorTest, ACodeTakesThePendingMessageLeftForItAndClearsIt)
{
    auto session = Named(u"sesMain");
    const std::u16string text = qmBdeErrorText(10036);

    EqmBaseException::SetLastConvertedException(10036, text);
    // No text is passed: the constructor finds the one left for the same code on this thread,
    // keeps it as the error string and marks the message as extended.
    EqmDatabaseError e = EqmDatabaseError::qmcCreate(session.get(), 10036);
    EXPECT_EQ(e.Message(), u"QumraDB: sesMain: " + text + u" [$2734/10036]");
    EXPECT_EQ(e.ErrorString(), text);
    EXPECT_TRUE(e.ExtendedMsg());
    EXPECT_EQ(e.ErrorCode(), 10036u);
    EXPECT_FALSE(HasPendingMessage());

    // A message left for another code is not taken, but cleared all the same.
    EqmBaseException::SetLastConvertedException(9986, u"other");
    EqmDatabaseError f = EqmDatabaseError::qmcCreate(session.get(), 10036);
    EXPECT_EQ(f.Message(), e.Message());
    // Both errors read the same in Message, since the code's own text fills in here. The empty
    // error string and the cleared flag are what tell this case from the first.
    EXPECT_EQ(f.ErrorString(), u"");
    EXPECT_FALSE(f.ExtendedMsg());
    EXPECT_FALSE(HasPendingMessage());

    // Without a component the message starts with the text itself, with no product or component
    // name before it.
    EqmDatabaseError g = EqmDatabaseError::qmCreate(9986);
    EXPECT_EQ(g.Message(), u"Invalid parameter. [$2702/9986]");
}

TEST(EqmDatabaseErrorTest, EveryConstructorHasItsForm)
{
    auto session = Named(u"sesMain");
    // The forms differ in which parts they have: a component gives the prefix, a missing code
    // gives "[no error code]", and arguments are formatted into the text. A text with a line
    // break, as in the query case, gets two more line breaks before the code.
    struct
    {
        EqmDatabaseError Error;
        std::u16string Message;
    } const cases[] = {
        {EqmDatabaseError::qmcCreate(session.get(), 10502, u"Custom %d", {7}),
         u"QumraDB: sesMain: Custom 7 [$2906/10502]"},
        {EqmDatabaseError::qmcCreate(session.get(), 10502, u"Plain"),
         u"QumraDB: sesMain: Plain [$2906/10502]"},
        {EqmDatabaseError::qmcCreate(session.get(), u"Table %d (%s) must be active", {1, u"tblB"}),
         u"QumraDB: sesMain: Table 1 (tblB) must be active [no error code]"},
        {EqmDatabaseError::qmcCreate(nullptr, u"No owning session"),
         u"QumraDB: <nil pointer>: No owning session [no error code]"},
        {EqmDatabaseError::qmCreate(10502, u"RecRev fields are read-only"),
         u"RecRev fields are read-only [$2906/10502]"},
        {EqmDatabaseError::qmCreate(u"Insufficient %s", {u"space"}), u"Insufficient space [no error code]"},
        {EqmDatabaseError::qmCreate(u"Query execution failed: %s%s", {u"\r\n", u"line"}),
         u"Query execution failed: \r\nline\r\n\r\n [no error code]"},
        // A negative code is shown as its 32-bit two's complement.
        {EqmDatabaseError::qmCreate(0xFFFFFFFFu, u"x"), u"x [$FFFFFFFF/-1]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.Error.Message(), c.Message);
}

TEST(EqmDatabaseErrorTest, ComponentsFieldsAndUnnamedComponentsAreNamed)
{
    // Left without a name on purpose, so that the text has to fall back on the class name.
    std::unique_ptr<TComponent, TFree> table(qmNew<TqmTestTable>(nullptr));
    EXPECT_EQ(EqmDatabaseError::ComponentName(table.get()), u"<unnamed TqmTestTable instance>");
    EXPECT_EQ(EqmDatabaseError::ComponentName(nullptr), u"<nil pointer>");

    // The smallest dataset that can be instantiated. It is not opened in this test and serves to
    // give the field a named dataset, so the overrides do nothing and GetRecord reports the end.
    class TDataSetStub : public TDataSet
    {
      public:
        using TDataSet::TDataSet;

      protected:
        TRecordBuffer AllocRecordBuffer() override { return nullptr; }
        void FreeRecordBuffer(TRecordBuffer&) override {}
        TGetResult GetRecord(TRecordBuffer, TGetMode, bool) override { return grEOF; }
        void InternalOpen() override {}
        void InternalClose() override {}
        bool IsCursorOpen() const override { return false; }
        void InternalInitFieldDefs() override {}
        void InternalFirst() override {}
        void InternalLast() override {}
        void InternalInitRecord(TRecordBuffer) override {}
        void InternalAddRecord(TRecordBuffer, bool) override {}
        void InternalDelete() override {}
        void InternalGotoBookmark(const TBookmark&) override {}
        void InternalSetToRecord(TRecordBuffer) override {}
        TBookmarkFlag GetBookmarkFlag(TRecordBuffer) override { return bfCurrent; }
        void SetBookmarkFlag(TRecordBuffer, TBookmarkFlag) override {}
        void GetBookmarkData(TRecordBuffer, TBookmark&) override {}
        void SetBookmarkData(TRecordBuffer, const TBookmark&) override {}
    };
    std::unique_ptr<TComponent, TFree> books(qmNew<TDataSetStub>(nullptr));
    books->SetName(u"tblBooks");
    // The dataset is passed as owner and frees the field with itself, which is why a raw pointer
    // is enough.
    TField* title = qmNew<TStringField>(books.get());
    title->SetFieldName(u"Title");
    // This link, not the ownership, is what puts the dataset's name before the field name. The
    // cast is needed because the smart pointer holds the dataset as a TComponent.
    title->SetDataSet(static_cast<TDataSet*>(books.get()));
    EXPECT_EQ(EqmDatabaseError::ComponentName(title), u"tblBooks (FieldName: Title)");
    EXPECT_EQ(EqmDatabaseError::qmcCreate(title, 10753).Message(),
              u"QumraDB: tblBooks (FieldName: Title): " + qmBdeErrorText(10753) + u" [$2A01/10753]");
}

TEST(EqmDatabaseErrorTest, InfosLeaveTheTextForTheirOwnFields)
{
    // The marker travels inside the text. The constructor cuts it out, so neither the error string
    // nor the message shows it, and its value turns up both as a number and among the custom
    // infos.
    const std::u16string text = u"Cannot open" + qmMakeInfoMarker(u"OSError", u"5");
    EqmDatabaseError e = EqmDatabaseError::qmCreate(11047, text);
    EXPECT_EQ(e.ErrorString(), u"Cannot open");
    EXPECT_EQ(e.OSError(), 5u);
    EXPECT_EQ(e.CustomInfos().Values(u"OSError"), u"5");
    EXPECT_EQ(e.Message(), u"Cannot open [$2B27/11047]");

    struct
    {
        std::u16string Text;
        std::u16string ErrorString;
        std::u16string Infos;
    } const cases[] = {
        // The older markers with U+00FE, and a later info replacing an earlier one of the same name.
        {u"a<[--!\u00FEName=1\u00FE!--]>b<[--!Name=2!--]>c", u"abc", u"Name=2"},
        // Infos without "=", name or value are dropped.
        {u"x<[--!novalue!--]><[--!=v!--]><[--!n=!--]>y", u"xy", u""},
        // An end marker before every start marker stays; a start marker without an end takes the rest.
        {u"keep!--]>this<[--!Tail=rest of text", u"keep!--]>this", u"Tail=rest of text"},
        // A number beyond 32 bits is cut to its low 32 bits.
        {u"e<[--!OSError=4294967301!--]>", u"e", u"OSError=4294967301"},
    };
    for (const auto& c : cases)
    {
        EqmDatabaseError error = EqmDatabaseError::qmCreate(c.Text);
        EXPECT_EQ(error.ErrorString(), c.ErrorString)
            << std::string(c.ErrorString.begin(), c.ErrorString.end());
        // A string list ends its lines with a line break, so the expected text gets one too,
        // except for an empty list, whose text is empty.
        EXPECT_EQ(error.CustomInfos().Text(), c.Infos.empty() ? u"" : c.Infos + u"\r\n");
    }
    // 4294967301 is 2^32 + 5, which leaves 5 in the low 32 bits, while the info itself keeps the
    // full digits.
    EXPECT_EQ(EqmDatabaseError::qmCreate(u"e<[--!OSError=4294967301!--]>").OSError(), 5u);
    // A value that is not a number reads as 0 and raises no second error.
    EXPECT_EQ(EqmDatabaseError::qmCreate(u"e<[--!OSError=five!--]>").OSError(), 0u);
    // Data that does not decode stays a plain info instead of replacing the error.
    EqmDatabaseError bad = EqmDatabaseError::qmCreate(u"e<[--!$ExceptionData$=garbage!--]>");
    EXPECT_EQ(bad.CustomInfos().Values(u"$ExceptionData$"), u"garbage");
    EXPECT_NE(bad.ExceptionData(), nullptr);
}

TEST(EqmDatabaseErrorTest, PlaceholdersAndEmptyTextsStandForTheCodesText)
{
    // The error string keeps the placeholder as written; the code's text is put in its place in
    // the processed string.
    EXPECT_EQ(EqmDatabaseError::qmCreate(8709, u"Reading: <[!Org!]> Retry.").ErrorString(),
              u"Reading: <[!Org!]> Retry.");
    EXPECT_EQ(EqmDatabaseError::qmCreate(8709, u"Reading: <[!Org!]> Retry.").ProcessedErrorString(),
              u"Reading: No current record. Retry.");
    // A code text without a final full stop gets one before the rest.
    ASSERT_EQ(qmBdeErrorText(10051), u"Invalid Filter");
    EXPECT_EQ(EqmDatabaseError::qmCreate(10051, u"<[!\u00FEOrg\u00FE!> then more").ProcessedErrorString(),
              u"Invalid Filter. then more");
    // A text of blanks counts as empty, so the code's own text takes its place.
    EXPECT_EQ(EqmDatabaseError::qmCreate(8709, u"  ").Message(), u"No current record. [$2205/8709]");
    EXPECT_EQ(EqmDatabaseError::qmCreate(8709).ProcessedErrorString(), u"No current record.");
}

} // namespace
} // namespace qm
