// Field proxies over a real engine: values and their conversions, memos and BLOBs written, rewritten,
// truncated and deleted, BLOB calls whose failures raise their codes, and column definition lists.

#include "SqlProxyTestSupport.h"

#include "sql/qmsqlBase.h"
#include "sql/qmsqlBaseContext.h"

namespace qm::sqltest
{
namespace
{

using FieldProxyTest = ProxyTest;

// Characters outside ASCII, so a loss in any narrow conversion shows up as a difference.
const std::u16string cJapanese = u"\u554F\u984C\u6587\u3067\u3059\u3002\u25CB\u00D7\u25C6";

// The first half writes two rows through one proxy and reads them through another. The second half
// rewrites fields of the first row, posts them with Update and lets the reader fetch the row
// again.
TEST_F(FieldProxyTest, ValuesAndBlobsReadBackAsWritten)
{
    BuildItems();
    TTable items = Open(u"items");
    // Holds a zero byte in the middle and 255 at the end, so a read that stops at a zero or alters
    // high bytes fails.
    const std::vector<uint8_t> picture{0x89, 'P', 'N', 'G', 0, 1, 2, 3, 255};
    AddItem(*items, u"first", 1, 1.5, Variant(cJapanese), Variant(picture), Variant(u"memo text"));
    // The second row gives empty texts for the note and memo and no value for the picture; these
    // are the two ways to end up with no BLOB.
    AddItem(*items, u"second", 2, 2.5, Variant(u""), Variant(), Variant(u""));
    TTable reader = Open(u"items", somReadOnly);
    ASSERT_TRUE(reader->First());
    EXPECT_EQ(Text(*reader, u"note"), cJapanese);
    EXPECT_EQ(Value(*reader, u"pic").AsBytes(), picture);
    EXPECT_EQ(Text(*reader, u"memo"), u"memo text");
    TqmSqlFieldProxy* id = reader->FieldByName(u"id");
    // GetType gives the type callers work with, GetRealType the one stored in the dictionary, and
    // they differ for AutoInc.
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
    // Kept so that the rewrite below can be shown to reuse the same BLOB and not to make a new
    // one.
    const int64_t blob = note->GetBLOBNo();
    EXPECT_NE(blob, 0);
    EXPECT_TRUE(note->SetValue(Variant(u"\u77ED"), false, false));
    EXPECT_EQ(note->GetBLOBNo(), blob) << "rewritten in place";
    EXPECT_EQ(Text(*items, u"note"), u"\u77ED");
    // An empty text clears the field and still returns true, whereas Null and an Empty Variant
    // clear it and return false. The result therefore tells whether a value was given, not whether
    // the call worked.
    EXPECT_TRUE(items->FieldByName(u"pic")->SetValue(Variant(u""), false, false));
    EXPECT_TRUE(items->FieldByName(u"pic")->IsNull());
    EXPECT_FALSE(items->FieldByName(u"memo")->SetValue(Variant::Null(), false, false));
    EXPECT_TRUE(items->FieldByName(u"memo")->IsNull());
    EXPECT_FALSE(items->FieldByName(u"qty")->SetValue(Variant(), false, false));
    // The changes reach other proxies with this call, so it has to come before the reader looks.
    EXPECT_EQ(items->Update(), 0u);
    // Moving to the first row again makes the reader fetch the record anew; it was last on the
    // second row.
    ASSERT_TRUE(reader->First());
    EXPECT_EQ(Text(*reader, u"note"), u"\u77ED");
    EXPECT_EQ(Text(*reader, u"pic"), u"<null>");
    EXPECT_EQ(Text(*reader, u"memo"), u"<null>");
    EXPECT_EQ(Text(*reader, u"qty"), u"<null>");

    // Conversions that fail name the field.
    try
    {
        // The text "many" is no number, and the error must name the column, since the caller may
        // be filling many fields at once.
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
        // Closed at the end of this scope, before the table is opened again through the faulty
        // cursor.
        TTable items = Open(u"items");
        AddItem(*items, u"with note", 1, 1.0, Variant(u"original note"));
    }
    // Filled by OpenFaulty. The test uses it to plan failures and to count deleted BLOBs.
    TFaultyCursor* cursor = nullptr;
    TTable faulty = OpenFaulty(cursor);
    constexpr uint32_t cIoError = 9729;
    struct Case
    {
        // The key under which the failure is planned in the cursor's Faults.
        const char* Op;
        bool NewBlob; // written into a record without a BLOB
        bool Read;
    };
    // The length is asked for both on reading and on rewriting an existing BLOB, so it appears
    // twice. Create comes into play for a field without a BLOB, truncate for one that has a longer
    // BLOB.
    const Case cases[] = {
        {"length", false, true},  {"read", false, true},   {"create", true, false},    {"write", true, false},
        {"length", false, false}, {"write", false, false}, {"truncate", false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << c.Op << (c.NewBlob ? " new" : "") << (c.Read ? " read" : " write"));
        // Fetches the stored record again, so changes the previous case made to the record buffer
        // do not carry over.
        ASSERT_TRUE(faulty->First());
        TqmSqlFieldProxy* note = faulty->FieldByName(u"note");
        // Clears the reference in the record buffer alone. The stored record still points to its
        // BLOB, which is why the text is found again at the end of the case.
        if (c.NewBlob) note->SetBLOBNo(0);
        // The counter runs on over all cases, so each case compares against its own starting
        // value.
        const int deleted = cursor->Deleted;
        cursor->Faults[c.Op] = cIoError;
        if (c.Read)
            EXPECT_EQ(RaisedCode<EqmSqlFieldProxyException>([&] { note->GetValue(nullptr); }), cIoError);
        else
            EXPECT_EQ(RaisedCode<EqmSqlFieldProxyException>(
                          [&] { note->SetValue(Variant(u"short"), false, false); }),
                      cIoError);
        // A planned fault disappears when it strikes, so an empty list proves that the operation
        // was really called.
        EXPECT_TRUE(cursor->Faults.empty());
        if (c.NewBlob)
        {
            EXPECT_TRUE(note->IsNull()) << "no BLOB is referenced";
            // A failed write comes after the BLOB was created, so there is one to delete. A failed
            // create leaves none.
            EXPECT_EQ(cursor->Deleted - deleted, std::string(c.Op) == "write" ? 1 : 0);
        }
        // Drops the unposted buffer before checking the stored text. In the truncate case "short"
        // has replaced the first five characters of "original note", which gives "shortnal note".
        ASSERT_TRUE(faulty->First());
        // The new bytes go in before the BLOB is cut to their length: only a failed cut leaves them.
        EXPECT_EQ(Text(*faulty, u"note"),
                  std::string(c.Op) == "truncate" ? u"shortnal note" : u"original note");
    }
}

// Every proxy describes its own field as the table's dictionary does, each column with a layout of its
// own so that one field's answer given for another's shows; AutoInc and RecRev read as Word32.
TEST_F(FieldProxyTest, ProxiesDescribeTheirFields)
{
    TDictionary dict = NewDictionary();
    TqmFieldsDescriptor* defs = dict->FieldsDescriptor();
    defs->AddField(u"id", u"", qmtAutoInc, 0, 0, false);
    defs->AddField(u"big", u"", qmtInt64, 0, 0, false);
    // The only column with a nonzero fifth argument, which is the width its text is padded to; it
    // is smaller than the 7 units of the column.
    defs->AddField(u"padded", u"", qmtWideString, 7, 5, false);
    defs->AddField(u"ansi", u"", qmtNullString, 11, 0, false);
    defs->AddField(u"rev", u"", qmtRecRev, 0, 0, false);
    defs->AddField(u"memo", u"", qmtBlobMemo, 0, 0, false);
    defs->AddField(u"flag", u"", qmtBoolean, 0, 0, false);
    Build(u"shapes", dict.get());
    TTable table = Open(u"shapes");
    // Fetched once and compared with what each proxy reports, so all of them must share this
    // cursor and its descriptors.
    TqmSqlAbstractCursor* cursor = table->Cursor();
    TqmFieldsDescriptor* fields = cursor->TableDescriptor()->FieldsDescriptor();
    ASSERT_EQ(table->FieldCount(), 7);
    // Asked out of order: each proxy is made from its own index alone.
    for (const int32_t i : {4, 0, 6, 2, 1, 5, 3})
    {
        TqmSqlFieldProxy* proxy = table->FieldC(i);
        TqmFieldDescriptor* field = fields->FieldDescriptor(i);
        SCOPED_TRACE(Utf16ToUtf8(field->Name()));
        EXPECT_EQ(proxy->Name(), field->Name());
        EXPECT_EQ(proxy->Index(), i);
        EXPECT_EQ(proxy->Descriptor(), field);
        EXPECT_EQ(proxy->FieldsDescriptor(), fields);
        EXPECT_EQ(proxy->Cursor(), cursor);
        EXPECT_EQ(proxy->OwnerTable(), table.get());
        EXPECT_EQ(proxy->GetRealType(), field->FieldType());
        // Both counter types show as Word32 to callers; for the others the two types are equal.
        const bool counter = field->FieldType() == qmtAutoInc || field->FieldType() == qmtRecRev;
        EXPECT_EQ(proxy->GetType(), counter ? qmtWord32 : field->FieldType());
        EXPECT_EQ(proxy->GetSize(), field->Units());
        EXPECT_EQ(proxy->GetDecimals(), field->DecPl());
        EXPECT_EQ(proxy->FieldBufferOffset(), field->Offset());
        EXPECT_EQ(proxy->GetPhysicalSize(), field->Length());
        EXPECT_EQ(proxy->IsBlob(), field->FieldType() == qmtBlobMemo);
    }
    // The padded text is padded as its field says; the ANSI texts read back as written.
    table->Insert();
    EXPECT_TRUE(table->FieldC(2)->SetValue(Variant(u"ab"), false, false));
    EXPECT_TRUE(table->FieldC(3)->SetValue(Variant(u"cafe"), false, false));
    EXPECT_TRUE(table->FieldC(5)->SetValue(Variant(u"naive"), false, false));
    table->Post(false);
    TTable reader = Open(u"shapes", somReadOnly);
    ASSERT_TRUE(reader->First());
    // Taken from the opened table's descriptor, not assumed to be the 5 given above. The check for
    // more than 2 also keeps the subtraction below from wrapping around; with 5, "ab" gets three
    // spaces.
    const int32_t pad = fields->FieldDescriptor(2)->DecPl();
    ASSERT_GT(pad, 2);
    EXPECT_EQ(reader->FieldC(2)->GetValue(nullptr).AsString(), u"ab" + std::u16string(size_t(pad) - 2, u' '));
    EXPECT_EQ(reader->FieldC(3)->GetValue(nullptr).AsString(), u"cafe");
    EXPECT_EQ(reader->FieldC(5)->GetValue(nullptr).AsString(), u"naive");
}

// The columns read most (Int32, text) are read without the general conversion: a NULL still reads as
// Null, a zero or empty value as itself, and a padded text column pads only as the context asks.
TEST_F(FieldProxyTest, IntegerAndTextColumnsReadAsStored)
{
    TDictionary dict = NewDictionary();
    dict->FieldsDescriptor()->AddField(u"n", u"", qmtInt32, 0, 0, false);
    dict->FieldsDescriptor()->AddField(u"w", u"", qmtWideString, 6, 0, false);
    // Same size as "w" but with a padding width of 6, so the two columns differ in padding alone.
    dict->FieldsDescriptor()->AddField(u"p", u"", qmtWideString, 6, 6, false);
    Build(u"vals", dict.get());
    struct TRow
    {
        Variant N, W, P;
    };
    // The rows cover an ordinary value, Null, zero with empty texts, and the limits: the smallest
    // Int32, written as a difference because its positive part does not fit an int, and texts that
    // fill all six characters and so get no padding.
    const std::vector<TRow> rows = {
        {Variant(7), Variant(u"ab"), Variant(u"ab")},
        {Variant::Null(), Variant::Null(), Variant::Null()},
        {Variant(0), Variant(u""), Variant(u"")},
        {Variant(int32_t(-2147483647 - 1)), Variant(u"abcdef"), Variant(u"abcdef")},
    };
    TTable writer = Open(u"vals");
    for (const TRow& row : rows)
    {
        writer->Insert();
        writer->FieldByName(u"n")->SetValue(row.N, false, false);
        writer->FieldByName(u"w")->SetValue(row.W, false, false);
        writer->FieldByName(u"p")->SetValue(row.P, false, false);
        writer->Post(false);
    }
    TTable reader = Open(u"vals", somReadOnly);
    // Two contexts that differ in PadValues alone: one keeps the value it is constructed with, the
    // other turns it off.
    TqmSqlContext padding(nullptr, 0, nullptr), plain(nullptr, 0, nullptr);
    plain.PadValues = false;
    // Gives the expected text of column "p": "ab" gets four spaces, an empty text six, and Null
    // stays Null. It needs texts of at most 6 characters, or the subtraction would wrap around.
    auto padded = [](const Variant& aText)
    {
        return aText.IsNull() ? aText
                              : Variant(aText.AsString() + std::u16string(6 - aText.AsString().size(), u' '));
    };
    // Makes Null visible as "<null>", so that it cannot pass for an empty text in the comparisons.
    auto Shown = [](const Variant& aValue)
    { return aValue.IsNull() ? std::u16string(u"<null>") : aValue.AsString(); };
    size_t i = 0;
    for (bool more = reader->First(); more; more = reader->Next(), ++i)
    {
        // Stops before the row table is read past its end if the reader returns more rows than
        // were written.
        ASSERT_LT(i, rows.size());
        const TRow& row = rows[i];
        SCOPED_TRACE(i);
        // A read without a context pads like the padding one; just the plain context returns the
        // text as it was written.
        for (TqmSqlContext* context : {static_cast<TqmSqlContext*>(nullptr), &padding, &plain})
        {
            const Variant n = reader->FieldByName(u"n")->GetValue(context);
            EXPECT_EQ(n.IsNull(), row.N.IsNull());
            if (!row.N.IsNull())
            {
                EXPECT_EQ(n.VarType(), varInteger);
                EXPECT_EQ(n.AsInt64(), row.N.AsInt64());
            }
            EXPECT_EQ(Shown(reader->FieldByName(u"w")->GetValue(context)), Shown(row.W));
            EXPECT_EQ(Shown(reader->FieldByName(u"p")->GetValue(context)),
                      Shown(context == &plain ? row.P : padded(row.P)));
            // The general read, asked for the column's own type, agrees.
            for (const char16_t* field : {u"n", u"w", u"p"})
            {
                // Naming a target type takes the general path, and its result must match the short
                // call for each of the three columns under each context.
                TqmSqlFieldProxy* proxy = reader->FieldByName(field);
                EXPECT_EQ(Shown(proxy->GetValue(context, true, proxy->GetType(), true)),
                          Shown(proxy->GetValue(context)))
                    << Utf16ToUtf8(field);
            }
        }
    }
    // Catches a reader that stops early, which the checks inside the loop would not notice.
    EXPECT_EQ(i, rows.size());
}

// Covers how the list fills in defaults, compares names without case and refuses bad columns, and
// then which kind of key descriptor an index field asks for.
TEST_F(FieldProxyTest, ColumnDefinitionLists)
{
    TqmSqlFieldDefList list;
    list.AddField(u"a", u"", qmtWideString, 0, 0, 1, 1, false, dtNull, Variant(), false, nullptr, false,
                  nullptr);
    // Start 5 and step -1. The step is kept in an unsigned 32-bit field, so -1 becomes 4294967295.
    list.AddField(u"n", u"", qmtAutoInc, 0, 0, 5, -1, false, dtNull, Variant(), true, nullptr, false,
                  nullptr);
    // Inserted at the front, so "a" moves to position 1 and "n" to position 2, the positions the
    // checks below use.
    list.InsertField(0, u"first", u"", qmtInt32, 0, 0, 1, 1, false, dtNull, Variant(), false, nullptr, false,
                     nullptr);
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.GetField(0)->fdName, u"first");
    EXPECT_EQ(list.GetField(1)->fdUnits, 255) << "a string column without size";
    EXPECT_EQ(list.GetField(2)->fdIncStep, 4294967295u) << "a negative step is taken unsigned";
    EXPECT_TRUE(list.FieldExists(u"A"));
    // Found by a name in other case, and the flag lands on the column "a" itself.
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
    // Duplicates are found without regard to case: "FIRST" clashes with "first".
    EXPECT_THROW(list.AddField(u"FIRST", u"", qmtInt32, 0, 0, 1, 1, false, dtNull, Variant(), false, nullptr,
                               false, nullptr),
                 EStringListError);
    // Each pair breaks one rule and keeps the other valid, so the message shows which check
    // refused it.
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
    // Neither the duplicate nor the two refused AutoInc columns left an entry behind.
    EXPECT_EQ(list.Count(), 3);

    // The third argument asks for ignoring case, the fourth carries comparison flags and the fifth
    // the locale.
    TqmIndexFieldDef plain(0, false, false, 0, 0, nbTop);
    TqmIndexFieldDef caseless(0, false, true, 0, 2048, nbTop);
    TqmIndexFieldDef width(0, false, false, 0x20000, 0, nbTop);
    TqmIndexFieldDef localized(0, true, true, 0, 1041, nbTop);
    // A field with no text options needs a plain key, and ignoring case with 2048 as locale needs
    // the simple text form. The width flag, or the locale 1041 in the last definition, calls for
    // the extended form.
    EXPECT_EQ(plain.DescriptorTypeNeeded(), kfdtPlain);
    EXPECT_EQ(caseless.DescriptorTypeNeeded(), kfdtSimpleText);
    EXPECT_EQ(width.DescriptorTypeNeeded(), kfdtExtendedText);
    // The definition decodes the flag 0x20000 into its own member.
    EXPECT_TRUE(width.ifdIgnoreWidth);
    EXPECT_EQ(localized.DescriptorTypeNeeded(), kfdtExtendedText);
}

} // namespace
} // namespace qm::sqltest
