// Record copiers between real tables: whole records where the layouts agree, field by field where
// they do not, BLOBs linked into temporary tables and copied into base tables, read back equal.

#include "SqlProxyTestSupport.h"

#include "sql/qmsqlBase.h"
#include "sql/qmsqlProxiesCopiers.h"

namespace qm::sqltest
{
namespace
{

using TColumns = std::unique_ptr<TqmSqlFieldDefList, TFreeObject>;
using TCopier = std::unique_ptr<TqmSqlRecordCopier, TFreeObject>;

class CopierTest : public ProxyTest
{
  protected:
    static TColumns
    Columns(std::initializer_list<std::tuple<const char16_t*, TqmFieldType, int32_t>> aColumns)
    {
        TColumns list(qmNew<TqmSqlFieldDefList>());
        for (const auto& [name, type, size] : aColumns)
            list->AddField(name, u"", type, size, 0, 1, 1, false, dtNull, Variant(), false, nullptr, false,
                           nullptr);
        return list;
    }
    // Every row of aSource through the copier into aTarget.
    static void CopyAll(TqmSqlTableProxy& aSource, TqmSqlTableProxy& aTarget, TqmSqlRecordCopier& aCopier)
    {
        for (bool more = aSource.First(); more; more = aSource.Next())
        {
            aTarget.Insert();
            aCopier.Execute();
            aTarget.Post(false);
        }
    }
    template <class C> static bool Is(TqmSqlRecordCopier& aCopier, int32_t aIndex)
    {
        return dynamic_cast<C*>(aCopier.FieldCopier(aIndex)) != nullptr;
    }
};

// The same layout, every field onto itself in order: one block move per row. Reordered and retyped
// fields go field by field, a NULL leaving the target's bytes alone.
TEST_F(CopierTest, WholeRecordsWhereLayoutsAgreeFieldsElsewhere)
{
    TColumns columns = Columns({{u"a", qmtInt32, 0}, {u"b", qmtWideString, 10}, {u"c", qmtDouble, 0}});
    TTable source(fProxy->CreateTemporaryTableWithoutIndex(nullptr, columns.get()));
    for (int32_t i = 1; i <= 3; ++i)
    {
        source->Insert();
        source->FieldC(0)->SetValue(Variant(i * 10), false, false);
        if (i != 2) source->FieldC(1)->SetValue(Variant(u"\u884C" + IntToStr(i)), false, false);
        source->FieldC(2)->SetValue(Variant(i + 0.5), false, false);
        source->Post(false);
    }

    TTable same(fProxy->CreateTemporaryTableWithoutIndex(nullptr, columns.get()));
    TCopier whole(qmNew<TqmSqlRecordCopier>(false, false));
    for (int32_t i = 0; i < 3; ++i)
        whole->Add(source->FieldC(i), same->FieldC(i));
    CopyAll(*source, *same, *whole);
    EXPECT_TRUE(whole->CopiesWholeRecord());
    EXPECT_FALSE(whole->ContainsBLOBFields());
    EXPECT_EQ(Column(*same, u"b"), u"\u884C1,<null>,\u884C3");
    EXPECT_EQ(Column(*same, u"c"), u"1.5,2.5,3.5");

    // Reordered, retyped and resized: byte copies only where the layouts agree.
    TColumns other = Columns({{u"c", qmtDouble, 0}, {u"a", qmtInt64, 0}, {u"b", qmtWideString, 20}});
    TTable target(fProxy->CreateTemporaryTableWithoutIndex(nullptr, other.get()));
    TCopier fields(qmNew<TqmSqlRecordCopier>(false, false));
    fields->Add(source->FieldC(2), target->FieldC(0));
    fields->Add(source->FieldC(0), target->FieldC(1));
    fields->Add(source->FieldC(1), target->FieldC(2));
    EXPECT_TRUE(Is<TqmSqlNarrowBlitFieldCopier>(*fields, 0));
    EXPECT_TRUE(Is<TqmSqlNarrowMapFieldCopier>(*fields, 1));
    EXPECT_TRUE(Is<TqmSqlNarrowMapFieldCopier>(*fields, 2));
    EXPECT_EQ(static_cast<TqmSqlBlitFieldCopier*>(fields->FieldCopier(0))->CopyType(), ct8);
    CopyAll(*source, *target, *fields);
    EXPECT_FALSE(fields->CopiesWholeRecord());
    EXPECT_EQ(Column(*target, u"a"), u"10,20,30");
    EXPECT_EQ(Column(*target, u"b"), u"\u884C1,<null>,\u884C3");
    EXPECT_EQ(Column(*target, u"c"), u"1.5,2.5,3.5");

    // A NULL source sets the null bit only.
    ASSERT_TRUE(source->First());
    ASSERT_TRUE(source->Next());
    target->Insert();
    target->FieldC(2)->SetValue(Variant(u"kept"), false, false);
    fields->Execute();
    EXPECT_TRUE(target->FieldC(2)->IsNull());
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(target->FieldC(2)->GetFieldBuffer())),
              u"kept");

    // A pair no converter serves is refused when it is added.
    TColumns guid = Columns({{u"g", qmtGuid, 0}});
    TTable guids(fProxy->CreateTemporaryTableWithoutIndex(nullptr, guid.get()));
    TCopier refused(qmNew<TqmSqlRecordCopier>(false, false));
    try
    {
        refused->Add(source->FieldC(2), guids->FieldC(0));
        ADD_FAILURE() << "no exception";
    }
    catch (const Exception& e)
    {
        EXPECT_EQ(e.Message(), u"No valid FieldMapper found to map values of type Double to GUID");
    }
}

// BLOBs of a base table: linked into a temporary table of the same database, copied into a base
// table, converted between BLOB kinds; all read back equal.
TEST_F(CopierTest, BlobsAreLinkedOrCopied)
{
    BuildItems();
    TTable items = Open(u"items");
    const std::vector<uint8_t> picture{1, 2, 3, 0, 255};
    AddItem(*items, u"one", 1, 1.0, Variant(u"\u554F\u984C\u4E00"), Variant(picture), Variant(u"memo one"));
    AddItem(*items, u"two", 2, 2.0);
    std::unique_ptr<TqmSqlFieldDefList, TFreeObject> layout(items->ExtractFieldDef());

    TTable result(fProxy->CreateTemporaryTableWithoutIndex(nullptr, layout.get()));
    TCopier linker(qmNew<TqmSqlRecordCopier>(false, false));
    for (int32_t i = 0; i < items->FieldCount(); ++i)
        linker->Add(items->FieldC(i), result->FieldC(i));
    EXPECT_TRUE(Is<TqmSqlBLOBFieldRefCopier>(*linker, 4));
    // Links are made inside a transaction.
    ASSERT_EQ(fProxy->StartTransaction(false, false, false), 0u);
    CopyAll(*items, *result, *linker);
    fProxy->Commit();
    EXPECT_FALSE(linker->CopiesWholeRecord());
    ASSERT_TRUE(result->First());
    EXPECT_TRUE(result->FieldByName(u"note")->IsBlobRef());
    EXPECT_EQ(Text(*result, u"note"), u"\u554F\u984C\u4E00");
    EXPECT_EQ(Value(*result, u"pic").AsBytes(), picture);
    EXPECT_EQ(Text(*result, u"memo"), u"memo one");
    ASSERT_TRUE(result->Next());
    EXPECT_EQ(Text(*result, u"note"), u"<null>");

    // Into a base table the contents are copied.
    TDictionary dict = ItemsDictionary();
    Build(u"copy", dict.get());
    TTable copy = Open(u"copy");
    TCopier copier(qmNew<TqmSqlRecordCopier>(false, false));
    for (int32_t i = 1; i < items->FieldCount(); ++i)
        copier->Add(items->FieldC(i), copy->FieldC(i));
    CopyAll(*items, *copy, *copier);
    ASSERT_TRUE(copy->First());
    EXPECT_FALSE(copy->FieldByName(u"note")->IsBlobRef());
    EXPECT_EQ(Text(*copy, u"note"), u"\u554F\u984C\u4E00");
    EXPECT_EQ(Value(*copy, u"pic").AsBytes(), picture);
    items->SetIndex(u"ById");
    ASSERT_TRUE(items->First());
    items->FieldByName(u"note")->SetValue(Variant(u"changed"), false, false);
    EXPECT_EQ(items->Update(), 0u);
    ASSERT_TRUE(copy->First());
    EXPECT_EQ(Text(*copy, u"note"), u"\u554F\u984C\u4E00") << "a copy, not a link";

    // Between BLOB kinds: an image goes into a plain BLOB by the BLOB copier, a memo into a wide memo
    // by a converter.
    TColumns kinds = Columns({{u"b", qmtBlob, 0}, {u"w", qmtBlobWideMemo, 0}});
    TTable converted(fProxy->CreateTemporaryTableWithoutIndex(nullptr, kinds.get()));
    TCopier between(qmNew<TqmSqlRecordCopier>(true, false));
    between->Add(items->FieldByName(u"pic"), converted->FieldC(0));
    between->Add(items->FieldByName(u"memo"), converted->FieldC(1));
    EXPECT_TRUE(between->ContainsBLOBFields());
    EXPECT_TRUE(Is<TqmSqlBLOBFieldCopier>(*between, 0));
    EXPECT_TRUE(Is<TqmSqlMapFieldCopier>(*between, 1));
    ASSERT_TRUE(items->First());
    converted->Insert();
    between->Execute();
    converted->Post(false);
    ASSERT_TRUE(converted->First());
    EXPECT_EQ(Value(*converted, u"b").AsBytes(), picture);
    EXPECT_EQ(Text(*converted, u"w"), u"memo one");
}

// A link the engine refuses raises its code and leaves the target field NULL.
TEST_F(CopierTest, FailedLinksRaiseTheirCodes)
{
    BuildItems();
    TTable items = Open(u"items");
    AddItem(*items, u"one", 1, 1.0, Variant(u"note"));
    std::unique_ptr<TqmSqlFieldDefList, TFreeObject> layout(items->ExtractFieldDef());
    TTable result(fProxy->CreateTemporaryTableWithoutIndex(nullptr, layout.get()));
    TFaultyCursor* cursor = nullptr;
    TTable target = FaultyOver(*result, cursor);
    TCopier linker(qmNew<TqmSqlRecordCopier>(false, false));
    linker->Add(items->FieldByName(u"note"), target->FieldByName(u"note"));
    ASSERT_TRUE(items->First());
    target->Insert();
    ASSERT_EQ(fProxy->StartTransaction(false, false, false), 0u);
    cursor->Faults["link"] = 9729;
    EXPECT_EQ(RaisedCode<EqmSqlFieldProxyException>([&] { linker->Execute(); }), 9729u);
    EXPECT_TRUE(target->FieldByName(u"note")->IsNull());
    linker->Execute();
    EXPECT_EQ(Text(*target, u"note"), u"note");
    fProxy->Commit();
}

} // namespace
} // namespace qm::sqltest
