#include "dictionary/qmsdDataDictionaryFulltext.h"

#include "AddonDictionaryTestSupport.h"

#include "platform/Exceptions.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm
{
namespace
{

using namespace addontest;

// The layers every token filter body starts with: item header, the two full-text item layers, the
// number, the token source and the filter base.
void FilterPrefix(TqmWriter& w, int32_t aId, int32_t aNumber)
{
    w.WriteInteger(3);
    w.WriteListBegin();
    w.WriteListEnd();
    w.WriteInteger(aId);
    w.WriteString(u"");
    w.WriteInteger(1);
    w.WriteInteger(1);
    w.WriteInteger(1);
    w.WriteInteger(aNumber);
    w.WriteInteger(1);
    w.WriteInteger(1);
}

class qmsdDataDictionaryFulltext : public ::testing::Test
{
  protected:
    void SetUp() override { qmStartDataDictionaryFulltext(); }
    void TearDown() override { qmStopDataDictionaryFulltext(); }
};

} // namespace

TEST_F(qmsdDataDictionaryFulltext, TokenFilterBodies)
{
    struct Case
    {
        TqmClass Class;
        std::function<void(TqmBaseTokenFilterDescriptor&)> Setup;
        std::function<void(TqmWriter&)> OwnPart;
    };
    const std::vector<Case> cases = {
        {TqmWideCharSeparatorTokenFilterDescriptor::StaticClass(), nullptr,
         [](TqmWriter& w)
         {
             w.WriteInteger(1);
             w.WriteInteger(1); // separator distance
             w.WriteInteger(1);
             w.WriteInteger(0x20);
         }},
        {TqmWideCharSeparatorTokenFilterDescriptor::StaticClass(),
         [](TqmBaseTokenFilterDescriptor& f)
         {
             auto& s = static_cast<TqmWideCharSeparatorTokenFilterDescriptor&>(f);
             s.SetSeparatorChar(u'、');
             s.SetSeparatorDistance(3);
         },
         [](TqmWriter& w)
         {
             w.WriteInteger(1);
             w.WriteInteger(3);
             w.WriteInteger(1);
             w.WriteInteger(int32_t(u'、'));
         }},
        {TqmCategorySeparatorTokenFilterDescriptor::StaticClass(), nullptr,
         [](TqmWriter& w)
         {
             w.WriteInteger(1);
             w.WriteInteger(1);
             w.WriteInteger(1);
             const uint8_t bits[7] = {0x00, 0x0E, 0xE0, 0x03, 0x00, 0x30, 0x20};
             w.Write(bits, 7);
         }},
        {TqmLowercaseLocaleMappingTokenFilterDescriptor::StaticClass(), nullptr,
         [](TqmWriter& w) { w.WriteInteger(1); }},
        {TqmCustomLocaleMappingTokenFilterDescriptor::StaticClass(),
         [](TqmBaseTokenFilterDescriptor& f)
         { static_cast<TqmCustomLocaleMappingTokenFilterDescriptor&>(f).SetFlags(0x00300100); },
         [](TqmWriter& w)
         {
             w.WriteInteger(1);
             w.WriteInteger(1);
             w.WriteInteger(0x00300100);
         }},
        {TqmDecomposeFoldStringTokenFilterDescriptor::StaticClass(), nullptr,
         [](TqmWriter& w) { w.WriteInteger(1); }},
        {TqmCustomFoldStringTokenFilterDescriptor::StaticClass(),
         [](TqmBaseTokenFilterDescriptor& f)
         { static_cast<TqmCustomFoldStringTokenFilterDescriptor&>(f).SetFlags(0x90); },
         [](TqmWriter& w)
         {
             w.WriteInteger(1);
             w.WriteInteger(1);
             w.WriteInteger(0x90);
         }},
        {TqmStringReplaceTokenFilterDescriptor::StaticClass(),
         [](TqmBaseTokenFilterDescriptor& f)
         {
             auto& r = static_cast<TqmStringReplaceTokenFilterDescriptor&>(f);
             r.AddItem(u"ß", u"ss", srkAll, true);
             r.AddItem(u"colour", u"color", srkWhole, false);
         },
         [](TqmWriter& w)
         {
             w.WriteInteger(1);
             w.WriteInteger(2);
             w.WriteListBegin();
             w.WriteString(u"ß");
             w.WriteString(u"ss");
             w.WriteInteger(2);
             w.WriteBoolean(true);
             w.WriteString(u"colour");
             w.WriteString(u"color");
             w.WriteInteger(0);
             w.WriteBoolean(false);
             w.WriteListEnd();
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Class->ClassName()));
        auto root = Make<TTestRoot>();
        auto hub = Make<TqmTokenFilterHubDescriptor>(root.get());
        hub->AddTokenFilter(u"First");
        TqmBaseTokenFilterDescriptor* filter = hub->AddTokenFilter(u"Second", c.Class);
        ASSERT_EQ(filter->Number(), 1);
        if (c.Setup) c.Setup(*filter);
        const Bytes written = Encode([&](TqmWriter& w) { filter->SaveToWriter(w, qmClientVersionCopy); });
        const Bytes expected = Encode(
            [&](TqmWriter& w)
            {
                FilterPrefix(w, filter->ID(), 1);
                c.OwnPart(w);
            });
        EXPECT_EQ(written, expected);

        // Read back into a filter of the same class at the same position.
        auto other = Make<TqmTokenFilterHubDescriptor>(root.get());
        other->AddTokenFilter(u"A");
        TqmBaseTokenFilterDescriptor* copy = other->AddTokenFilter(u"B", c.Class);
        EXPECT_FALSE(copy->IsEqual(filter) && c.Setup) << "set values differ from the defaults";
        Decode(written, [&](TqmReader& r) { copy->LoadFromReader(r); });
        EXPECT_TRUE(copy->IsEqual(filter));
        EXPECT_EQ(copy->ID(), filter->ID()) << "the stored identifier is taken";
    }
}

TEST_F(qmsdDataDictionaryFulltext, HubsNameNumberAndRemoveItems)
{
    auto root = Make<TTestRoot>();
    auto filters = Make<TqmTokenFilterHubDescriptor>(root.get());
    TqmBaseTokenFilterDescriptor* a = filters->AddTokenFilter(u"");
    EXPECT_EQ(a->Name(), u"Default");
    EXPECT_EQ(a->ClassType(), TqmWideCharSeparatorTokenFilterDescriptor::StaticClass()) << "default class";
    EXPECT_EQ(ErrorOf([&] { filters->AddTokenFilter(u"DEFAULT"); }).Code, 10009u);
    EXPECT_EQ(ErrorOf([&] { filters->AddTokenFilter(u"bad*name"); }).Code, 10068u);
    EXPECT_EQ(ErrorOf([&] { filters->AddTokenFilter(u"$reserved"); }).Code, 10068u);
    TqmBaseTokenFilterDescriptor* b =
        filters->AddTokenFilter(u"Lower", TqmLowercaseLocaleMappingTokenFilterDescriptor::StaticClass());
    TqmBaseTokenFilterDescriptor* c =
        filters->AddTokenFilter(u"Fold", TqmPreComposeFoldStringTokenFilterDescriptor::StaticClass());
    ASSERT_EQ(filters->TokenFilterCount(), 3);
    EXPECT_EQ(filters->tfhdGetTokenFilter(-1), filters.get()) << "-1 is the hub itself";
    EXPECT_EQ(filters->Name(), u"") << "a hub outside a hub has no name";
    EXPECT_EQ(c->Number(), 2);
    EXPECT_EQ(c->Name(), u"Fold");
    EXPECT_EQ(static_cast<TqmBaseLocaleMappingTokenFilterDescriptor*>(b)->Flags(), 0x100u);
    EXPECT_EQ(static_cast<TqmBaseFoldStringTokenFilterDescriptor*>(c)->Flags(), 0x20u);

    filters->RemoveTokenFilter(u"");
    filters->RemoveTokenFilter(7);
    filters->RemoveTokenFilter(u"Missing");
    EXPECT_EQ(filters->TokenFilterCount(), 3) << "empty names, unknown names and bad positions do nothing";
    filters->RemoveTokenFilter(u"LOWER");
    ASSERT_EQ(filters->TokenFilterCount(), 2);
    EXPECT_EQ(c->Number(), 1) << "items after the removed one are renumbered";
    EXPECT_EQ(filters->tfhdGetTokenFilter(1), c);
    filters->RemoveTokenFilter(a);
    EXPECT_EQ(c->Number(), 0);

    // Extractor hubs demand a name; token-index hubs default it.
    auto extractors = Make<TqmTokenExtractorHubDescriptor>(root.get());
    EXPECT_EQ(ErrorOf([&] { extractors->AddTokenExtractor(u""); }).Code, 10068u);
    TqmBaseTokenExtractorDescriptor* field = extractors->AddTokenExtractor(u"Body");
    EXPECT_EQ(field->ClassType(), TqmFieldTokenExtractorDescriptor::StaticClass());
    EXPECT_EQ(static_cast<TqmFieldTokenExtractorDescriptor*>(field)->FieldNumber(), -1);
    TqmBaseTokenExtractorDescriptor* nested = extractors->AddTokenExtractorHub(u"Nested");
    EXPECT_EQ(nested->ClassType(), TqmTokenExtractorHubDescriptor::StaticClass());
    EXPECT_EQ(ErrorOf([&] { extractors->AddTokenExtractor(u"body"); }).Code, 10009u);
    field->AddTokenFilter(u"", TqmUppercaseLocaleMappingTokenFilterDescriptor::StaticClass());
    EXPECT_EQ(field->TokenFilterCount(), 1);
    EXPECT_EQ(field->btedGetTokenFilter(-1), field->TokenFilterHub());

    auto indexes = Make<TqmTokenIndexHubDescriptor>(root.get());
    TqmBaseTokenIndexDescriptor* index = indexes->AddTokenIndex(u"");
    EXPECT_EQ(index->Name(), u"Default");
    EXPECT_EQ(index->ClassType(), TqmBitArrayTokenIndexDescriptor::StaticClass());
    indexes->ClearTokenIndex();
    EXPECT_EQ(indexes->TokenIndexCount(), 0);
}

TEST_F(qmsdDataDictionaryFulltext, HubTreesStreamAndReadBack)
{
    auto root = Make<TTestRoot>();
    auto source = Make<TqmTokenExtractorHubDescriptor>(root.get());
    source->AddTokenFilter(u"Cut", TqmCategorySeparatorTokenFilterDescriptor::StaticClass());
    auto* body = static_cast<TqmFieldTokenExtractorDescriptor*>(source->AddTokenExtractor(u"Body"));
    body->SetFieldNumber(3);
    body->AddTokenFilter(u"Lower", TqmLowercaseLocaleMappingTokenFilterDescriptor::StaticClass());
    auto* replace = static_cast<TqmStringReplaceTokenFilterDescriptor*>(
        body->AddTokenFilter(u"Replace", TqmStringReplaceTokenFilterDescriptor::StaticClass()));
    replace->AddItem(u"x", u"y", srkOne, false);
    source->AddTokenExtractor(u"Gone");
    auto* nested = static_cast<TqmTokenExtractorHubDescriptor*>(source->AddTokenExtractorHub(u"Nested"));
    nested->AddTokenExtractor(u"Title");
    // A removal in the middle leaves numbers that still read back.
    source->RemoveTokenExtractor(u"Gone");
    ASSERT_EQ(nested->Number(), 1);

    const Bytes written = Encode([&](TqmWriter& w) { source->SaveToWriter(w, qmClientVersionCopy); });
    auto copy = Make<TqmTokenExtractorHubDescriptor>(root.get());
    copy->AddTokenExtractor(u"Stale");
    Decode(written, [&](TqmReader& r) { copy->LoadFromReader(r); });
    EXPECT_TRUE(copy->IsEqual(source.get()));
    ASSERT_EQ(copy->TokenExtractorCount(), 2) << "what was there before reading is replaced";
    EXPECT_EQ(copy->tehdGetTokenExtractorName(1), u"Nested");
    EXPECT_EQ(copy->tehdGetTokenExtractor(1)->Number(), 1);
    EXPECT_EQ(static_cast<TqmFieldTokenExtractorDescriptor*>(copy->tehdGetTokenExtractor(0))->FieldNumber(),
              3);
    EXPECT_EQ(Encode([&](TqmWriter& w) { copy->SaveToWriter(w, qmClientVersionCopy); }), written);

    // A changed leaf makes the trees differ.
    static_cast<TqmStringReplaceTokenFilterDescriptor*>(
        static_cast<TqmBaseTokenExtractorDescriptor*>(copy->tehdGetTokenExtractor(0))->btedGetTokenFilter(1))
        ->srtfdSetNewPattern(0, u"z");
    EXPECT_FALSE(copy->IsEqual(source.get()));

    // Token-index hubs with both kinds of token index.
    auto indexes = Make<TqmTokenIndexHubDescriptor>(root.get());
    auto* bits = static_cast<TqmBitArrayTokenIndexDescriptor*>(indexes->AddTokenIndex(u"Bits"));
    bits->SetMaxTokenSize(64);
    bits->SetPerFieldIndex(true);
    bits->SetSegmentIndex(true);
    bits->AddTokenFilter(u"Lower", TqmLowercaseLocaleMappingTokenFilterDescriptor::StaticClass());
    bits->AddBitArrayStorageHandler();
    auto* main = static_cast<TqmMainIndexTokenIndexDescriptor*>(
        indexes->AddTokenIndex(u"Main", TqmMainIndexTokenIndexDescriptor::StaticClass()));
    main->SetMainIndexNumber(2);
    main->SetIgnoreCase(false);
    const Bytes indexBytes = Encode([&](TqmWriter& w) { indexes->SaveToWriter(w, qmClientVersionCopy); });
    auto indexCopy = Make<TqmTokenIndexHubDescriptor>(root.get());
    Decode(indexBytes, [&](TqmReader& r) { indexCopy->LoadFromReader(r); });
    EXPECT_TRUE(indexCopy->IsEqual(indexes.get()));
    auto* bitsCopy = static_cast<TqmBitArrayTokenIndexDescriptor*>(indexCopy->tihdGetTokenIndex(0));
    EXPECT_EQ(bitsCopy->MaxTokenSize(), 64);
    EXPECT_TRUE(bitsCopy->PerFieldIndex());
    EXPECT_TRUE(bitsCopy->PerLocationIndex());
    EXPECT_TRUE(bitsCopy->SegmentIndex());
    EXPECT_EQ(bitsCopy->BitArrayStorageHandler(), nullptr) << "the storage handler is not streamed";
    auto* mainCopy = static_cast<TqmMainIndexTokenIndexDescriptor*>(indexCopy->tihdGetTokenIndex(1));
    EXPECT_EQ(mainCopy->MainIndexNumber(), 2);
    EXPECT_FALSE(mainCopy->IgnoreCase());
    mainCopy->SetIgnoreCase(true);
    EXPECT_TRUE(mainCopy->IsEqual(main)) << "IgnoreCase is not compared";
}

TEST_F(qmsdDataDictionaryFulltext, DamagedHubStreamsAreRefused)
{
    auto root = Make<TTestRoot>();
    // The hub's own layers, then one listed item written by aItem.
    const auto hubWith = [](const std::function<void(TqmWriter&)>& aItems)
    {
        return Encode(
            [&](TqmWriter& w)
            {
                FilterPrefix(w, 1, 0);
                w.WriteInteger(1); // filter hub
                w.WriteListBegin();
                aItems(w);
                w.WriteListEnd();
            });
    };
    const auto item = [](TqmWriter& w, std::u16string_view aName, std::u16string_view aClass, int32_t aNumber,
                         int32_t aFilterVersion)
    {
        w.WriteString(aName);
        w.WriteString(aClass);
        w.WriteInteger(3);
        w.WriteListBegin();
        w.WriteListEnd();
        w.WriteInteger(9);
        w.WriteString(u"");
        w.WriteInteger(1);
        w.WriteInteger(1);
        w.WriteInteger(1);
        w.WriteInteger(aNumber);
        w.WriteInteger(1);
        w.WriteInteger(aFilterVersion);
    };
    struct Case
    {
        const char* Name;
        Bytes Stream;
        uint32_t Code;
        const char16_t* Message;
    };
    const std::vector<Case> cases = {
        {"unknown class", hubWith([&](TqmWriter& w) { item(w, u"Mine", u"TNoSuchFilter", 0, 1); }), 15499,
         u"TokenFilterDescriptor class is not supported: Mine"},
        {"abstract class",
         hubWith([&](TqmWriter& w) { item(w, u"Abs", u"TqmBaseTokenFilterDescriptor", 0, 1); }), 15499,
         u"TokenFilterDescriptor class is not supported: Abs"},
        {"number other than the position",
         hubWith([&](TqmWriter& w)
                 { item(w, u"Low", u"TqmLowercaseLocaleMappingTokenFilterDescriptor", 1, 1); }),
         15498, nullptr},
        {"filter layer version 2",
         hubWith([&](TqmWriter& w)
                 { item(w, u"Low", u"TqmLowercaseLocaleMappingTokenFilterDescriptor", 0, 2); }),
         15498, nullptr},
        {"duplicate names",
         hubWith(
             [&](TqmWriter& w)
             {
                 item(w, u"Low", u"TqmLowercaseLocaleMappingTokenFilterDescriptor", 0, 1);
                 w.WriteInteger(1);
                 item(w, u"LOW", u"TqmLowercaseLocaleMappingTokenFilterDescriptor", 1, 1);
             }),
         10009, nullptr},
        {"invalid name",
         hubWith([&](TqmWriter& w)
                 { item(w, u"a/b", u"TqmLowercaseLocaleMappingTokenFilterDescriptor", 0, 1); }),
         10068, nullptr},
        {"hub version 2",
         Encode(
             [](TqmWriter& w)
             {
                 FilterPrefix(w, 1, 0);
                 w.WriteInteger(2);
             }),
         15498, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        auto hub = Make<TqmTokenFilterHubDescriptor>(root.get());
        const ErrorInfo error =
            ErrorOf([&] { Decode(c.Stream, [&](TqmReader& r) { hub->LoadFromReader(r); }); });
        EXPECT_EQ(error.Code, c.Code);
        if (c.Message)
        {
            EXPECT_TRUE(Contains(error.Message, c.Message)) << Utf16ToUtf8(error.Message);
        }
    }

    // Replace items: a kind outside the enumeration, a count that disagrees with the list.
    const auto replaceBody = [](int32_t aCount, int32_t aKind)
    {
        return Encode(
            [&](TqmWriter& w)
            {
                FilterPrefix(w, 1, 0);
                w.WriteInteger(1);
                w.WriteInteger(aCount);
                w.WriteListBegin();
                w.WriteString(u"a");
                w.WriteString(u"b");
                w.WriteInteger(aKind);
                w.WriteBoolean(false);
                w.WriteListEnd();
            });
    };
    for (auto [count, kind] : {std::pair{1, 7}, std::pair{2, 0}, std::pair{1, -1}})
    {
        SCOPED_TRACE(count * 100 + kind);
        auto replace = Make<TqmStringReplaceTokenFilterDescriptor>(root.get());
        replace->AddItem(u"keep", u"me", srkWhole, false);
        EXPECT_EQ(
            ErrorOf([&]
                    { Decode(replaceBody(count, kind), [&](TqmReader& r) { replace->LoadFromReader(r); }); })
                .Code,
            15498u);
        EXPECT_EQ(replace->ItemCount(), 1) << "a refused body changes no item";
    }
}

TEST_F(qmsdDataDictionaryFulltext, StringReplaceItems)
{
    auto root = Make<TTestRoot>();
    auto replace = Make<TqmStringReplaceTokenFilterDescriptor>(root.get());
    EXPECT_EQ(replace->AddItem(u"a", u"1", srkWhole, false), 0);
    EXPECT_EQ(replace->AddItem(u"b", u"2", srkOne, true), 1);
    EXPECT_EQ(replace->AddItem(u"c", u"3", srkAll, false), 2);
    replace->MoveItem(0, 2);
    EXPECT_EQ(replace->srtfdGetOldPattern(0), u"c");
    EXPECT_EQ(replace->srtfdGetOldPattern(2), u"a");
    EXPECT_EQ(replace->srtfdGetReplaceKind(0), srkAll);
    EXPECT_TRUE(replace->srtfdGetIgnoreCase(1));
    replace->srtfdSetReplaceKind(1, srkWhole);
    replace->srtfdSetIgnoreCase(1, false);
    replace->srtfdSetOldPattern(1, u"B");
    EXPECT_EQ(replace->Items()[1], (TqmStringReplaceTokenFilterItem{u"B", u"2", srkWhole, false}));

    const std::vector<std::pair<const char*, std::function<void()>>> bad = {
        {"remove 3", [&] { replace->RemoveItem(3); }},
        {"move to 3", [&] { replace->MoveItem(0, 3); }},
        {"get -1", [&] { replace->srtfdGetNewPattern(-1); }},
        {"set 3", [&] { replace->srtfdSetNewPattern(3, u"x"); }},
    };
    for (const auto& [name, call] : bad)
    {
        SCOPED_TRACE(name);
        const ErrorInfo error = ErrorOf(call);
        EXPECT_EQ(error.Code, 0u) << "no error code";
        EXPECT_TRUE(Contains(error.Message, u"Index out of bounds: ")) << Utf16ToUtf8(error.Message);
    }
    EXPECT_TRUE(Contains(ErrorOf([&] { replace->RemoveItem(3); }).Message, u"Index out of bounds: 3"));
    replace->RemoveItem(1);
    ASSERT_EQ(replace->ItemCount(), 2);
    EXPECT_EQ(replace->srtfdGetOldPattern(1), u"a");
}

TEST_F(qmsdDataDictionaryFulltext, MaximumTokenSizeStaysInRange)
{
    auto root = Make<TTestRoot>();
    auto index = Make<TqmBitArrayTokenIndexDescriptor>(root.get());
    EXPECT_EQ(index->MaxTokenSize(), 20);
    for (auto [set, expected] :
         {std::pair{0, 1}, std::pair{5000, 1024}, std::pair{-7, 1}, std::pair{1024, 1024}, std::pair{33, 33}})
    {
        index->SetMaxTokenSize(set);
        EXPECT_EQ(index->MaxTokenSize(), expected) << set;
    }
    // A damaged stored size is clamped the same way when it is read.
    for (auto [stored, expected] :
         {std::pair{5000, 1024}, std::pair{0, 1}, std::pair{INT32_MIN, 1}, std::pair{77, 77}})
    {
        auto source = Make<TqmBitArrayTokenIndexDescriptor>(root.get());
        Bytes real = Encode([&](TqmWriter& w) { source->SaveToWriter(w, qmClientVersionCopy); });
        // The body ends in the size and three Booleans; put the stored size in place of the written one.
        const Bytes tail = Encode(
            [&](TqmWriter& w)
            {
                w.WriteInteger(20);
                w.WriteBoolean(false);
                w.WriteBoolean(true);
                w.WriteBoolean(false);
            });
        ASSERT_TRUE(std::equal(tail.begin(), tail.end(), real.end() - tail.size()));
        real.resize(real.size() - tail.size());
        const Bytes newTail = Encode(
            [&](TqmWriter& w)
            {
                w.WriteInteger(stored);
                w.WriteBoolean(false);
                w.WriteBoolean(true);
                w.WriteBoolean(false);
            });
        real.insert(real.end(), newTail.begin(), newTail.end());
        auto target = Make<TqmBitArrayTokenIndexDescriptor>(root.get());
        Decode(real, [&](TqmReader& r) { target->LoadFromReader(r); });
        EXPECT_EQ(target->MaxTokenSize(), expected) << stored;
    }
}

TEST_F(qmsdDataDictionaryFulltext, ChangesRefusedWhileReadOnly)
{
    auto root = Make<TTestRoot>();
    auto filters = Make<TqmTokenFilterHubDescriptor>(root.get());
    auto* separator =
        static_cast<TqmWideCharSeparatorTokenFilterDescriptor*>(filters->AddTokenFilter(u"Sep"));
    auto* replace = static_cast<TqmStringReplaceTokenFilterDescriptor*>(
        filters->AddTokenFilter(u"Rep", TqmStringReplaceTokenFilterDescriptor::StaticClass()));
    replace->AddItem(u"a", u"b", srkAll, false);
    replace->AddItem(u"c", u"d", srkAll, false);
    auto* custom = static_cast<TqmCustomFoldStringTokenFilterDescriptor*>(
        filters->AddTokenFilter(u"Fold", TqmCustomFoldStringTokenFilterDescriptor::StaticClass()));
    auto extractors = Make<TqmTokenExtractorHubDescriptor>(root.get());
    auto* field = static_cast<TqmFieldTokenExtractorDescriptor*>(extractors->AddTokenExtractor(u"F"));
    auto indexes = Make<TqmTokenIndexHubDescriptor>(root.get());
    auto* bits = static_cast<TqmBitArrayTokenIndexDescriptor*>(indexes->AddTokenIndex(u"B"));
    const Bytes before = Encode(
        [&](TqmWriter& w)
        {
            filters->SaveToWriter(w, qmClientVersionCopy);
            extractors->SaveToWriter(w, qmClientVersionCopy);
            indexes->SaveToWriter(w, qmClientVersionCopy);
        });

    root->ReadOnly = true;
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"add filter", [&] { filters->AddTokenFilter(u"New"); }},
        {"remove filter by name", [&] { filters->RemoveTokenFilter(u"Sep"); }},
        {"remove filter by position", [&] { filters->RemoveTokenFilter(0); }},
        {"remove filter by descriptor", [&] { filters->RemoveTokenFilter(separator); }},
        {"clear filters", [&] { filters->ClearTokenFilter(); }},
        {"separator char", [&] { separator->SetSeparatorChar(u'x'); }},
        {"separator distance", [&] { separator->SetSeparatorDistance(4); }},
        {"fold flags", [&] { custom->SetFlags(1); }},
        {"replace add", [&] { replace->AddItem(u"x", u"y", srkOne, false); }},
        {"replace move", [&] { replace->MoveItem(0, 1); }},
        {"replace remove", [&] { replace->RemoveItem(0); }},
        {"replace set", [&] { replace->srtfdSetOldPattern(0, u"z"); }},
        {"add extractor", [&] { extractors->AddTokenExtractor(u"G"); }},
        {"remove extractor", [&] { extractors->RemoveTokenExtractor(0); }},
        {"extractor filter", [&] { field->AddTokenFilter(u"X"); }},
        {"field number", [&] { field->SetFieldNumber(1); }},
        {"add token index", [&] { indexes->AddTokenIndex(u"C"); }},
        {"remove token index", [&] { indexes->RemoveTokenIndex(u"B"); }},
        {"clear token indexes", [&] { indexes->ClearTokenIndex(); }},
        {"token size", [&] { bits->SetMaxTokenSize(30); }},
        {"storage handler", [&] { bits->AddBitArrayStorageHandler(); }},
        {"token index filter", [&] { bits->AddTokenFilter(u"Y"); }},
    };
    for (const auto& [name, change] : changes)
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(ErrorOf(change).Code, 15500u);
    }
    root->ReadOnly = false;
    EXPECT_EQ(Encode(
                  [&](TqmWriter& w)
                  {
                      filters->SaveToWriter(w, qmClientVersionCopy);
                      extractors->SaveToWriter(w, qmClientVersionCopy);
                      indexes->SaveToWriter(w, qmClientVersionCopy);
                  }),
              before)
        << "nothing changed";
}

TEST_F(qmsdDataDictionaryFulltext, ReferencesFollowMovedFieldsAndIndexes)
{
    auto root = Make<TTestRoot>();
    auto extractors = Make<TqmTokenExtractorHubDescriptor>(root.get());
    auto* field = static_cast<TqmFieldTokenExtractorDescriptor*>(extractors->AddTokenExtractor(u"F"));
    auto indexes = Make<TqmTokenIndexHubDescriptor>(root.get());
    auto* main = static_cast<TqmMainIndexTokenIndexDescriptor*>(
        indexes->AddTokenIndex(u"M", TqmMainIndexTokenIndexDescriptor::StaticClass()));
    struct Step
    {
        int32_t Old, New, Expected;
    };
    // From 5: remove 2, insert at 0, move 4 behind it, move 9 before it, remove 8.
    const std::vector<Step> steps = {{2, -1, 4}, {-1, 0, 5}, {4, 7, 4}, {9, 1, 5}, {8, -1, 5}, {5, 6, 6}};
    field->SetFieldNumber(5);
    main->SetMainIndexNumber(5);
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.Old * 100 + s.New);
        field->FieldChanged(true, s.Old, s.New);
        field->FieldChanged(false, s.Old, s.New);
        main->IndexChanged(true, s.Old, s.New);
        main->IndexChanged(false, s.Old, s.New);
        EXPECT_EQ(field->FieldNumber(), s.Expected);
        EXPECT_EQ(main->MainIndexNumber(), s.Expected);
    }
    EXPECT_EQ(ErrorOf([&] { field->FieldChanged(true, 6, -1); }).Code, 15502u);
    EXPECT_EQ(ErrorOf([&] { main->IndexChanged(true, 6, -1); }).Code, 15502u);
    EXPECT_EQ(field->FieldNumber(), 6) << "a refused removal changes nothing";

    // Unset references follow nothing and refuse nothing.
    field->SetFieldNumber(-1);
    EXPECT_NO_THROW(field->FieldChanged(true, 0, -1));
    field->FieldChanged(false, -1, 0);
    EXPECT_EQ(field->FieldNumber(), -1);
}

TEST_F(qmsdDataDictionaryFulltext, ClassesRegisteredByTheUnit)
{
    const std::vector<std::pair<TqmClass, const char16_t*>> expected = {
        {TqmBaseTokenExtractorDescriptor::StaticClass(), u"TqmFieldTokenExtractorDescriptor"},
        {TqmBaseTokenExtractorDescriptor::StaticClass(), u"TqmTokenExtractorHubDescriptor"},
        {TqmBaseTokenFilterDescriptor::StaticClass(), u"TqmStringReplaceTokenFilterDescriptor"},
        {TqmBaseTokenFilterDescriptor::StaticClass(), u"TqmCategorySeparatorTokenFilterDescriptor"},
        {TqmBaseTokenIndexDescriptor::StaticClass(), u"TqmMainIndexTokenIndexDescriptor"},
        {TqmBaseBitArrayStorageHandlerDescriptor::StaticClass(),
         u"TqmSimpleBitArrayStorageHandlerDescriptor"},
    };
    for (const auto& [family, name] : expected)
    {
        SCOPED_TRACE(Utf16ToUtf8(name));
        const TqmClass found = TqmBaseRegisterableDescriptor::FindDescriptorClass(family, name);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->ClassName(), name);
    }
    EXPECT_EQ(TqmBaseRegisterableDescriptor::FindDescriptorClass(TqmBaseTokenFilterDescriptor::StaticClass(),
                                                                 u"TqmFieldTokenExtractorDescriptor"),
              nullptr)
        << "families are separate";
}

// ---------------------------------------------------------------------------------------------------
// Inside a whole dictionary

namespace
{

using addontest::AddonDictionaryTest;
using addontest::Raised;
using addontest::SampleDictionary;

class FulltextDictionaryTest : public AddonDictionaryTest
{
  protected:
    // A "Body" index over the Body field with two filters and a bit-array token index with both
    // B*-tree indices; a "Title" index whose token index lives in a table index on a main-index token
    // key (index 3 of the table).
    static TqmFulltextDescriptor* AddFulltext(TqmDataDictionary& d)
    {
        auto* keys = static_cast<TqmMainIndexTokenKeyDescriptor*>(
            d.IndicesDescriptor()
                ->AddIndex(u"TitleTokens", 0, idAll, u"", TqmMainIndexTokenKeyDescriptor::StaticClass())
                ->KeyDescriptor());
        keys->SetIncludeLocation(true);
        auto* ft = static_cast<TqmFulltextDescriptor*>(d.CustomDescsDescriptor()->AddCustom(
            qmFulltextDescriptorName, TqmFulltextDescriptor::StaticClass()));
        TqmFulltextIndexDescriptor* body = ft->AddFulltextIndex(u"Body");
        body->AddFieldTokenExtractor(3, u"");
        body->AddTokenFilter(u"", TqmCategorySeparatorTokenFilterDescriptor::StaticClass());
        body->AddTokenFilter(u"Lower", TqmLowercaseLocaleMappingTokenFilterDescriptor::StaticClass());
        auto* bits = static_cast<TqmBitArrayTokenIndexDescriptor*>(body->AddTokenIndex(u""));
        bits->SetMaxTokenSize(30);
        bits->AddIndex(0);
        bits->AddReverseIndex(0);
        TqmFulltextIndexDescriptor* title = ft->AddFulltextIndex(u"Title");
        title->AddFieldTokenExtractor(2, u"TitleText");
        auto* main = static_cast<TqmMainIndexTokenIndexDescriptor*>(
            title->AddTokenIndex(u"Main", TqmMainIndexTokenIndexDescriptor::StaticClass()));
        main->SetMainIndexNumber(3);
        return ft;
    }
};

} // namespace

TEST_F(FulltextDictionaryTest, BuildsAndRoundTripsInEveryStreamVersion)
{
    auto d = SampleDictionary();
    TqmFulltextDescriptor* ft = AddFulltext(*d);
    TqmFulltextIndexDescriptor* body = ft->FulltextIndex(0);
    EXPECT_EQ(body->LocationIndexNumber(), 1) << "the first unique index on an auto-increment field";
    EXPECT_EQ(body->fidGetTokenExtractorName(0), u"Body") << "a field extractor takes its field's name";
    EXPECT_EQ(body->fidGetTokenFilterName(0), u"Default");
    auto* bits = static_cast<TqmBitArrayTokenIndexDescriptor*>(body->fidGetTokenIndex(0));
    ASSERT_NE(ft->IndicesDescriptor(), nullptr);
    ASSERT_EQ(ft->IndicesDescriptor()->IndexCount(), 2);
    EXPECT_EQ(ft->IndicesDescriptor()->IndexDescriptor(0)->Name(), u"Body$Default");
    EXPECT_EQ(ft->IndicesDescriptor()->IndexDescriptor(1)->Name(), u"Body$Default$Reverse");
    EXPECT_EQ(ft->IndicesDescriptor()->HeaderSection(), "Fulltext$Indices");
    auto* key = static_cast<TqmBitArrayTokenKeyDescriptor*>(bits->ReverseIndexDescriptor()->KeyDescriptor());
    EXPECT_TRUE(key->Reverse());
    EXPECT_EQ(key->MaxTokenSize(), 30);
    EXPECT_EQ(key->KeyLen(), 64);

    // The check brings keys in line and adds the storage of the bit arrays.
    bits->SetPerFieldIndex(true);
    EXPECT_EQ(bits->BitArrayStorageHandler(), nullptr);
    d->CheckValid(false);
    EXPECT_TRUE(key->PerFieldIndex());
    EXPECT_EQ(key->KeyLen(), 66);
    ASSERT_NE(bits->BitArrayStorageHandler(), nullptr);
    ASSERT_NE(ft->BlobDescriptor(), nullptr);
    EXPECT_EQ(ft->BlobDescriptor()->HeaderSection(), "Fulltext$Blob");
    auto* titleKey = static_cast<TqmMainIndexTokenKeyDescriptor*>(
        d->IndicesDescriptor()->IndexDescriptor(3)->KeyDescriptor());
    EXPECT_EQ(titleKey->Flags() & NORM_IGNORECASE, NORM_IGNORECASE) << "IgnoreCase reaches the key";
    EXPECT_EQ(titleKey->KeyLen(), 46);

    for (int32_t client : {45028, 30900, 30000, 20700})
    {
        SCOPED_TRACE(client);
        auto copy = addontest::RoundTrip(*d, client);
        EXPECT_TRUE(copy->IsEqual(d.get()));
        TqmFulltextDescriptor* read = FindFulltextDescriptor(copy.get());
        ASSERT_NE(read, nullptr);
        ASSERT_EQ(read->FulltextIndexCount(), 2);
        EXPECT_EQ(read->FulltextIndex(1)->Name(), u"Title");
        auto* readBits =
            static_cast<TqmBitArrayTokenIndexDescriptor*>(read->FulltextIndex(0)->fidGetTokenIndex(0));
        EXPECT_EQ(readBits->MaxTokenSize(), 30);
        EXPECT_EQ(readBits->ReverseIndexDescriptor()->Name(), u"Body$Default$Reverse");
        EXPECT_NE(readBits->BitArrayStorageHandler(), nullptr) << "the check on reading adds it again";
        EXPECT_EQ(read->FulltextIndex(0)->ID(), body->ID());
    }

    // A client below 20700 cannot read a token key with its location.
    EXPECT_EQ(Raised([&] { addontest::DictStream(*d, 20699); }).Code, 12039u);
    titleKey->SetIncludeLocation(false);
    auto copy = addontest::RoundTrip(*d, 20699);
    EXPECT_TRUE(copy->IsEqual(d.get()));

    // The old layout carries the root's custom descriptors, but token indices have no old form.
    EXPECT_EQ(Raised([&] { addontest::DictStream(*d, 19999); }).Code, 12039u);
    ft->FulltextIndex(0)->RemoveTokenIndex(0);
    ft->RemoveIndicesDescriptor();
    auto old = addontest::RoundTrip(*d, 19999);
    TqmFulltextDescriptor* oldFt = FindFulltextDescriptor(old.get());
    ASSERT_NE(oldFt, nullptr);
    EXPECT_TRUE(oldFt->IsEqual(ft));
    EXPECT_EQ(static_cast<TqmMainIndexTokenIndexDescriptor*>(oldFt->FulltextIndex(1)->fidGetTokenIndex(0))
                  ->MainIndexNumber(),
              3);
}

TEST_F(FulltextDictionaryTest, LocationIndexRules)
{
    auto d = SampleDictionary();
    auto* ft = static_cast<TqmFulltextDescriptor*>(d->CustomDescsDescriptor()->AddCustom(
        qmFulltextDescriptorName, TqmFulltextDescriptor::StaticClass()));
    TqmFulltextIndexDescriptor* index = ft->AddFulltextIndex(u"");
    EXPECT_EQ(index->Name(), u"Default");
    EXPECT_EQ(Raised([&] { ft->AddFulltextIndex(u"DEFAULT"); }).Code, 10009u);
    EXPECT_EQ(Raised([&] { ft->AddFulltextIndex(u"bad:name"); }).Code, 10068u);
    EXPECT_EQ(index->LocationIndex(), d->IndicesDescriptor()->IndexDescriptor(1));

    struct Case
    {
        int32_t Number;
        const char16_t* Message;
    };
    // 0: the reference key; 2: duplicates allowed on a text field; 7: no such index.
    for (const Case& c : {Case{0, u"Invalid location index (0)"}, Case{2, u"Invalid location index (2)"},
                          Case{7, u"Invalid location index (7)"}})
    {
        SCOPED_TRACE(c.Number);
        const addontest::TRaised e = Raised([&] { index->SetLocationIndexNumber(c.Number); });
        EXPECT_EQ(e.Code, 10004u);
        EXPECT_TRUE(addontest::Contains(e.Message, c.Message)) << Utf16ToUtf8(e.Message);
        EXPECT_EQ(index->LocationIndexNumber(), 1);
    }

    // The location index follows index moves and cannot be removed while referenced.
    TqmMainIndicesDescriptor* indices = d->IndicesDescriptor();
    indices->InsertIndexAt(0, u"First", 0, idAll);
    EXPECT_EQ(index->LocationIndexNumber(), 2);
    const addontest::TRaised e = Raised([&] { indices->RemoveIndex(2); });
    EXPECT_EQ(e.Code, 15502u);
    EXPECT_TRUE(addontest::Contains(
        e.Message, u"Cannot remove index ByID because it is still referenced by a fulltext index"))
        << Utf16ToUtf8(e.Message);
    EXPECT_EQ(indices->IndexCount(), 4) << "nothing changed";
    indices->RemoveIndex(0);
    EXPECT_EQ(index->LocationIndexNumber(), 1);

    // A table without a counter index has no location index to offer.
    auto plain = addontest::NewDictionary();
    plain->FieldsDescriptor()->AddField(u"Text", u"", qmtNullString, 20, 0, false);
    static_cast<TqmCompKeyDescriptor*>(
        plain->IndicesDescriptor()->AddIndex(u"ByText", 0, idNone)->KeyDescriptor())
        ->Add(0);
    auto* plainFt = static_cast<TqmFulltextDescriptor*>(plain->CustomDescsDescriptor()->AddCustom(
        qmFulltextDescriptorName, TqmFulltextDescriptor::StaticClass()));
    const addontest::TRaised none = Raised([&] { plainFt->AddFulltextIndex(u"X"); });
    EXPECT_EQ(none.Code, 10004u);
    EXPECT_TRUE(addontest::Contains(none.Message, u"Invalid location index (-1)"))
        << Utf16ToUtf8(none.Message);
    EXPECT_EQ(plainFt->FulltextIndexCount(), 0);
}

TEST_F(FulltextDictionaryTest, ReferencesFollowTheTable)
{
    auto d = SampleDictionary();
    TqmFulltextDescriptor* ft = AddFulltext(*d);
    TqmFulltextIndexDescriptor* body = ft->FulltextIndex(0);
    auto* extractor = static_cast<TqmFieldTokenExtractorDescriptor*>(body->fidGetTokenExtractor(0));
    EXPECT_EQ(extractor->Field(), d->FieldsDescriptor()->FieldDescriptor(3));
    d->FieldsDescriptor()->RemoveField(1);
    EXPECT_EQ(extractor->FieldNumber(), 2);
    const addontest::TRaised e = Raised([&] { d->FieldsDescriptor()->RemoveField(2); });
    EXPECT_EQ(e.Code, 15502u);
    EXPECT_TRUE(addontest::Contains(e.Message,
                                    u"Cannot remove field Body because it is still referenced by an index"))
        << Utf16ToUtf8(e.Message);
    EXPECT_EQ(Raised([&] { extractor->SetFieldNumber(9); }).Code, 9999u);
    EXPECT_EQ(Raised([&] { body->AddFieldTokenExtractor(9, u" "); }).Code, 9999u);
    EXPECT_EQ(body->TokenExtractorCount(), 1) << "a refused extractor is not left behind";

    // The main-index token index follows its index and insists on a main-index token key.
    auto* main = static_cast<TqmMainIndexTokenIndexDescriptor*>(ft->FulltextIndex(1)->fidGetTokenIndex(0));
    EXPECT_EQ(main->MainIndex()->Name(), u"TitleTokens");
    const addontest::TRaised wrongKey = Raised([&] { main->SetMainIndexNumber(1); });
    EXPECT_EQ(wrongKey.Code, 10004u);
    EXPECT_TRUE(
        addontest::Contains(wrongKey.Message, u"Index must use a TqmMainIndexTokenIndexKeyDescriptor"))
        << Utf16ToUtf8(wrongKey.Message);
    EXPECT_EQ(Raised([&] { main->SetMainIndexNumber(9); }).Code, 9997u);
    EXPECT_EQ(Raised([&] { d->IndicesDescriptor()->RemoveIndex(u"TitleTokens"); }).Code, 15502u);

    // A token index that goes takes its B*-tree indices along.
    body->RemoveTokenIndex(u"Default");
    EXPECT_EQ(ft->IndicesDescriptor()->IndexCount(), 0);

    // Read-only: the full-text descriptor and its hubs refuse changes.
    d->MakeReadOnly();
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"add index", [&] { ft->AddFulltextIndex(u"New"); }},
        {"remove index", [&] { ft->RemoveFulltextIndex(0); }},
        {"remove index by name", [&] { ft->RemoveFulltextIndex(u"Title"); }},
        {"blob", [&] { ft->RemoveBlobDescriptor(); }},
        {"location", [&] { body->SetLocationIndexNumber(1); }},
        {"filter", [&] { body->AddTokenFilter(u"X"); }},
        {"hub filter removal", [&] { body->TokenFilterHub()->RemoveTokenFilter(0); }},
        {"token index", [&] { body->AddTokenIndex(u"Y"); }},
    };
    for (const auto& [name, change] : changes)
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(Raised(change).Code, 15500u);
    }
    EXPECT_EQ(ft->FulltextIndexCount(), 2);
}

TEST_F(FulltextDictionaryTest, UnknownClassesInADictionaryStream)
{
    auto d = SampleDictionary();
    AddFulltext(*d);
    d->CheckValid(false);
    const std::vector<uint8_t> bytes = addontest::DictStream(*d, 45028);
    const auto replaced = [&](std::u16string_view aFrom, std::u16string_view aTo)
    { return WithClassNameReplaced(bytes, aFrom, aTo); };
    ExpectUnknownClasses(
        {
            {"token filter",
             replaced(u"TqmLowercaseLocaleMappingTokenFilterDescriptor",
                      u"TqmXowercaseLocaleMappingTokenFilterDescriptor"),
             u"TokenFilterDescriptor class is not supported: Lower"},
            {"token index", replaced(u"TqmBitArrayTokenIndexDescriptor", u"TqmXitArrayTokenIndexDescriptor"),
             u"TokenIndexDescriptor class is not supported: Default"},
            {"extractor", replaced(u"TqmFieldTokenExtractorDescriptor", u"TqmXieldTokenExtractorDescriptor"),
             u"TokenExtractorDescriptor class is not supported: Body"},
            {"full-text index", replaced(u"TqmFulltextIndexDescriptor", u"TqmXulltextIndexDescriptor"),
             u"FulltextIndexDescriptor class is not supported: TqmXulltextIndexDescriptor"},
            {"token indices", replaced(u"TqmTokenIndicesDescriptor", u"TqmXokenIndicesDescriptor"),
             u"IndicesDescriptor class is not supported: TqmXokenIndicesDescriptor"},
        },
        [](TqmDataDictionary& aTarget) { EXPECT_EQ(FindFulltextDescriptor(&aTarget), nullptr); });
}

TEST_F(FulltextDictionaryTest, TokenKeyForms)
{
    auto d = SampleDictionary();
    TqmMainIndicesDescriptor* indices = d->IndicesDescriptor();
    auto* bitKey = static_cast<TqmBitArrayTokenKeyDescriptor*>(
        indices->AddIndex(u"Bits", 0, idAll, u"", TqmBitArrayTokenKeyDescriptor::StaticClass())
            ->KeyDescriptor());
    auto* mainKey = static_cast<TqmMainIndexTokenKeyDescriptor*>(
        indices->AddIndex(u"Main", 0, idAll, u"", TqmMainIndexTokenKeyDescriptor::StaticClass())
            ->KeyDescriptor());
    EXPECT_EQ(bitKey->KeyLen(), 44);
    bitKey->SetPerFieldIndex(true);
    EXPECT_EQ(bitKey->KeyLen(), 46);
    EXPECT_EQ(mainKey->KeyLen(), 42);
    mainKey->SetIncludeLocation(true);
    EXPECT_EQ(mainKey->KeyLen(), 46);
    EXPECT_FALSE(bitKey->CanContainNulls());
    EXPECT_FALSE(mainKey->CanContainNulls());

    // Without the location the key is written in its first form for any client.
    mainKey->SetIncludeLocation(false);
    const std::vector<uint8_t> old =
        addontest::Encode([&](TqmWriter& w) { mainKey->SaveToWriter(w, 20000); });
    const std::vector<uint8_t> now =
        addontest::Encode([&](TqmWriter& w) { mainKey->SaveToWriter(w, 45028); });
    EXPECT_EQ(old, now);
    // Stored sizes are clamped on reading; the location comes back with version 2 only.
    mainKey->SetIncludeLocation(true);
    mainKey->SetLocale(1041);
    const std::vector<uint8_t> withLocation =
        addontest::Encode([&](TqmWriter& w) { mainKey->SaveToWriter(w, 45028); });
    auto* other = static_cast<TqmMainIndexTokenKeyDescriptor*>(
        indices->AddIndex(u"Other", 0, idAll, u"", TqmMainIndexTokenKeyDescriptor::StaticClass())
            ->KeyDescriptor());
    addontest::LoadBody(*other, withLocation);
    EXPECT_TRUE(other->IsEqual(mainKey));
    addontest::LoadBody(*other, old);
    EXPECT_FALSE(other->IncludeLocation());
}

} // namespace qm
