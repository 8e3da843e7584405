// A pack builds the copy's indexes in bulk. For every kind of key (integer, text with and without case,
// date, double descending, unique with NULLs, several fields) and for tables from empty to several
// levels deep, the packed table answers in every index as it did before, as a table that took the same
// records key by key does, passes the tree check, and goes on taking inserts and deletes alike.

#include "server/MaintenanceTestSupport.h"

#include "platform/DateTime.h"
#include "storage/qmseIndexEngineStaticKeyBstarTree.h"

namespace qm::test
{
namespace
{

const char16_t* const cIndexes[] = {u"ById",   u"ByNameCase", u"ByNameBlind", u"ByDay",
                                    u"ByDown", u"ByCode",     u"ByNameCodeId"};

class PackKeysTest : public MaintenanceFixture
{
  protected:
    static TDictionaryPtr Dictionary()
    {
        TDictionaryPtr dict = NewDictionary();
        TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
        fields->AddField(u"id", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"name", u"", qmtNullString, 10, 0, false);
        fields->AddField(u"day", u"", qmtDate, 0, 0, false);
        fields->AddField(u"amount", u"", qmtDouble, 0, 0, false);
        fields->AddField(u"code", u"", qmtInt32, 0, 0, false);
        TqmMainIndicesDescriptor* indices = dict->IndicesDescriptor();
        auto key = [&](const char16_t* aName, TqmIndexDups aDups)
        { return static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(aName, 0, aDups)->KeyDescriptor()); };
        auto text = [](TqmCompKeyDescriptor* aKey, bool aIgnoreCase)
        {
            static_cast<TqmTextKeyFieldDescriptor*>(aKey->Add(1, TqmTextKeyFieldDescriptor::StaticClass()))
                ->SetIgnoreCase(aIgnoreCase);
        };
        key(u"ById", idNone)->Add(0);
        text(key(u"ByNameCase", idAll), false);
        text(key(u"ByNameBlind", idAll), true);
        key(u"ByDay", idAll)->Add(2);
        key(u"ByDown", idAll)->Add(3)->SetAscend(false);
        key(u"ByCode", idNull)->Add(4);
        TqmCompKeyDescriptor* multi = key(u"ByNameCodeId", idNone);
        text(multi, true);
        multi->Add(4)->SetAscend(false);
        multi->Add(0);
        return dict;
    }

    static int32_t Id(int32_t i) { return int32_t((int64_t(i) * 7919) % 100003); }

    // Record i: names repeat in both cases and are sometimes NULL, days and amounts repeat, codes are
    // unique or NULL.
    static void Fill(TqmAbstractCursor* aCursor, PqmByteArray aRecord, int32_t i)
    {
        aCursor->RecordBufferClear(aRecord);
        aCursor->SetFieldByIndexAsVariant(aRecord, 0, Variant(Id(i)));
        if (i % 11 != 5)
        {
            std::u16string name = u"nm" + IntToStr(int64_t(i % 37));
            if (i % 2) name[0] = u'N';
            aCursor->SetFieldByIndexAsVariant(aRecord, 1, Variant(name));
        }
        aCursor->SetFieldByIndexAsVariant(aRecord, 2,
                                          Variant::FromDate(EncodeDate(2020, 1, 1) + (i * 13) % 400));
        aCursor->SetFieldByIndexAsVariant(aRecord, 3, Variant(double(i % 97) * 0.5 - 20.25));
        if (i % 6 != 0) aCursor->SetFieldByIndexAsVariant(aRecord, 4, Variant(int32_t(i)));
    }

    void Insert(const std::u16string& aTable, const std::vector<int32_t>& aRows)
    {
        TqmAbstractCursor* cursor = Open(fDb, aTable);
        ASSERT_NE(cursor, nullptr);
        PqmByteArray record = cursor->RecordBufferAlloc();
        ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
        for (int32_t i : aRows)
        {
            Fill(cursor, record, i);
            ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u) << Utf16ToUtf8(LastMessage());
        }
        ASSERT_EQ(fDb->TransactionCommit(), 0u);
        cursor->RecordBufferFree(record);
        qmFree(cursor);
    }

    // Deletes every aStep-th record in id order.
    void Thin(const std::u16string& aTable, int32_t aStep)
    {
        TqmAbstractCursor* cursor = Open(fDb, aTable);
        ASSERT_NE(cursor, nullptr);
        PqmByteArray record = cursor->RecordBufferAlloc();
        ASSERT_EQ(cursor->SwitchToIndex(u"ById", -1, false), 0u);
        ASSERT_EQ(cursor->SetToBegin(), 0u);
        ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
        for (int32_t n = 0; cursor->RecordGetNext(qmltNoLock, record) == 0; ++n)
            if (n % aStep == 0)
            {
                ASSERT_EQ(cursor->RecordDelete(record), 0u);
            }
        ASSERT_EQ(fDb->TransactionCommit(), 0u);
        cursor->RecordBufferFree(record);
        qmFree(cursor);
    }

    // Every index's records in its order, each with all its values; the tree check of every index.
    std::vector<std::vector<std::u16string>> Snap(const std::u16string& aTable)
    {
        std::vector<std::vector<std::u16string>> orders;
        TqmAbstractCursor* cursor = Open(fDb, aTable);
        if (!cursor) return orders;
        PqmByteArray record = cursor->RecordBufferAlloc();
        for (const char16_t* index : cIndexes)
        {
            EXPECT_EQ(cursor->SwitchToIndex(index, -1, false), 0u);
            cursor->SetToBegin();
            std::vector<std::u16string>& rows = orders.emplace_back();
            while (cursor->RecordGetNext(qmltNoLock, record) == 0)
            {
                std::u16string row;
                for (int32_t f = 0; f < 5; ++f)
                {
                    const Variant value = cursor->GetFieldByIndexAsVariant(record, f);
                    row += (value.IsNull() ? u"(null)" : value.AsString()) + u"|";
                }
                rows.push_back(row);
            }
        }
        cursor->RecordBufferFree(record);
        TqmBaseIndicesEngine* indices = static_cast<TqmServerTableCursor*>(cursor)->Table()->IndicesEngine();
        for (int32_t i = 0; i < indices->IndexCount(); ++i)
            if (auto* tree = dynamic_cast<TqmStaticKeyBstarTreeIndexEngine*>(indices->biseGetIndex(i)))
            {
                EXPECT_EQ(tree->CheckTree(nullptr), u"") << "index " << i;
            }
        qmFree(cursor);
        return orders;
    }

    TqmTaskStatus Pack(const std::u16string& aTable)
    {
        TqmAbstractTaskInfo* task = nullptr;
        EXPECT_EQ(fDb->TablePack(aTable, u"", task), 0u) << Utf16ToUtf8(LastMessage());
        if (!task) return {};
        const TqmTaskStatus status = WaitForTask(task);
        qmFree(task);
        return status;
    }
};

TEST_F(PackKeysTest, PackedIndexesAnswerAsBeforeAndAsKeyByKeyOnes)
{
    // Empty, one and two records, one leaf's worth, enough for several leaves and levels, and enough
    // that the copy reaches its file in parts before its commit.
    for (int32_t count : {0, 1, 2, 60, 1500, 14000})
    {
        SCOPED_TRACE(testing::Message() << count << " records");
        TDictionaryPtr dict = Dictionary();
        for (const char16_t* name : {u"packed", u"keyed"})
            ASSERT_EQ(fDb->TableBuild(true, name, u"", dict.get(), tsPersistent, false), 0u)
                << Utf16ToUtf8(LastMessage());
        // "packed" gets every record and loses every fourth in id order; "keyed" gets the survivors.
        std::vector<int32_t> all, kept;
        for (int32_t i = 0; i < count; ++i)
            all.push_back(i);
        Insert(u"packed", all);
        Thin(u"packed", 4);
        std::vector<int32_t> byId = all;
        std::sort(byId.begin(), byId.end(), [](int32_t a, int32_t b) { return Id(a) < Id(b); });
        for (size_t n = 0; n < byId.size(); ++n)
            if (n % 4 != 0) kept.push_back(byId[n]);
        std::sort(kept.begin(), kept.end());
        const auto before = Snap(u"packed");
        ASSERT_EQ(before[0].size(), kept.size());
        Insert(u"keyed", kept);

        const TqmTaskStatus status = Pack(u"packed");
        ASSERT_EQ(status.tsErrorCode, 0u) << Utf16ToUtf8(status.tsErrorMessage);
        const auto after = Snap(u"packed");
        EXPECT_EQ(after, before);
        EXPECT_EQ(after, Snap(u"keyed"));

        // Both take the same inserts (splits) and deletes (merges) alike afterwards.
        std::vector<int32_t> more;
        for (int32_t i = count; i < count + 400; ++i)
            more.push_back(i);
        for (const char16_t* name : {u"packed", u"keyed"})
        {
            Insert(name, more);
            Thin(name, 3);
        }
        EXPECT_EQ(Snap(u"packed"), Snap(u"keyed"));
    }
}

} // namespace
} // namespace qm::test
