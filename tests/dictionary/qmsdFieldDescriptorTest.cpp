/*
 * Tests a single field descriptor: its printed form, the width derived from its type, name rules,
 * conversion between buffer and variant, equality and streams. Most tests take their fields from
 * the container of a test dictionary, because numbers, offsets and duplicate names need a table;
 * the others use a field without a parent and free it themselves. The stream tests save a field to
 * bytes and read it back, where client version 19999 selects the old layout and
 * qmClientVersionCopy the full one. Validations come from a substitute container that
 * ValidationsScope installs and removes again.
 */
#include "dictionary/qmsdFieldDescriptor.h"

#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "platform/WideStrings.h"
#include "qmsdDictionaryTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qm
{

// A validations container for the tests: the field and record containers of the validations unit.
class TTestValidations : public TqmDictionaryItem
{
    QM_CLASS(TTestValidations)

  public:
    using TqmDictionaryItem::TqmDictionaryItem;
};

namespace
{

// The class record below takes the address of this pointer, so it has to live as long as the
// record does.
TStringList* gTestValidationsRegistry = nullptr;

} // namespace

QM_CLASS_INFO_AS(TTestValidations, TqmDictionaryItem::StaticClass(), TqmClassInfo, &gTestValidationsRegistry)

namespace
{

using test::NewTestDictionary;
using test::Raised;
using test::TTestDictionaryPtr;

// The requested class is ignored, as there is just one to build. The parent passed in becomes the
// owner, which the validations test checks on a loaded copy.
TqmDictionaryItem* CreateTestValidations(TqmClass, TqmDictionaryItem* aParent)
{
    return qmNew<TTestValidations>(aParent);
}

// One class fills both class slots. The object has static storage because its address, not a copy,
// is handed to qmSetValidationsSupport.
const TqmValidationsSupport cTestValidations{TTestValidations::StaticClass(), TTestValidations::StaticClass(),
                                             CreateTestValidations};

// Installs the test containers for one test.
class ValidationsScope
{
  public:
    // Both steps are needed: the support lets a field create its container, and the registration
    // lets a reader find the class by the name in a stream.
    ValidationsScope()
    {
        fPrevious = qmSetValidationsSupport(&cTestValidations);
        TqmBaseRegisterableDescriptor::RegisterDescriptor(TTestValidations::StaticClass());
    }
    // Undoes the constructor's steps in reverse order and puts back whatever support was there
    // before, so later tests see the earlier state.
    ~ValidationsScope()
    {
        TqmBaseRegisterableDescriptor::UnregisterDescriptor(TTestValidations::StaticClass());
        qmSetValidationsSupport(fPrevious);
    }

  private:
    const TqmValidationsSupport* fPrevious;
};

// The description is left empty. With a null parent nothing owns the field, so the caller has to
// release it with qmFree.
TqmFieldDescriptor* NewField(TqmPersistent* aParent, const std::u16string& aName, TqmFieldType aType,
                             int32_t aUnits = 0, int32_t aDecPl = 0, bool aRequired = false)
{
    return qmNew<TqmFieldDescriptor>(aParent, aName, u"", aType, aUnits, aDecPl, aRequired);
}

// ---------------------------------------------------------------------------------------------

TEST(FieldDescriptor, ToStringNamesTypeAndWidth)
{
    struct Row
    {
        TqmFieldType Type;
        int32_t Units;
        int32_t DecPl;
        const char16_t* Expected;
    };
    // FmtBCD prints units and decimals, the string types and ByteArray print the units alone, and
    // Int32, Blob and BCD print no width. The BCD row passes 10 and 2 to show that they are left
    // out.
    const Row rows[] = {
        {qmtInt32, 0, 0, u"[3] F - Int32"},
        {qmtFmtBCD, 10, 2, u"[3] F - FmtBCD(10,2)"},
        {qmtShortString, 10, 0, u"[3] F - ShortString(10)"},
        {qmtNullString, 20, 0, u"[3] F - NullString(20)"},
        {qmtWideString, 5, 0, u"[3] F - WideString(5)"},
        {qmtByteArray, 16, 0, u"[3] F - ByteArray(16)"},
        {qmtBlob, 0, 0, u"[3] F - Blob"},
        {qmtBCD, 10, 2, u"[3] F - BCD"},
    };
    // Three fields go in first, so that the field under test gets number 3, the number expected in
    // the brackets.
    TTestDictionaryPtr dict = NewTestDictionary();
    TqmFieldsDescriptor& fields = *dict->Fields;
    for (const char16_t* name : {u"A", u"B", u"C"})
        fields.AddField(name, u"", qmtInt32, 0, 0, false);
    EXPECT_EQ(fields.FieldDescriptor(0)->ToString(), u"[0] A - Int32");
    for (const Row& row : rows)
    {
        fields.AddField(u"F", u"", row.Type, row.Units, row.DecPl, false);
        EXPECT_EQ(fields.FieldDescriptor(3)->ToString(), row.Expected);
        // Frees the name F and the number 3 for the next row; without this the next AddField would
        // be refused as a duplicate.
        fields.RemoveField(3);
    }
}

TEST(FieldDescriptor, WidthRuleRunsAtCreationAndInCheckValid)
{
    // The constructor is given 3 units, 2 decimals and the required flag, but the rule for AutoInc
    // overrides them: 10 units, 4 bytes and not required. CheckValid must then accept the result.
    TqmFieldDescriptor* counter = NewField(nullptr, u"N", qmtAutoInc, 3, 2, true);
    EXPECT_FALSE(counter->Required());
    EXPECT_EQ(counter->Units(), 10);
    EXPECT_EQ(counter->Length(), 4);
    counter->CheckValid(false);
    qmFree(counter);

    TqmFieldDescriptor* text = NewField(nullptr, u"T", qmtWideString, 10);
    // Ten characters and a terminator at two bytes each: 11 * 2 = 22.
    EXPECT_EQ(text->Length(), 22);
    EXPECT_EQ(text->NameLowerCase(), u"t");
    qmFree(text);

    // The constructor itself refuses an empty name and one with an asterisk, so qmFree is not
    // reached. A leading dollar sign is accepted, as the next field shows.
    EXPECT_EQ(Raised([] { qmFree(NewField(nullptr, u"", qmtInt32)); }).Code, 10038u);
    EXPECT_EQ(Raised([] { qmFree(NewField(nullptr, u"a*b", qmtInt32)); }).Code, 10038u);
    TqmFieldDescriptor* reserved = NewField(nullptr, u"$Key", qmtInt32);
    EXPECT_EQ(reserved->Name(), u"$Key");
    qmFree(reserved);
}

TEST(FieldDescriptor, CheckValidGivesTablesTheStorageTheirTypesNeed)
{
    // The hook below is a lambda without captures, so the list it fills must be static. It is
    // cleared because a repeated run in the same process would still hold the old names.
    static std::vector<std::u16string> asked;
    asked.clear();
    const TqmFieldStorageHook previous =
        qmSetFieldStorageHook([](TqmFieldDescriptor* aField) { asked.push_back(aField->Name()); });
    TTestDictionaryPtr dict = NewTestDictionary();
    dict->Fields->AddField(u"N", u"", qmtAutoInc, 0, 0, false);
    dict->Fields->AddField(u"M", u"", qmtBlobMemo, 0, 0, false);
    dict->Fields->AddField(u"W", u"", qmtBlobWideMemo, 0, 0, false);
    dict->Fields->AddField(u"I", u"", qmtInt32, 0, 0, false);
    // Checking the table calls the hook for the AutoInc field and the two memo fields, in field
    // order, and not for the Int32 field.
    dict->Fields->CheckValid(true);
    qmSetFieldStorageHook(previous);
    EXPECT_EQ(asked, (std::vector<std::u16string>{u"N", u"M", u"W"}));
}

TEST(FieldDescriptor, ChangeNameRefusesNamesTheTableHas)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    TqmFieldDescriptor* price = dict->Fields->AddField(u"Price", u"", qmtInt32, 0, 0, false);
    dict->Fields->AddField(u"Count", u"", qmtInt32, 0, 0, false);
    // The comparison ignores case and includes the field itself, so Price cannot be renamed to
    // PRICE.
    EXPECT_EQ(Raised([&] { price->ChangeName(u"PRICE"); }).Code, 10009u);
    EXPECT_EQ(Raised([&] { price->ChangeName(u"count"); }).Code, 10009u);
    EXPECT_EQ(Raised([&] { price->ChangeName(u"a:b"); }).Code, 10038u);
    price->ChangeName(u"Cost");
    // Renaming also replaces the lower-case key used by lookups: the new name is found and the old
    // one is not.
    EXPECT_EQ(dict->Fields->GetFieldFromName(u"cost"), 0);
    EXPECT_EQ(dict->Fields->GetFieldFromName(u"price"), -1);
    dict->ReadOnly = true;
    EXPECT_EQ(Raised([&] { price->ChangeName(u"Other"); }).Code, 15500u);
}

TEST(FieldDescriptor, BufferAsVariant)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    TqmFieldDescriptor* name = dict->Fields->AddField(u"Name", u"", qmtNullString, 20, 0, false);
    TqmFieldDescriptor* count = dict->Fields->AddField(u"Count", u"", qmtInt16, 0, 0, false);
    EXPECT_TRUE(name->fdGetBufferAsVariant(nullptr).IsNull());

    // A NullString of 20 takes 21 bytes with its terminator. The 0xEE filling shows whether
    // writing Null really clears the whole field.
    std::vector<uint8_t> bytes(21, 0xEE);
    name->fdSetBufferAsVariant(bytes.data(), Variant(std::u16string(u"Sato")));
    EXPECT_EQ(name->fdGetBufferAsVariant(bytes.data()).AsString(), u"Sato");
    name->fdSetBufferAsVariant(bytes.data(), Variant::Null());
    EXPECT_EQ(bytes, std::vector<uint8_t>(21, 0));

    // An Int16 uses two bytes; the third is a guard. The value -2 is stored low byte first as FE
    // FF.
    std::vector<uint8_t> small{0xEE, 0xEE, 0xEE};
    count->fdSetBufferAsVariant(small.data(), Variant(int32_t(-2)));
    EXPECT_EQ(small, (std::vector<uint8_t>{0xFE, 0xFF, 0xEE}));
    // 70000 is above the Int16 limit of 32767. The field is zeroed before the conversion fails, so
    // the old -2 is gone as well.
    EXPECT_ANY_THROW(count->fdSetBufferAsVariant(small.data(), Variant(int32_t(70000))));
    EXPECT_EQ(small, (std::vector<uint8_t>{0, 0, 0xEE})); // zeroed, and only the field's bytes
}

TEST(FieldDescriptor, EqualityComparesStorageMeaning)
{
    TTestDictionaryPtr a = NewTestDictionary();
    TTestDictionaryPtr b = NewTestDictionary();
    TqmFieldDescriptor* word = a->Fields->AddField(u"N", u"counter", qmtWord32, 10, 0, false);
    TqmFieldDescriptor* autoInc = b->Fields->AddField(u"N", u"counter", qmtAutoInc, 10, 0, false);
    // Word32 and AutoInc count as the same storage, whichever side asks.
    EXPECT_TRUE(word->IsEqual(autoInc));
    EXPECT_TRUE(autoInc->IsEqual(word));

    // Name, number and units agree on both sides, so the type alone makes these two unequal.
    TqmFieldDescriptor* int32 = a->Fields->AddField(u"I", u"", qmtInt32, 10, 0, false);
    TqmFieldDescriptor* word2 = b->Fields->AddField(u"I", u"", qmtWord32, 10, 0, false);
    EXPECT_FALSE(int32->IsEqual(word2));

    // Each setting is changed and then put back, so that each comparison fails for one reason
    // only. Descriptions are compared with case: Counter differs from counter.
    autoInc->SetNoClientAccess(true);
    EXPECT_FALSE(word->IsEqual(autoInc));
    autoInc->SetNoClientAccess(false);
    autoInc->SetDesc(u"Counter");
    EXPECT_FALSE(word->IsEqual(autoInc));
    autoInc->SetDesc(u"counter");
    // A default value on one side is a difference; the fields are equal again once both have an
    // empty one.
    word->AddDefaultValue(TqmEmptyDefaultValueDescriptor::StaticClass());
    EXPECT_FALSE(word->IsEqual(autoInc));
    autoInc->AddDefaultValue(TqmEmptyDefaultValueDescriptor::StaticClass());
    EXPECT_TRUE(word->IsEqual(autoInc));
}

// ---------------------------------------------------------------------------------------------
// Streams

TEST(FieldDescriptorStream, OldClientsGetTheFirstBodyVersion)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    TqmFieldDescriptor* field = dict->Fields->AddField(u"Name", u"", qmtNullString, 20, 0, false);
    field->AddDefaultValue(TqmEmptyDefaultValueDescriptor::StaticClass());
    field->SetNoClientAccess(true);
    TqmMemoryStream stream;
    // Client version 19999 gets body version 1. The values are read back one by one below, so the
    // test fixes their order as well as their content.
    const std::vector<uint8_t> body = test::SaveBody(*field, 19999);
    stream.WriteBuffer(body.data(), int64_t(body.size()));
    stream.SetPosition(0);
    {
        TqmReader reader(stream);
        EXPECT_EQ(reader.ReadInteger(), 1); // item header without identifier and constraint name
        reader.ReadListBegin();
        reader.ReadListEnd();
        EXPECT_EQ(reader.ReadInteger(), 1); // body version
        // Offset 0, then length 21 for 20 characters and a terminator. The Boolean after them
        // announces a default value, whose class name and header follow.
        EXPECT_EQ(reader.ReadInteger(), 0);
        EXPECT_EQ(reader.ReadInteger(), 21);
        EXPECT_TRUE(reader.ReadBoolean());
        EXPECT_EQ(reader.ReadString(), u"TqmEmptyDefaultValueDescriptor");
        EXPECT_EQ(reader.ReadInteger(), 1); // the default's item header, no options for old clients
        reader.ReadListBegin();
        reader.ReadListEnd();
        // The flag for no client access is the last value of the old body.
        EXPECT_TRUE(reader.ReadBoolean());
    }
    EXPECT_EQ(stream.Position(), int64_t(body.size())); // no locale part, no validations flag

    const test::TLocaleRegistration localeRegistration;
    field->AddLocaleDescriptor();
    // The old body has no place for a locale of the field's own, so saving raises an error instead
    // of leaving it out.
    EXPECT_EQ(Raised([&] { test::SaveBody(*field, 19999); }).Code, 12039u);

    TqmFieldDescriptor* copy = dict->Fields->AddField(u"Copy", u"", qmtNullString, 20, 0, false);
    field->RemoveLocaleDescriptor();
    // The body was saved before the locale was added, so it is still a plain version 1 body.
    test::LoadBody(*copy, body);
    EXPECT_TRUE(copy->NoClientAccess());
    ASSERT_NE(copy->DefaultValue(), nullptr);
    // The old form carries no options for the default value; after loading, the default applies on
    // insert.
    EXPECT_TRUE(copy->DefaultValue()->ApplyOnInsert());
}

TEST(FieldDescriptorStream, StandaloneRoundTrip)
{
    const test::TLocaleRegistration localeRegistration;
    TTestDictionaryPtr dict = NewTestDictionary();
    TqmFieldDescriptor* field = dict->Fields->AddField(u"Amount", u"money", qmtFmtBCD, 10, 2, true);
    field->SetNoClientAccess(true);
    field->AddLocaleDescriptor()->SetLocale(1033);
    // Without a class argument AddDefaultValue creates a constant default, which this cast relies
    // on.
    auto* value = static_cast<TqmConstDefaultValueDescriptor*>(field->AddDefaultValue());
    value->SetAsVariant(Variant(std::u16string(u"12.5")));

    const std::vector<uint8_t> bytes =
        test::WriteValues([&](TqmWriter& w) { field->SaveStandalone(w, qmClientVersionCopy); });
    TqmMemoryStream stream;
    stream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
    stream.SetPosition(0);
    TqmReader reader(stream);
    // The reader builds the field from the class and type names in the stream. The result has no
    // owner, so the test frees it.
    TqmFieldDescriptor* copy = TqmFieldDescriptor::CreateStandaloneFromReader(reader);
    EXPECT_EQ(copy->GetOwner(), nullptr);
    // The source is the first field of its table, at offset 0, so its place does not make it
    // differ from the copy.
    EXPECT_TRUE(copy->IsEqual(field));
    EXPECT_EQ(copy->LocaleDescriptor()->Locale(), 1033u);
    // The code page follows from the locale that was read: 1033 gives 1252.
    EXPECT_EQ(copy->GetCodePage(), 1252);
    EXPECT_EQ(static_cast<TqmConstDefaultValueDescriptor*>(copy->DefaultValue())->AsVariant().AsString(),
              u"12.5");
    qmFree(copy);
}

TEST(FieldDescriptorStream, StandaloneReaderRefusesWhatItCannotBuild)
{
    struct Case
    {
        const char* What;
        int32_t Version;
        std::u16string ClassName;
        std::u16string TypeName;
        uint32_t Code;
        std::u16string Message;
    };
    // Each row spoils one value: the version, the class name or the type name. A bad version and a
    // bad type share code and message, while an unknown class is named in the text.
    const Case cases[] = {
        {"version", 2, u"TqmFieldDescriptor", u"qmtInt32", 15498, u"Incompatible stream"},
        {"class", 1, u"TqmStrangeField", u"qmtInt32", 15499,
         u"FieldDescriptor class is not supported: TqmStrangeField"},
        {"type", 1, u"TqmFieldDescriptor", u"qmtInt31", 15498, u"Incompatible stream"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        const std::vector<uint8_t> bytes = test::WriteValues(
            [&](TqmWriter& w)
            {
                // The order is version, class, name, description, type, units, decimals and
                // required. No item body follows, because each row must be refused before one is
                // read.
                w.WriteInteger(c.Version);
                w.WriteString(c.ClassName);
                w.WriteString(u"F");
                w.WriteString(u"");
                w.WriteString(c.TypeName);
                w.WriteInteger(0);
                w.WriteInteger(0);
                w.WriteBoolean(false);
            });
        TqmMemoryStream stream;
        stream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
        stream.SetPosition(0);
        TqmReader reader(stream);
        // qmFree runs only if the reader wrongly accepts the stream, so that such a failure does
        // not leak the field.
        const test::TRaised raised =
            Raised([&] { qmFree(TqmFieldDescriptor::CreateStandaloneFromReader(reader)); });
        EXPECT_EQ(raised.Code, c.Code);
        EXPECT_EQ(raised.Message, c.Message);
    }
}

TEST(FieldDescriptorStream, ValidationsTravelWithTheField)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    TqmFieldDescriptor* field = dict->Fields->AddField(u"A", u"", qmtInt32, 0, 0, false);
    // Without the validations unit no field can carry validations.
    EXPECT_EQ(Raised([&] { field->AddValidations(); }).Code, 15499u);
    TqmDictionaryItem* found = nullptr;
    {
        ValidationsScope scope;
        // The first call creates the container and the second returns the same one. The field also
        // answers a search for that type with it.
        TqmDictionaryItem* validations = field->EnsureValidations();
        EXPECT_EQ(field->EnsureValidations(), validations);
        EXPECT_TRUE(field->FindRelatedDescriptorOfType(TTestValidations::StaticClass(), found, nullptr));
        EXPECT_EQ(found, validations);
        // As with an own locale, validations have no old form, so saving for client version 19999
        // is refused.
        EXPECT_EQ(Raised([&] { test::SaveBody(*field, 19999); }).Code, 12039u);

        const std::vector<uint8_t> body = test::SaveBody(*field, qmClientVersionCopy);
        TqmFieldDescriptor* copy = dict->Fields->AddField(u"B", u"", qmtInt32, 0, 0, false);
        test::LoadBody(*copy, body);
        ASSERT_NE(copy->Validations(), nullptr);
        // The loaded container belongs to the field that read it, not to the field that was saved.
        EXPECT_EQ(copy->Validations()->GetOwner(), copy);
        copy->RemoveValidations();
        EXPECT_EQ(copy->Validations(), nullptr);
    }
    // A stream naming a container nobody registered is refused.
    TqmFieldDescriptor* other = dict->Fields->AddField(u"C", u"", qmtInt32, 0, 0, false);
    {
        ValidationsScope scope;
        // The first field still holds its container from the earlier scope, so its body names
        // TTestValidations.
        const std::vector<uint8_t> body = test::SaveBody(*field, qmClientVersionCopy);
        // Unregistered after saving, so the body is complete and only the lookup by name while
        // loading can fail.
        TqmBaseRegisterableDescriptor::UnregisterDescriptor(TTestValidations::StaticClass());
        const test::TRaised raised = Raised([&] { test::LoadBody(*other, body); });
        // Registered again before the scope ends, since its destructor unregisters the class.
        TqmBaseRegisterableDescriptor::RegisterDescriptor(TTestValidations::StaticClass());
        EXPECT_EQ(raised.Code, 15499u);
        EXPECT_EQ(raised.Message, u"ValidationsDescriptor class is not supported: TTestValidations");
    }
}

} // namespace
} // namespace qm
