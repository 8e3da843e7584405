// Field proxies over a real engine: values and their conversions, memos and BLOBs written, rewritten,
// truncated and deleted, BLOB calls whose failures raise their codes, and column definition lists.

#include "SqlProxyTestSupport.h"

#include "sql/qmsqlBase.h"

namespace qm::sqltest
{
namespace
{

using FieldProxyTest = ProxyTest;

const std::u16string cJapanese = u"\u554F\u984C\u6587\u3067\u3059\u3002\u25CB\u00D7\u25C6";

TEST_F(FieldProxyTest, ValuesAndBlobsReadBackAsWritten)
{
    BuildItems();
    TTable items = Open(u"items");
    const std::vector<uint8_t> picture{0x89, 'P', 'N', 'G', 0, 1, 2, 3, 255};
    AddItem(*items, u"first", 1, 1.5, Variant(cJapanese), Variant(picture), Variant(u"memo text"));
    AddItem(*items, u"second", 2, 2.5, Variant(u""), Variant(), Variant(u""));
    TTable reader = Open(u"items", somReadOnly);
    ASSERT_TRUE(reader->First());
    EXPECT_EQ(Text(*reader, u"note"), cJapanese);
    EXPECT_EQ(Value(*reader, u"pic").AsBytes(), picture);
    EXPECT_EQ(Text(*reader, u"memo"), u"memo text");
    TqmSqlFieldProxy* id = reader->FieldByName(u"id");
    EXPECT_EQ(id->GetType(), qmtWord32);
    EXPECT_EQ(id->GetRealType(), qmtAutoInc);
    EXPECT_EQ(id->GetValue(nullptr).AsInt64(), 1);
    EXPECT_TRUE(reader->FieldByName(u"note")->IsBlob());
    EXPECT_FALSE(reader->FieldByName(u"note")->IsBlobRef());
    ASSERT_TRUE(reader->Next());
    for (const char16_t* field : {u"note", u"pic", u"memo"})
        EXPECT_TRUE(Value(*reader, field).IsNull()) << "empty and NULL BLOBs read as Null";
    EXPECT_TRUE(Value(*reader, u"keyword").IsNull());

    // Rewriting: a shorter value truncates, an empty one deletes the BLOB and leaves NULL.
    ASSERT_TRUE(items->First());
    TqmSqlFieldProxy* note = items->FieldByName(u"note");
    const int64_t blob = note->GetBLOBNo();
    EXPECT_NE(blob, 0);
    EXPECT_TRUE(note->SetValue(Variant(u"\u77ED"), false, false));
    EXPECT_EQ(note->GetBLOBNo(), blob) << "rewritten in place";
    EXPECT_EQ(Text(*items, u"note"), u"\u77ED");
    EXPECT_TRUE(items->FieldByName(u"pic")->SetValue(Variant(u""), false, false));
    EXPECT_TRUE(items->FieldByName(u"pic")->IsNull());
    EXPECT_FALSE(items->FieldByName(u"memo")->SetValue(Variant::Null(), false, false));
    EXPECT_TRUE(items->FieldByName(u"memo")->IsNull());
    EXPECT_FALSE(items->FieldByName(u"qty")->SetValue(Variant(), false, false));
    EXPECT_EQ(items->Update(), 0u);
    ASSERT_TRUE(reader->First());
    EXPECT_EQ(Text(*reader, u"note"), u"\u77ED");
    EXPECT_EQ(Text(*reader, u"pic"), u"<null>");
    EXPECT_EQ(Text(*reader, u"memo"), u"<null>");
    EXPECT_EQ(Text(*reader, u"qty"), u"<null>");

    // Conversions that fail name the field.
    try
    {
        items->FieldByName(u"qty")->SetValue(Variant(u"many"), false, false);
        ADD_FAILURE() << "no exception";
    }
    catch (const EqmInternalSQLException& e)
    {
        EXPECT_NE(e.Message().find(u" [Field: qty]"), std::u16string::npos) << Utf16ToUtf8(e.Message());
    }
}

// Every failing BLOB call raises its code; a BLOB whose first write failed is deleted, and the field
// keeps no reference to it.
TEST_F(FieldProxyTest, BlobFailuresRaiseTheirCodes)
{
    BuildItems();
    {
        TTable items = Open(u"items");
        AddItem(*items, u"with note", 1, 1.0, Variant(u"original note"));
    }
    TFaultyCursor* cursor = nullptr;
    TTable faulty = OpenFaulty(cursor);
    constexpr uint32_t cIoError = 9729;
    struct Case
    {
        const char* Op;
        bool NewBlob; // written into a record without a BLOB
        bool Read;
    };
    const Case cases[] = {
        {"length", false, true},  {"read", false, true},   {"create", true, false},    {"write", true, false},
        {"length", false, false}, {"write", false, false}, {"truncate", false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << c.Op << (c.NewBlob ? " new" : "") << (c.Read ? " read" : " write"));
        ASSERT_TRUE(faulty->First());
        TqmSqlFieldProxy* note = faulty->FieldByName(u"note");
        if (c.NewBlob) note->SetBLOBNo(0);
        const int deleted = cursor->Deleted;
        cursor->Faults[c.Op] = cIoError;
        if (c.Read)
            EXPECT_EQ(RaisedCode<EqmSqlFieldProxyException>([&] { note->GetValue(nullptr); }), cIoError);
        else
            EXPECT_EQ(RaisedCode<EqmSqlFieldProxyException>(
                          [&] { note->SetValue(Variant(u"short"), false, false); }),
                      cIoError);
        EXPECT_TRUE(cursor->Faults.empty());
        if (c.NewBlob)
        {
            EXPECT_TRUE(note->IsNull()) << "no BLOB is referenced";
            EXPECT_EQ(cursor->Deleted - deleted, std::string(c.Op) == "write" ? 1 : 0);
        }
        ASSERT_TRUE(faulty->First());
        // The new bytes go in before the BLOB is cut to their length: only a failed cut leaves them.
        EXPECT_EQ(Text(*faulty, u"note"),
                  std::string(c.Op) == "truncate" ? u"shortnal note" : u"original note");
    }
}

TEST_F(FieldProxyTest, ColumnDefinitionLists)
{
    TqmSqlFieldDefList list;
    list.AddField(u"a", u"", qmtWideString, 0, 0, 1, 1, false, dtNull, Variant(), false, nullptr, false,
                  nullptr);
    list.AddField(u"n", u"", qmtAutoInc, 0, 0, 5, -1, false, dtNull, Variant(), true, nullptr, false,
                  nullptr);
    list.InsertField(0, u"first", u"", qmtInt32, 0, 0, 1, 1, false, dtNull, Variant(), false, nullptr, false,
                     nullptr);
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.GetField(0)->fdName, u"first");
    EXPECT_EQ(list.GetField(1)->fdUnits, 255) << "a string column without size";
    EXPECT_EQ(list.GetField(2)->fdIncStep, 4294967295u) << "a negative step is taken unsigned";
    EXPECT_TRUE(list.FieldExists(u"A"));
    list.SetRequired(u"A");
    EXPECT_TRUE(list.GetField(1)->fdRequired);
    try
    {
        list.SetRequired(u"zz");
        ADD_FAILURE() << "no exception";
    }
    catch (const EqmInternalSQLException& e)
    {
        EXPECT_NE(e.Message().find(u"Column not found:\"zz\""), std::u16string::npos);
    }
    EXPECT_THROW(list.AddField(u"FIRST", u"", qmtInt32, 0, 0, 1, 1, false, dtNull, Variant(), false, nullptr,
                               false, nullptr),
                 EStringListError);
    for (auto [start, step, text] : {std::tuple{0, 1, u"AutoInc start needs to be larger than 0"},
                                     std::tuple{2, 0, u"AutoInc step needs to be larger than 0"}})
        try
        {
            list.AddField(u"x", u"", qmtAutoInc, 0, 0, start, step, false, dtNull, Variant(), false, nullptr,
                          false, nullptr);
            ADD_FAILURE() << "no exception";
        }
        catch (const Exception& e)
        {
            EXPECT_EQ(e.Message(), text);
        }
    EXPECT_EQ(list.Count(), 3);

    TqmIndexFieldDef plain(0, false, false, 0, 0, nbTop);
    TqmIndexFieldDef caseless(0, false, true, 0, 2048, nbTop);
    TqmIndexFieldDef width(0, false, false, 0x20000, 0, nbTop);
    TqmIndexFieldDef localized(0, true, true, 0, 1041, nbTop);
    EXPECT_EQ(plain.DescriptorTypeNeeded(), kfdtPlain);
    EXPECT_EQ(caseless.DescriptorTypeNeeded(), kfdtSimpleText);
    EXPECT_EQ(width.DescriptorTypeNeeded(), kfdtExtendedText);
    EXPECT_TRUE(width.ifdIgnoreWidth);
    EXPECT_EQ(localized.DescriptorTypeNeeded(), kfdtExtendedText);
}

} // namespace
} // namespace qm::sqltest
