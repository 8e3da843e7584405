/*
 * Checks the descriptors that hold validations for one field and for a whole record: how entries
 * are named, added, removed, compared, checked and streamed. Most tests get a container from a
 * field of the fixture's dictionary, add entries by class and read back the state or the raised
 * code. Streaming tests save a container with SaveBody and load the bytes into a container of a
 * second dictionary, sometimes after patching them or after writing them by hand. What is refused
 * while adding is therefore tested apart from what a stream can bring in, which is only caught by
 * loading or by CheckValid.
 */
#include "dictionary/qmsdValidationDescriptors.h"

#include "DataDictionaryTestSupport.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace qm
{
namespace
{

using ddtest::DictionaryTest;
using ddtest::LoadBody;
using ddtest::NewDictionary;
using ddtest::Raised;
using ddtest::SaveBody;

// Gives each test a new dictionary with one integer and one memo field. Fields, IntField and
// MemoField are plain pointers obtained from Dictionary and must not be used once it has been
// reset.
class ValidationDescriptorsTest : public DictionaryTest
{
  protected:
    void SetUp() override
    {
        DictionaryTest::SetUp();
        Dictionary = NewDictionary();
        Fields = Dictionary->FieldsDescriptor();
        IntField = Fields->AddField(u"Amount", u"", qmtInt32, 0, 0, false);
        MemoField = Fields->AddField(u"Notes", u"", qmtBlobMemo, 0, 0, false);
    }
    void TearDown() override
    {
        // The dictionary goes first, while whatever the base fixture set up is still in place.
        Dictionary.reset();
        DictionaryTest::TearDown();
    }
    // Repeated calls for one field reach the same container, so tests call this again instead of
    // keeping the pointer. The cast is unchecked and relies on the class that
    // ContainersAreTheOnesTheFieldsCreate verifies.
    TqmFieldValidationsDescriptor* ValidationsOf(TqmFieldDescriptor* aField)
    {
        return static_cast<TqmFieldValidationsDescriptor*>(aField->EnsureValidations());
    }
    TqmFieldsValidationsDescriptor* RecordValidations()
    {
        return static_cast<TqmFieldsValidationsDescriptor*>(Fields->EnsureValidations());
    }

    ddtest::TItemPtr<TqmDataDictionary> Dictionary;
    TqmFieldsDescriptor* Fields = nullptr;
    TqmFieldDescriptor* IntField = nullptr;
    TqmFieldDescriptor* MemoField = nullptr;
};

TEST_F(ValidationDescriptorsTest, ContainersAreTheOnesTheFieldsCreate)
{
    // Compares the exact class, which is what makes the static casts in ValidationsOf and
    // RecordValidations valid.
    EXPECT_EQ(ValidationsOf(IntField)->ClassType(), TqmFieldValidationsDescriptor::StaticClass());
    EXPECT_EQ(RecordValidations()->ClassType(), TqmFieldsValidationsDescriptor::StaticClass());
    // The name looked up differs from the class's own name, yet the search started at the field
    // container class must still end at that class.
    EXPECT_EQ(TqmDictionaryItem::FindDescriptorClass(TqmFieldValidationsDescriptor::StaticClass(),
                                                     u"TqmValidationsDescriptor"),
              TqmFieldValidationsDescriptor::StaticClass());
}

TEST_F(ValidationDescriptorsTest, NamesMustBeIdentifiersAndUniqueInTheirContainer)
{
    TqmFieldValidationsDescriptor* validations = ValidationsOf(IntField);
    // Two entries that must be accepted: a plain identifier and one starting with a dollar sign.
    // They are also the two expected to remain at the end.
    validations->AddValidation(u"Range", TqmMinMaxValidationDescriptor::StaticClass());
    validations->AddValidation(u"$system", TqmSqlCheckValidationDescriptor::StaticClass());
    // A bad name is reported under the exception class of the validation, a duplicate under that
    // of the container. A null Message means that the text is not compared. "RANGE" collides with
    // the existing "Range", so uniqueness ignores case, and one trailing space is enough to make a
    // name invalid.
    struct Case
    {
        const char16_t* Name;
        uint32_t Code;
        const char* ExceptionClass;
        const char16_t* Message;
    } cases[] = {
        {u"", 10068, "EqmBaseFieldValidationDescriptorException", nullptr},
        {u"trailing ", 10068, "EqmBaseFieldValidationDescriptorException", nullptr},
        {u"RANGE", 10009, "EqmFieldValidationsDescriptorException",
         u"Duplicated validation descriptor name: RANGE"},
    };
    for (const Case& c : cases)
    {
        ddtest::TRaised raised = Raised([&] { validations->AddValidation(c.Name); });
        EXPECT_EQ(raised.Code, c.Code);
        EXPECT_EQ(raised.ClassName, c.ExceptionClass);
        if (c.Message)
        {
            EXPECT_EQ(raised.Message, c.Message);
        }
    }
    // Repeats the empty name because its message is matched only in parts: it must contain both
    // the general complaint and the specific reason.
    ddtest::TRaised empty = Raised([&] { validations->AddValidation(u""); });
    EXPECT_NE(empty.Message.find(u"Invalid name."), std::u16string::npos);
    EXPECT_NE(empty.Message.find(u"Empty string is not allowed."), std::u16string::npos);
    // Four adds were refused by now, and none of them may leave a half-made entry behind.
    EXPECT_EQ(validations->ValidationCount(), 2);
}

TEST_F(ValidationDescriptorsTest, RecordLevelTakesOnlyValidationsThatMayStandThere)
{
    TqmFieldsValidationsDescriptor* record = RecordValidations();
    // A range check needs a single field's value, so its class does not derive from the base class
    // that the record container demands. The refusal comes from the class test in AddValidation,
    // before any entry exists.
    ddtest::TRaised raised =
        Raised([&] { record->AddValidation(u"Range", TqmMinMaxValidationDescriptor::StaticClass()); });
    EXPECT_EQ(raised.Code, 9986u);
    EXPECT_EQ(raised.Message,
              u"TqmFieldsValidationsDescriptor.AddValidation: aClass must be of type "
              u"TqmBaseFieldsValidationDescriptor but is of type TqmMinMaxValidationDescriptor");
    EXPECT_EQ(record->AddValidation(u"Check", TqmSqlCheckValidationDescriptor::StaticClass())->ClassType(),
              TqmSqlCheckValidationDescriptor::StaticClass());
    // With no class given, the container picks its own base class: the record-level base here, the
    // field-level base for the container of IntField below.
    EXPECT_EQ(record->AddValidation(u"Plain")->ClassType(), TqmBaseFieldsValidationDescriptor::StaticClass());
    // The SQL check is accepted at both levels, unlike the range check refused above.
    EXPECT_EQ(ValidationsOf(IntField)
                  ->AddValidation(u"Check", TqmSqlCheckValidationDescriptor::StaticClass())
                  ->ClassType(),
              TqmSqlCheckValidationDescriptor::StaticClass());
    EXPECT_EQ(ValidationsOf(IntField)->AddValidation(u"Base")->ClassType(),
              TqmBaseFieldValidationDescriptor::StaticClass());
}

TEST_F(ValidationDescriptorsTest, ApplyAtDefaultsToTheServerAndSqlChecksNeverRunInTheClient)
{
    TqmFieldValidationsDescriptor* validations = ValidationsOf(IntField);
    TqmBaseFieldValidationDescriptor* range =
        validations->AddValidation(u"Range", TqmMinMaxValidationDescriptor::StaticClass());
    auto* check = static_cast<TqmSqlCheckValidationDescriptor*>(
        validations->AddValidation(u"Check", TqmSqlCheckValidationDescriptor::StaticClass()));
    EXPECT_EQ(range->ApplyAt(), (TqmApplyAtSet{aaServer}));
    range->SetApplyAt({aaServer, aaClient});
    EXPECT_EQ(range->ApplyAt(), (TqmApplyAtSet{aaServer, aaClient}));
    // The SQL check drops the client from whatever set it is given: server and client become
    // server alone, and client alone becomes the empty set instead of falling back to the default.
    check->SetApplyAt({aaServer, aaClient});
    EXPECT_EQ(check->ApplyAt(), (TqmApplyAtSet{aaServer}));
    check->SetApplyAt({aaClient});
    EXPECT_EQ(check->ApplyAt(), TqmApplyAtSet{});

    auto other = NewDictionary();
    TqmFieldDescriptor* field = other->FieldsDescriptor()->AddField(u"Amount", u"", qmtInt32, 0, 0, false);
    TqmDictionaryItem* copy = field->AddValidations();
    // Moves the range away from the default before saving. If the side were lost in the stream,
    // the copy would come back with the server and the comparison would fail.
    range->SetApplyAt({aaClient});
    LoadBody(*copy, SaveBody(*validations, qmEngineVersion));
    EXPECT_TRUE(copy->IsEqual(validations));
    auto* copied = static_cast<TqmFieldValidationsDescriptor*>(copy);
    EXPECT_EQ(copied->ValidationDescriptor(0)->ApplyAt(), (TqmApplyAtSet{aaClient}));
    // Changes nothing but the side, which shows that IsEqual takes it into account.
    copied->ValidationDescriptor(0)->SetApplyAt({aaServer});
    EXPECT_FALSE(copy->IsEqual(validations));
}

TEST_F(ValidationDescriptorsTest, BoundsConvertThroughTheOwningField)
{
    auto* range = static_cast<TqmMinMaxValidationDescriptor*>(
        ValidationsOf(IntField)->AddValidation(u"Range", TqmMinMaxValidationDescriptor::StaticClass()));
    // A bound that was never set reads as null, not as zero.
    EXPECT_TRUE(range->MinAsVariant().IsNull());
    range->SetMinAsVariant(Variant(int32_t(-5)));
    range->SetMaxAsVariant(Variant(int32_t(500)));
    // The bound is kept as raw bytes in the field's own format, so an Int32 field gives four.
    EXPECT_EQ(range->Min().size(), 4u);
    EXPECT_EQ(range->MinAsVariant(), Variant(int32_t(-5)));
    EXPECT_EQ(range->MaxAsVariant(), Variant(int32_t(500)));

    // Null and an unassigned Variant both clear a bound. Clearing empties the byte vector, which
    // is how an unset bound is told from a bound of zero.
    range->SetMaxAsVariant(Variant::Null());
    EXPECT_TRUE(range->Max().empty());
    range->SetMinAsVariant(Variant());
    EXPECT_TRUE(range->Min().empty());

    // Sets a valid bound first, so that the empty vector after the failed conversion proves the
    // old value was dropped and not kept.
    range->SetMinAsVariant(Variant(int32_t(1)));
    EXPECT_NE(Raised([&] { range->SetMinAsVariant(Variant(u"not a number")); }).ClassName, "");
    EXPECT_TRUE(range->Min().empty()) << "a failed conversion leaves the bound empty";

    // A bound set raw at another length is read and written at the field's length.
    range->SetMin({7, 0});
    // The two bytes 7, 0 are extended with zeros to 7, 0, 0, 0, which is the Int32 value 7.
    EXPECT_EQ(range->MinAsVariant(), Variant(int32_t(7)));
    // Adds a key field so that the stream carries one for the copy to restore.
    range->AddKeyField();
    auto other = NewDictionary();
    TqmFieldDescriptor* field = other->FieldsDescriptor()->AddField(u"Amount", u"", qmtInt32, 0, 0, false);
    auto* copy = static_cast<TqmFieldValidationsDescriptor*>(field->AddValidations());
    LoadBody(*copy, SaveBody(*ValidationsOf(IntField), qmEngineVersion));
    auto* copied = static_cast<TqmMinMaxValidationDescriptor*>(copy->ValidationDescriptor(0));
    // The stored bound has two bytes and the copy has four, so the widening also happens on the
    // way through the stream.
    EXPECT_EQ(copied->Min(), (std::vector<uint8_t>{7, 0, 0, 0}));
    ASSERT_NE(copied->KeyField(), nullptr);
    EXPECT_EQ(copied->KeyField()->FieldNumber(), INT_MIN);
}

TEST_F(ValidationDescriptorsTest, CheckRefusesBlobFieldsAndAddsTheKeyField)
{
    // Adding to a memo field succeeds. The field type is only judged by CheckValid, so an
    // unsuitable entry can exist until then.
    auto* onMemo = static_cast<TqmMinMaxValidationDescriptor*>(
        ValidationsOf(MemoField)->AddValidation(u"Range", TqmMinMaxValidationDescriptor::StaticClass()));
    ddtest::TRaised raised = Raised([&] { onMemo->CheckValid(false); });
    EXPECT_EQ(raised.Code, 10001u);
    EXPECT_EQ(raised.ClassName, "EqmMinMaxValidationDescriptorException");
    EXPECT_EQ(raised.Message,
              u"\"TqmMinMaxValidationDescriptor\" is not supported for field type \"qmtBlobMemo\"");
    // The no-change validation refuses the memo too, but under its own exception class.
    auto* noChangeOnMemo = static_cast<TqmNoChangeValidationDescriptor*>(
        ValidationsOf(MemoField)->AddValidation(u"Fixed", TqmNoChangeValidationDescriptor::StaticClass()));
    EXPECT_EQ(Raised([&] { noChangeOnMemo->CheckValid(false); }).ClassName,
              "EqmNoChangeValidationDescriptorException");
    // Empties the memo container. The two pointers taken from it above must not be used after
    // this.
    ValidationsOf(MemoField)->Clear();

    auto* range = static_cast<TqmMinMaxValidationDescriptor*>(
        ValidationsOf(IntField)->AddValidation(u"Range", TqmMinMaxValidationDescriptor::StaticClass()));
    auto* fixed = static_cast<TqmNoChangeValidationDescriptor*>(
        ValidationsOf(IntField)->AddValidation(u"Fixed", TqmNoChangeValidationDescriptor::StaticClass()));
    // No key field exists until the check runs. CheckValid thus changes the descriptors it visits.
    EXPECT_EQ(range->KeyField(), nullptr);
    // One call on the container reaches both entries and gives each a key field, of the plain
    // class unless another was asked for.
    ValidationsOf(IntField)->CheckValid(false);
    ASSERT_NE(range->KeyField(), nullptr);
    ASSERT_NE(fixed->KeyField(), nullptr);
    EXPECT_EQ(range->KeyField()->FieldNumber(), INT_MIN);
    EXPECT_EQ(range->KeyField()->ClassType(), TqmKeyFieldDescriptor::StaticClass());
    // A key field is already present from the check, yet asking for the text class must return one
    // of that class and not the existing plain one.
    EXPECT_EQ(fixed->AddKeyField(TqmTextKeyFieldDescriptor::StaticClass())->ClassType(),
              TqmTextKeyFieldDescriptor::StaticClass());
}

TEST_F(ValidationDescriptorsTest, StreamedContainersAreCheckedForRepeatsAndPlaces)
{
    TqmFieldValidationsDescriptor* validations = ValidationsOf(IntField);
    validations->AddValidation(u"Range", TqmMinMaxValidationDescriptor::StaticClass());
    // The name has as many letters as "RANGE", so it can be overwritten in the saved bytes without
    // disturbing any stored length.
    validations->AddValidation(u"Xange", TqmNoChangeValidationDescriptor::StaticClass());
    std::vector<uint8_t> body = SaveBody(*validations, qmEngineVersion);
    const std::string from = "Xange", to = "RANGE";
    // AddValidation would refuse the second name, so the duplicate is made in the stream. This
    // relies on the name being stored as one byte per character, because the search compares
    // single bytes.
    std::copy(to.begin(), to.end(), std::search(body.begin(), body.end(), from.begin(), from.end()));

    auto other = NewDictionary();
    TqmFieldDescriptor* field = other->FieldsDescriptor()->AddField(u"Amount", u"", qmtInt32, 0, 0, false);
    TqmDictionaryItem* copy = field->AddValidations();
    // Loading accepts the repeated name; only the CheckValid below reports it, with the code and
    // text that AddValidation uses.
    LoadBody(*copy, body);
    ddtest::TRaised raised = Raised([&] { copy->CheckValid(false); });
    EXPECT_EQ(raised.Code, 10009u);
    EXPECT_EQ(raised.Message, u"Duplicated validation descriptor name: RANGE");

    // A record-level container reads any registered validation; one that needs a field then fails
    // its check for want of one.
    TqmDictionaryItem* record = other->FieldsDescriptor()->AddValidations();
    // Saves the container again instead of using the patched body. The names are then distinct, so
    // the failure that follows comes from the missing field and not from a duplicate.
    LoadBody(*record, SaveBody(*validations, qmEngineVersion));
    EXPECT_EQ(static_cast<TqmFieldsValidationsDescriptor*>(record)->ValidationCount(), 2);
    EXPECT_EQ(Raised([&] { record->CheckValid(false); }).Code, 8712u);
}

TEST_F(ValidationDescriptorsTest, BodiesRoundTripAndBadOnesAreRefused)
{
    TqmFieldValidationsDescriptor* validations = ValidationsOf(IntField);
    auto* range = static_cast<TqmMinMaxValidationDescriptor*>(
        validations->AddValidation(u"Range", TqmMinMaxValidationDescriptor::StaticClass()));
    range->SetMinAsVariant(Variant(int32_t(1)));
    // Uses the text class, not the default, so that the comparison after loading covers a key
    // field whose class has to be read from the stream.
    range->AddKeyField(TqmTextKeyFieldDescriptor::StaticClass());
    auto* check = static_cast<TqmSqlCheckValidationDescriptor*>(
        validations->AddValidation(u"Check", TqmSqlCheckValidationDescriptor::StaticClass()));
    check->SetConstraint(u"Amount > 0");
    check->SetErrorMessage(u"must be positive");
    validations->AddValidation(u"Fixed", TqmNoChangeValidationDescriptor::StaticClass());

    std::vector<uint8_t> body = SaveBody(*validations, qmEngineVersion);
    // The condition is always written in the wide form.
    const std::u16string text = u"Amount > 0";
    // Builds the expected bytes by hand: 18, the length 10 as four bytes with the low byte first,
    // then two bytes per character, so "A" becomes 65, 0. The text is pure ASCII, and a narrow
    // form would not match.
    std::vector<uint8_t> wide{18, uint8_t(text.size()), 0, 0, 0};
    for (char16_t c : text)
    {
        wide.push_back(uint8_t(c));
        wide.push_back(uint8_t(c >> 8));
    }
    EXPECT_NE(std::search(body.begin(), body.end(), wide.begin(), wide.end()), body.end());

    auto other = NewDictionary();
    TqmFieldDescriptor* field = other->FieldsDescriptor()->AddField(u"Amount", u"", qmtInt32, 0, 0, false);
    auto* copy = static_cast<TqmFieldValidationsDescriptor*>(field->AddValidations());
    LoadBody(*copy, body);
    EXPECT_TRUE(copy->IsEqual(validations));
    // Entries keep the order in which they were added, so Check is at index 1 and Fixed at index
    // 2.
    auto* copiedCheck = static_cast<TqmSqlCheckValidationDescriptor*>(copy->ValidationDescriptor(1));
    EXPECT_EQ(copiedCheck->ErrorMessage(), u"must be positive");
    // The class name is matched without regard to case, and the result is an index into the
    // container.
    EXPECT_EQ(copy->GetValidationDescriptorFromClassName(u"tqmnochangevalidationdescriptor"), 2);
    copiedCheck->SetErrorMessage(u"other");
    EXPECT_TRUE(copy->IsEqual(validations)) << "the message is not compared";
    // The condition does count in the comparison, in contrast to the message changed just before.
    copiedCheck->SetConstraint(u"Amount >= 0");
    EXPECT_FALSE(copy->IsEqual(validations));

    // Version 19999 is refused on writing, for the whole container and for a single validation
    // alike.
    EXPECT_EQ(Raised([&] { SaveBody(*validations, 19999); }).Code, 12039u);
    EXPECT_EQ(Raised([&] { SaveBody(*check, 19999); }).Code, 12039u);

    // The opening shared by the body of a container and the body of a validation. The third case
    // below therefore writes it twice, once for each level.
    auto header = [](TqmWriter& w)
    {
        w.WriteInteger(3);
        w.WriteListBegin();
        w.WriteListEnd();
        w.WriteInteger(0);
        w.WriteString(u"");
    };
    struct Case
    {
        std::vector<uint8_t> Bytes;
        uint32_t Code;
        const char16_t* Message;
    } cases[] = {
        {ddtest::WriteBytes(
             [&](TqmWriter& w)
             {
                 header(w);
                 w.WriteInteger(2);
             }),
         15498, nullptr},
        {ddtest::WriteBytes(
             [&](TqmWriter& w)
             {
                 header(w);
                 w.WriteInteger(1);
                 w.WriteInteger(1);
                 w.WriteString(u"TqmNoSuchValidation");
             }),
         15499, u"ValidationDescriptor class is not supported: TqmNoSuchValidation"},
        {ddtest::WriteBytes(
             [&](TqmWriter& w)
             {
                 header(w);
                 w.WriteInteger(1);
                 w.WriteInteger(1);
                 w.WriteString(u"TqmNoChangeValidationDescriptor");
                 w.WriteString(u"Fixed");
                 header(w);
                 w.WriteInteger(1);
                 w.WriteBoolean(true);
                 w.WriteBoolean(false);
                 w.WriteInteger(1);
                 w.WriteBoolean(true);
                 w.WriteString(u"TqmNoSuchKeyField");
             }),
         15499, u"KeyFieldDescriptor class is not supported: TqmNoSuchKeyField"},
    };
    for (const Case& c : cases)
    {
        // The same container receives all three bodies, so a failed load must not prevent the next
        // one from reaching its own error.
        ddtest::TRaised raised = Raised([&] { LoadBody(*copy, c.Bytes); });
        EXPECT_EQ(raised.Code, c.Code);
        if (c.Message)
        {
            EXPECT_EQ(raised.Message, c.Message);
        }
    }
}

TEST_F(ValidationDescriptorsTest, RemovalKeepsTheOrderAndIgnoresUnknownEntries)
{
    TqmFieldValidationsDescriptor* validations = ValidationsOf(IntField);
    for (const char16_t* name : {u"A", u"B", u"C"})
        validations->AddValidation(name);
    // With three entries the valid indexes are 0 to 2. Removing at 5 or -1, or by an unknown name,
    // does nothing and raises nothing.
    validations->RemoveValidation(5);
    validations->RemoveValidation(-1);
    validations->RemoveValidation(u"none");
    // Removal by name ignores case, so "b" takes out "B" and the neighbours close up without
    // changing their order.
    validations->RemoveValidation(u"b");
    ASSERT_EQ(validations->ValidationCount(), 2);
    EXPECT_EQ(validations->ValidationDescriptor(0)->Name(), u"A");
    EXPECT_EQ(validations->ValidationDescriptor(1)->Name(), u"C");
    validations->RemoveValidation(0);
    // With "A" gone as well, "C" has moved from index 1 to 0, so indexes obtained before a removal
    // may no longer fit.
    EXPECT_EQ(validations->GetValidationDescriptorFromName(u"c"), 0);
}

TEST_F(ValidationDescriptorsTest, ReadOnlyDictionaryRefusesChangesButNotBoundConversion)
{
    TqmFieldValidationsDescriptor* validations = ValidationsOf(IntField);
    auto* range = static_cast<TqmMinMaxValidationDescriptor*>(
        validations->AddValidation(u"Range", TqmMinMaxValidationDescriptor::StaticClass()));
    auto* check = static_cast<TqmSqlCheckValidationDescriptor*>(
        validations->AddValidation(u"Check", TqmSqlCheckValidationDescriptor::StaticClass()));
    // Both validations are added before this call, since AddValidation raises 15500 from here on.
    Dictionary->MakeReadOnly();
    // Each entry is a change that must be refused. Because the removal at index 0 is refused as
    // well, range remains usable after the loop.
    std::function<void()> changes[] = {
        [&] { validations->AddValidation(u"More"); }, [&] { validations->RemoveValidation(0); },
        [&] { range->SetApplyAt({aaClient}); },       [&] { range->AddKeyField(); },
        [&] { check->SetConstraint(u"x"); },          [&] { check->SetErrorMessage(u"x"); },
    };
    for (const auto& change : changes)
        EXPECT_EQ(Raised(change).Code, 15500u);
    // Setting a bound through a Variant is not blocked and really stores the value, as reading it
    // back shows.
    range->SetMaxAsVariant(Variant(int32_t(3)));
    EXPECT_EQ(range->MaxAsVariant(), Variant(int32_t(3)));
}

} // namespace
} // namespace qm
