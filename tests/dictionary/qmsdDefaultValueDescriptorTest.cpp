/*
 * Checks the descriptors that hold a field's default value: which kinds suit which field types,
 * how their options are stored and streamed, and how a constant keeps its bytes. Each test makes a
 * dictionary, adds a field and gets the descriptor from that field, without freeing either itself.
 * Raised turns an exception into a code, message and class name, with code 0 when nothing was
 * raised. SaveBody and LoadBody carry one descriptor's state into another, and WriteValues builds
 * streams that must be refused.
 */
#include "dictionary/qmsdDefaultValueDescriptor.h"

#include "dictionary/qmsdFieldsDescriptor.h"
#include "platform/WideStrings.h"
#include "qmsdDictionaryTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm
{
namespace
{

using test::NewTestDictionary;
using test::Raised;
using test::TTestDictionaryPtr;

// A kind can be turned down at two moments: AddDefaultValue raises and the field stays without a
// default, or the descriptor is made and its CheckValid raises later.
enum Outcome
{
    Accepted,
    RefusedAtCreation,
    RefusedByCheck,
};

TEST(DefaultValueKinds, EachKindAcceptsItsFieldTypes)
{
    struct Row
    {
        TqmClass Kind;
        TqmFieldType Type;
        Outcome Expected;
    };
    const Row rows[] = {
        {TqmConstDefaultValueDescriptor::StaticClass(), qmtInt32, Accepted},
        {TqmConstDefaultValueDescriptor::StaticClass(), qmtDate, Accepted},
        {TqmConstDefaultValueDescriptor::StaticClass(), qmtBlob, RefusedAtCreation},
        {TqmCurrentDateTimeDefaultValueDescriptor::StaticClass(), qmtDateTime, Accepted},
        {TqmCurrentDateTimeDefaultValueDescriptor::StaticClass(), qmtTime, Accepted},
        {TqmCurrentDateTimeDefaultValueDescriptor::StaticClass(), qmtInterval, RefusedByCheck},
        {TqmCurrentDateTimeDefaultValueDescriptor::StaticClass(), qmtInt32, RefusedByCheck},
        {TqmCurrentUserDefaultValueDescriptor::StaticClass(), qmtWideString, Accepted},
        {TqmCurrentUserDefaultValueDescriptor::StaticClass(), qmtInt32, RefusedByCheck},
        {TqmCurrentUserDefaultValueDescriptor::StaticClass(), qmtBlobMemo, RefusedAtCreation},
        {TqmAutoGuidDefaultValueDescriptor::StaticClass(), qmtGuid, Accepted},
        {TqmAutoGuidDefaultValueDescriptor::StaticClass(), qmtByteArray, RefusedByCheck},
        {TqmEmptyDefaultValueDescriptor::StaticClass(), qmtInt64, Accepted},
        {TqmEmptyDefaultValueDescriptor::StaticClass(), qmtNullString, Accepted},
        {TqmEmptyDefaultValueDescriptor::StaticClass(), qmtDate, RefusedByCheck},
        {TqmEmptyDefaultValueDescriptor::StaticClass(), qmtBlobGraphic, RefusedAtCreation},
        // Its own set would take it; every kind refuses BLOBs when it is made.
        {TqmEmptyDefaultValueDescriptor::StaticClass(), qmtBlobWideMemo, RefusedAtCreation},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(Utf16ToUtf8(row.Kind->ClassName()) + " on " +
                     Utf16ToUtf8(qmFieldTypeValueName(row.Type)));
        TTestDictionaryPtr dict = NewTestDictionary();
        TqmFieldDescriptor* field = dict->Fields->AddField(u"F", u"", row.Type, 8, 0, false);
        // Both refusals use the same code and wording, so one expected message serves either
        // stage.
        const std::u16string message = u"\"" + row.Kind->ClassName() +
                                       u"\" is not supported for field type \"" +
                                       std::u16string(qmFieldTypeValueName(row.Type)) + u"\"";
        const test::TRaised created = Raised([&] { field->AddDefaultValue(row.Kind); });
        // After a refusal at creation the field has no descriptor, so the CheckValid call below
        // would go through a null pointer; the row ends here.
        if (row.Expected == RefusedAtCreation)
        {
            EXPECT_EQ(created.Code, 10001u);
            EXPECT_EQ(created.Message, message);
            EXPECT_EQ(field->DefaultValue(), nullptr);
            continue;
        }
        // ASSERT ends the whole test, because the next statement dereferences the descriptor that
        // should now exist.
        ASSERT_EQ(created.Code, 0u);
        const test::TRaised checked = Raised([&] { field->DefaultValue()->CheckValid(false); });
        EXPECT_EQ(checked.Code, row.Expected == Accepted ? 0u : 10001u);
        if (row.Expected == RefusedByCheck)
        {
            EXPECT_EQ(checked.Message, message);
        }
    }
}

TEST(DefaultValueKinds, NeedsAFieldAsOwner)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    // The dictionary is passed as parent where a field is needed, and creation itself raises. The
    // qmFree call is reached only if an object is made after all.
    const test::TRaised raised = Raised([&] { qmFree(qmNew<TqmEmptyDefaultValueDescriptor>(dict.get())); });
    EXPECT_EQ(raised.Code, 8712u);
    EXPECT_EQ(raised.Message, u"No related Descriptor of type TqmFieldDescriptor could be found");
}

// ---------------------------------------------------------------------------------------------
// Options and their stream

class DefaultValueOptionsTest : public ::testing::Test
{
  protected:
    // The members are initialised in the order of declaration, and each one uses the one before
    // it: the field needs dict, and value needs field. Changing their order would read a pointer
    // that is not yet set.
    TTestDictionaryPtr dict = NewTestDictionary();
    TqmFieldDescriptor* field = dict->Fields->AddField(u"When", u"", qmtDateTime, 0, 0, false);
    TqmBaseDefaultValueDescriptor* value =
        field->AddDefaultValue(TqmCurrentDateTimeDefaultValueDescriptor::StaticClass());
};

TEST_F(DefaultValueOptionsTest, DefaultsAndReadOnlyMode)
{
    EXPECT_TRUE(value->ApplyOnInsert());
    EXPECT_FALSE(value->ApplyOnModify());
    EXPECT_FALSE(value->OverwriteNonNull());
    EXPECT_TRUE(value->ApplyAt() == (TqmApplyAtSet{aaServer, aaClient}));
    // The flag is set on the dictionary but guards the descriptor's setters as well: they raise
    // 15500 and leave the option as it was.
    dict->ReadOnly = true;
    EXPECT_EQ(Raised([&] { value->SetApplyOnModify(true); }).Code, 15500u);
    EXPECT_EQ(Raised([&] { value->SetApplyAt({}); }).Code, 15500u);
    EXPECT_FALSE(value->ApplyOnModify());
}

TEST_F(DefaultValueOptionsTest, OptionsRoundTripAndOldClients)
{
    // Default options: an old client gets the item header alone, which reads back as the defaults.
    const std::vector<uint8_t> old = test::SaveBody(*value, 19999);
    // The first two bytes are the integer 1 and the last two an empty list. The hand-made streams
    // further down start with the same three writes.
    EXPECT_EQ(old, (std::vector<uint8_t>{vaInt8, 1, vaList, vaNull}));
    // Two options are moved away from their defaults first, so that the load has to restore them
    // and cannot pass by leaving the object untouched.
    value->SetApplyOnInsert(false);
    value->SetApplyAt({aaClient});
    std::vector<uint8_t> inField = old;
    // The loader must see from this next value that no options follow the header, and must not
    // take it for the marker.
    inField.push_back(vaFalse); // what the field body writes next
    test::LoadBody(*value, inField);
    EXPECT_TRUE(value->ApplyOnInsert());
    EXPECT_TRUE(value->ApplyAt() == (TqmApplyAtSet{aaServer, aaClient}));

    value->SetApplyOnModify(true);
    value->SetOverwriteNonNull(true);
    value->SetApplyAt({aaServer});
    // The short form for old clients can say nothing but "all defaults". With other options set,
    // saving raises 12039 instead of dropping them without notice.
    EXPECT_EQ(Raised([&] { test::SaveBody(*value, 19999); }).Code, 12039u);
    const std::vector<uint8_t> body = test::SaveBody(*value, qmClientVersionCopy);
    TqmFieldDescriptor* other = dict->Fields->AddField(u"Other", u"", qmtDateTime, 0, 0, false);
    TqmBaseDefaultValueDescriptor* copy =
        other->AddDefaultValue(TqmCurrentDateTimeDefaultValueDescriptor::StaticClass());
    // The body is loaded into a descriptor of another field. IsEqual then holds although the
    // owners differ, so the field does not take part in the comparison.
    test::LoadBody(*copy, body);
    EXPECT_TRUE(copy->ApplyOnModify());
    EXPECT_TRUE(copy->OverwriteNonNull());
    EXPECT_TRUE(copy->ApplyAt() == (TqmApplyAtSet{aaServer}));
    EXPECT_TRUE(copy->IsEqual(value));
    // An empty set of sides is a legal setting. It is now the one option that differs, which is
    // enough to make the two unequal.
    copy->SetApplyAt({});
    EXPECT_FALSE(copy->IsEqual(value));

    // A marker other than BDVD, or another version, is refused.
    for (auto [marker, version] : {std::pair{u"BDVX", 1}, std::pair{u"BDVD", 2}})
    {
        // Each stream has a single fault: the wrong marker with version 1, or the right marker
        // with version 2. Nothing follows the version, so the refusal has to come from these two
        // values and not from the options behind them.
        const std::vector<uint8_t> bad = test::WriteValues(
            [&](TqmWriter& w)
            {
                w.WriteInteger(1);
                w.WriteListBegin();
                w.WriteListEnd();
                w.WriteIdent(marker);
                w.WriteInteger(version);
            });
        EXPECT_EQ(Raised([&] { test::LoadBody(*copy, bad); }).Code, 15498u);
    }
}

// ---------------------------------------------------------------------------------------------
// Constants

TEST(ConstDefaultValue, KeepsTheFieldsNativeBytes)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    TqmFieldDescriptor* field = dict->Fields->AddField(u"Count", u"", qmtInt16, 0, 0, false);
    auto* value = static_cast<TqmConstDefaultValueDescriptor*>(field->AddDefaultValue());
    // A new constant is not empty: it already holds zero bytes in the width of its field, two for
    // an Int16.
    EXPECT_EQ(value->DefaultValue(), (std::vector<uint8_t>{0, 0}));
    // The 32-bit variant is converted to the field's type when it is set, so 7 becomes the two
    // bytes 7, 0 with the low byte first.
    value->SetAsVariant(Variant(int32_t(7)));
    EXPECT_EQ(value->DefaultValue(), (std::vector<uint8_t>{7, 0}));
    EXPECT_EQ(value->AsVariant().AsInteger(), 7);
    // A null variant puts the constant back to zero bytes; it does not shorten or remove them.
    value->SetAsVariant(Variant::Null());
    EXPECT_EQ(value->DefaultValue(), (std::vector<uint8_t>{0, 0}));
    // A negative number shows that the sign survives storage in two bytes and the trip through the
    // stream.
    value->SetAsVariant(Variant(int32_t(-3)));

    const std::vector<uint8_t> body = test::SaveBody(*value, qmClientVersionCopy);
    TqmFieldDescriptor* other = dict->Fields->AddField(u"Other", u"", qmtInt16, 0, 0, false);
    auto* copy = static_cast<TqmConstDefaultValueDescriptor*>(other->AddDefaultValue());
    test::LoadBody(*copy, body);
    EXPECT_EQ(copy->AsVariant().AsInteger(), -3);
    EXPECT_TRUE(copy->IsEqual(value));
    copy->SetAsVariant(Variant(int32_t(4)));
    EXPECT_FALSE(copy->IsEqual(value));
}

TEST(ConstDefaultValue, FollowsTheFieldsCodePage)
{
    // This is a named local so that it lives until the end of the test; an unnamed temporary would
    // be destroyed at once.
    const test::TLocaleRegistration localeRegistration;
    TTestDictionaryPtr dict = NewTestDictionary();
    TqmFieldDescriptor* field = dict->Fields->AddField(u"City", u"", qmtNullString, 10, 0, false);
    TqmLocaleDescriptor* locale = field->AddLocaleDescriptor();
    locale->SetLocale(1041);
    auto* value = static_cast<TqmConstDefaultValueDescriptor*>(field->AddDefaultValue());
    value->SetAsVariant(Variant(std::u16string(u"東京")));
    const std::vector<uint8_t> shiftJis = value->DefaultValue();
    // Ten units take eleven bytes. The two characters fill bytes 0 to 3 in code page 932, so byte
    // 4 is the first zero; in UTF-8 they fill 0 to 5, and the zero moves to byte 6. ASSERT guards
    // the indexing that follows.
    ASSERT_EQ(shiftJis.size(), 11u);
    EXPECT_EQ(shiftJis[4], 0); // two bytes per character in code page 932

    // The field now stores its text in UTF-8: the constant is carried over when next read.
    locale->SetOverrideStorageCodepage(65001);
    EXPECT_EQ(value->AsVariant().AsString(), u"東京");
    EXPECT_NE(value->DefaultValue(), shiftJis);
    EXPECT_EQ(value->DefaultValue()[6], 0); // three bytes per character in UTF-8

    // A write does not carry the old value over.
    locale->SetOverrideStorageCodepage(0);
    value->SetAsVariant(Variant(std::u16string(u"京都")));
    EXPECT_EQ(value->AsVariant().AsString(), u"京都");
}

TEST(ConstDefaultValue, StreamsOfAnotherVersionAreRefused)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    TqmFieldDescriptor* field = dict->Fields->AddField(u"Count", u"", qmtInt16, 0, 0, false);
    TqmBaseDefaultValueDescriptor* value = field->AddDefaultValue();
    // The header, the marker, version 1 and the five booleans satisfy the part that all kinds
    // share. The final 2 is the version of the constant's own part, and only that is wrong.
    const std::vector<uint8_t> bad = test::WriteValues(
        [&](TqmWriter& w)
        {
            w.WriteInteger(1);
            w.WriteListBegin();
            w.WriteListEnd();
            w.WriteIdent(u"BDVD");
            w.WriteInteger(1);
            for (int i = 0; i < 5; ++i)
                w.WriteBoolean(true);
            w.WriteInteger(2);
        });
    const test::TRaised raised = Raised([&] { test::LoadBody(*value, bad); });
    EXPECT_EQ(raised.Code, 15498u);
    // The shared part refuses with the same code, 15498, so the class name is what shows that the
    // constant's own loader raised.
    EXPECT_EQ(raised.ClassName, "EqmConstDefaultValueDescriptorException");
}

} // namespace
} // namespace qm
