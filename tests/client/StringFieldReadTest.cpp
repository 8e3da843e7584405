// Reading the text fields of a table dataset: stored bytes of several storage code pages, ASCII and
// not, empty, filling the whole field, with exchanged control characters, and null, each read back as
// its text and its variant. Texts are read in place in the record where they can be; they must equal
// what the field's buffer gives, transliterating or not, and the new value while it is validated.

#include "FakeTable.h"

#include "client/qmdbFields.h"
#include "client/qmdbTable.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "foundation/qmllWideString.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qm::test
{
namespace
{

using StringFieldReadTest = FakeTableTest;

TEST_F(StringFieldReadTest, StoredBytesReadAsTheTextOfTheirCodePage)
{
    {
        TOwned<TqmTable> table = MakeTable();
        TFieldDefs& defs = table->FieldDefs();
        defs.Add(u"ID", ftInteger, 0, true);
        for (const char16_t* name : {u"W1252", u"W1251", u"J932", u"UTF8", u"CLIENT"})
            defs.Add(name, ftString, 8);
        defs.Add(u"FIXED", ftFixedChar, 8);
        table->IndexDefs().Add(u"byId", u"ID", {ixPrimary, ixUnique});
        table->CreateTable();
    }
    TqmFieldsDescriptor& fields = Stored().Fields();
    // Storage code pages by locale and by override; CLIENT keeps the client's.
    const struct
    {
        const char16_t* Field;
        uint32_t Locale;
        uint16_t Override;
        uint16_t CodePage;
    } pages[] = {{u"W1252", 1033, 0, 1252},
                 {u"W1251", 1049, 0, 1251},
                 {u"J932", 1041, 0, 932},
                 {u"UTF8", 1033, 65001, 65001},
                 {u"FIXED", 1033, 0, 1252}};
    for (const auto& page : pages)
    {
        TqmFieldDescriptor* field = fields.FieldDescriptor(fields.GetFieldFromName(page.Field));
        field->AddLocaleDescriptor()->SetLocale(page.Locale);
        if (page.Override) field->LocaleDescriptor()->SetOverrideStorageCodepage(page.Override);
        ASSERT_EQ(field->UsedStorageCodePage(), page.CodePage) << Utf16ToUtf8(page.Field);
    }

    // A row per case: the stored bytes (none: null) and the text read back.
    const struct TCase
    {
        const char16_t* Field;
        std::optional<std::string> Bytes;
        std::u16string Text;
    } cases[] = {
        {u"W1252", "abc", u"abc"},
        {u"W1252", "", u""},
        {u"W1252", "abcdefgh", u"abcdefgh"},
        {u"W1252", "\xD7\xE9\xFC\x80\xD7\xE9\xFC\x80", u"×éü€×éü€"},
        {u"W1252", "ab\xD7", u"ab×"},
        {u"W1252", std::nullopt, u""},
        {u"W1251", "\xCF\xF0\xE8\xE2\xE5\xF2", u"Привет"},
        {u"W1251", "x\xFFy", u"xяy"},
        {u"J932", "\x82\xA0\x82\xA2", u"あい"},
        {u"J932", "ab\xB1\x82\xA0", u"abｱあ"},
        {u"J932", "a\x1A\x1C\x7F", u"a\x1A\x1C\x7F"},
        {u"J932", "\\~", u"\\~"},
        {u"J932", std::nullopt, u""},
        {u"UTF8", "\xC3\x97\xE3\x81\x82", u"×あ"},
        {u"UTF8", "plain", u"plain"},
        {u"CLIENT", "\x82\xA0z", u"あz"},
        {u"CLIENT", "12345678", u"12345678"},
        {u"FIXED", "ab", u"ab      "},
        {u"FIXED", "\xD7", u"×       "},
        {u"FIXED", std::nullopt, u""},
    };
    int32_t id = 0;
    for (const TCase& c : cases)
    {
        std::vector<uint8_t> image(size_t(fields.RecordLength()));
        fields.InitRecord(image.data());
        fields.fsdSetFieldByNameAsVariant(image.data(), u"ID", Variant(++id));
        if (c.Bytes)
        {
            char value[64] = {};
            std::memcpy(value, c.Bytes->data(), c.Bytes->size());
            fields.SetRecordField(fields.GetFieldFromName(c.Field), image.data(), value);
        }
        Stored().Rows.push_back({Stored().NextId++, image});
    }

    TOwned<TqmTable> table = MakeTable();
    table->Open();
    ASSERT_NE(dynamic_cast<TqmStringField*>(table->FieldByName(u"W1252")), nullptr);
    size_t row = 0;
    for (table->First(); !table->Eof(); table->Next(), ++row)
    {
        ASSERT_LT(row, std::size(cases));
        const TCase& c = cases[row];
        SCOPED_TRACE(Utf16ToUtf8(c.Field) + " row " + std::to_string(row + 1));
        TField* field = table->FieldByName(c.Field);
        EXPECT_EQ(field->AsString(), c.Text);
        const Variant value = field->AsVariant();
        if (c.Bytes)
            EXPECT_EQ(value.AsString(), c.Text);
        else
            EXPECT_TRUE(value.IsNull());
        EXPECT_EQ(field->IsNull(), !c.Bytes);
    }
    EXPECT_EQ(row, std::size(cases));
}

// A counted text may hold a NUL byte: the field's text ends there, as the buffer's copy does, while a
// terminated text of the same record reads whole.
TEST_F(StringFieldReadTest, CountedTextEndsAtItsFirstNul)
{
    {
        TOwned<TqmTable> table = MakeTable();
        TFieldDefs& defs = table->FieldDefs();
        defs.Add(u"ID", ftInteger, 0, true);
        defs.Add(u"TERM", ftString, 8);
        table->IndexDefs().Add(u"byId", u"ID", {ixPrimary, ixUnique});
        table->CreateTable();
    }
    TqmFieldsDescriptor& fields = Stored().Fields();
    fields.AddField(u"COUNTED", u"", qmtShortString, 8, 0, false);
    fields.FieldDescriptor(fields.GetFieldFromName(u"COUNTED"))->AddLocaleDescriptor()->SetLocale(1049);
    const int32_t counted = fields.GetFieldFromName(u"COUNTED");
    const int32_t term = fields.GetFieldFromName(u"TERM");

    // A row per case: the counted field's length and bytes (none: null), and its text.
    const struct TCase
    {
        std::optional<std::string> Bytes;
        std::u16string Text;
    } cases[] = {
        {std::string("ab\0cd", 5), u"ab"},
        {std::string("\0abc", 4), u""},
        {std::string("\xCF\xF0\0\xE8", 4), u"\u041F\u0440"},
        {std::string("abcdefgh", 8), u"abcdefgh"},
        {std::string("abc", 3), u"abc"},
        {std::nullopt, u""},
    };
    int32_t id = 0;
    for (const TCase& c : cases)
    {
        std::vector<uint8_t> image(size_t(fields.RecordLength()));
        fields.InitRecord(image.data());
        fields.fsdSetFieldByNameAsVariant(image.data(), u"ID", Variant(++id));
        char terminated[16] = "whole";
        fields.SetRecordField(term, image.data(), terminated);
        if (c.Bytes)
        {
            uint8_t value[16] = {uint8_t(c.Bytes->size())};
            std::memcpy(value + 1, c.Bytes->data(), c.Bytes->size());
            fields.SetRecordField(counted, image.data(), value);
        }
        Stored().Rows.push_back({Stored().NextId++, image});
    }

    TOwned<TqmTable> table = MakeTable();
    table->Open();
    auto* field = dynamic_cast<TqmStringField*>(table->FieldByName(u"COUNTED"));
    ASSERT_NE(field, nullptr);
    size_t row = 0;
    for (table->First(); !table->Eof(); table->Next(), ++row)
    {
        ASSERT_LT(row, std::size(cases));
        SCOPED_TRACE("row " + std::to_string(row + 1));
        EXPECT_EQ(field->AsString(), cases[row].Text);
        EXPECT_EQ(field->IsNull(), !cases[row].Bytes);
        EXPECT_EQ(table->FieldByName(u"TERM")->AsString(), u"whole");
        // The same as the buffer's copy read through the field's code page.
        field->SetTransliterate(false);
        std::u16string expected;
        qmStringToWideString(field->AsAnsiString(), 1251, expected);
        field->SetTransliterate(true);
        EXPECT_EQ(field->AsString(), expected);
    }
    EXPECT_EQ(row, std::size(cases));
}

TEST_F(StringFieldReadTest, InPlaceTextEqualsTheBufferReadAtEveryLength)
{
    {
        TOwned<TqmTable> table = MakeTable();
        TFieldDefs& defs = table->FieldDefs();
        defs.Add(u"ID", ftInteger, 0, true);
        for (const char16_t* name : {u"W1251", u"UTF8", u"CLIENT"})
            defs.Add(name, ftString, 40);
        table->IndexDefs().Add(u"byId", u"ID", {ixPrimary, ixUnique});
        table->CreateTable();
    }
    TqmFieldsDescriptor& fields = Stored().Fields();
    fields.FieldDescriptor(fields.GetFieldFromName(u"W1251"))->AddLocaleDescriptor()->SetLocale(1049);
    TqmFieldDescriptor* utf8 = fields.FieldDescriptor(fields.GetFieldFromName(u"UTF8"));
    utf8->AddLocaleDescriptor()->SetLocale(1033);
    utf8->LocaleDescriptor()->SetOverrideStorageCodepage(65001);

    // Lengths around the widening's 8- and 16-byte steps, up to the whole field; each ASCII, and with a
    // byte above 0x7F first, in the middle or last (\xC3\xA9 is a character in every page here).
    std::vector<std::string> texts;
    for (size_t length : {0, 1, 2, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 39, 40})
    {
        std::string ascii;
        for (size_t i = 0; i < length; ++i)
            ascii += char('a' + i % 26);
        texts.push_back(ascii);
        if (length < 2) continue;
        for (size_t at : {size_t(0), length / 2 - 1, length - 2})
        {
            std::string mixed = ascii;
            mixed[at] = '\xC3';
            mixed[at + 1] = '\xA9';
            texts.push_back(mixed);
        }
    }
    int32_t id = 0;
    for (const std::string& text : texts)
    {
        std::vector<uint8_t> image(size_t(fields.RecordLength()));
        fields.InitRecord(image.data());
        fields.fsdSetFieldByNameAsVariant(image.data(), u"ID", Variant(++id));
        char value[64] = {};
        std::memcpy(value, text.data(), text.size());
        for (const char16_t* name : {u"W1251", u"UTF8", u"CLIENT"})
            fields.SetRecordField(fields.GetFieldFromName(name), image.data(), value);
        Stored().Rows.push_back({Stored().NextId++, image});
    }

    TOwned<TqmTable> table = MakeTable();
    table->Open();
    size_t row = 0;
    for (table->First(); !table->Eof(); table->Next(), ++row)
        for (const char16_t* name : {u"W1251", u"UTF8", u"CLIENT"})
        {
            auto* field = dynamic_cast<TqmStringField*>(table->FieldByName(name));
            ASSERT_NE(field, nullptr);
            SCOPED_TRACE(Utf16ToUtf8(name) + " row " + std::to_string(row + 1));
            for (bool transliterate : {true, false})
            {
                field->SetTransliterate(false);
                const std::string stored = field->AsAnsiString();
                field->SetTransliterate(transliterate);
                std::u16string expected;
                qmStringToWideString(stored, field->CodePage() ? field->CodePage() : ClientCodePage(),
                                     expected);
                EXPECT_EQ(field->AsString(), expected);
            }
            if (std::u16string_view(name) == u"UTF8")
            {
                EXPECT_EQ(field->AsString(), Utf8ToUtf16(texts[row]));
            }
        }
    EXPECT_EQ(row, texts.size());

    // While a new value is validated the field reads that value, not the record's.
    table->First();
    TField* field = table->FieldByName(u"W1251");
    std::u16string seen;
    field->OnValidate = [&](TField& aSender) { seen = aSender.AsString(); };
    table->Edit();
    field->SetAsString(u"Привет");
    EXPECT_EQ(seen, u"Привет");
    EXPECT_EQ(field->AsString(), u"Привет");
    table->Cancel();
    EXPECT_EQ(field->AsString(), u"");
}

} // namespace
} // namespace qm::test
