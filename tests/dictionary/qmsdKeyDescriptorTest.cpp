/*
 * Exercises the key descriptors of an index: computed key lengths, key fields that follow the
 * table's fields, null and validity checks, and the streamed form. Each test builds a small
 * dictionary with a few fields and creates keys under it, or once under a field. A key field
 * refers to its table field by number, so many checks change the field list and then look at the
 * number again. The stream tests save a body for a given client version and load it into a new
 * key, or damage single bytes first to see the load refused.
 */
#include "dictionary/qmsdKeyDescriptor.h"

#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilterEngine.h"
#include "platform/WideStrings.h"
#include "qmsdDictionaryTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace qm
{
namespace
{

using test::NewTestDictionary;
using test::Raised;
using test::TTestDictionaryPtr;

// The objects come from qmNew and have to be released with qmFree, so the plain delete of
// unique_ptr would not match.
template <class T> struct ItemDeleter
{
    void operator()(T* aItem) const { qmFree(aItem); }
};
template <class T> using ItemPtr = std::unique_ptr<T, ItemDeleter<T>>;

// The parent gives the key its surroundings, while the returned pointer owns it. Tests declare the
// dictionary before their keys, so the keys are freed first.
template <class T> ItemPtr<T> NewKey(TqmPersistent* aParent)
{
    return ItemPtr<T>(qmNew<T>(aParent));
}

// ---------------------------------------------------------------------------------------------
// Key lengths

TEST(KeyLength, CompositeKeysAddOneNullBitPerKeyField)
{
    // ID takes 4 bytes and Name 20 characters plus a terminator, 25 in all. The composite key adds
    // one byte for its two null bits and gets 26, even though both fields are required; the key
    // without nulls stays at 25.
    TTestDictionaryPtr dict = NewTestDictionary();
    dict->Fields->AddField(u"ID", u"", qmtInt32, 0, 0, true);
    dict->Fields->AddField(u"Name", u"", qmtNullString, 20, 0, true);
    for (int i = 0; i < 9; ++i)
        dict->Fields->AddField(u"B" + Utf8ToUtf16(std::to_string(i)), u"", qmtByte, 0, 0, false);

    auto key = NewKey<TqmCompKeyDescriptor>(dict.get());
    key->Add(0);
    key->Add(u"NAME");
    EXPECT_EQ(key->KeyLen(), 26);
    auto noNull = NewKey<TqmNoNullCompKeyDescriptor>(dict.get());
    noNull->Add(0);
    noNull->Add(1);
    EXPECT_EQ(noNull->KeyLen(), 25);

    // Fields 2 to 10 take one byte each. Nine null bits need two bytes, giving 11; without the
    // ninth key field eight bits fit into one byte, giving 9. An empty key has no null byte
    // either.
    auto bytes = NewKey<TqmCompKeyDescriptor>(dict.get());
    for (int i = 0; i < 9; ++i)
        bytes->Add(2 + i);
    EXPECT_EQ(bytes->KeyLen(), 9 + 2);
    bytes->Delete(8);
    EXPECT_EQ(bytes->KeyLen(), 8 + 1);
    bytes->Clear();
    EXPECT_EQ(bytes->KeyLen(), 0);

    auto ref = NewKey<TqmRefKeyDescriptor>(dict.get());
    EXPECT_EQ(ref->KeyLen(), 8);
    EXPECT_FALSE(ref->CanContainNulls());
}

TEST(KeyLength, KeysBeyondThirtyTwoBitLengthsAreRefused)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    // The terminator makes the field INT32_MAX - 7 bytes long and the null byte brings the key to
    // INT32_MAX - 6, which still fits. Adding the same field again is allowed, but then the sum no
    // longer fits in 32 bits, and KeyLen raises an error instead of wrapping round.
    dict->Fields->AddField(u"Huge", u"", qmtNullString, INT32_MAX - 8, 0, false);
    auto key = NewKey<TqmCompKeyDescriptor>(dict.get());
    key->Add(0);
    EXPECT_EQ(key->KeyLen(), INT32_MAX - 6);
    key->Add(0);
    const test::TRaised raised = Raised([&] { (void)key->KeyLen(); });
    EXPECT_EQ(raised.Code, 15494u);
    EXPECT_EQ(raised.Message, u"Maximum key size has been exceeded");
}

TEST(KeyLength, OverridesShortenOrLengthenKeyParts)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    dict->Fields->AddField(u"N", u"", qmtNullString, 20, 0, false);
    dict->Fields->AddField(u"W", u"", qmtWideString, 20, 0, false);
    dict->Fields->AddField(u"B", u"", qmtByteArray, 16, 0, false);
    auto key = NewKey<TqmCompKeyDescriptor>(dict.get());
    TqmKeyFieldDescriptor* n = key->Add(0);
    TqmKeyFieldDescriptor* w = key->Add(1);
    TqmKeyFieldDescriptor* b = key->Add(2);
    // N takes 20 + 1 bytes, W takes (20 + 1) * 2, B takes 16, and one byte holds the three null
    // bits: 80 in all.
    EXPECT_EQ(key->KeyLen(), 21 + 42 + 16 + 1);

    // An override in characters still gets its terminator, so 10 characters make 11 bytes here and
    // 22 for the wide string.
    n->SetOverrideLengthChars(10);
    EXPECT_EQ(n->KeyLength(), 11);
    EXPECT_EQ(n->KeyChars(), 10);
    // An override in bytes is taken as it is, without a terminator, and may make a text part
    // longer than its field: 40 against 21.
    n->SetOverrideLengthBytes(40);
    EXPECT_EQ(n->KeyLength(), 40);
    w->SetOverrideLengthChars(10);
    EXPECT_EQ(w->KeyLength(), 22);
    b->SetOverrideLengthBytes(8);
    EXPECT_EQ(b->KeyLength(), 8);
    EXPECT_EQ(b->KeyChars(), 0);
    // The cached length follows every override.
    EXPECT_EQ(key->KeyLen(), 40 + 22 + 8 + 1);
    // A byte array is not lengthened: the override of 32 is cut to the 16 bytes the field has.
    b->SetOverrideLengthBytes(32);
    EXPECT_EQ(b->KeyLength(), 16);
    EXPECT_EQ(key->KeyLen(), 40 + 22 + 16 + 1);

    // Setting the character override to what the byte override holds still takes effect.
    w->SetOverrideLengthBytes(5);
    // Both overrides are 5 but in different units, so the second call must not pass for "no
    // change". Five characters plus a terminator at two bytes each make 12.
    w->SetOverrideLengthChars(5);
    EXPECT_EQ(w->OverrideLengthChars(), 5);
    EXPECT_EQ(w->KeyLength(), 12);

    // A read-only dictionary refuses a real change to a key field.
    dict->ReadOnly = true;
    EXPECT_EQ(Raised([&] { n->SetOverrideLengthChars(3); }).Code, 15500u);
    n->SetOverrideLengthChars(10); // no change, no check
}

// ---------------------------------------------------------------------------------------------
// Following the fields

TEST(KeyFieldRenumbering, KeyFieldsFollowTheirField)
{
    struct Case
    {
        const char* What;
        std::function<void(TqmFieldsDescriptor&)> Change;
        int32_t Expected;
    };
    // The key field starts on F3 at number 3. An insertion at 1 pushes it to 4, and removing field
    // 1 pulls it to 2. Moving F0 to the end also gives 2, since F0 leaves from in front and lands
    // behind. Changes at 4 leave it alone.
    const Case cases[] = {
        {"insert before",
         [](TqmFieldsDescriptor& f) { f.InsertFieldAt(1, u"X", u"", qmtInt32, 0, 0, false); }, 4},
        {"insert after", [](TqmFieldsDescriptor& f) { f.InsertFieldAt(4, u"X", u"", qmtInt32, 0, 0, false); },
         3},
        {"move it to the front", [](TqmFieldsDescriptor& f) { f.MoveField(3, 0); }, 0},
        {"move another over it", [](TqmFieldsDescriptor& f) { f.MoveField(0, 4); }, 2},
        {"remove one before", [](TqmFieldsDescriptor& f) { f.RemoveField(1); }, 2},
        {"remove the last", [](TqmFieldsDescriptor& f) { f.RemoveField(4); }, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        TTestDictionaryPtr dict = NewTestDictionary();
        for (const char16_t* name : {u"F0", u"F1", u"F2", u"F3", u"F4"})
            dict->Fields->AddField(name, u"", qmtInt32, 0, 0, false);
        auto key = NewKey<TqmCompKeyDescriptor>(dict.get());
        TqmKeyFieldDescriptor* keyField = key->Add(3);
        c.Change(*dict->Fields);
        EXPECT_EQ(keyField->FieldNumber(), c.Expected);
        // The number alone could be right by accident; the name shows that it still leads to the
        // same field.
        EXPECT_EQ(keyField->Field()->Name(), u"F3");
    }
}

TEST(KeyFieldRenumbering, RemovingAUsedFieldIsRefusedBeforeAnythingChanges)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    for (const char16_t* name : {u"F0", u"Price", u"F2"})
        dict->Fields->AddField(name, u"", qmtInt32, 0, 0, false);
    auto key = NewKey<TqmCompKeyDescriptor>(dict.get());
    key->Add(1);
    // The key field objects before the list is altered, so all three fields are still there
    // afterwards. Clear meets the same objection.
    const test::TRaised raised = Raised([&] { dict->Fields->RemoveField(1); });
    EXPECT_EQ(raised.Code, 15502u);
    EXPECT_EQ(raised.Message, u"Cannot remove field Price because it is still referenced by an index");
    EXPECT_EQ(raised.ClassName, "EqmKeyFieldDescriptorException");
    EXPECT_EQ(dict->Fields->FieldCount(), 3);
    EXPECT_EQ(Raised([&] { dict->Fields->Clear(true); }).Code, 15502u);

    // Once the key is gone the field can go.
    key.reset();
    dict->Fields->RemoveField(1);
    EXPECT_EQ(dict->Fields->FieldCount(), 2);
}

// qmOwnerFieldNumber means "the field this key lives under" instead of a position in the table. It
// is resolved through the parent, so reordering the fields must not touch it.
TEST(KeyFieldRenumbering, TheOwningFieldNumberFollowsNothing)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    TqmFieldDescriptor* field = dict->Fields->AddField(u"A", u"", qmtInt32, 0, 0, true);
    dict->Fields->AddField(u"B", u"", qmtInt32, 0, 0, false);
    // A key under the field itself, as a validation keeps one.
    auto key = NewKey<TqmCompKeyDescriptor>(field);
    TqmKeyFieldDescriptor* own = key->Add(qmOwnerFieldNumber);
    EXPECT_EQ(own->Field(), field);
    EXPECT_EQ(own->KeyLength(), 4);
    EXPECT_FALSE(own->CanContainNulls());
    dict->Fields->MoveField(0, 1);
    EXPECT_EQ(own->FieldNumber(), qmOwnerFieldNumber);
    // No exception may come out of this; for a key under a field the owner number is valid.
    key->CheckValid(false);

    // Switched to a table field it follows that field from then on.
    own->SetFieldNumber(0);
    dict->Fields->MoveField(0, 1);
    EXPECT_EQ(own->FieldNumber(), 1);
    EXPECT_EQ(own->Field()->Name(), u"B");

    // This key hangs under the dictionary, where there is no owning field. The number is accepted
    // by Add and refused by CheckValid, whose message prints its raw value.
    auto loose = NewKey<TqmCompKeyDescriptor>(dict.get());
    loose->Add(qmOwnerFieldNumber);
    const test::TRaised raised = Raised([&] { loose->CheckValid(false); });
    EXPECT_EQ(raised.Code, 9999u);
    EXPECT_EQ(raised.Message, u"Invalid field number: -2147483648");
}

// ---------------------------------------------------------------------------------------------
// Checks

TEST(KeyCheck, NullsAndValidity)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    dict->Fields->AddField(u"Req", u"", qmtInt32, 0, 0, true);
    dict->Fields->AddField(u"Opt", u"", qmtInt32, 0, 0, false);

    auto key = NewKey<TqmCompKeyDescriptor>(dict.get());
    EXPECT_EQ(Raised([&] { key->CheckValid(false); }).Message,
              u"Composite key requires a minimum of one field");
    EXPECT_FALSE(key->IsValidForTable(dict.get()));
    TqmKeyFieldDescriptor* required = key->Add(0);
    EXPECT_FALSE(required->CanContainNulls());
    // The key can contain nulls as soon as one of its key fields can.
    EXPECT_FALSE(key->CanContainNulls());
    TqmKeyFieldDescriptor* optional = key->Add(1);
    EXPECT_TRUE(optional->CanContainNulls());
    EXPECT_TRUE(key->CanContainNulls());
    // With nbFilterNull the optional field no longer counts as able to hold nulls, so the key as a
    // whole does not either.
    optional->SetNullBehaviour(nbFilterNull);
    EXPECT_FALSE(optional->CanContainNulls());
    key->CheckValid(false);
    EXPECT_TRUE(key->IsValidForTable(dict.get()));

    // An unknown name does not raise an error in Add. The key field gets number -1, which only the
    // later checks turn down.
    key->Add(u"Missing");
    EXPECT_FALSE(key->IsValidForTable(dict.get()));
    const test::TRaised missing = Raised([&] { key->CheckValid(false); });
    EXPECT_EQ(missing.Code, 9999u);
    EXPECT_EQ(missing.Message, u"Invalid field number: -1");

    auto noNull = NewKey<TqmNoNullCompKeyDescriptor>(dict.get());
    noNull->Add(0);
    noNull->CheckValid(false);
    // The same pattern holds here: Add takes an optional field, and CheckValid then refuses it
    // because this kind of key allows required fields only.
    noNull->Add(1);
    const test::TRaised notRequired = Raised([&] { noNull->CheckValid(false); });
    EXPECT_EQ(notRequired.Code, 10004u);
    EXPECT_EQ(notRequired.Message, u"Field \"Opt\" is not marked as required");
    EXPECT_EQ(notRequired.ClassName, "EqmNoNullCompKeyDescriptorException");
}

TEST(KeyCheck, KeyFieldsInsertMoveAndDelete)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    for (const char16_t* name : {u"A", u"B", u"C"})
        dict->Fields->AddField(name, u"", qmtInt32, 0, 0, false);
    auto key = NewKey<TqmCompKeyDescriptor>(dict.get());
    key->Add(0);
    key->Add(2);
    // The key fields now refer to fields 0, 1, 2 in that order, with "b" found as B regardless of
    // case. After the move from 0 to 2 the order is 1, 2, 0.
    key->Insert(1, u"b", TqmTextKeyFieldDescriptor::StaticClass());
    ASSERT_EQ(key->KeyFieldCount(), 3);
    EXPECT_EQ(key->ckdGetKeyField(1)->FieldNumber(), 1);
    EXPECT_EQ(key->ckdGetKeyField(1)->ClassName(), u"TqmTextKeyFieldDescriptor");
    key->Move(0, 2);
    EXPECT_EQ(key->ckdGetKeyField(2)->FieldNumber(), 0);
    EXPECT_EQ(Raised([&] { key->Delete(3); }).Code, 9999u);
    EXPECT_EQ(Raised([&] { key->Insert(5, 0); }).Code, 9999u);
    // Read-only covers the make-up of the key as well: adding and deleting are both refused, and
    // the three key fields stay.
    dict->ReadOnly = true;
    EXPECT_EQ(Raised([&] { key->Add(0); }).Code, 15500u);
    EXPECT_EQ(Raised([&] { key->Delete(0); }).Code, 15500u);
    EXPECT_EQ(key->KeyFieldCount(), 3);
}

// ---------------------------------------------------------------------------------------------
// Streams

class KeyStreamTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dict->Fields->AddField(u"ID", u"", qmtInt32, 0, 0, true);
        dict->Fields->AddField(u"Name", u"", qmtNullString, 30, 0, false);
        dict->Fields->AddField(u"Kana", u"", qmtWideString, 30, 0, false);
    }

    ItemPtr<TqmCompKeyDescriptor> RoundTrip(TqmCompKeyDescriptor& aKey, int32_t aClientVersion)
    {
        // The client version matters only when saving; loading takes what it needs from the body
        // itself.
        const std::vector<uint8_t> body = test::SaveBody(aKey, aClientVersion);
        auto copy = NewKey<TqmCompKeyDescriptor>(dict.get());
        test::LoadBody(*copy, body);
        return copy;
    }

    // Declared ahead of dict, so the registration is in place before the dictionary is built and
    // is undone after the dictionary is gone.
    const test::TLocaleRegistration localeRegistration;
    TTestDictionaryPtr dict = NewTestDictionary();
};

TEST_F(KeyStreamTest, EverySettingTravels)
{
    // The three key fields use different classes and between them set direction, description,
    // engine, case, lengths, null handling and locale, so a setting lost on the way shows up in
    // one of the checks.
    auto key = NewKey<TqmCompKeyDescriptor>(dict.get());
    TqmKeyFieldDescriptor* id = key->Add(0);
    id->SetAscend(false);
    id->SetDesc(u"identifier");
    id->SetKeyFieldEngine(u"DateOnly");
    auto* name =
        static_cast<TqmTextKeyFieldDescriptor*>(key->Add(1, TqmTextKeyFieldDescriptor::StaticClass()));
    name->SetIgnoreCase(true);
    name->SetOverrideLengthChars(10);
    name->SetNullBehaviour(nbFilterNonNull);
    TqmKeyFieldDescriptor* kana = key->Add(2, TqmExtTextKeyFieldDescriptor::StaticClass());
    kana->AddLocaleDescriptor()->SetLocale(1041);
    kana->SetOverrideLengthBytes(12);
    key->SetFilter(qmNew<TqmSqlFilterDescriptor>(u"ID > 10"));

    auto copy = RoundTrip(*key, qmClientVersionCopy);
    EXPECT_TRUE(copy->IsEqual(key.get()));
    ASSERT_EQ(copy->KeyFieldCount(), 3);
    EXPECT_EQ(copy->KeyLen(), key->KeyLen());
    // Checked on its own because IsEqual does not look inside the filter, so a wrong expression
    // would go unnoticed there.
    auto* filter = dynamic_cast<TqmSqlFilterDescriptor*>(copy->Filter());
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->bsfdExpression, u"ID > 10");
    EXPECT_EQ(copy->ckdGetKeyField(1)->NullBehaviour(), nbFilterNonNull);
    EXPECT_TRUE(static_cast<TqmTextKeyFieldDescriptor*>(copy->ckdGetKeyField(1))->IgnoreCase());
    EXPECT_EQ(copy->ckdGetKeyField(2)->LocaleDescriptor()->Locale(), 1041u);
    EXPECT_EQ(copy->ckdGetKeyField(0)->KeyFieldEngine(), u"DateOnly");

    // Equality looks at the key fields and whether there is a filter, not at the filter itself.
    copy->SetFilter(qmNew<TqmSqlFilterDescriptor>(u"ID < 3"));
    EXPECT_TRUE(copy->IsEqual(key.get()));
    copy->SetFilter(nullptr);
    EXPECT_FALSE(copy->IsEqual(key.get()));
    // A filter is put back so that the next two comparisons depend on the key field alone: engine
    // names match regardless of case, the direction must be the same.
    copy->SetFilter(qmNew<TqmSqlFilterDescriptor>(u"ID < 3"));
    copy->ckdGetKeyField(0)->SetKeyFieldEngine(u"DATEONLY");
    EXPECT_TRUE(copy->IsEqual(key.get()));
    copy->ckdGetKeyField(0)->SetAscend(true);
    EXPECT_FALSE(copy->IsEqual(key.get()));
}

// A client below version 20000 gets a simpler body. Saving works as long as the key uses nothing
// that body has no place for, and raises 12039 otherwise.
TEST_F(KeyStreamTest, OldClients)
{
    auto key = NewKey<TqmCompKeyDescriptor>(dict.get());
    key->Add(0);
    auto* kana =
        static_cast<TqmExtTextKeyFieldDescriptor*>(key->Add(2, TqmExtTextKeyFieldDescriptor::StaticClass()));
    TqmLocaleDescriptor* locale = kana->AddLocaleDescriptor();
    locale->SetLocale(1041);
    locale->SetIgnoreWidth(true);
    locale->SetIgnoreKanaType(true);

    // Without filter and overrides an old body is readable; the extended text field keeps its locale
    // in the old form.
    auto copy = RoundTrip(*key, 19999);
    EXPECT_EQ(copy->Filter(), nullptr);
    ASSERT_EQ(copy->KeyFieldCount(), 2);
    TqmLocaleDescriptor* read = copy->ckdGetKeyField(1)->LocaleDescriptor();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->Locale(), 1041u);
    EXPECT_TRUE(read->IgnoreWidth());
    EXPECT_TRUE(read->IgnoreKanaType());
    EXPECT_FALSE(read->IgnoreSymbols());

    struct Case
    {
        const char* What;
        std::function<void(TqmCompKeyDescriptor&)> Change;
    };
    // Each row adds one setting that the old body cannot hold. Key field 0 is a plain one, which
    // has no place for a locale there; key field 1 is the extended text field, whose old locale
    // form lacks the storage code page.
    const Case refused[] = {
        {"filter", [](TqmCompKeyDescriptor& k) { k.SetFilter(qmNew<TqmSqlFilterDescriptor>(u"ID = 1")); }},
        {"byte override", [](TqmCompKeyDescriptor& k) { k.ckdGetKeyField(0)->SetOverrideLengthBytes(2); }},
        {"own locale of a plain key field",
         [](TqmCompKeyDescriptor& k) { k.ckdGetKeyField(0)->AddLocaleDescriptor(); }},
        {"override code page in the old locale form", [](TqmCompKeyDescriptor& k)
         { k.ckdGetKeyField(1)->LocaleDescriptor()->SetOverrideStorageCodepage(65001); }},
    };
    for (const Case& c : refused)
    {
        SCOPED_TRACE(c.What);
        // The copy is made with the current version, so it keeps everything and each row starts
        // from the same unrefused key.
        auto changed = RoundTrip(*key, qmClientVersionCopy);
        c.Change(*changed);
        EXPECT_EQ(Raised([&] { test::SaveBody(*changed, 19999); }).Code, 12039u);
    }
}

// Each part changes one byte of a good body and keeps its length, so the reader still finds every
// value in its place and fails on the content alone.
TEST_F(KeyStreamTest, DamagedBodiesAreRefused)
{
    auto key = NewKey<TqmCompKeyDescriptor>(dict.get());
    key->Add(1)->SetNullBehaviour(nbBottom);
    std::vector<uint8_t> body = test::SaveBody(*key, qmClientVersionCopy);
    const std::string placement = "nbBottom";
    auto at = std::search(body.begin(), body.end(), placement.begin(), placement.end());
    ASSERT_NE(at, body.end());
    // The null handling is stored as the name of its value, so one wrong letter gives a name that
    // matches none.
    at[2] = 'X'; // "nbXottom"
    auto copy = NewKey<TqmCompKeyDescriptor>(dict.get());
    EXPECT_EQ(Raised([&] { test::LoadBody(*copy, body); }).Code, 15498u);

    body = test::SaveBody(*key, qmClientVersionCopy);
    const std::string className = "TqmKeyFieldDescriptor";
    at = std::search(body.begin(), body.end(), className.begin(), className.end());
    ASSERT_NE(at, body.end());
    // Position 3 is the K, which turns the class name into TqmXeyFieldDescriptor, the name the
    // message must quote.
    at[3] = 'X';
    auto other = NewKey<TqmCompKeyDescriptor>(dict.get());
    const test::TRaised unknown = Raised([&] { test::LoadBody(*other, body); });
    EXPECT_EQ(unknown.Code, 15499u);
    EXPECT_EQ(unknown.Message, u"KeyFieldDescriptor class is not supported: TqmXeyFieldDescriptor");

    auto ref = NewKey<TqmRefKeyDescriptor>(dict.get());
    std::vector<uint8_t> refBody = test::SaveBody(*ref, qmClientVersionCopy);
    auto refCopy = NewKey<TqmRefKeyDescriptor>(dict.get());
    test::LoadBody(*refCopy, refBody);
    EXPECT_TRUE(refCopy->IsEqual(ref.get()));
    ASSERT_EQ(refBody[refBody.size() - 1], 1); // the reference key's own version, last
    // The undamaged body was loaded just above, so the refusal can only come from version 2, which
    // the reference key does not know.
    refBody[refBody.size() - 1] = 2;
    EXPECT_EQ(Raised([&] { test::LoadBody(*refCopy, refBody); }).Code, 15498u);
}

} // namespace
} // namespace qm
