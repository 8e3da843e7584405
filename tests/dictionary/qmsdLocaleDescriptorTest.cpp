/*
 * Checks locale descriptors alone, as a setting that nested dictionary items inherit, and as part
 * of a stream. Small test classes form a chain of dictionary, container and fields, and the
 * fixture registers both locale classes because a stream refers to them by name. Expected streams
 * are written or read value by value next to the real reader and writer, so a changed order or
 * type of value fails a test. Some tests switch the global qmDisable30900LocaleFixes, which
 * outlives a test and is therefore put back in TearDown.
 */
#include "dictionary/qmsdLocaleDescriptor.h"

#include "qmsdDictionaryTestSupport.h"

#include "foundation/qmllLocales.h"
#include "platform/Exceptions.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace qm
{
namespace
{

// Root of the ownership chain. Its ReadOnly switch is what makes changes to a locale owned by it
// fail with 15500.
class TLocDictionary : public test::TTestRootOf<TqmLocalizedDictionaryItem>
{
    QM_CLASS(TLocDictionary)

  public:
    using TTestRootOf::TTestRootOf;
};

// A field and a key field are localized items; a plain container sits between table and field.
class TLocField : public TqmLocalizedDictionaryItem
{
    QM_CLASS(TLocField)

  public:
    using TqmLocalizedDictionaryItem::TqmLocalizedDictionaryItem;
};

// Has no locale of its own, so a lookup that starts below it must pass through it to reach the
// dictionary.
class TLocContainer : public TqmDictionaryItem
{
    QM_CLASS(TLocContainer)

  public:
    using TqmDictionaryItem::TqmDictionaryItem;
};

// A locale subclass, to show the class name travels in the locale part.
class TLocSpecial : public TqmLocaleDescriptor
{
    QM_CLASS(TLocSpecial)

  public:
    using TqmLocaleDescriptor::TqmLocaleDescriptor;
};

QM_CLASS_INFO(TLocDictionary, TqmLocalizedDictionaryItem)
QM_CLASS_INFO(TLocField, TqmLocalizedDictionaryItem)
QM_CLASS_INFO(TLocContainer, TqmDictionaryItem)
QM_LOCALE_DESCRIPTOR_CLASS_INFO(TLocSpecial, TqmLocaleDescriptor)

using test::Bytes;
using test::CodeOf;
using test::Decode;
using test::Encode;
using test::Make;
using test::Owned;

// An item header and a version 2 locale body, with or without a recorded sort version.
Bytes LocaleBody(uint32_t aLcid, const NlsVersionInfoEx* aBuild)
{
    return Encode(
        [&](TqmWriter& w)
        {
            // The item header comes first: the integer 3, an empty list, the item ID (9 here) and
            // an empty string. BodyStream reads the same sequence back from the real writer.
            w.WriteInteger(3);
            w.WriteListBegin();
            w.WriteListEnd();
            w.WriteInteger(9);
            w.WriteString(u"");
            // Body version 2 is the one that ends with the sort version. Version 1 stops after the
            // code page.
            w.WriteInteger(2);
            w.WriteInteger(int32_t(aLcid));
            for (int i = 0; i < 5; ++i)
                w.WriteBoolean(false);
            // Place of the override storage code page; 0 means that there is none.
            w.WriteInteger(0);
            // This flag tells the reader whether the four version values follow, so it must agree
            // with the condition below or the rest of the stream is misread.
            w.WriteBoolean(aBuild != nullptr);
            if (aBuild)
            {
                w.WriteInteger(int32_t(aBuild->dwNLSVersion));
                w.WriteInteger(int32_t(aBuild->dwDefinedVersion));
                w.WriteInteger(int32_t(aBuild->dwEffectiveId));
                w.WriteGuid(aBuild->guidCustomVersion);
            }
        });
}

class LocaleDescriptor : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // ReadLocalePart finds the class by the name in the stream, and a class that is not
        // registered is refused with 15499.
        TqmBaseRegisterableDescriptor::RegisterDescriptor(TqmLocaleDescriptor::StaticClass());
        TqmBaseRegisterableDescriptor::RegisterDescriptor(TLocSpecial::StaticClass());
    }
    void TearDown() override
    {
        // LocalePart has already unregistered this class when it gets here, so unregistering must
        // accept a class that is no longer registered.
        TqmBaseRegisterableDescriptor::UnregisterDescriptor(TLocSpecial::StaticClass());
        TqmBaseRegisterableDescriptor::UnregisterDescriptor(TqmLocaleDescriptor::StaticClass());
        // Reset here as well, since a test that stops early would otherwise hand the switched
        // global on to the next one.
        qmDisable30900LocaleFixes = false;
    }
};

} // namespace

// Walks through the settings of a single descriptor: its defaults, the option bits, the code pages
// that follow from a locale, and the refusal of changes under a read-only owner.
TEST_F(LocaleDescriptor, DefaultsFlagsAndCodePages)
{
    auto loc = Make<TqmLocaleDescriptor>(nullptr);
    EXPECT_EQ(loc->Locale(), 1041u); // the system default, converted
    EXPECT_EQ(loc->Flags(), 0u);
    // Both code pages are derived from the locale: 1041 gives 932 for comparing and for storage.
    EXPECT_EQ(loc->CompareCodepage(), 932);
    EXPECT_EQ(loc->StorageCodepage(), 932);
    // Nothing has been recorded yet, and a missing build version counts as equal.
    EXPECT_TRUE(loc->CurrentLocaleVersionEqualToBuildVersion());
    EXPECT_EQ(loc->BuildVersion(), nullptr);

    struct Case
    {
        // The options are single bits: 0x10000 kana, 0x2 non-space, 0x4 symbols, 0x20000 width and
        // 0x1000 string sort. Together they make the mask 0x31006.
        uint32_t flags;
        bool kana, nonSpace, symbols, width, stringSort;
    } cases[] = {
        {0x10002, true, true, false, false, false},
        {0x00004, false, false, true, false, false},
        {0x20000, false, false, false, true, false},
        {0x01000, false, false, false, false, true},
        {0x31006, true, true, true, true, true},
        {0x00001, false, false, false, false, false}, // ignore case is not an option here
    };
    for (const Case& c : cases)
    {
        loc->SetFlags(c.flags);
        EXPECT_EQ(loc->IgnoreKanaType(), c.kana) << c.flags;
        EXPECT_EQ(loc->IgnoreNonSpace(), c.nonSpace) << c.flags;
        EXPECT_EQ(loc->IgnoreSymbols(), c.symbols) << c.flags;
        EXPECT_EQ(loc->IgnoreWidth(), c.width) << c.flags;
        EXPECT_EQ(loc->UseStringSort(), c.stringSort) << c.flags;
        // Bits outside the mask are dropped when set, so 0x00001 comes back as 0 while 0x31006
        // comes back whole.
        EXPECT_EQ(loc->Flags(), c.flags & 0x31006u);
    }

    // Default and neutral locales are converted when set: 2048 and 1024 become 1041, and 0x0009
    // becomes 0x0409. Zero stays zero. That row must remain last, because the check after the loop
    // relies on a descriptor without locale.
    struct Lcid
    {
        uint32_t set, stored;
        uint16_t compare;
    } lcids[] = {{1033, 1033, 1252}, {2048, 1041, 932}, {1024, 1041, 932}, {0x0009, 0x0409, 1252}, {0, 0, 0}};
    for (const Lcid& l : lcids)
    {
        loc->SetLocale(l.set);
        EXPECT_EQ(loc->Locale(), l.stored) << l.set;
        EXPECT_EQ(loc->CompareCodepage(), l.compare) << l.set;
    }
    // No locale: no code pages, except an override; the version test always passes.
    EXPECT_EQ(loc->StorageCodepage(), 0);
    loc->SetOverrideStorageCodepage(1252);
    EXPECT_EQ(loc->StorageCodepage(), 1252);
    // The override survives a change of locale and affects storage only: comparing follows 1041 to
    // 932 while storage stays at 1252.
    loc->SetLocale(1041);
    EXPECT_EQ(loc->StorageCodepage(), 1252);
    EXPECT_EQ(loc->CompareCodepage(), 932);

    // Changes under a read-only dictionary are refused.
    auto dict = Make<TLocDictionary>();
    TqmLocaleDescriptor* own = dict->AddLocaleDescriptor();
    dict->ReadOnly = true;
    EXPECT_EQ(CodeOf([&] { own->SetLocale(1033); }), 15500u);
    EXPECT_EQ(CodeOf([&] { own->SetFlags(2); }), 15500u);
    EXPECT_EQ(CodeOf([&] { dict->RemoveLocaleDescriptor(); }), 15500u);
    // The refusal comes before the value is touched, so the locale is still the default.
    EXPECT_EQ(own->Locale(), 1041u);
    dict->ReadOnly = false;
}

// Covers both uses of CheckValid: with false it only checks, with true it also records the running
// sort version. The recorded version is then compared with the one the platform reports.
TEST_F(LocaleDescriptor, ValidityAndSortVersion)
{
    auto loc = Make<TqmLocaleDescriptor>(nullptr);
    loc->SetLocale(0x0C0A);
    EXPECT_NO_THROW(loc->CheckValid(false));

    struct Bad
    {
        // Each row has one fault only: code page 0 means no override, so the first row can fail on
        // the locale alone. The message shows it in decimal, 0x7777 being 30583.
        uint32_t lcid;
        uint16_t codePage;
        const char16_t* message;
    } bads[] = {
        {0x7777, 0, u"Locale not supported/installed: 30583"},
        {1041, 12345, u"Invalid codepage: 12345"},
    };
    for (const Bad& b : bads)
    {
        auto d = Make<TqmLocaleDescriptor>(nullptr);
        d->SetLocale(b.lcid);
        d->SetOverrideStorageCodepage(b.codePage);
        try
        {
            d->CheckValid(false);
            ADD_FAILURE();
        }
        catch (const EqmLocaleDescriptorException& e)
        {
            EXPECT_EQ(e.ErrorCode(), 10043u);
            EXPECT_EQ(e.ErrorString(), b.message);
        }
    }

    // A build stamps the running sort version; it then matches.
    loc->CheckValid(true);
    ASSERT_NE(loc->BuildVersion(), nullptr);
    NlsVersionInfoEx expected;
    qmGetNLSVersion(0x0C0A, expected);
    EXPECT_EQ(loc->BuildVersion()->dwNLSVersion, expected.dwNLSVersion);
    EXPECT_EQ(loc->BuildVersion()->dwEffectiveId, expected.dwEffectiveId);
    EXPECT_TRUE(loc->CurrentLocaleVersionEqualToBuildVersion());

    // A recorded version that differs (as a table built with other collation data) is detected.
    NlsVersionInfoEx older = expected;
    // One changed number is enough to make the versions differ; the other values still match the
    // running ones.
    older.dwNLSVersion += 1;
    auto other = Make<TqmLocaleDescriptor>(nullptr);
    Decode(LocaleBody(0x0C0A, &older), [&](TqmReader& r) { other->LoadFromReader(r); });
    EXPECT_EQ(other->Version(), 2);
    EXPECT_FALSE(other->CurrentLocaleVersionEqualToBuildVersion());
    // Another locale is compared with its own running version, not the one fetched before.
    NlsVersionInfoEx us;
    qmGetNLSVersion(1033, us);
    Decode(LocaleBody(1033, &us), [&](TqmReader& r) { other->LoadFromReader(r); });
    EXPECT_TRUE(other->CurrentLocaleVersionEqualToBuildVersion());
    // Loading replaces what an earlier load left behind, so a body without a version clears the
    // recorded one.
    Decode(LocaleBody(1033, nullptr), [&](TqmReader& r) { other->LoadFromReader(r); });
    EXPECT_EQ(other->BuildVersion(), nullptr);

    // Readers of a shared dictionary may ask at the same time: one record is kept, no leaks.
    auto shared = Make<TqmLocaleDescriptor>(nullptr);
    // Loaded with the differing version, so the right answer is false in every thread and the sum
    // must stay 0. A thread that saw a half-made record could answer otherwise.
    Decode(LocaleBody(0x0C0A, &older), [&](TqmReader& r) { shared->LoadFromReader(r); });
    std::atomic<int> equal{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { equal += shared->CurrentLocaleVersionEqualToBuildVersion() ? 1 : 0; });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(equal.load(), 0);

    // With the locale fixes off, or without a locale, a build records nothing.
    qmDisable30900LocaleFixes = true;
    // The descriptor still holds the version stamped above, so this shows that the record is
    // removed and not merely left unwritten.
    loc->CheckValid(true);
    EXPECT_EQ(loc->BuildVersion(), nullptr);
    qmDisable30900LocaleFixes = false;
    // Stamped once more before the locale is cleared, so that the null below does not simply
    // repeat the previous result.
    loc->CheckValid(true);
    loc->SetLocale(0);
    loc->CheckValid(true);
    EXPECT_EQ(loc->BuildVersion(), nullptr);
    EXPECT_TRUE(loc->CurrentLocaleVersionEqualToBuildVersion());
}

// Saves one descriptor for several client versions and reads each stream value by value, then
// loads it into a fresh descriptor.
TEST_F(LocaleDescriptor, BodyStream)
{
    auto loc = Make<TqmLocaleDescriptor>(nullptr);
    loc->SetLocale(1033);
    loc->SetFlags(NORM_IGNOREKANATYPE | SORT_STRINGSORT);
    loc->SetOverrideStorageCodepage(1252);
    loc->CheckValid(true);

    struct Case
    {
        // Version 2 needs a client of at least 30900 and the fixes switched on: 30899, or 45028
        // with the fixes off, gets version 1. Clients below 20000 are refused.
        int32_t client;
        bool fixesOff;
        int32_t version; // 0: refused with 12039
    } cases[] = {{45028, false, 2}, {30900, false, 2}, {30899, false, 1},
                 {45028, true, 1},  {20000, false, 1}, {19999, false, 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.client);
        qmDisable30900LocaleFixes = c.fixesOff;
        if (!c.version)
        {
            EXPECT_EQ(CodeOf([&] { Encode([&](TqmWriter& w) { loc->SaveToWriter(w, c.client); }); }), 12039u);
            continue;
        }
        const Bytes bytes = Encode([&](TqmWriter& w) { loc->SaveToWriter(w, c.client); });
        // Put back before the bytes are read, so the switch affects the writing only.
        qmDisable30900LocaleFixes = false;
        Decode(bytes,
               [&](TqmReader& r)
               {
                   EXPECT_EQ(r.ReadInteger(), 3); // item header
                   r.ReadListBegin();
                   r.ReadListEnd();
                   EXPECT_EQ(r.ReadInteger(), loc->ID());
                   EXPECT_EQ(r.ReadString(), u"");
                   EXPECT_EQ(r.ReadInteger(), c.version);
                   EXPECT_EQ(r.ReadInteger(), 1033);
                   // Two of the five options were set above, and they are the first and the last
                   // in the stream.
                   const bool options[] = {true, false, false, false, true};
                   for (bool o : options)
                       EXPECT_EQ(r.ReadBoolean(), o);
                   EXPECT_EQ(r.ReadInteger(), 1252);
                   if (c.version == 2)
                   {
                       EXPECT_TRUE(r.ReadBoolean());
                       EXPECT_EQ(uint32_t(r.ReadInteger()), loc->BuildVersion()->dwNLSVersion);
                       EXPECT_EQ(uint32_t(r.ReadInteger()), loc->BuildVersion()->dwDefinedVersion);
                       EXPECT_EQ(uint32_t(r.ReadInteger()), loc->BuildVersion()->dwEffectiveId);
                       EXPECT_TRUE(r.ReadGuid() == loc->BuildVersion()->guidCustomVersion);
                   }
                   // Reading past the last value must fail, which proves that the writer added
                   // nothing after it.
                   EXPECT_THROW(r.ReadValue(), EReadError);
               });
        // Read back: a version 1 body drops a recorded version.
        auto back = Make<TqmLocaleDescriptor>(nullptr);
        // Stamped before loading, so a null build version afterwards can only be the work of the
        // load.
        back->CheckValid(true);
        Decode(bytes, [&](TqmReader& r) { back->LoadFromReader(r); });
        EXPECT_EQ(back->Version(), c.version);
        // Holds for version 1 bodies too, because equality leaves the recorded version out.
        EXPECT_TRUE(back->IsEqual(loc.get()));
        EXPECT_EQ(back->BuildVersion() != nullptr, c.version == 2);
    }

    // A body version other than 1 and 2 is refused.
    const Bytes v3 = Encode(
        [&](TqmWriter& w)
        {
            w.WriteInteger(3);
            w.WriteListBegin();
            w.WriteListEnd();
            w.WriteInteger(5);
            w.WriteString(u"");
            // Nothing follows the 3, so 15498 can only appear if the version is tested before any
            // further value is read.
            w.WriteInteger(3);
        });
    auto bad = Make<TqmLocaleDescriptor>(nullptr);
    EXPECT_EQ(CodeOf([&] { Decode(v3, [&](TqmReader& r) { bad->LoadFromReader(r); }); }), 15498u);
}

// IsEqual takes in the override code page and the class; IsCompareable takes in only what changes
// the result of a comparison, here the width option and the locale.
TEST_F(LocaleDescriptor, EqualityAndCompareability)
{
    auto a = Make<TqmLocaleDescriptor>(nullptr);
    auto b = Make<TqmLocaleDescriptor>(nullptr);
    b->SetIsDefaultStringLiteralLocale(true);
    b->CheckValid(true); // versions are not compared
    EXPECT_TRUE(a->IsEqual(b.get()));
    EXPECT_TRUE(a->IsCompareable(b.get()));
    b->SetOverrideStorageCodepage(1252);
    EXPECT_FALSE(a->IsEqual(b.get()));
    EXPECT_TRUE(a->IsCompareable(b.get()));
    b->SetIgnoreWidth(true);
    EXPECT_FALSE(a->IsCompareable(b.get()));
    // Taken back so that the locale is the one remaining difference that matters for comparing.
    b->SetIgnoreWidth(false);
    b->SetLocale(1033);
    EXPECT_FALSE(a->IsCompareable(b.get()));
    // Has the same default settings as a, so only its class makes it unequal.
    auto special = Make<TLocSpecial>(nullptr);
    EXPECT_FALSE(a->IsEqual(special.get()));
}

// Follows the search for a locale from an item up through its owners, with and without the cache,
// and then the equality and validity of items that have their own locale.
TEST_F(LocaleDescriptor, InheritedLocales)
{
    auto dict = Make<TLocDictionary>();
    TqmLocaleDescriptor* tableLocale = dict->AddLocaleDescriptor();
    // Each item is owned by the one created before it: dict, fields, field, keyField, plain.
    auto fields = Make<TLocContainer>(dict.get());
    auto field = Make<TLocField>(fields.get());
    auto keyField = Make<TLocField>(field.get());
    auto plain = Make<TLocContainer>(keyField.get());

    EXPECT_EQ(tableLocale->Locale(), 1041u);
    EXPECT_GT(tableLocale->ID(), 0) << "the own locale is an item of the dictionary";
    EXPECT_EQ(field->LocaleDescriptor(), nullptr);
    EXPECT_EQ(field->UsedLocaleDescriptor(), tableLocale);
    EXPECT_EQ(keyField->UsedLocaleDescriptor(), tableLocale);
    EXPECT_EQ(plain->GetRelatedDescriptorOfType(TqmLocaleDescriptor::StaticClass()), tableLocale);
    EXPECT_EQ(field->UsedStorageCodePage(), 932);

    TqmLocaleDescriptor* fieldLocale = field->AddLocaleDescriptor();
    fieldLocale->SetLocale(1033);
    EXPECT_EQ(field->UsedLocaleDescriptor(), fieldLocale);
    EXPECT_EQ(keyField->UsedLocaleDescriptor(), fieldLocale);
    EXPECT_EQ(keyField->UsedStorageCodePage(), 1252);
    EXPECT_EQ(keyField->FindInheritedLocaleDescriptor(), fieldLocale);
    // The inherited search starts above the item, so the field's own locale is passed over and the
    // table's is found.
    EXPECT_EQ(field->FindInheritedLocaleDescriptor(), tableLocale);

    // The cache fixes the used locale until it is deactivated.
    dict->ActivateCache();
    EXPECT_EQ(keyField->UsedLocaleDescriptor(), fieldLocale);
    // Changed while the cache is active: the storage code page stays 1252, taken from locale 1033,
    // and becomes 932 only after deactivation.
    fieldLocale->SetOverrideStorageCodepage(932);
    EXPECT_EQ(keyField->UsedStorageCodePage(), 1252);
    dict->DeactivateCache();
    EXPECT_EQ(keyField->UsedStorageCodePage(), 932);

    // Removing the locales one at a time makes the search fall back first to the table's locale
    // and then to none.
    field->RemoveLocaleDescriptor();
    EXPECT_EQ(keyField->UsedLocaleDescriptor(), tableLocale);
    dict->RemoveLocaleDescriptor();
    EXPECT_EQ(keyField->UsedLocaleDescriptor(), nullptr);
    EXPECT_EQ(keyField->UsedStorageCodePage(), 0);
    // Starts out non-null so that the null below shows it was written. The call returns true even
    // though no locale exists, so a caller has to look at d.
    TqmDictionaryItem* d = plain.get();
    EXPECT_TRUE(plain->FindRelatedDescriptorOfType(TqmLocaleDescriptor::StaticClass(), d, nullptr));
    EXPECT_EQ(d, nullptr);

    // Equality: own locales both absent, or both present and equal.
    auto f1 = Make<TLocField>(nullptr);
    auto f2 = Make<TLocField>(nullptr);
    EXPECT_TRUE(f1->IsEqual(f2.get()));
    f1->AddLocaleDescriptor();
    EXPECT_FALSE(f1->IsEqual(f2.get()));
    // Asked in both directions, as a test for a missing locale on one side only would pass one of
    // them.
    EXPECT_FALSE(f2->IsEqual(f1.get()));
    f2->AddLocaleDescriptor()->SetLocale(1033);
    EXPECT_FALSE(f1->IsEqual(f2.get()));
    f2->LocaleDescriptor()->SetLocale(1041);
    EXPECT_TRUE(f1->IsEqual(f2.get()));

    // Validity reaches the own locale.
    f1->LocaleDescriptor()->SetLocale(0x7777);
    EXPECT_EQ(CodeOf([&] { f1->CheckValid(false); }), 10043u);
}

// The locale part is a version, a flag, and when the flag is true the class name and the locale
// body. The test writes it, reads it back, and then feeds it wrong versions and an unknown class.
TEST_F(LocaleDescriptor, LocalePart)
{
    auto field = Make<TLocField>(nullptr);
    // Without an own locale: the version and False.
    Bytes bytes = Encode([&](TqmWriter& w) { field->WriteLocalePart(w, qmClientVersionCopy); });
    Decode(bytes,
           [&](TqmReader& r)
           {
               EXPECT_EQ(r.ReadInteger(), 1);
               EXPECT_FALSE(r.ReadBoolean());
               EXPECT_THROW(r.ReadValue(), EReadError);
           });

    TqmLocaleDescriptor* own = field->AddLocaleDescriptor(TLocSpecial::StaticClass());
    own->SetLocale(1033);
    own->SetIgnoreSymbols(true);
    bytes = Encode([&](TqmWriter& w) { field->WriteLocalePart(w, qmClientVersionCopy); });
    auto back = Make<TLocField>(nullptr);
    Decode(bytes, [&](TqmReader& r) { back->ReadLocalePart(r); });
    ASSERT_NE(back->LocaleDescriptor(), nullptr);
    EXPECT_EQ(back->LocaleDescriptor()->ClassName(), u"TLocSpecial");
    EXPECT_TRUE(back->IsEqual(field.get()));

    EXPECT_EQ(CodeOf([&] { Encode([&](TqmWriter& w) { field->WriteLocalePart(w, 19999); }); }), 12039u);
    // The part has its own version number: 2 is refused here although a locale body of version 2
    // is accepted.
    const Bytes v2 = Encode(
        [](TqmWriter& w)
        {
            w.WriteInteger(2);
            w.WriteBoolean(false);
        });
    EXPECT_EQ(CodeOf([&] { Decode(v2, [&](TqmReader& r) { back->ReadLocalePart(r); }); }), 15498u);

    // A class the locale family does not know.
    TqmBaseRegisterableDescriptor::UnregisterDescriptor(TLocSpecial::StaticClass());
    // The bytes still name TLocSpecial, which was registered when they were written.
    auto fresh = Make<TLocField>(nullptr);
    try
    {
        Decode(bytes, [&](TqmReader& r) { fresh->ReadLocalePart(r); });
        ADD_FAILURE();
    }
    catch (const EqmLocaleizedDictionaryItemException& e)
    {
        EXPECT_EQ(e.ErrorCode(), 15499u);
        EXPECT_EQ(e.ErrorString(), u"LocaleDescriptor class is not supported: TLocSpecial");
    }
    // A failed read leaves the field without a locale, not with a partly read one.
    EXPECT_EQ(fresh->LocaleDescriptor(), nullptr);
}

} // namespace qm
