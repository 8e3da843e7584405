// The table proxy over a real engine: navigation, iteration, ranges, changes, nested tables, field
// lookup, and cursor moves and counts whose engine codes raise instead of reading as the end.

#include "SqlProxyTestSupport.h"

#include "sql/qmsqlBase.h"

#include <functional>
#include <utility>

namespace qm::sqltest
{
namespace
{

using TableProxyTest = ItemsProxyTest;

TEST_F(TableProxyTest, NavigationAndIteration)
{
    EXPECT_EQ(fItems->GetRecordCount(), 4u);
    EXPECT_EQ(Column(*fItems, u"name"), u"bolt,Nut,axle,Gear");
    ASSERT_TRUE(fItems->Last());
    EXPECT_EQ(Text(*fItems, u"name"), u"Gear");
    ASSERT_TRUE(fItems->Prior());
    EXPECT_EQ(Text(*fItems, u"name"), u"axle");
    EXPECT_NE(fItems->GetCurrentRecordID(), 0);

    for (bool copy : {false, true})
        for (bool backward : {false, true})
        {
            SCOPED_TRACE(testing::Message() << "copy " << copy << " backward " << backward);
            std::u16string seen;
            int visits = 0;
            fItems->Iterate(
                [&](void* aCookie)
                {
                    EXPECT_EQ(aCookie, this);
                    seen += Text(*fItems, u"name") + u";";
                    return ++visits < 3;
                },
                this, backward, copy);
            EXPECT_EQ(seen, backward ? u"Gear;axle;Nut;" : u"bolt;Nut;axle;");
            EXPECT_TRUE(fItems->HasNoRecord());
            EXPECT_EQ(fItems->GetCurrentRecordID(), 0);
        }

    TTable parts = Open(u"items:parts");
    EXPECT_FALSE(parts->First()) << "empty";
    EXPECT_EQ(parts->GetCurrentRecordID(), 0);
    for (int32_t i : {3, 1, 2})
    {
        parts->Insert();
        parts->FieldByName(u"PART")->SetValue(Variant(i), false, false);
        parts->Post(false);
    }
    EXPECT_EQ(Column(*parts, u"part"), u"3,1,2") << "a nested table without index reads in insertion order";

    EXPECT_EQ(fItems->FieldByName(u"NAME"), fItems->FieldC(1));
    EXPECT_EQ(fItems->FieldByName(u"nothing"), nullptr);
    try
    {
        fItems->FieldC(-1);
        ADD_FAILURE() << "no exception";
    }
    catch (const ERangeError& e)
    {
        EXPECT_EQ(e.Message(), u"Field Index out of range (-1)");
    }
    EXPECT_EQ(fItems->FieldC(1)->QualName(), u"items.name");
    EXPECT_EQ(fItems->VisibleFieldCount(), 8);
    EXPECT_EQ(fItems->FirstVisibleField()->Name(), u"id");
}

// Ranges over the current index: single values, a lone Null, partial keys, and the cleared range.
TEST_F(TableProxyTest, RangesOverTheCurrentIndex)
{
    fItems->SetIndex(u"ByQtyDesc");
    EXPECT_EQ(fItems->GetSegments(), 1);
    EXPECT_EQ(Column(*fItems, u"qty"), u"30,12,5,5");
    fItems->SetRange1(Variant(5));
    EXPECT_EQ(Column(*fItems, u"name"), u"bolt,axle");
    fItems->ClearRange();
    fItems->SetIndex(u"ById");
    const Variant low[] = {Variant(2)};
    const Variant high[] = {Variant(3)};
    fItems->SetRange(low, high, 1, 1, true, true, 0);
    EXPECT_EQ(Column(*fItems, u"name"), u"Nut,axle");
    fItems->SetRange(low, high, 1, 1, false, true, 0);
    EXPECT_EQ(Column(*fItems, u"name"), u"axle");
    fItems->ClearRange();
    EXPECT_EQ(fItems->GetRecordCount(), 4u);

    // A compound key: one field ranges over every qty of a name; two fields with the second unassigned
    // keep the count and compare the second with NULL.
    AddItem(*fItems, u"bolt", 9, 0.5);
    fItems->SetIndex(u"ByNameQty");
    const Variant bolt[] = {Variant(u"bolt"), Variant()};
    fItems->SetRange(bolt, bolt, 1, 1, true, true, 0);
    EXPECT_EQ(Column(*fItems, u"qty"), u"9,5") << "qty descends within the name";
    fItems->SetRange(bolt, bolt, 2, 2, true, true, 0);
    EXPECT_EQ(Column(*fItems, u"qty"), u"");
    fItems->ClearRange();

    // A lone Null ranges over the NULL keys.
    fItems->Insert();
    fItems->FieldByName(u"name")->SetValue(Variant(u"loose"), false, false);
    fItems->Post(false);
    fItems->SetIndex(u"ByQtyDesc");
    fItems->SetRange1(Variant::Null());
    EXPECT_EQ(Column(*fItems, u"name"), u"loose");
    fItems->ClearRange();

    try
    {
        fItems->SetIndex(u"NoSuchIndex");
        ADD_FAILURE() << "no exception";
    }
    catch (const EqmSqlDatabaseProxyException& e)
    {
        EXPECT_NE(
            e.Message().find(u"Unable to set active index to \"NoSuchIndex\" on table \"items\". Reason: "),
            std::u16string::npos)
            << Utf16ToUtf8(e.Message());
    }
}

TEST_F(TableProxyTest, ChangesThroughTheProxy)
{
    fItems->SetIndex(u"ById");
    ASSERT_TRUE(fItems->First());
    ASSERT_TRUE(fItems->Next());
    const int64_t nut = fItems->GetCurrentRecordID();
    ASSERT_TRUE(fItems->Last());
    EXPECT_EQ(fItems->GetRecordByID(nut, qmltWriteLock), 0u);
    EXPECT_EQ(Text(*fItems, u"name"), u"Nut");
    fItems->FieldByName(u"qty")->SetValue(Variant(13), false, false);
    EXPECT_EQ(fItems->Update(), 0u);
    EXPECT_EQ(Column(*fItems, u"qty"), u"5,13,5,30");
    ASSERT_TRUE(fItems->First());
    EXPECT_EQ(fItems->Delete(), 0u);
    EXPECT_EQ(Column(*fItems, u"name"), u"Nut,axle,Gear");
    EXPECT_EQ(fItems->GetRecordByIDDirect(nut), 0u);
    EXPECT_EQ(Text(*fItems, u"qty"), u"13");

    // A read-only table refuses values outside SetRange.
    TTable reader = Open(u"items", somReadOnly);
    ASSERT_TRUE(reader->First());
    try
    {
        reader->FieldByName(u"qty")->SetValue(Variant(1), false, false);
        ADD_FAILURE() << "no exception";
    }
    catch (const EqmInternalSQLException& e)
    {
        EXPECT_NE(e.Message().find(u"The value of column items.qty cannot be modified in this context"),
                  std::u16string::npos);
    }
    reader->SetIndex(u"ByQtyDesc");
    reader->SetRange1(Variant(13));
    EXPECT_EQ(Column(*reader, u"name"), u"Nut") << "SetRange may fill the key";

    // A refused insert: its code, raised unless the caller checks it.
    auto keyword = [&](const char16_t* aKeyword)
    {
        fItems->Insert();
        fItems->FieldByName(u"keyword")->SetValue(Variant(aKeyword), false, false);
    };
    keyword(u"unique");
    EXPECT_EQ(fItems->Post(false), 0u);
    keyword(u"unique");
    const uint32_t refused = fItems->Post(true);
    EXPECT_NE(refused, 0u);
    keyword(u"unique");
    EXPECT_EQ(RaisedCode<EqmSqlDatabaseProxyException>([&] { fItems->Post(false); }), refused);
    EXPECT_EQ(fItems->GetRecordCount(), 4u);

    fItems->Empty();
    EXPECT_EQ(fItems->GetRecordCount(), 0u);
}

// A proxy takes over another's cursor with its current index; the keys of an index are visited in order.
TEST_F(TableProxyTest, TransplantedCursorsAndIndexKeys)
{
    TqmSqlTableProxy* byQty = Open(u"items").release();
    byQty->SetIndex(u"ByQtyDesc");
    int destroyed = 0;
    byQty->AddDestroyNotifification(
        {&destroyed, [](void* aCount, TqmSqlTableProxy*) { ++*static_cast<int*>(aCount); }});
    fItems->SetIndex(u"ById");
    TqmSqlAbstractCursor* moved = byQty->Cursor();
    fItems->TransplantCursorFrom(byQty);
    EXPECT_EQ(destroyed, 1) << "the source proxy is freed";
    EXPECT_EQ(fItems->Cursor(), moved);
    EXPECT_EQ(fItems->CurrentIndexName(), u"ByQtyDesc");
    EXPECT_EQ(Column(*fItems, u"name"), u"Gear,Nut,bolt,axle");

    std::vector<int64_t> ids;
    fItems->IterateIndex(
        [&](void*, int64_t aRefId, const uint8_t* aKey)
        {
            EXPECT_NE(aKey, nullptr);
            ids.push_back(aRefId);
            return ids.size() < 3;
        },
        nullptr);
    ASSERT_EQ(ids.size(), 3u);
    ASSERT_TRUE(fItems->First());
    EXPECT_EQ(ids[0], fItems->GetCurrentRecordID()) << "Gear's record comes first";
}

// A range's key buffers are made when the first range is set: every way of setting one must work as the
// first thing a fresh proxy does, also once its cursor was taken from another proxy.
TEST_F(TableProxyTest, FirstRangeOfAFreshProxy)
{
    const Variant five[] = {Variant(5)};
    const Variant two[] = {Variant(2)};
    const Variant three[] = {Variant(3)};
    const Variant bolt[] = {Variant(u"bolt")};
    struct TCase
    {
        const char* Name;
        std::u16string Index;
        std::function<void(TqmSqlTableProxy&)> Set;
        std::u16string Names;
    };
    const TCase cases[] = {
        {"SetRange1", u"ByQtyDesc", [&](TqmSqlTableProxy& aTable) { aTable.SetRange1(Variant(5)); },
         u"bolt,axle"},
        {"SetRange", u"ById",
         [&](TqmSqlTableProxy& aTable) { aTable.SetRange(two, three, 1, 1, true, true, 0); }, u"Nut,axle"},
        {"SetRangeEqual", u"ByNameQty", [&](TqmSqlTableProxy& aTable) { aTable.SetRangeEqual(bolt, 1); },
         u"bolt"},
        {"SetRangeEqualInteger", u"ByQtyDesc",
         [&](TqmSqlTableProxy& aTable) { ASSERT_TRUE(aTable.SetRangeEqualInteger(5)); }, u"bolt,axle"},
        {"SetRangeEqual after SetRangeEqualInteger", u"ByQtyDesc",
         [&](TqmSqlTableProxy& aTable)
         {
             ASSERT_TRUE(aTable.SetRangeEqualInteger(30));
             aTable.SetRangeEqual(five, 1);
         },
         u"bolt,axle"},
    };
    for (const TCase& c : cases)
        for (bool transplanted : {false, true})
        {
            SCOPED_TRACE(testing::Message() << c.Name << (transplanted ? " transplanted" : ""));
            TTable table = Open(u"items");
            if (transplanted) table->TransplantCursorFrom(Open(u"items").release());
            table->SetIndex(c.Index);
            c.Set(*table);
            EXPECT_EQ(Column(*table, u"name"), c.Names);
        }
}

// Field proxies are made when first asked for: in any order and by any way of asking they are the same
// proxies and describe their field, also when the cursor went or was replaced before they were asked
// for; they go with their table.
TEST_F(TableProxyTest, FieldsAreMadeWhenFirstAskedFor)
{
    const std::u16string names[] = {u"id", u"name", u"qty", u"price", u"note", u"pic", u"memo", u"keyword"};
    TqmAbstractCursor* released = nullptr;
    struct TCase
    {
        const char* Name;
        // Done to a fresh proxy before any field is asked for.
        std::function<void(TqmSqlTableProxy&)> Before;
        // A cursor is left to read the rows through.
        bool Reads;
    };
    const TCase cases[] = {
        {"open", [](TqmSqlTableProxy&) {}, true},
        {"closed", [](TqmSqlTableProxy& aTable) { aTable.Close(); }, false},
        {"released",
         [&](TqmSqlTableProxy& aTable)
         {
             released = aTable.Cursor();
             aTable.ReleaseCursor();
         },
         false},
        {"transplanted",
         [&](TqmSqlTableProxy& aTable) { aTable.TransplantCursorFrom(Open(u"items").release()); }, true},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        TTable table = Open(u"items");
        c.Before(*table);
        ASSERT_EQ(table->FieldCount(), 8);
        // By name and from the last field back: each proxy is made on its own.
        TqmSqlFieldProxy* qty = table->FieldByName(u"QTY");
        ASSERT_NE(qty, nullptr);
        EXPECT_EQ(table->FieldC(2), qty);
        for (int32_t i = 7; i >= 0; --i)
        {
            TqmSqlFieldProxy* field = table->FieldC(i);
            EXPECT_EQ(field->Index(), i);
            EXPECT_EQ(field->Name(), names[i]);
            EXPECT_EQ(field->OwnerTable(), table.get());
            EXPECT_EQ(table->FieldNC(i), field);
            EXPECT_EQ(table->FieldByName(names[i]), field);
        }
        EXPECT_EQ(table->FieldByName(u"missing"), nullptr);
        EXPECT_THROW(table->FieldC(8), ERangeError);
        EXPECT_EQ(table->FieldC(0)->GetType(), qmtWord32) << "an AutoInc field reads as Word32";
        EXPECT_EQ(table->FieldC(3)->GetType(), qmtDouble);
        EXPECT_EQ(table->FieldC(1)->GetSize(), 20);
        if (c.Reads)
        {
            EXPECT_EQ(Column(*table, u"price"), u"0.5,0.25,7,3.5");
        }
        TqmIntf<IqmLifetimeMonitorRef> monitor = table->FieldC(5)->GetLifetimeMonitor();
        table.reset();
        EXPECT_FALSE(monitor->IsAlive()) << "a field proxy goes with its table";
        qmFree(std::exchange(released, nullptr));
    }
    // Never asked for, none is made, and the table goes all the same.
    Open(u"items").reset();
}

// A cursor freed behind the proxy's back is noticed at the next use of it: the use raises "not open", and
// the proxy forgets the cursor, so a later use raises the same and the proxy still goes cleanly.
TEST_F(TableProxyTest, CursorFreedBehindTheProxyRaises)
{
    struct TCase
    {
        const char* Name;
        std::function<void(TqmSqlTableProxy&)> Use;
    };
    const TCase cases[] = {
        {"First", [](TqmSqlTableProxy& aTable) { aTable.First(); }},
        {"Next", [](TqmSqlTableProxy& aTable) { aTable.Next(); }},
        {"Iterate",
         [](TqmSqlTableProxy& aTable) { aTable.Iterate([](void*) { return true; }, nullptr, false, false); }},
        {"SetRangeEqualInteger", [](TqmSqlTableProxy& aTable) { aTable.SetRangeEqualInteger(2); }},
        {"ClearRange", [](TqmSqlTableProxy& aTable) { aTable.ClearRange(); }},
        {"GetRecordCount", [](TqmSqlTableProxy& aTable) { aTable.GetRecordCount(); }},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        TTable table = Open(u"items");
        table->SetIndex(u"ById");
        // The index's integer key is taken while the cursor lives, as a probe before it would.
        ASSERT_TRUE(table->SetRangeEqualInteger(3));
        EXPECT_EQ(Column(*table, u"name"), u"axle");
        qmFree(table->Cursor());
        for (int round = 0; round < 2; ++round)
        {
            try
            {
                c.Use(*table);
                ADD_FAILURE() << "no exception in round " << round;
            }
            catch (const EqmSqlDatabaseProxyException& e)
            {
                EXPECT_EQ(e.Message(), u"QumraDB: The table \"items\" is not open [no error code]");
            }
            EXPECT_EQ(table->Cursor(), nullptr);
        }
    }
}

// Only the end of data and a missing record answer False; any other code raises it.
TEST_F(TableProxyTest, CursorMovesAndCountsRaiseTheirCodes)
{
    TFaultyCursor* cursor = nullptr;
    TTable faulty = OpenFaulty(cursor);
    constexpr uint32_t cIoError = 9729;
    struct Case
    {
        const char* Op;
        uint32_t Code;
        std::function<bool(TqmSqlTableProxy&)> Call;
    };
    const Case cases[] = {
        {"next", cIoError, [](TqmSqlTableProxy& t) { return t.First(); }},
        {"next", cIoError, [](TqmSqlTableProxy& t) { return t.Next(); }},
        {"prior", cIoError, [](TqmSqlTableProxy& t) { return t.Last(); }},
        {"prior", cIoError, [](TqmSqlTableProxy& t) { return t.Prior(); }},
        {"count", cIoError, [](TqmSqlTableProxy& t) { return t.GetRecordCount() > 0; }},
        {"next", 8706, [](TqmSqlTableProxy& t) { return t.First(); }},
        {"prior", 8705, [](TqmSqlTableProxy& t) { return t.Last(); }},
        {"next", 8708, [](TqmSqlTableProxy& t) { return t.Next(); }},
        {"next", 8709, [](TqmSqlTableProxy& t) { return t.Next(); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.Op << " " << c.Code);
        ASSERT_TRUE(faulty->First());
        cursor->Faults[c.Op] = c.Code;
        if (c.Code == cIoError)
            EXPECT_EQ(RaisedCode<EqmSqlDatabaseProxyException>([&] { c.Call(*faulty); }), cIoError);
        else
            EXPECT_FALSE(c.Call(*faulty));
        EXPECT_TRUE(cursor->Faults.empty());
    }
    EXPECT_EQ(faulty->GetRecordCount(), 4u);
}

} // namespace
} // namespace qm::sqltest
