/*
 * Pins down how variant lists of a fixed slot count treat unset slots, repeated stores and
 * out-of-range indexes. The tests fill slots through SetValue, then read the value, locale and
 * type back separately to see which of them a later store replaces.
 */
#include "sql/qmsqlProxiesVariantList.h"

#include <gtest/gtest.h>

namespace qm
{
namespace
{

// Gives distinct, repeatable addresses for comparison only; they point at ints, so nothing may
// dereference them. aNumber must be 0 to 2.
TqmLocaleDescriptor* FakeLocale(int aNumber)
{
    static int locales[3];
    return reinterpret_cast<TqmLocaleDescriptor*>(&locales[aNumber]);
}

TEST(VariantListTest, SlotsAreUnsetUntilAValueIsStored)
{
    TqmIntf<IqmVariantList> list = MakeVariantList(3);
    EXPECT_EQ(list->GetCount(), 3);
    // Starts non-null so the nullptr check below proves that GetValue resets it.
    TqmLocaleDescriptor* locale = FakeLocale(0);
    EXPECT_TRUE(list->GetValue(1, locale).IsNull());
    EXPECT_EQ(locale, nullptr);
    EXPECT_EQ(list->GetValuePtr(1), nullptr);
    EXPECT_EQ(list->GetValuePtr(3), nullptr);
    EXPECT_EQ(list->GetValuePtr(-1), nullptr);
    EXPECT_TRUE(list->GetValue(7, locale).IsNull());
    // Without the locale argument, reading an unset slot throws instead of answering a null
    // Variant.
    EXPECT_THROW(list->GetValue(1), EAssertionFailed);
    EXPECT_THROW(list->GetLocale(1), EAssertionFailed);
    EXPECT_THROW(list->SetValue(3, Variant(1)), EAssertionFailed);
}

TEST(VariantListTest, StoringKeepsOneEntryPerSlot)
{
    TqmIntf<IqmVariantList> list = MakeVariantList(3);
    list->SetValue(0, Variant(5));
    list->SetValue(0, Variant(u"x"), FakeLocale(1));
    EXPECT_EQ(list->GetValue(0).AsString(), u"x");
    EXPECT_EQ(list->GetLocale(0), FakeLocale(1));
    // A store without a locale keeps the slot's earlier one.
    list->SetValue(0, Variant(6));
    EXPECT_EQ(list->GetLocale(0), FakeLocale(1));
    EXPECT_EQ(list->GetValueFast(0).AsInteger(), 6);
    // The pointer reaches the stored value itself, so writing 7 through it shows in GetValue.
    Variant* value = list->GetValuePtr(0);
    ASSERT_NE(value, nullptr);
    *value = Variant(7);
    EXPECT_EQ(list->GetValue(0).AsInteger(), 7);
}

TEST(VariantListTest, TypedListsKeepTypeAndSize)
{
    TqmIntf<IqmTypedVariantList> list = MakeTypedVariantList(2);
    EXPECT_THROW(list->GetType(0), EAssertionFailed);
    // SetValueOnly needs a slot that SetValue has already filled.
    EXPECT_THROW(list->SetValueOnly(0, Variant(1)), EAssertionFailed);
    list->SetValue(0, Variant(u"ab"), FakeLocale(2), qmtWideString, 20);
    list->SetValueOnly(0, Variant(u"cd"));
    EXPECT_EQ(list->GetType(0), qmtWideString);
    EXPECT_EQ(list->GetLocale(0), FakeLocale(2));
    EXPECT_EQ(list->GetValue(0).AsString(), u"cd");
    // A typed list is also an untyped one.
    TqmIntf<IqmVariantList> plain(list);
    // No type is passed here, so slot 1 reports qmtBoolean although it holds the integer 3.
    plain->SetValue(1, Variant(3));
    EXPECT_EQ(list->GetType(1), qmtBoolean);
    EXPECT_EQ(plain->GetCount(), 2);
}

} // namespace
} // namespace qm
